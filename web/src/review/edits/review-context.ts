// What a chat panel gives its review (`ReviewHost`), and what the parts of the panel's review share
// (`ReviewContext`): the host, the tracking, the store of the panel's chat and the panel's list. The
// parts (the edit summary, keep and undo, restore, the diff tabs) see each other only through it.
import type { ConversationEntry } from '../../chat/model/types';
import type { SubmissionFile } from '../../chat/composer/prompt-blocks';
import { toast } from 'sonner';
import type { RestoreFailure } from '../store/settling-and-restore';
import type { SnapshotService } from '../store/snapshot-service';
import type { ChainLink } from '../store/snapshot-types';
import type { EditTracker } from '../tracking/edit-tracker';
import { stripWorkspacePrefix } from '../views/paths';
import type { RoundFile } from './round-diff';

export const ReviewEvents = {
  ROUND_COMPLETE: 'chat:round-complete',
  CHECKPOINT_RESTORED: 'chat:checkpoint-restored',
  FILETREE_REFRESH: 'filetree:refresh',
} as const;

export interface ReviewSession {
  id: string;
  // The chat's chain, newest first, beginning with this session (absent: the session alone). A
  // session started under the conversation of an earlier one goes on with that one's chain.
  snapshotChain?: readonly ChainLink[];
  instanceId?: string;
  claudeSessionId?: string;
}

export interface ReviewHost {
  session(): ReviewSession | undefined;
  workspace(): string | undefined;
  // Brings the conversation store's copy of the panel's list up to date.
  sync(): void;
  // The panel's list as the agent has left it so far, without drawing it (optional: without it the
  // tracking reads the conversation store's copy after `sync`).
  currentEntries?(): readonly ConversationEntry[];
  // Replaces the panel's list and the store's copy.
  replaceEntries(entries: readonly ConversationEntry[]): void;
  // Adds a note of the review to the end of the panel's list (optional: without it the note is
  // only a toast).
  tell?(text: string): void;
  isStreaming(): boolean;
  isCurrent(): boolean;
  // Ends the running turn in the panel without telling the agent.
  stopWithoutCancel(): Promise<void>;
  // Puts a text into the composer and focuses it.
  putBackText(text: string): void;
  // Sends a prompt as the composer would, with the files of an edited message.
  send(text: string, files?: EditedFile[]): Promise<void>;
  // Files that edit tool calls completed in the current turn.
  completedEditFiles(): string[];
  // The chat's chain changed (a restore cut sessions out of it or moved where the session's first
  // message stands): the session keeps the new one. Optional: without it the chain stays.
  setSnapshotChain?(chain: ChainLink[]): void;
}

export type SummaryFile = RoundFile & { id: string };

// A file that goes with an edited message (the composer's submission file, as the edit form keeps it).
export type EditedFile = Pick<SubmissionFile, 'type' | 'url' | 'mediaType' | 'filename' | 'path' | 'name'>;

export interface ReviewContext {
  readonly host: ReviewHost;
  readonly tracker: EditTracker;
  readonly now: () => number;
  // The store of the panel's chat: its session's index, with the chat's chain; null without a
  // session or a workspace.
  store(): SnapshotService | null;
  // The panel's list as the conversation store holds it.
  entries(): readonly ConversationEntry[];
  // What the views show of the review changed.
  changed(): void;
}

// What the chat says of the files a step could not put back: each by its path below the workspace,
// with the reason. `what`: what was not done to them ("restored to the checkpoint", "undone").
export function notPutBackText(failed: readonly RestoreFailure[], workspace: string, what: string): string {
  const lines = failed.map((f) => `- ${stripWorkspacePrefix(f.path, workspace)}: ${f.reason}`);
  const which = failed.length === 1 ? 'One file was' : `${failed.length} files were`;
  return `${which} not ${what}:\n\n${lines.join('\n')}`;
}

// A note of the review at the end of the chat; a host without a list shows it as a toast.
export function tell(c: ReviewContext, note: string): void {
  if (c.host.tell) c.host.tell(note);
  else toast.error(note);
}

// Tells which files a step could not put back, and why.
export function tellNotPutBack(c: ReviewContext, failed: readonly RestoreFailure[], what: string): void {
  if (failed.length > 0) tell(c, notPutBackText(failed, c.host.workspace() ?? '', what));
}
