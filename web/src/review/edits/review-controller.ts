// ReviewController: one chat panel's side of the edit review. It owns the panel's EditTracker,
// adds an edit summary after each round, keeps pending edits before the next prompt, undoes a
// card's files, rejects what a stopped turn did, and performs the file part of Restore Checkpoint
// and of editing a sent message (the store puts the workspace back, the agent is told to forget
// the later part of its session). The chat panel reaches it through a `ReviewHost`.
//
// Every store operation runs on a fresh SnapshotService (which reads the index from disk) under
// the index's lock, so the tracking queue, Stop, Undo and keep-all never lose each other's writes.
// A chat that a later agent session took over (the agent started again, Retry, a changed provider,
// the sign-in) keeps its rounds in the indexes of all its sessions: the panel's session carries the
// chat's chain, and keep, undo and restore reach every index of it (snapshot-chain.ts).
import { toast } from 'sonner';
import { appEvents } from '../../shell/app/app-events';
import { AgentService } from '../../shell/native/agent-service';
import { conversationStore } from '../../chat/model/conversation-store';
import { isMessage, type ConversationEntry, type EditSummaryEntry, type UserMessageEntry } from '../../chat/model/types';
import type { SnapshotService } from '../store/snapshot-service';
import { reasonOf, rejectAfterPosition, type RestoreFailure } from '../store/snapshot-review';
import { contentAt, type ChainLink } from '../store/snapshot-types';
import { chainOf, chatPendingPaths, chatStore, keepAllOfChat, rejectAllOfChat, rejectFileInChat, restoreChat } from '../store/snapshot-chain';
import { stripWorkspacePrefix } from '../views/paths';
import { fileName, type FileBridge } from '../store/snapshot-utils';
import { EditTracker, watcherErrorText } from '../tracking/edit-tracker';
import { diffTitle, reviewPanels, useMessageDiffStore, useMessageHistoryStore, useReviewTabs } from '../stores';
import { changedFile, currentRoundFiles, roundFiles, withTexts, type RoundFile } from './round-diff';
import type { FileDiff, PanelReview } from '../review-types';
import { openMessageReview } from './open-review';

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

// A file that goes with an edited message (the composer's submission file).
export interface EditedFile {
  type: 'file';
  url?: string;
  mediaType?: string;
  filename?: string;
  path?: string;
  name?: string;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const RETRY_WAITS = [200, 400, 600, 800];

// A summary card's data: the round's changed files.
const summaryData = (files: RoundFile[]): EditSummaryEntry['data'] => ({ files: files.map((f, i) => ({ id: `file-${i}`, ...f })), totalFiles: files.length });

// The round's diffs, kept under the user message that began it.
function setRoundDiff(sessionId: string, user: UserMessageEntry | undefined, files: RoundFile[]): void {
  if (user) useMessageDiffStore.getState().setDiff(sessionId, user.id, { diffs: files.map(toDiff), messageContent: user.content });
}

function keepAllFailed(error: unknown): void {
  console.error('[EditsService] acceptAll failed:', error);
  toast.error(error instanceof Error && /cannot be read/.test(error.message) ? error.message : 'Failed to accept all files');
}

export class ReviewController implements PanelReview {
  readonly tracker: EditTracker;
  private readonly listeners = new Set<() => void>();
  private version = 0;
  private summaryBusy = false;
  private summaryStale = false;
  // Ends the summary's wait between its readings at once: a report was filed meanwhile.
  private wakeSummary: (() => void) | null = null;
  private lastSummary: { sessionId: string; userId?: string; at: number } | null = null;
  private streamStartedAt = 0;
  private readonly undone = new Set<string>();
  private readonly undoneFiles = new Set<string>();
  private lastFailure?: string;
  private readonly now: () => number;
  private readonly retryWaits: number[];
  private editsReading?: Promise<RoundFile[]>;
  private editsAgain?: Promise<RoundFile[]>;
  private editsRead?: { key: string; files: RoundFile[] };
  // The keep-all of the last send until it is written: the running round's files are read after it.
  private keeping?: Promise<void>;
  // The session the review was last bound to, kept while the panel has none (a start under the
  // conversation that is still running or failed).
  private bound?: string;

