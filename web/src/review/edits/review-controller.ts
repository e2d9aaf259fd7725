// ReviewController: one chat panel's side of the edit review. It owns the panel's EditTracker and
// the parts of the review, which it serves to the panel and its views: the edit summary after each
// round (edit-summary.ts), the reading of the running round (running-round.ts), keep and undo and
// Stop (edit-settling.ts), Restore Checkpoint and editing a sent message (checkpoint-restore.ts),
// and the diff tabs (diff-tabs.ts). The chat panel reaches it through a `ReviewHost`.
//
// Every store operation runs on a fresh SnapshotService (which reads the index from disk) under
// the index's lock, so the tracking queue, Stop, Undo and keep-all never lose each other's writes.
// A chat that a later agent session took over (the agent started again, Retry, a changed provider,
// the sign-in) keeps its rounds in the indexes of all its sessions: the panel's session carries the
// chat's chain, and keep, undo and restore reach every index of it (snapshot-chain.ts).
import { toast } from 'sonner';
import { appEvents } from '../../shell/app/app-events';
import { conversationStore } from '../../chat/model/conversation-store';
import type { ConversationEntry, EditSummaryEntry } from '../../chat/model/types';
import type { SnapshotService } from '../store/snapshot-service';
import { chainOf, chatStore } from '../store/snapshot-chain';
import type { FileBridge } from '../store/file-bridge';
import { EditTracker, watcherErrorText } from '../tracking/edit-tracker';
import { reviewPanels, useMessageDiffStore, useMessageHistoryStore } from '../stores';
import type { FileDiff, PanelReview, RestoreOutcome } from '../review-types';
import { ReviewEvents, type EditedFile, type ReviewContext, type ReviewHost } from './review-context';
import type { RoundFile } from './round-diff';
import { EditSummary } from './edit-summary';
import { RunningRound } from './running-round';
import { EditSettling } from './edit-settling';
import { CheckpointRestore } from './checkpoint-restore';
import { DiffTabs } from './diff-tabs';

export type { EditedFile, ReviewHost, SummaryFile } from './review-context';

export class ReviewController implements PanelReview {
  readonly tracker: EditTracker;
  private readonly listeners = new Set<() => void>();
  private version = 0;
  private lastFailure?: string;
  private readonly now: () => number;
  // The session the review was last bound to, kept while the panel has none (a start under the
  // conversation that is still running or failed).
  private bound?: string;
  private readonly summary: EditSummary;
  private readonly round: RunningRound;
  private readonly settling: EditSettling;
  private readonly restore: CheckpointRestore;
  private readonly tabs: DiffTabs;

  constructor(
    private readonly host: ReviewHost,
    private readonly options: { bridge?: FileBridge; now?: () => number; retryWaits?: number[] } = {},
  ) {
    this.now = options.now ?? Date.now;
    this.tracker = new EditTracker(
      {
        sessionId: () => host.session()?.id,
        chain: () => {
          const session = host.session();
          return session ? chainOf(session) : undefined;
        },
        entries: () => host.currentEntries?.() ?? this.entries(),
        workspace: () => host.workspace(),
        reload: () => this.changed(),
        failed: (message) => {
          if (message !== this.lastFailure) toast.error(message);
          this.lastFailure = message;
        },
        roundComplete: () => {
          appEvents.emit(ReviewEvents.ROUND_COMPLETE, { sessionId: host.session()?.id });
          void this.summary.add();
        },
        roundUpdated: () => void this.summary.refresh(),
        // One toast per kind: a burst of lost events shows once.
        watcherFailed: (e) => {
          const text = watcherErrorText(e);
          toast.error(text.title, { id: `file-watcher-error-${e.kind ?? 'other'}`, description: text.description });
        },
      },
      { bridge: options.bridge, now: this.now },
    );
    const context: ReviewContext = {
      host,
      tracker: this.tracker,
      now: this.now,
      store: () => this.store(),
      entries: () => this.entries(),
      changed: () => this.changed(),
    };
    this.summary = new EditSummary(context, options.retryWaits);
    this.round = new RunningRound(context);
    this.settling = new EditSettling(context, this.round);
    this.restore = new CheckpointRestore(context);
    this.tabs = new DiffTabs(context);
  }

