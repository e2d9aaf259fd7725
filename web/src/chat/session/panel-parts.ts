// What each part of a chat panel's controller uses of the panel. `ChatController` builds the
// parts and hands each itself; a part sees it only through the narrow shape below, so no part
// imports the controller and the imports run one way: controller -> parts -> these shapes.
import type { ComposerState } from '../composer/composer-state';
import type { SubmissionFile } from '../composer/prompt-blocks';
import type { ConversationModel } from '../model/conversation';
import type { EditTracker } from '../../review/tracking/edit-tracker';
import type { ReviewController } from '../../review/edits/review-controller';
import type { ChainLink } from '../../review/store/snapshot-types';
import type { ChatCore } from './chat-core';
import type { SessionModes } from './session-modes';

// The shared state every part reads and changes.
export type PanelCore = Pick<
  ChatCore,
  'workerId' | 'state' | 'model' | 'patch' | 'publish' | 'worker' | 'isCurrentWorker' | 'updateWorker' | 'setStatus'
>;

// The session lifecycle's panel: the turn it stops or whose queue it drops when the session goes,
// the modes it refreshes and the review it binds to a new session.
export interface LifecyclePanel extends PanelCore {
  readonly turns: { dropQueue(): void; stop(skipServiceCancel?: boolean): Promise<void>; endAfterExit(): void };
  readonly modes: Pick<SessionModes, 'refresh'>;
  readonly review: Pick<ReviewController, 'bind' | 'settle'>;
}

// The turn runner's panel: the composer's content, the review's turn hooks, the mode and the
// Claude session an update reports.
export interface TurnPanel extends PanelCore {
  readonly composer: Pick<ComposerState, 'hasContent' | 'attachmentFiles' | 'clearMentions' | 'clearAttachments'>;
  readonly modes: Pick<SessionModes, 'noteReported'>;
  readonly lifecycle: {
    adoptClaudeSession(claudeSessionId: string): void;
    sessionInstanceExited(): boolean;
    restartAfterExit(): Promise<boolean>;
    noteExit(instanceId: string, exitCode?: number | null): void;
  };
  readonly review: Pick<ReviewController, 'beginTurn' | 'keepAllBeforeSend' | 'onStop'> & {
    readonly tracker: Pick<EditTracker, 'onEntriesChanged'>;
  };
  onFirstMessage?: () => void;
}

// The panel as the edit review's host reaches it (`reviewHostFor`).
export interface ReviewPanel {
  getSnapshot(): Pick<ChatCore['state'], 'session' | 'isStreaming'>;
  readonly model: Pick<ConversationModel, 'entries' | 'completedEditFiles'>;
  flushUpdates(): void;
  syncStore(): void;
  applyQueuedUpdates(): void;
  replaceEntries(entries: ConversationModel['entries']): void;
  addAssistantNote(text: string): void;
  isCurrentWorker(): boolean;
  stopCurrentConversation(skipServiceCancel?: boolean): Promise<void>;
  setText(text: string): void;
  focusInput?: () => void;
  send(submission: { text: string; files?: SubmissionFile[]; ownFilesOnly?: boolean }): Promise<void>;
  setSnapshotChain(chain: ChainLink[]): void;
}
