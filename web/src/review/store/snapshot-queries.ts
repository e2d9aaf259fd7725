// The queries of one session's snapshot index: what is pending, what the current round and the last
// round changed, and a file's newest change. Each works on an index it is given (read by
// SnapshotService, which answers the chat's queries over every index of the chain) and reads only
// copies and workspace files; none writes.
//
// A snapshot a restore kept for the files it could not put back is no round of the chat: no query
// lists it (see isRound).
import { contentAt, hasCounts, isPendingSnapshot, isRound, lastAccepted, type EditFile, type EditStatus, type FileEntry, type Snapshot, type SnapshotIndex } from './snapshot-types';
import { FILE_CONCURRENCY, calculateDiff, fileName, mapLimit, parentDir, wholeFileLines } from './snapshot-utils';
import type { StoreFiles } from './store-files';

// One file of the current round with its counts and either its texts or the copies they are in.
export type RoundCounts = EditFile & { oldText?: string; newText?: string; oldCopy?: string; newCopy?: string };

export interface PendingHit {
  fileEntry: FileEntry;
  snapshot: Snapshot;
  snapshotIndex: number;
}

const statusOf = (e: FileEntry) => e.state.toLowerCase() as EditStatus;

function editFile(path: string, counts: { additions: number; deletions: number }, status: EditStatus, s: Snapshot, e?: FileEntry): EditFile {
  return {
    id: path,
    filePath: path,
    filename: fileName(path),
    directory: parentDir(path),
    ...counts,
    status,
    snapshotId: s.id,
    ...(e ? { operationType: e.operationType } : {}),
  };
}

// The rounds after the last keep-all or reject-all (all of them when none names a snapshot).
function afterBaseline(index: SnapshotIndex): Snapshot[] {
  const at = index.snapshots.findIndex((s) => s.id === index.filesTabBaselineSnapshotId);
  return (at < 0 ? index.snapshots : index.snapshots.slice(at + 1)).filter(isRound);
}

const pendingRounds = (index: SnapshotIndex) => index.snapshots.filter((s) => isPendingSnapshot(s) && isRound(s));

// The paths of the pending edits, each by the newest pending entry of it, in the order the rounds
// first name them: what keep all and reject all before a prompt settle. A file whose copy equals
// what the last accepted snapshot holds is no edit; a file the last accepted snapshot holds and
// no pending round names, left there unaccepted, is one.
export function pendingPaths(index: SnapshotIndex): { paths: string[]; oldestPendingSnapshotId: string | null } {
  const pending = pendingRounds(index);
  if (pending.length === 0) return { paths: [], oldestPendingSnapshotId: null };
  const last = lastAccepted(index);
  const out: string[] = [];
  const named = [...new Set(pending.flatMap((s) => Object.keys(s.files)))];
  for (const path of named) {
    const newest = [...pending].reverse().find((s) => s.files[path]?.state === 'PENDING');
    if (!newest) continue;
    const entry = newest.files[path];
    if (!entry.backupPath) {
      if (entry.previousBackupPath) out.push(path);
      continue;
    }
    const kept = last?.files[path];
    if (kept && contentAt(kept).exists && kept.contentHash === entry.contentHash && kept.state !== 'REJECTED') continue;
    out.push(path);
  }
  if (last) {
    const listed = new Set(named);
    for (const [path, entry] of Object.entries(last.files)) if (!listed.has(path) && entry.state !== 'ACCEPTED') out.push(path);
  }
  return { paths: out, oldestPendingSnapshotId: pending[0].id };
}

// Each path of the rounds after the baseline by the newest entry of it.
const currentPaths = (round: Snapshot[]) =>
  [...new Set(round.flatMap((s) => Object.keys(s.files)))].map((path) => {
    const s = [...round].reverse().find((x) => x.files[path])!;
    return { path, s, entry: s.files[path] };
  });

