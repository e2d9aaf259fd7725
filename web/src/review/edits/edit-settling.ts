// Keeping and undoing a chat panel's edits: keep all before a prompt, a card's Undo (all its files,
// or one), reject all, and Stop, which puts back what the stopped turn did. Each says what it did:
// a step that found no change waiting says so, never that files were restored, and a file it could
// not write or remove is named at the end of the chat with the reason, its change left waiting for
// the next try.
import { toast } from 'sonner';
import { appEvents } from '../../shell/app/app-events';
import type { EditSummaryEntry } from '../../chat/model/types';
import { chatPendingPaths, keepAllOfChat, rejectAllOfChat, rejectFileInChat } from '../store/snapshot-chain';
import { reasonOf, rejectAfterPosition, type RestoreFailure } from '../store/settling-and-restore';
import { useMessageHistoryStore } from '../stores';
import { ReviewEvents, tellNotPutBack, type ReviewContext, type SummaryFile } from './review-context';
import type { RunningRound } from './running-round';

function keepAllFailed(error: unknown): void {
  console.error('[EditsService] acceptAll failed:', error);
  toast.error(error instanceof Error && /cannot be read/.test(error.message) ? error.message : 'Failed to accept all files');
}

// What a step that could not put `failed` files back tells of the `done` of `files` it did
// (`verb`: "restored", "rejected").
function partlyText(verb: string, done: number, files: number, failed: number): string {
  const couldNot = failed === 1 ? 'one file could not be put back' : `${failed} files could not be put back`;
  return done === 0 ? `Nothing was ${verb}: ${couldNot}` : `${done} of ${files} files ${verb}; ${couldNot}`;
}

// What Undo tells of a card's files: how many of them it put back, and, of the others, whether
// they could not be put back or had no change waiting.
function undoneText(restored: number, files: number, failed = 0): { text: string; kind: 'success' | 'info' | 'error' } {
  if (failed > 0) return { text: partlyText('restored', restored, files, failed), kind: 'error' };
  if (restored === files) return { text: 'Files restored successfully', kind: 'success' };
  if (restored === 0) return { text: 'Nothing was restored: no change of these files was waiting to be undone', kind: 'info' };
  return { text: `${restored} of ${files} files restored; the others had no change waiting to be undone`, kind: 'success' };
}

export class EditSettling {
  private streamStartedAt = 0;
  private readonly undone = new Set<string>();
  private readonly undoneFiles = new Set<string>();

  constructor(
    private readonly c: ReviewContext,
    private readonly round: RunningRound,
  ) {}

  beginTurn(): void {
    this.streamStartedAt = this.c.now();
  }

  // Undo stands on a card until the session streams again, and is gone after it was used.
  canUndo(card: EditSummaryEntry): boolean {
    return !this.undone.has(card.id) && !this.c.host.isStreaming() && card.timestamp >= this.streamStartedAt;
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

  // Keep all before a prompt: whatever is still pending is accepted and one action is written. The
  // prompt waits until the keep-all has its place in the index lock's line, ahead of every change
  // the new round brings (its snapshots, Stop, Undo), not until the index is on disk: a long
  // session's index is written whole, and waiting for it made each prompt leave later than the
  // one before. The action is taken before the prompt (its time stands before the new message
  // in the history) and written once the keep-all is saved.
  async keepAllBeforeSend(): Promise<void> {
    const store = this.c.store();
    const session = this.c.host.session();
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
      const at = this.c.now();
      let queued!: () => void;
      const inLine = new Promise<void>((resolve) => (queued = resolve));
      // Keeping writes no workspace file, so nothing is marked: an agent edit of these paths right
      // after the prompt is the agent's.
      const kept = keepAllOfChat(pending.stores, queued).then(() => {
        useMessageHistoryStore.getState().addCheckpointAction(session.id, action, at);
      }, keepAllFailed);
      // Until the keep-all is written, the round it kept is no reading of the panel above the
      // composer: the next reading waits for the write.
      this.round.keeping(kept);
      await Promise.race([inLine, kept]);
    } catch (error) {
      keepAllFailed(error);
    }
  }

  // The assistant message nearest before the newest edit tool call, else the newest one.
  anchorMessage(): string | undefined {
    const entries = this.c.entries();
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
    const store = this.c.store();
    const touched = this.c.host.completedEditFiles();
    if (!store || turnUserPosition === undefined || touched.length === 0) return;
    try {
      await this.c.tracker.settleTurn();
      await store.init();
      this.c.tracker.markSystemOperation(touched);
      const { done, failures } = await rejectAfterPosition(store, turnUserPosition);
      this.c.tracker.markSystemOperation(done);
      tellNotPutBack(this.c, failures, 'put back');
      this.c.changed();
    } catch (error) {
      console.error('❌ [StopStreaming] Failed to revert files:', error);
    }
  }

