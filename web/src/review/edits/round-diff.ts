// What a round of the agent's edits changed, measured from the store: the diff between two user
// rounds (the round opened by user round B against the files as round A left them), the edits of
// the current round with their texts, and the diffs of the first snapshot after a user message.
import type { ConversationEntry, UserMessageEntry } from '../../chat/model/types';
import { SnapshotService } from '../store/snapshot-service';
import { contentAt, hasCounts, isRound, type FileEntry } from '../store/snapshot-types';
import { FILE_CONCURRENCY, calculateDiff, fileName, mapLimit, wholeFileLines } from '../store/snapshot-utils';
import type { FileDiff, LoadedDiff } from '../review-types';

// One file of a round with its line counts. Its texts are either here or in the store's copies
// named by `oldCopy` and `newCopy` ("" for the empty text): counts kept in the index need no text,
// and the views load the texts when they show them (`withTexts`).
export interface RoundFile {
  filePath: string;
  filename: string;
  oldText?: string;
  newText?: string;
  oldCopy?: string;
  newCopy?: string;
  additions: number;
  deletions: number;
}

// A round file as the review stores and tabs hold it: its texts, or the copies they are in.
export const toDiff = (f: RoundFile): FileDiff => ({
  filePath: f.filePath,
  ...(f.oldText !== undefined && f.newText !== undefined ? { oldText: f.oldText, newText: f.newText } : { oldCopy: f.oldCopy ?? '', newCopy: f.newCopy ?? '' }),
  added: f.additions,
  removed: f.deletions,
});

// Whether a round file changed anything: its texts differ, or, without texts, its counts show a
// change (two texts that differ always give a line diff with at least one line).
export const changedFile = (f: RoundFile): boolean =>
  typeof f.oldText === 'string' && typeof f.newText === 'string' ? f.oldText !== f.newText : f.additions > 0 || f.deletions > 0;

export interface RoundDiff {
  fromUserRound: number;
  toUserRound: number;
  files: RoundFile[];
  totalFiles: number;
  totalAdditions: number;
  totalDeletions: number;
}

const userAt = (entries: readonly ConversationEntry[], round: number) =>
  entries.find((e): e is UserMessageEntry => e.type === 'user_message' && e.userRoundPosition === round);

// The two newest user rounds: R (the newest user entry with a round) and Q (the next older one).
function lastTwoRounds(entries: readonly ConversationEntry[]): { r?: number; q?: number; rId?: string } {
  const out: { r?: number; q?: number; rId?: string } = {};
  for (let i = entries.length - 1; i >= 0; i--) {
    const e = entries[i];
    if (e.type !== 'user_message' || typeof e.userRoundPosition !== 'number') continue;
    if (out.r === undefined) {
      out.r = e.userRoundPosition;
      out.rId = e.id;
    } else {
      out.q = e.userRoundPosition;
      break;
    }
  }
  return out;
}

class UserRoundDiffService {
  readonly store: SnapshotService;
  constructor(workspace: string, sessionId: string, store?: SnapshotService) {
    this.store = store ?? new SnapshotService(workspace, sessionId);
  }

  init(): Promise<void> {
    return this.store.init();
  }

  // The snapshots of round B are those after B's user message; the known states before it are
  // what the snapshots up to that message left (a turn that ended on an edit files it at the
  // position of the next message, so "up to" includes that position).
  async getDiffBetweenUserRounds(from: number, to: number, entries: readonly ConversationEntry[]): Promise<RoundDiff> {
    if (from < 0 || to < 0) throw new Error(`Invalid user round positions: ${from} to ${to}`);
    if (from >= to) throw new Error(`fromUserRound (${from}) must be less than toUserRound (${to})`);
    const u1 = userAt(entries, from);
    const u2 = userAt(entries, to);
    if (!u1) throw new Error(`User message not found for userRoundPosition ${from}`);
    if (!u2) throw new Error(`User message not found for userRoundPosition ${to}`);
    if (typeof u1.messagePosition !== 'number' || typeof u2.messagePosition !== 'number') throw new Error('User messages missing messagePosition');
    const start = u2.messagePosition;
    // The chat's snapshots: a round after the agent started again lies in its own session's index.
    const index = await this.store.chatIndex();
    // The state of each path at the start of the later round: its newest copy up to then (a copy
    // that cannot be read leaves the one before it). Paths are read side by side, each path's
    // copies in order. What a restore kept of a file it could not put back is what the file held
    // since, never a change of the round.
    const upTo = new Map<string, FileEntry[]>();
    const later = new Map<string, FileEntry[]>();
    for (const s of index.snapshots)
      for (const [path, entry] of Object.entries(s.files)) {
        const into = s.messagePosition > start && isRound(s) ? later : upTo;
        let list = into.get(path);
        if (!list) into.set(path, (list = []));
        list.push(entry);
      }
    // A path the round changed once, whose entry carries its counts, is listed from the index
    // alone when the counts are of the right texts: its previous copy is the copy the path had at
    // the round's start (the same copy, by path), or the path had none and the entry no previous
    // copy, or no earlier snapshot saw it (the previous copy is then the old text anyway).
    const changed = [...later];
    const quick = (path: string, list: FileEntry[]): RoundFile | null => {
      const entry = list[0];
      if (list.length !== 1 || !hasCounts(entry)) return null;
      const before = upTo.get(path);
      if (before) {
        const at = contentAt(before[before.length - 1]);
        if (at.exists ? at.copy !== entry.previousBackupPath : !!entry.previousBackupPath) return null;
      }
      return {
        filePath: path,
        filename: fileName(path),
        additions: entry.additions,
        deletions: entry.deletions,
        oldCopy: entry.previousBackupPath ?? '',
        newCopy: entry.backupPath ?? '',
      };
    };
    const listed = changed.map(([path, list]) => quick(path, list));
    const slow = changed.filter((_, i) => listed[i] === null);
    const known = new Map<string, string | null>();
    await mapLimit(
      slow.filter(([path]) => upTo.has(path)).map(([path]) => [path, upTo.get(path)!] as const),
      FILE_CONCURRENCY,
      async ([path, list]) => {
        for (const entry of list) {
          const at = contentAt(entry);
          if (!at.exists) known.set(path, null);
          else {
            try {
              known.set(path, await this.store.readCopy(at.copy!));
            } catch {
              console.error(`[UserRoundDiffService]   ❌ Failed to read file state: ${path}`);
            }
          }
        }
      },
    );
    const counted = await mapLimit(slow, FILE_CONCURRENCY, async ([path, list]) => {
      let oldText = '';
      if (known.has(path)) oldText = known.get(path) ?? '';
      else if (list[0].previousBackupPath) {
        try {
          oldText = await this.store.readCopy(list[0].previousBackupPath);
        } catch {
          console.warn(`⚠️ ${fileName(path)}: Failed to read shadow copy, treating as new file`);
        }
      }
      const t = { oldText, newText: oldText };
      for (const entry of list) {
        if (!entry.backupPath) t.newText = '';
        else {
          try {
            t.newText = await this.store.readCopy(entry.backupPath);
          } catch (error) {
            console.error(`[UserRoundDiffService] Failed to read ${path}:`, error);
          }
        }
      }
      // Counted here, between the reads, so that a round of hundreds of files never counts them
      // all in one go (the page would not draw a frame until the last). A file the round removed
      // counts its whole earlier text, as the store's queries do.
      const removed = !list[list.length - 1].backupPath && t.oldText !== '';
      const counts = removed ? { additions: 0, deletions: wholeFileLines(t.oldText) } : calculateDiff(t.oldText, t.newText);
      return { filePath: path, filename: fileName(path), ...t, ...counts };
    });
    let next = 0;
    const files: RoundFile[] = listed.map((f) => f ?? counted[next++]);
    return {
      fromUserRound: from,
      toUserRound: to,
      files,
      totalFiles: files.length,
      totalAdditions: files.reduce((n, f) => n + f.additions, 0),
      totalDeletions: files.reduce((n, f) => n + f.deletions, 0),
    };
  }
}