// The current round's files for the summary and the panel above the composer: an entry that
// carries its line counts is listed with them and the copies its texts are in (`oldCopy`,
// `newCopy`: copy paths, "" for the empty text), without reading a file; one without counts (an
// older index) is read and counted from its texts.
export async function currentRoundCounts(files: StoreFiles, index: SnapshotIndex): Promise<RoundCounts[]> {
  const found = await mapLimit(currentPaths(afterBaseline(index)), FILE_CONCURRENCY, async ({ path, s, entry }): Promise<RoundCounts | null> => {
    if (!entry.backupPath && !entry.previousBackupPath) return null;
    if (hasCounts(entry)) {
      const counts = { additions: entry.additions, deletions: entry.deletions };
      return { ...editFile(path, counts, statusOf(entry), s, entry), oldCopy: entry.previousBackupPath ?? '', newCopy: entry.backupPath ?? '' };
    }
    if (!entry.backupPath) {
      try {
        const before = await files.readCopy(entry.previousBackupPath!);
        return { ...editFile(path, { additions: 0, deletions: wholeFileLines(before) }, statusOf(entry), s, entry), oldText: before, newText: '' };
      } catch {
        // an unreadable deletion cannot be shown
        return null;
      }
    }
    const oldText = await files.copyOrEmpty(entry.previousBackupPath);
    const newText = await files.newText(path, entry.backupPath);
    return { ...editFile(path, calculateDiff(oldText, newText), statusOf(entry), s, entry), oldText, newText };
  });
  return found.filter((f): f is RoundCounts => f !== null);
}

// The last round of `index` (the chat's, see SnapshotService.chatIndex): the trailing run of
// snapshots of the newest round's message, against the snapshot before it.
export async function lastRoundEdits(files: StoreFiles, index: SnapshotIndex): Promise<EditFile[]> {
  const all = index.snapshots.filter(isRound);
  if (all.length === 0) return [];
  const messageId = all[all.length - 1].messageId;
  let start = all.length - 1;
  while (start > 0 && all[start - 1].messageId === messageId) start--;
  const run = all.slice(start);
  const before = start > 0 ? all[start - 1] : null;
  const out: EditFile[] = [];
  for (const { path, s, entry } of currentPaths(run)) {
    const atBefore = before?.files[path] ? contentAt(before.files[path]) : null;
    const oldText = atBefore?.copy ? await files.copyOrEmpty(atBefore.copy) : await files.copyOrEmpty(entry.previousBackupPath);
    if (!entry.backupPath) {
      const removed = oldText || (await files.copyOrEmpty(entry.previousBackupPath));
      out.push(editFile(path, { additions: 0, deletions: wholeFileLines(removed) }, statusOf(entry), s, entry));
      continue;
    }
    const counts = calculateDiff(oldText, await files.newText(path, entry.backupPath));
    if (counts.additions > 0 || counts.deletions > 0) out.push(editFile(path, counts, statusOf(entry), s, entry));
  }
  return out;
}

// The newest round after the baseline that holds the path, if any.
export const newestChangeOf = (index: SnapshotIndex, path: string): Snapshot | undefined =>
  [...afterBaseline(index)].reverse().find((x) => x.files[path]);

// A file's diff by its newest change `s`: its previous copy against the file as it is now; without
// a change, the file as it is against nothing.
export async function fileDiff(files: StoreFiles, path: string, s: Snapshot | undefined): Promise<{ oldText: string; newText: string }> {
  if (!s) return { oldText: '', newText: (await files.readableText(path)) ?? '' };
  const entry = s.files[path];
  return { oldText: await files.copyOrEmpty(entry.previousBackupPath), newText: await files.newText(path, entry.backupPath) };
}

export function findInPending(index: SnapshotIndex, path: string, order: 'newest-first' | 'oldest-first'): PendingHit | null {
  const hits = index.snapshots
    .map((snapshot, snapshotIndex) => ({ snapshot, snapshotIndex }))
    .filter((h) => isPendingSnapshot(h.snapshot) && isRound(h.snapshot));
  if (order === 'newest-first') hits.reverse();
  for (const h of hits) if (h.snapshot.files[path]?.state === 'PENDING') return { fileEntry: h.snapshot.files[path], ...h };
  return null;
}

// How the newest round left the path, or null when it does not hold it.
export function rejectedOrAccepted(index: SnapshotIndex, path: string): { rejected: boolean; accepted: boolean } | null {
  const rounds = index.snapshots.filter(isRound);
  const entry = rounds[rounds.length - 1]?.files[path];
  if (!entry) return null;
  return { rejected: entry.state === 'REJECTED', accepted: entry.state === 'ACCEPTED' };
}