  // Undo on a card: its files are put back one after another, in card order; a file that cannot be
  // put back is named and the others go on, and Undo stays on the card for it. Answers whether any
  // file was put back.
  async undo(card: EditSummaryEntry): Promise<boolean> {
    const store = this.c.store();
    const files = (card.data.files as SummaryFile[]).map((f) => f.filePath);
    if (!store || files.length === 0) {
      toast.error('Cannot restore: missing session, workspace, or files');
      return false;
    }
    this.undone.add(card.id);
    this.c.changed();
    const loading = toast.loading('Restoring files...');
    try {
      await store.init();
      this.c.tracker.markSystemOperation(files);
      let restored = 0;
      const failures: RestoreFailure[] = [];
      for (const path of files) {
        try {
          if (!(await rejectFileInChat(store, path))) continue;
          restored++;
          this.undoneFiles.add(`${card.id}\n${path}`);
        } catch (error) {
          console.error(`❌ [EditsSummary] Failed to reject file ${path}:`, error);
          failures.push({ path, reason: reasonOf(error) });
        }
      }
      if (failures.length > 0) this.undone.delete(card.id);
      appEvents.emit(ReviewEvents.CHECKPOINT_RESTORED);
      appEvents.emit(ReviewEvents.FILETREE_REFRESH);
      toast.dismiss(loading);
      tellNotPutBack(this.c, failures, 'undone');
      const told = undoneText(restored, files.length, failures.length);
      toast[told.kind](told.text);
      return restored > 0;
    } catch (error) {
      this.undone.delete(card.id);
      toast.dismiss(loading);
      toast.error(error instanceof Error && error.message ? error.message : 'Failed to restore files');
      return false;
    } finally {
      this.c.changed();
    }
  }

  // Undo of one file of a card: that file goes back to its content before the agent's edits.
  async undoFile(card: EditSummaryEntry, path: string): Promise<boolean> {
    const store = this.c.store();
    const session = this.c.host.session();
    if (!store || !session) return false;
    try {
      await store.init();
      this.c.tracker.markSystemOperation([path]);
      if (!(await rejectFileInChat(store, path))) {
        toast.info(undoneText(0, 1).text);
        return false;
      }
      this.undoneFiles.add(`${card.id}\n${path}`);
      useMessageHistoryStore.getState().addCheckpointAction(
        session.id,
        { type: 'reject-file', messageId: card.messageId ?? session.id, files: [path], fileCount: 1, snapshotId: session.id },
        this.c.now(),
      );
      appEvents.emit(ReviewEvents.FILETREE_REFRESH);
      return true;
    } catch (error) {
      console.error(`❌ [EditsSummary] Failed to reject file ${path}:`, error);
      tellNotPutBack(this.c, [{ path, reason: reasonOf(error) }], 'undone');
      toast.error(undoneText(0, 1, 1).text);
      return false;
    } finally {
      this.c.changed();
    }
  }

  // Reject all (Undo on a card that names no message): every pending edit is put back.
  async rejectAllPending(): Promise<void> {
    const store = this.c.store();
    const session = this.c.host.session();
    if (!store || !session) return;
    const loading = toast.loading('Rejecting all files...');
    try {
      await store.init();
      const pending = await chatPendingPaths(store);
      const paths = pending.paths;
      if (paths.length === 0) {
        toast.dismiss(loading);
        toast.info('Nothing was rejected: no change was waiting');
        return;
      }
      this.c.tracker.markSystemOperation(paths);
      const failures = await rejectAllOfChat(store);
      toast.dismiss(loading);
      const failed = new Set(failures.map((f) => f.path));
      const rejected = paths.filter((p) => !failed.has(p));
      if (rejected.length > 0)
        useMessageHistoryStore.getState().addCheckpointAction(
          session.id,
          { type: 'reject-all', messageId: this.anchorMessage() ?? session.id, files: rejected, fileCount: rejected.length, snapshotId: pending.oldestPendingSnapshotId ?? session.id },
          this.c.now(),
        );
      tellNotPutBack(this.c, failures, 'put back');
      if (failures.length === 0) toast.success('All files rejected');
      else toast.error(partlyText('rejected', rejected.length, paths.length, failures.length));
    } catch (error) {
      console.error('[EditsService] rejectAll failed:', error);
      toast.dismiss(loading);
      toast.error('Failed to reject all files');
    } finally {
      this.c.changed();
    }
  }
}
