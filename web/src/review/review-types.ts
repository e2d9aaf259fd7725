// The review's shapes that its stores, its controller and its views all take: a file's diff, and
// what the page outside a chat panel asks of the panel's review. They live here, below all three,
// so that the imports run one way (views and controller -> stores -> these shapes).

// A file's diff as the review stores and tabs hold it: its texts, or the copies they are in
// (see RoundFile), and its counts when known.
export interface FileDiff {
  filePath: string;
  oldText?: string;
  newText?: string;
  oldCopy?: string;
  newCopy?: string;
  added?: number;
  removed?: number;
}

// A diff with its texts, as the views show it.
export type LoadedDiff = FileDiff & { oldText: string; newText: string };

// A chat panel's review as the views outside the panel reach it (a review tab, a message's Show
// Diff): it knows the snapshot indexes of the panel's chat.
export interface PanelReview {
  // The session the panel holds now.
  sessionId(): string | undefined;
  // Opens the review tab of the round that the message began; answers whether a tab opened.
  openReview(messageId: string | undefined): Promise<boolean>;
  // Restore Checkpoint on the message.
  restoreCheckpoint(messageId: string): Promise<RestoreOutcome>;
}

// What a restore did: whether every file was put back, and how many files it changed. `unknown`:
// not whole only in that the files of rounds the restore cannot reach may belong after the
// checkpoint (see roundsRecordedElsewhere).
export interface RestoreOutcome {
  whole: boolean;
  changed: number;
  unknown?: boolean;
}
