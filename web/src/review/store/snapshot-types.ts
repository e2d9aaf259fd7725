// The records of the snapshot store: the index of one session, its snapshots, their file entries
// and action records, and the edit files the queries answer. The index is JSON on disk; optional
// keys are left out rather than written as null.

export type FileState = 'PENDING' | 'ACCEPTED' | 'REJECTED';
export type OperationType = 'CREATED' | 'MODIFIED' | 'DELETED';

export interface FileEntry {
  // Content copy of the file as the snapshot saw it; absent for a deletion.
  backupPath?: string;
  // A readable copy of the content before the change; absent or empty when the file was new.
  previousBackupPath?: string;
  contentHash: string;
  // Length of the recorded text in UTF-16 code units.
  size: number;
  modifiedTime: number;
  state: FileState;
  operationType: OperationType;
  // Line counts of the change this entry records: its previous copy (the empty text when there
  // is none) against its copy, counted when it was recorded; a deletion counts the lines of its
  // whole previous copy (a final line break counts one more), as the queries do.
  // Absent in indexes written before the counts were kept, and when the previous copy could not
  // be read; the queries then count from the texts.
  additions?: number;
  deletions?: number;
}

// Whether an entry carries its line counts.
export const hasCounts = (e: FileEntry): e is FileEntry & { additions: number; deletions: number } =>
  typeof e.additions === 'number' && typeof e.deletions === 'number';

export interface ActionRecord {
  actionId: string;
  timestamp: number;
  type: 'accept-all' | 'reject' | 'reject-all';
  files: string[];
}

export interface Snapshot {
  id: string;
  sessionId: string;
  messageId: string;
  timestamp: number;
  messagePosition: number;
  accepted: boolean;
  rejected?: boolean;
  acceptedTimestamp?: number;
  source: string;
  files: Record<string, FileEntry>;
  actionLog?: ActionRecord[];
}

export interface SnapshotIndex {
  sessionId: string;
  snapshots: Snapshot[];
  lastAcceptedSnapshotId?: string;
  filesTabBaselineSnapshotId?: string;
  currentRoundMessageId?: string;
  deletedSnapshots?: Snapshot[];
}

// One agent session's part of a chat that spans several sessions (the agent started again, Retry,
// a changed provider, the sign-in): the session's snapshot index, and the position in the chat at
// which its first message stands. The index records the session's own positions, as its own
// transcript numbers them (the chat's position less `from`), so that a session loaded alone from
// the history finds its rounds where it shows them. A chat's chain is listed newest first.
export interface ChainLink {
  sessionId: string;
  from: number;
}

export type EditStatus = 'pending' | 'accepted' | 'rejected';

// One file as the queries list it.
export interface EditFile {
  id: string;
  filePath: string;
  filename: string;
  directory: string;
  additions: number;
  deletions: number;
  status: EditStatus;
  snapshotId: string;
  operationType?: OperationType;
  oldText?: string;
  newText?: string;
}

export class InvalidStateTransitionError extends Error {
  constructor(
    readonly from: FileState,
    readonly to: FileState,
  ) {
    super(`Invalid state transition: ${from} → ${to}`);
    this.name = 'InvalidStateTransitionError';
  }
}

const ALLOWED: Record<FileState, FileState[]> = {
  PENDING: ['ACCEPTED', 'REJECTED'],
  ACCEPTED: ['PENDING'],
  REJECTED: ['PENDING'],
};

// Moves an entry to another state by the state table; the same state leaves it as it is.
export function transition(entry: FileEntry, to: FileState): void {
  if (entry.state === to) return;
  if (!ALLOWED[entry.state]?.includes(to)) throw new InvalidStateTransitionError(entry.state, to);
  entry.state = to;
}

export const isPendingSnapshot = (s: Snapshot): boolean => !s.accepted && !s.rejected;

// The source of the snapshots a restore keeps for the files it could not put back (the entries of
// those files, cut from the rounds after the checkpoint), so that a second restore reaches them.
// Such a snapshot is no round of the chat: the queries, keep all, Undo, reject and Stop leave it
// out, a new round of its message id never lands in it, and a restore never stops at it.
export const UNRESTORED = 'unrestored';
export const isRound = (s: Snapshot): boolean => s.source !== UNRESTORED;

// The session a snapshot's message id names ("assistant-<session id>-mp<n>"), if it names one.
export const sessionOfMessage = (messageId: string): string | undefined => /^assistant-(.+)-mp\d+$/.exec(messageId)?.[1];

// The snapshot named by `lastAcceptedSnapshotId`, or null.
export const lastAccepted = (index: SnapshotIndex): Snapshot | null =>
  index.lastAcceptedSnapshotId ? (index.snapshots.find((s) => s.id === index.lastAcceptedSnapshotId) ?? null) : null;

// The snapshot `s` of the index a change works on, made that change's own to write to. A change
// gets a copy of the index whose snapshots it shares with the page's queries (frozen) until it
// writes to one: only the snapshots a change writes to are copied, not a long session's whole index.
export function ownSnapshot(index: SnapshotIndex, s: Snapshot): Snapshot {
  if (!Object.isFrozen(s)) return s;
  const copy = structuredClone(s);
  const at = index.snapshots.indexOf(s);
  if (at >= 0) index.snapshots[at] = copy;
  return copy;
}

// Checks the two keys every entry must carry.
export function checkEntry(entry: FileEntry): FileEntry {
  if (!entry.state) throw new Error('[SnapshotService] CRITICAL: state not set for file entry. This should never happen!');
  if (!entry.operationType)
    throw new Error('[SnapshotService] CRITICAL: operationType not set for file entry. This should never happen!');
  return entry;
}

// What a settled entry says the file was at its snapshot: an entry that Undo rejected left the
// file at its previous copy (or removed it when it was new), a deletion left no file.
export function contentAt(entry: FileEntry): { exists: boolean; copy?: string } {
  if (entry.state === 'REJECTED') return entry.previousBackupPath ? { exists: true, copy: entry.previousBackupPath } : { exists: false };
  if (!entry.backupPath) return { exists: false };
  return { exists: true, copy: entry.backupPath };
}