// The current round's files (after the last keep-all or reject-all) with their counts; files the
// user already rejected are not part of what the round still changes.
export async function currentRoundFiles(store: SnapshotService): Promise<RoundFile[]> {
  const files = await store.getCurrentRoundCounts();
  return files
    .filter((f) => f.status !== 'rejected')
    .map(({ filePath, filename, additions, deletions, oldText, newText, oldCopy, newCopy }) => ({
      filePath,
      filename,
      additions,
      deletions,
      ...(oldText !== undefined ? { oldText, newText } : { oldCopy, newCopy }),
    }));
}

// The files of the round that the newest user message opened.
export async function roundFiles(store: SnapshotService, entries: readonly ConversationEntry[]): Promise<RoundFile[]> {
  const { r, q } = lastTwoRounds(entries);
  if (r === undefined) return [];
  if (q !== undefined) {
    try {
      return (await new UserRoundDiffService('', '', store).getDiffBetweenUserRounds(q, r, entries)).files;
    } catch (error) {
      console.error('❌ [useEditSummary] Error details:', error);
    }
  }
  try {
    return await currentRoundFiles(store);
  } catch (error) {
    console.error('❌ [useEditSummary] First round edits failed:', error);
    return [];
  }
}

// The diffs with their texts: those held only as copies are read from the store (the page keeps
// what it read recently, so a round just filed costs no read). A copy that cannot be read shows
// as the empty text.
export async function withTexts(store: SnapshotService, diffs: readonly FileDiff[]): Promise<LoadedDiff[]> {
  return mapLimit(diffs, FILE_CONCURRENCY, async (d) => {
    if (typeof d.oldText === 'string' && typeof d.newText === 'string') return d as LoadedDiff;
    const [oldText, newText] = await Promise.all([store.copyText(d.oldCopy), store.copyText(d.newCopy)]);
    return { ...d, oldText, newText };
  });
}

// The diffs of the first snapshot after a user message (the review tab when no diffs were saved).
export async function extractMessageDiffs(store: SnapshotService, entries: readonly ConversationEntry[], messageId: string): Promise<LoadedDiff[]> {
  const at = entries.findIndex((e) => e.type === 'user_message' && e.id === messageId);
  if (at < 0) return [];
  const i = entries.slice(0, at).filter((e) => e.type === 'user_message' || e.type === 'assistant_message').length;
  const index = await store.chatIndex();
  const si = index.snapshots.findIndex((s) => s.messagePosition > i && isRound(s));
  if (si < 0) return [];
  const s = index.snapshots[si];
  const out: LoadedDiff[] = [];
  for (const [path, entry] of Object.entries(s.files)) {
    try {
      const newText = entry.backupPath ? await store.readCopy(entry.backupPath) : '';
      let oldText = '';
      if (entry.previousBackupPath) oldText = await store.readCopy(entry.previousBackupPath);
      else {
        const before = index.snapshots
          .slice(0, si)
          .reverse()
          .find((x) => x.messagePosition <= i && x.files[path]?.backupPath);
        if (before) oldText = await store.readCopy(before.files[path].backupPath!);
      }
      if (oldText !== newText) out.push({ filePath: path, oldText, newText });
    } catch (error) {
      console.error(`[extractMessageDiffs] ❌ Error processing file ${path}:`, error);
    }
  }
  return out;
}
