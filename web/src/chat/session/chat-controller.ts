// ChatController: the live state of one worker's chat panel outside React, one per worker. It
// joins the panel's parts over one shared state (`ChatCore`): the session lifecycle, the turns and
// their update stream, the composer's state, the session modes and the permission answers, plus
// the panel's edit review. The views call the methods below; each part keeps its own logic.
import { HostService } from '../../shell/native/host-service';
import type { ProcessedKeys } from '../model/conversation';
import type { AttachmentItem, ConversationEntry, PermissionOption, SessionUpdatePayload, ToolCallData } from '../model/types';
import { ComposerState } from '../composer/composer-state';
import type { FileReaders, MentionItem, SubmissionFile, ThinkingLevel } from '../composer/prompt-blocks';
import { PermissionAnswers } from '../permissions/permission-answers';
import type { PermissionRequestPayload } from '../permissions/permission-store';
import { ReviewController } from '../../review/edits/review-controller';
import type { ChainLink } from '../../review/store/snapshot-types';
import { MessageRefs } from '../model/message-refs';
import { ChatCore } from './chat-core';
import { reviewHostFor } from './review-host';
import { SessionLifecycle, type HistorySessionRequest, type InstanceUpdate, type WorkerSessionUpdate } from './session-lifecycle';
import { SessionModes } from './session-modes';
import { TurnRunner, type Submission } from './turn-runner';

export type { ChatSnapshot } from './chat-core';
export { ChatEvents, type Submission } from './turn-runner';

const defaultReaders: FileReaders = {
  readText: (path) => HostService.readFileContent(path),
  readBase64: (path) => HostService.readFileAsBase64(path),
  async fetchBlob(url) {
    const response = await fetch(url);
    const blob = await response.blob();
    return { bytes: new Uint8Array(await blob.arrayBuffer()), type: blob.type || response.headers.get('content-type') || undefined };
  },
};

export interface ControllerOptions {
  processed?: ProcessedKeys;
  readers?: FileReaders;
  // How the queued updates are scheduled; tests flush by hand.
  schedule?: (flush: () => void) => void;
  onFirstMessage?: () => void;
  review?: ConstructorParameters<typeof ReviewController>[1];
}

const frame = (flush: () => void) => {
  // A hidden page may never run animation frames; the timer takes over then.
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    flush();
  };
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(run);
  setTimeout(run, 50);
};

export class ChatController extends ChatCore {
  // The edit review of this panel: tracking, summaries, keep/undo, restore.
  readonly review: ReviewController;
  readonly composer: ComposerState;
  readonly modes: SessionModes;
  readonly permissions: PermissionAnswers;
  readonly turns: TurnRunner;
  readonly lifecycle: SessionLifecycle;
  onFirstMessage?: () => void;
  focusInput?: () => void;
  // The list's message elements: `registerMessageRef` and `scrollToMessage` of this panel.
  readonly messageRefs = new MessageRefs();
  scrollToMessage = (id: string): boolean => this.messageRefs.scrollTo(id);

  constructor(workerId: string, options: ControllerOptions = {}) {
    super(workerId, options.processed);
    this.onFirstMessage = options.onFirstMessage;
    this.composer = new ComposerState(this);
    this.modes = new SessionModes(this);
    this.turns = new TurnRunner(this, options.readers ?? defaultReaders, options.schedule ?? frame);
    this.permissions = new PermissionAnswers(this, () => this.turns.flushUpdates());
    this.lifecycle = new SessionLifecycle(this);
    this.review = new ReviewController(reviewHostFor(this), options.review);
  }

  // --- composer --------------------------------------------------------------------------------

  setText(text: string): void {
    this.composer.setText(text);
  }
  setThinking(thinking: ThinkingLevel): void {
    this.composer.setThinking(thinking);
  }
  addMention(m: MentionItem): void {
    this.composer.addMention(m);
  }
  removeMention(id: string): void {
    this.composer.removeMention(id);
  }
  removeCommandHints(): void {
    this.composer.removeCommandHints();
  }
  removeLastMention(): void {
    this.composer.removeLastMention();
  }
  addAttachment(a: AttachmentItem): void {
    this.composer.addAttachment(a);
  }
  removeAttachment(id: string): void {
    this.composer.removeAttachment(id);
  }