  constructor(
    private readonly host: ReviewHost,
    private readonly options: { files?: FileBridge; now?: () => number; retryWaits?: number[] } = {},
  ) {
    this.now = options.now ?? Date.now;
    this.retryWaits = options.retryWaits ?? RETRY_WAITS;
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
          void this.addEditSummary();
        },
        roundUpdated: () => void this.refreshEditSummary(),
        // One toast per kind: a burst of lost events shows once.
        watcherFailed: (e) => {
          const text = watcherErrorText(e);
          toast.error(text.title, { id: `file-watcher-error-${e.kind ?? 'other'}`, description: text.description });
        },
      },
      { files: options.files, now: this.now },
    );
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

  // Undo stands on a card until the session streams again, and is gone after it was used.
  canUndo(card: EditSummaryEntry): boolean {
    return !this.undone.has(card.id) && !this.host.isStreaming() && card.timestamp >= this.streamStartedAt;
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
    return chatStore(workspace, session, this.options.files, { now: this.now });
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

  // The files the running round changed so far, for the panel above the composer. Asked again
  // while a reading runs, it answers with one more reading after that one (changes come a file at
  // a time, and each reading reads every file of the round).
  currentEdits(): Promise<RoundFile[]> {
    if (this.editsReading) {
      this.editsAgain ??= this.editsReading.then(() => {
        this.editsAgain = undefined;
        return this.currentEdits();
      });
      return this.editsAgain;
    }
    const reading = this.readCurrentEdits();
    this.editsReading = reading;
    void reading.finally(() => {
      if (this.editsReading === reading) this.editsReading = undefined;
    });
    return reading;
  }

  // The round's files come from the index alone (tracked reports wait outside it until their
  // snapshot is made), so while the page has not written the index since the last reading, that
  // reading stands: the reports of a round of hundreds of files do not each read the index again.
  private async readCurrentEdits(): Promise<RoundFile[]> {
    // A keep-all not written yet: the index still lists the kept round as the current one.
    if (this.keeping) await this.keeping;
    const store = this.store();
    if (!store) return [];
    try {
      const key = `${store.workspacePath}\n${store.sessionId}\n${await store.writeCount()}`;
      if (this.editsRead?.key === key) return this.editsRead.files;
      await store.init();
      const files = (await currentRoundFiles(store)).filter((f) => f.additions > 0 || f.deletions > 0);
      this.editsRead = { key, files };
      return files;
    } catch (error) {
      console.error('[EditsService] getCurrentRoundEdits failed:', error);
      return [];
    }
  }

  // The review tab of the running round (the newest user message).
  async openCurrentReview(files: RoundFile[]): Promise<void> {
    const session = this.host.session();
    const user = [...this.entries()].reverse().find((e): e is UserMessageEntry => e.type === 'user_message');
    if (!session || !user) {
      console.warn('[EditsPanel] Cannot load diff - missing sessionId or workspace');
      return;
    }
    const store = this.store();
    if (!store) return;
    const diffs = await withTexts(store, files.filter(changedFile).map(toDiff));
    if (diffs.length === 0) return;
    useReviewTabs.getState().open({ id: `multi-diff-${user.id}`, type: 'multi-diff', title: diffTitle(user.content), diffs, messageId: user.id, sessionId: session.id });
  }

  // --- turns -------------------------------------------------------------------------------------

  beginTurn(): void {
    this.streamStartedAt = this.now();
    // The reading of the previous round is not this one's.
    this.editsRead = undefined;
    this.tracker.beginTurn();
    this.changed();
  }

  onStreamingEnded(): void {
    this.tracker.onStreamingEnded();
    this.changed();
  }

  // Keep all before a prompt: whatever is still pending is accepted and one action is written. The
  // prompt waits until the keep-all has its place in the index lock's line, ahead of every change
  // the new round brings (its snapshots, Stop, Undo), not until the index is on disk: a long
  // session's index is written whole, and waiting for it made each prompt leave later than the
  // one before. The action is taken before the prompt (its time stands before the new message
  // in the history) and written once the keep-all is saved.
  async keepAllBeforeSend(): Promise<void> {
    const store = this.store();
    const session = this.host.session();
    if (!store || !session) return;
    try {
      await store.init();
      const pending = await chatPendingPaths(store);
      if (pending.paths.length === 0) return;
      const paths = pending.paths;
      const action = {
        type: 'keep-all' as const,
        messageId: this.anchorMessage() ?? session.id,
        files: paths,
        fileCount: paths.length,
        snapshotId: pending.oldestPendingSnapshotId ?? session.id,
      };
      const at = this.now();
      let queued!: () => void;
      const inLine = new Promise<void>((resolve) => (queued = resolve));
      // Keeping writes no workspace file, so nothing is marked: an agent edit of these paths right
      // after the prompt is the agent's.
      const kept = keepAllOfChat(pending.stores, queued).then(
        () => {
          useMessageHistoryStore.getState().addCheckpointAction(session.id, action, at);
        },
        keepAllFailed,
      );
      // Until the keep-all is written, the round it kept is no reading of the panel above the
      // composer: the reading kept so far goes, and the next one waits for the write.
      this.editsRead = undefined;
      const keeping = kept.finally(() => {
        if (this.keeping === keeping) this.keeping = undefined;
        this.changed();
      });
      this.keeping = keeping;
      await Promise.race([inLine, kept]);
    } catch (error) {
      keepAllFailed(error);
    }
  }

  // The assistant message nearest before the newest edit tool call, else the newest one.
  private anchorMessage(): string | undefined {
    const entries = this.entries();
    let edit = -1;
    for (let i = entries.length - 1; i >= 0; i--) {
      const e = entries[i];
      if (e.type === 'tool_call' && e.data.kind === 'edit') {
        edit = i;
        break;
      }
    }
    for (let i = (edit < 0 ? entries.length : edit) - 1; i >= 0; i--) if (entries[i].type === 'assistant_message') return entries[i].id;
    return undefined;
  }

  // Stop: what the stopped turn changed is put back, nothing older; and only when the turn
  // completed an edit tool call (a turn that edited nothing through its tools leaves every file,
  // also one that only the OS watcher saw change, as it is).
  async onStop(turnUserPosition: number | undefined): Promise<void> {
    const store = this.store();
    const touched = this.host.completedEditFiles();
    if (!store || turnUserPosition === undefined || touched.length === 0) return;
    try {
      await this.tracker.settleTurn();
      await store.init();
      this.tracker.markSystemOperation(touched);
      const done = await rejectAfterPosition(store, turnUserPosition);
      this.tracker.markSystemOperation(done);
      this.changed();
    } catch (error) {
      console.error('❌ [StopStreaming] Failed to revert files:', error);
    }
  }

  // --- the edit summary --------------------------------------------------------------------------

  async addEditSummary(): Promise<void> {
    const session = this.host.session();
    const store = this.store();
    if (!session || !store) return;
    // The round's completion while the card waits for its reports: they are filed now.
    if (this.summaryBusy) {
      this.wakeSummary?.();
      return;
    }
    // The end of a stream and the round's completion both ask for the summary: one per round.
    const user = [...this.entries()].reverse().find((e): e is UserMessageEntry => e.type === 'user_message');
    const last = this.lastSummary;
    if (last?.sessionId === session.id && last.userId === user?.id && this.now() - last.at < 2000) return;
    if (this.roundHasSummary()) return;
    this.summaryBusy = true;
    try {
      await store.init();
      let files = await roundFiles(store, this.entries());
      for (const wait of this.retryWaits) {
        if (files.length > 0) break;
        await this.summaryPause(wait);
        files = await roundFiles(store, this.entries());
      }
      files = files.filter(changedFile);
      // The two asks can come seconds apart on a busy machine: the round's card is made once.
      if (files.length === 0 || this.host.session()?.id !== session.id || this.roundHasSummary()) return;
      const at = this.now();
      const entry: EditSummaryEntry = {
        type: 'edit-summary',
        id: `edit-summary-${session.id}-${at}`,
        data: summaryData(files),
        ...(user ? { messageId: user.id } : {}),
        timestamp: at,
      };
      // The panel takes the card into its list from the store.
      conversationStore.setConversationEntries(session.id, [...this.entries(), entry]);
      this.lastSummary = { sessionId: session.id, userId: user?.id, at };
      setRoundDiff(session.id, user, files);
      this.changed();
    } catch (error) {
      console.error('❌ [useEditSummary] Failed to fetch/edit summary:', error);
    } finally {
      this.summaryBusy = false;
      if (this.summaryStale) void this.refreshEditSummary();
    }
  }

  // The wait before the summary reads the round again: `ms`, or until a report is filed.
  private summaryPause(ms: number): Promise<void> {
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        this.wakeSummary = null;
        resolve();
      };
      const timer = setTimeout(done, ms);
      this.wakeSummary = done;
    });
  }

  // Reports filed after the round's card was made: the card lists the round's files again (or is
  // made now, when the round had none until then). One filed while the card waits for the round's
  // first report ends that wait.
  async refreshEditSummary(): Promise<void> {
    const session = this.host.session();
    const store = this.store();
    if (!session || !store) return;
    if (this.summaryBusy) {
      this.summaryStale = true;
      this.wakeSummary?.();
      return;
    }
    this.summaryStale = false;
    const card = this.roundSummary();
    if (!card) {
      await this.addEditSummary();
      return;
    }
    this.summaryBusy = true;
    try {
      const files = (await roundFiles(store, this.entries())).filter(changedFile);
      const entries = this.entries();
      const at = entries.indexOf(card);
      if (files.length === 0 || at < 0 || this.host.session()?.id !== session.id) return;
      const updated: EditSummaryEntry = { ...card, data: summaryData(files) };
      conversationStore.setConversationEntries(session.id, entries.map((e, i) => (i === at ? updated : e)));
      setRoundDiff(session.id, [...entries].reverse().find((e): e is UserMessageEntry => e.type === 'user_message'), files);
      this.changed();
    } catch (error) {
      console.error('❌ [useEditSummary] Failed to bring the summary up to date:', error);
    } finally {
      this.summaryBusy = false;
      if (this.summaryStale) void this.refreshEditSummary();
    }
  }

  // The summary card after the list's last user message, if there is one.
  private roundSummary(): EditSummaryEntry | undefined {
    const entries = this.entries();
    for (let i = entries.length - 1; i >= 0; i--) {
      const e = entries[i];
      if (e.type === 'user_message') return undefined;
      if (e.type === 'edit-summary') return e;
    }
    return undefined;
  }

  // Whether the list already holds a summary card after its last user message.
  private roundHasSummary(): boolean {
    return this.roundSummary() !== undefined;
  }

  // Undo on a card: its files are put back one after another, in card order.
  async undo(card: EditSummaryEntry): Promise<boolean> {
    const store = this.store();
    const files = (card.data.files as SummaryFile[]).map((f) => f.filePath);
    if (!store || files.length === 0) {
      toast.error('Cannot restore: missing session, workspace, or files');
      return false;
    }
    this.undone.add(card.id);
    this.changed();
    const loading = toast.loading('Restoring files...');
    try {
      await store.init();
      this.tracker.markSystemOperation(files);
      for (const path of files) {
        try {
          await rejectFileInChat(store, path);
        } catch (error) {
          console.error(`❌ [EditsSummary] Failed to reject file ${path}:`, error);
          throw error;
        }
      }
      appEvents.emit(ReviewEvents.CHECKPOINT_RESTORED);
      appEvents.emit(ReviewEvents.FILETREE_REFRESH);
      toast.dismiss(loading);
      toast.success('Files restored successfully');
      return true;
    } catch (error) {
      toast.dismiss(loading);
      toast.error(error instanceof Error && error.message ? error.message : 'Failed to restore files');
      return false;
    } finally {
      this.changed();
    }
  }

  // Undo of one file of a card: that file goes back to its content before the agent's edits.
  async undoFile(card: EditSummaryEntry, path: string): Promise<boolean> {
    const store = this.store();
    const session = this.host.session();
    if (!store || !session) return false;
    try {
      await store.init();
      this.tracker.markSystemOperation([path]);
      await rejectFileInChat(store, path);
      this.undoneFiles.add(`${card.id}\n${path}`);
      useMessageHistoryStore.getState().addCheckpointAction(
        session.id,
        { type: 'reject-file', messageId: card.messageId ?? session.id, files: [path], fileCount: 1, snapshotId: session.id },
        this.now(),
      );
      appEvents.emit(ReviewEvents.FILETREE_REFRESH);
      return true;
    } catch (error) {
      console.error(`❌ [EditsSummary] Failed to reject file ${path}:`, error);
      toast.error(error instanceof Error && error.message ? error.message : 'Failed to restore files');
      return false;
    } finally {
      this.changed();
    }
  }

  // What a card shows of the review, as one text: whether Undo stands, and which files are undone.
  cardState(card: EditSummaryEntry): string {
    let out = this.canUndo(card) ? 'u' : '-';
    for (const f of card.data.files as SummaryFile[]) out += this.isFileUndone(card, f.filePath) ? '1' : '0';
    return out;
  }

  isFileUndone(card: EditSummaryEntry, path: string): boolean {
    return this.undone.has(card.id) || this.undoneFiles.has(`${card.id}\n${path}`);
  }

  // Reject all (Undo on a card that names no message): every pending edit is put back.
  async rejectAllPending(): Promise<void> {
    const store = this.store();
    const session = this.host.session();
    if (!store || !session) return;
    const loading = toast.loading('Rejecting all files...');
    try {
      await store.init();
      const pending = await chatPendingPaths(store);
      const paths = pending.paths;
      this.tracker.markSystemOperation(paths);
      await rejectAllOfChat(store);
      toast.dismiss(loading);
      useMessageHistoryStore.getState().addCheckpointAction(
        session.id,
        { type: 'reject-all', messageId: this.anchorMessage() ?? session.id, files: paths, fileCount: paths.length, snapshotId: pending.oldestPendingSnapshotId ?? session.id },
        this.now(),
      );
      toast.success('All files rejected');
    } catch (error) {
      console.error('[EditsService] rejectAll failed:', error);
      toast.dismiss(loading);
      toast.error('Failed to reject all files');
    } finally {
      this.changed();
    }
  }

  // --- restore and edit-and-resend -----------------------------------------------------------------

  // The file part of a restore: the workspace goes back to its state before the message, and the
  // agent is told to cut its stored session there. The restore goes on whatever fails; answers
  // what the user must be told of the files that were not put back (which, and why), if any, and
  // the chat's chain after the cut.
  async restoreFiles(
    messageId: string,
    position: number | undefined,
    revertPosition: number | undefined,
  ): Promise<{ note?: string; chain?: ChainLink[] }> {
    const store = this.store();
    const session = this.host.session();
    const workspace = this.host.workspace();
    if (!store || !session || !workspace) return {};
    let note: string | undefined;
    let chain: ChainLink[] | undefined;
    try {
      await this.tracker.settleTurn();
      await store.init();
      const restored = await restoreChat(store, messageId, position);
      const failures = restored.failures;
      chain = restored.chain;
      if (failures.length > 0) {
        console.error('🔁 [RestoreCheckpoint] Files not restored:', failures);
        note = notRestoredText(failures, workspace);
      }
    } catch (error) {
      console.error('🔁 [RestoreCheckpoint] File restore failed:', error);
      note = `The checkpoint's files were not restored: ${reasonOf(error)}`;
    }
    try {
      await AgentService.revertToMessage({
        sessionId: session.id,
        claudeSessionId: session.claudeSessionId ?? session.id,
        cwd: workspace,
        ...(revertPosition !== undefined ? { messagePosition: revertPosition } : {}),
      });
    } catch (error) {
      console.warn('[RestoreCheckpoint] Agent session revert failed:', error);
    }
    return { note, chain };
  }

  // The chat's chain after a cut: the sessions the restore cut out are gone, and the panel's
  // session, whose next message takes the cut list's next position, records from there (its index
  // holds nothing from before it any more).
  private rechain(chain: ChainLink[] | undefined): void {
    const session = this.host.session();
    if (!chain || !session || chain[0]?.sessionId !== session.id) return;
    const next = this.entries().filter(isMessage).length;
    const updated = chain[0].from > next ? [{ ...chain[0], from: next }, ...chain.slice(1)] : chain;
    const before = chainOf(session);
    if (JSON.stringify(updated) !== JSON.stringify(before)) this.host.setSnapshotChain?.(updated);
  }

  // A restore's note on the files it could not put back, at the end of the conversation.
  private tell(note: string | undefined): void {
    if (!note) return;
    if (this.host.tell) this.host.tell(note);
    else toast.error(note);
  }

  // Restore Checkpoint on a user message: the turn is cancelled, the workspace and the agent's
  // session go back to before the message, the list is cut there and the text goes back into the
  // composer. The review tab's restore is the same. Answers whether every file was put back (the
  // conversation names those that were not).
  async restoreCheckpoint(messageId: string): Promise<boolean> {
    const entries = this.entries();
    const at = entries.findIndex((e) => e.id === messageId);
    if (at < 0) {
      console.warn('[RestoreCheckpoint] Message not found:', messageId);
      toast.error('Message not found');
      return false;
    }
    const message = entries[at];
    const session = this.host.session();
    if (this.host.isStreaming() && session?.instanceId) {
      try {
        await AgentService.cancelSession({ agentInstanceId: session.instanceId, sessionId: session.id });
        await sleep(50);
      } catch (error) {
        console.warn('[RestoreCheckpoint] Cancel failed:', error);
      }
    }
    if (this.host.isStreaming()) await this.host.stopWithoutCancel();
    const cut = entries[at + 1]?.timestamp ?? this.now() + 1000;
    const position = message.type === 'user_message' || message.type === 'assistant_message' ? message.messagePosition : undefined;
    const { note, chain } = await this.restoreFiles(messageId, position, position);
    this.host.replaceEntries(this.entries().slice(0, this.entries().findIndex((e) => e.id === messageId)));
    this.rechain(chain);
    this.tell(note);
    if (session) useMessageHistoryStore.getState().removeActionsAfterTimestamp(session.id, cut - 1);
    if (message.type === 'user_message') this.host.putBackText(message.content);
    appEvents.emit(ReviewEvents.CHECKPOINT_RESTORED);
    appEvents.emit(ReviewEvents.FILETREE_REFRESH);
    this.changed();
    return note === undefined;
  }

  // Editing a sent message: the list is cut before it, the workspace and the agent's session go
  // back to before it, and the new text is sent.
  async editMessage(messageId: string, text: string, files?: EditedFile[]): Promise<void> {
    const entries = this.entries();
    const at = entries.findIndex((e) => e.id === messageId);
    if (at < 0) {
      console.warn('[EditMessage] Message not found:', messageId);
      return;
    }
    const message = entries[at];
    const kept = entries.slice(0, at);
    this.host.replaceEntries(kept);
    const session = this.host.session();
    if (session) useMessageHistoryStore.getState().removeActionsAfterTimestamp(session.id, message.timestamp - 1);
    await sleep(100);
    const assistant = [...kept].reverse().find((e) => e.type === 'assistant_message');
    const position = assistant && assistant.type === 'assistant_message' ? (assistant.messagePosition ?? kept.indexOf(assistant)) : undefined;
    const { note, chain } = await this.restoreFiles(messageId, position ?? 0, position === undefined ? undefined : position + 1);
    this.rechain(chain);
    this.tell(note);
    await this.host.send(text, files);
    // The session's first message is its title in the history: once the turn of the edited first
    // message is over, the history reads it again.
    if (at === 0) appEvents.emit('session:first-message-updated', { sessionId: session?.id });
  }

  // --- tabs ----------------------------------------------------------------------------------------

  async openReview(messageId: string | undefined): Promise<boolean> {
    const session = this.host.session();
    const store = this.store();
    if (!session || !messageId || !store) return false;
    return openMessageReview(store, session.id, this.entries(), messageId);
  }

  // A file of the running round, from the panel above the composer: the copy of its newest
  // pending entry against what the last accepted snapshot left of it (its copy, or for a change
  // Undo rejected the content before that change), else against the content before its oldest
  // pending change. Nothing opens when no pending entry holds the file.
  async openEditDiff(filePath: string): Promise<void> {
    const store = this.store();
    if (!store) return;
    try {
      await store.init();
      const newest = await store.findFileInPendingSnapshots(filePath);
      if (!newest) return;
      const kept = (await store.getLastAcceptedSnapshot())?.files[filePath];
      const accepted = kept ? contentAt(kept) : undefined;
      const before = accepted
        ? accepted.copy
        : (await store.findFileInPendingSnapshots(filePath, 'oldest-first'))?.fileEntry.previousBackupPath;
      const [oldText, newText] = await Promise.all([store.copyText(before), store.copyText(newest.fileEntry.backupPath)]);
      const title = `Edit ${fileName(filePath)}`;
      useReviewTabs.getState().open({ id: filePath, type: 'file', title, diffs: [{ filePath, oldText, newText }], sessionId: this.host.session()?.id });
    } catch (error) {
      console.error('❌ [ChatPanel] Failed to load diff:', error);
    }
  }

  async openFileDiff(file: RoundFile | (FileDiff & { filename?: string })): Promise<void> {
    const name = file.filename ?? file.filePath.split(/[\\/]/).pop() ?? file.filePath;
    const store = this.store();
    const diff = 'additions' in file ? toDiff(file) : file;
    const [loaded] = store ? await withTexts(store, [diff]) : [{ ...diff, oldText: diff.oldText ?? '', newText: diff.newText ?? '' }];
    useReviewTabs.getState().open({ id: file.filePath, type: 'file', title: `Diff ${name}`, diffs: [loaded], sessionId: this.host.session()?.id });
  }

  dispose(): void {
    for (const [k, v] of reviewPanels) if (v === this) reviewPanels.delete(k);
    this.tracker.dispose();
  }
}

// What the conversation says of the files a restore could not put back: each by its path below
// the workspace, with the reason.
function notRestoredText(failed: RestoreFailure[], workspace: string): string {
  const lines = failed.map((f) => `- ${stripWorkspacePrefix(f.path, workspace)}: ${f.reason}`);
  const what = failed.length === 1 ? 'One file was' : `${failed.length} files were`;
  return `${what} not restored to the checkpoint:\n\n${lines.join('\n')}`;
}

const toDiff = (f: RoundFile): FileDiff => ({
  filePath: f.filePath,
  ...(f.oldText !== undefined && f.newText !== undefined ? { oldText: f.oldText, newText: f.newText } : { oldCopy: f.oldCopy ?? '', newCopy: f.newCopy ?? '' }),
  added: f.additions,
  removed: f.deletions,
});