  // --- the views' side ---------------------------------------------------------------------------

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };
  getVersion = (): number => this.version;

  private changed(): void {
    this.version++;
    for (const fn of [...this.listeners]) fn();
  }

  // The panel's list as the conversation store holds it.
  private entries(): readonly ConversationEntry[] {
    this.host.sync();
    const id = this.host.session()?.id;
    return id ? conversationStore.getConversation(id).entries : [];
  }

  // The session the panel holds now.
  sessionId(): string | undefined {
    return this.host.session()?.id;
  }

  // The store of the panel's chat: its session's index, with the chat's chain.
  private store(): SnapshotService | null {
    const session = this.host.session();
    const workspace = this.host.workspace();
    if (!session || !workspace) return null;
    return chatStore(workspace, session, this.options.bridge, { now: this.now });
  }

  // The panel holds another session (or none). The review answers for every session of the chat's
  // chain (a review tab opened before the agent started again names the earlier session). A session
  // that takes the chat over from the one before it takes over what the page keeps of the review
  // by session: each round's saved diffs (Show Diff, a card's Review) and the checkpoint actions.
  // A session with a chat of its own (a new chat, one loaded from the history) takes nothing.
  bind(): void {
    const session = this.host.session();
    const ids = new Set(session ? chainOf(session).map((l) => l.sessionId) : []);
    for (const [k, v] of reviewPanels) if (v === this && !ids.has(k)) reviewPanels.delete(k);
    if (!session) return;
    for (const id of ids) reviewPanels.set(id, this);
    const before = this.bound;
    if (before && before !== session.id && ids.has(before)) {
      useMessageDiffStore.getState().moveSession(before, session.id);
      useMessageHistoryStore.getState().moveSession(before, session.id);
    }
    this.bound = session.id;
  }

  // Files what the current turn reported before the panel's session gives the chat to another.
  async settle(): Promise<void> {
    try {
      await this.tracker.settleTurn();
    } catch (error) {
      console.error('[Snapshot] ❌ Failed to file the last reports:', error);
    }
  }

  // The files the running round changed so far, for the panel above the composer.
  currentEdits(): Promise<RoundFile[]> {
    return this.round.files();
  }

  // --- turns -------------------------------------------------------------------------------------

  beginTurn(): void {
    this.settling.beginTurn();
    this.round.drop();
    this.tracker.beginTurn();
    this.changed();
  }

  onStreamingEnded(): void {
    this.tracker.onStreamingEnded();
    this.changed();
  }

  keepAllBeforeSend(): Promise<void> {
    return this.settling.keepAllBeforeSend();
  }

  onStop(turnUserPosition: number | undefined): Promise<void> {
    return this.settling.onStop(turnUserPosition);
  }

  // --- the cards ---------------------------------------------------------------------------------

  canUndo(card: EditSummaryEntry): boolean {
    return this.settling.canUndo(card);
  }

  cardState(card: EditSummaryEntry): string {
    return this.settling.cardState(card);
  }

  isFileUndone(card: EditSummaryEntry, path: string): boolean {
    return this.settling.isFileUndone(card, path);
  }

  undo(card: EditSummaryEntry): Promise<boolean> {
    return this.settling.undo(card);
  }

  undoFile(card: EditSummaryEntry, path: string): Promise<boolean> {
    return this.settling.undoFile(card, path);
  }

  rejectAllPending(): Promise<void> {
    return this.settling.rejectAllPending();
  }

  // --- restore and edit-and-resend ---------------------------------------------------------------

  restoreCheckpoint(messageId: string): Promise<RestoreOutcome> {
    return this.restore.restoreCheckpoint(messageId);
  }

  editMessage(messageId: string, text: string, files?: EditedFile[]): Promise<void> {
    return this.restore.editMessage(messageId, text, files);
  }

  // --- tabs --------------------------------------------------------------------------------------

  openReview(messageId: string | undefined): Promise<boolean> {
    return this.tabs.openReview(messageId);
  }

  openCurrentReview(files: RoundFile[]): Promise<void> {
    return this.tabs.openCurrentReview(files);
  }

  openEditDiff(filePath: string): Promise<void> {
    return this.tabs.openEditDiff(filePath);
  }

  openFileDiff(file: RoundFile | (FileDiff & { filename?: string })): Promise<void> {
    return this.tabs.openFileDiff(file);
  }

  dispose(): void {
    for (const [k, v] of reviewPanels) if (v === this) reviewPanels.delete(k);
    this.tracker.dispose();
  }
}
