// The diff tabs a chat panel's review opens: the review tab of a round (a card's Review, the edits
// panel's Review) and a single file's diff (a card's row, an edits panel's row).
import type { UserMessageEntry } from '../../chat/model/types';
import { contentAt } from '../store/snapshot-types';
import { fileName } from '../store/snapshot-utils';
import { diffTitle, useReviewTabs } from '../stores';
import type { FileDiff } from '../review-types';
import type { ReviewContext } from './review-context';
import { changedFile, toDiff, withTexts, type RoundFile } from './round-diff';
import { openMessageReview } from './open-review';

export class DiffTabs {
  constructor(private readonly c: ReviewContext) {}

  // The review tab of the round the message began.
  async openReview(messageId: string | undefined): Promise<boolean> {
    const session = this.c.host.session();
    const store = this.c.store();
    if (!session || !messageId || !store) return false;
    return openMessageReview(store, session.id, this.c.entries(), messageId);
  }

  // The review tab of the running round (the newest user message).
  async openCurrentReview(files: RoundFile[]): Promise<void> {
    const session = this.c.host.session();
    const user = [...this.c.entries()].reverse().find((e): e is UserMessageEntry => e.type === 'user_message');
    if (!session || !user) {
      console.warn('[EditsPanel] Cannot load diff - missing sessionId or workspace');
      return;
    }
    const store = this.c.store();
    if (!store) return;
    const diffs = await withTexts(store, files.filter(changedFile).map(toDiff));
    if (diffs.length === 0) return;
    useReviewTabs.getState().open({ id: `multi-diff-${user.id}`, type: 'multi-diff', title: diffTitle(user.content), diffs, messageId: user.id, sessionId: session.id });
  }

  // A file of the running round, from the panel above the composer: the copy of its newest
  // pending entry against what the last accepted snapshot left of it (its copy, or for a change
  // Undo rejected the content before that change), else against the content before its oldest
  // pending change. Nothing opens when no pending entry holds the file.
  async openEditDiff(filePath: string): Promise<void> {
    const store = this.c.store();
    if (!store) return;
    try {
      await store.init();
      const newest = await store.findFileInPendingSnapshots(filePath);
      if (!newest) return;
      const kept = (await store.getLastAcceptedSnapshot())?.files[filePath];
      const accepted = kept ? contentAt(kept) : undefined;
      const before = accepted ? accepted.copy : (await store.findFileInPendingSnapshots(filePath, 'oldest-first'))?.fileEntry.previousBackupPath;
      const [oldText, newText] = await Promise.all([store.copyText(before), store.copyText(newest.fileEntry.backupPath)]);
      const title = `Edit ${fileName(filePath)}`;
      useReviewTabs.getState().open({ id: filePath, type: 'file', title, diffs: [{ filePath, oldText, newText }], sessionId: this.c.host.session()?.id });
    } catch (error) {
      console.error('❌ [ChatPanel] Failed to load diff:', error);
    }
  }

  async openFileDiff(file: RoundFile | (FileDiff & { filename?: string })): Promise<void> {
    const name = file.filename ?? file.filePath.split(/[\\/]/).pop() ?? file.filePath;
    const store = this.c.store();
    const diff = 'additions' in file ? toDiff(file) : file;
    const [loaded] = store ? await withTexts(store, [diff]) : [{ ...diff, oldText: diff.oldText ?? '', newText: diff.newText ?? '' }];
    useReviewTabs.getState().open({ id: file.filePath, type: 'file', title: `Diff ${name}`, diffs: [loaded], sessionId: this.c.host.session()?.id });
  }
}