  // --- sessions --------------------------------------------------------------------------------

  initializeSession(): Promise<void> {
    return this.lifecycle.initializeSession();
  }
  autoStart(): void {
    this.lifecycle.autoStart();
  }
  retryStart(): Promise<void> {
    return this.lifecycle.retryStart();
  }
  managerSession(): Promise<void> {
    return this.lifecycle.managerSession();
  }
  cancelAndCreateSession(): Promise<void> {
    return this.lifecycle.cancelAndCreateSession();
  }
  recreateSessionPreservingHistory(): Promise<void> {
    return this.lifecycle.recreateSessionPreservingHistory();
  }
  prepareHistorySession(p: HistorySessionRequest): void {
    this.lifecycle.prepareHistorySession(p);
  }

  historySessionFailed(p: { sessionId: string; error: string }): void {
    this.lifecycle.historySessionFailed(p);
  }
  onWorkerSessionUpdated(p: WorkerSessionUpdate): Promise<void> {
    return this.lifecycle.onWorkerSessionUpdated(p);
  }
  onClaudeSessionInit(payload: { sessionId?: string; claudeSessionId?: string }): void {
    this.lifecycle.onClaudeSessionInit(payload);
  }
  onInstanceUpdate(payload: InstanceUpdate): void {
    this.lifecycle.onInstanceUpdate(payload);
  }

  // --- turns -----------------------------------------------------------------------------------

  isBusy(): boolean {
    return this.turns.isBusy();
  }
  send(submission: Submission): Promise<void> {
    return this.turns.send(submission);
  }
  rerun(): Promise<void> {
    return this.turns.rerun();
  }
  stopCurrentConversation(skipServiceCancel = false): Promise<void> {
    return this.turns.stop(skipServiceCancel);
  }
  onSessionUpdate(payload: SessionUpdatePayload): void {
    this.turns.onSessionUpdate(payload);
  }
  flushUpdates(): void {
    this.turns.flushUpdates();
  }
  // The queued updates taken into the model without publishing the list (see TurnRunner).
  applyQueuedUpdates(): void {
    this.turns.applyQueued();
  }
  turnUserPosition(): number | undefined {
    return this.turns.turnUserPosition();
  }

  // --- modes and permissions -------------------------------------------------------------------

  refreshModes(): Promise<void> {
    return this.modes.refresh();
  }
  chooseMode(modeId: string): Promise<void> {
    return this.modes.choose(modeId);
  }
  nextMode(): void {
    this.modes.next();
  }
  onPermissionRequest(payload: PermissionRequestPayload): void {
    this.permissions.onRequest(payload);
  }
  answerPermission(tool: ToolCallData, option: PermissionOption): Promise<boolean> {
    return this.permissions.answer(tool, option);
  }

  // A sent message edited in place: the review cuts the list and the workspace back to before it
  // and sends the edited prompt with its files.
  editMessage(messageId: string, text: string, files?: SubmissionFile[]): Promise<void> {
    return this.review.editMessage(messageId, text, files);
  }

  // Replaces the conversation list from outside the model's own flows (the edit review).
  replaceEntries(entries: readonly ConversationEntry[]): void {
    this.flushUpdates();
    this.replaceList(entries);
  }

  // The edit review moved the chat's chain of snapshot indexes (a restore cut it).
  setSnapshotChain(chain: ChainLink[]): void {
    this.lifecycle.setSnapshotChain(chain);
  }

  // A note of the page in the conversation, shown as the agent's answer (a restore that could not
  // put every file back says which and why).
  addAssistantNote(text: string): void {
    this.flushUpdates();
    this.model.addAssistantError(text);
    this.publish();
  }

  dispose(): void {
    this.review.dispose();
    this.lifecycle.dispose();
    this.disposeStore();
  }
}
