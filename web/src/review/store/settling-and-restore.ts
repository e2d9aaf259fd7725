// The operations that settle an agent's edits and roll the workspace back: keep all, reject one
// file, reject all, reject what a stopped turn did, and restore the workspace to its state before
// a message. They are the only code of the page that writes agent-edited files back, always from
// the store's copies and only inside the workspace (StoreFiles.restoreFile / removeFile).
//
// Each runs as the index's only writer (SnapshotService.change) and saves the index once at its
// end. Putting a file back uses the copy from before the agent's first edit of it (the oldest
// pending entry), so that two rounds left pending are both undone. A file that cannot be written or
// removed is not put back: its change stays waiting (pending), the step answers it with the reason,
// and a later Undo, reject all or Stop tries it again. The snapshots a restore kept for the files it
// could not put back (UNRESTORED) are no round: keep all, reject and Stop neither read nor change
// them, and only a restore reaches them.
import {
  contentAt,
  isPendingSnapshot,
  isRound,
  lastAccepted,
  ownSnapshot,
  sessionOfMessage,
  transition,
  UNRESTORED,
  type ActionRecord,
  type FileEntry,
  type Snapshot,
  type SnapshotIndex,
} from './snapshot-types';
import { generateActionId } from './snapshot-utils';
import type { SnapshotService } from './snapshot-service';

const action = (type: ActionRecord['type'], files: string[], timestamp: number): ActionRecord => ({
  actionId: generateActionId(timestamp),
  timestamp,
  type,
  files,
});

// A file a step could not put back, and why.
export interface RestoreFailure {
  path: string;
  reason: string;
}

export const reasonOf = (error: unknown): string => (error instanceof Error ? error.message : String(error));

// Puts one file back; a file that cannot be is recorded in `failures` with its reason.
async function tryRestore(failures: RestoreFailure[], path: string, put: () => Promise<unknown>): Promise<void> {
  try {
    await put();
  } catch (error) {
    console.error(`[SnapshotService] Failed to restore ${path}:`, error);
    failures.push({ path, reason: reasonOf(error) });
  }
}

const log = (s: Snapshot, record: ActionRecord) => (s.actionLog = [...(s.actionLog ?? []), record]);
const pendingFilesOf = (s: Snapshot) => Object.keys(s.files).filter((p) => s.files[p].state === 'PENDING');

// Puts one workspace file back as it was before the entry's change. Answers false when the entry
// names no way back; fails when the file cannot be written or removed.
async function putBack(svc: SnapshotService, path: string, entry: FileEntry): Promise<boolean> {
  if (entry.previousBackupPath) {
    await svc.files.restoreFile(path, entry.previousBackupPath, true);
    return true;
  }
  if (entry.backupPath) {
    await svc.files.removeFile(path);
    return true;
  }
  console.warn('[SnapshotService] File has neither backupPath nor previousBackupPath, skipping');
  return false;
}

export function acceptAll(svc: SnapshotService, queued?: () => void): Promise<void> {
  return svc.change(async (index) => {
    const rounds = index.snapshots.filter(isRound);
    if (rounds.length === 0) {
      console.warn('[SnapshotService] ⚠️ No snapshot to accept');
      return;
    }
    const t = svc.now();
    for (const shared of rounds) {
      if (shared.rejected) continue;
      // A snapshot settled by an earlier keep-all stays as that keep-all left it: its
      // `acceptedTimestamp` is when it was settled, not the time of every keep-all after it (and a
      // long session's keep-all touches its new rounds only).
      if (shared.accepted && pendingFilesOf(shared).length === 0) continue;
      const s = ownSnapshot(index, shared);
      const paths = pendingFilesOf(s);
      // An entry that Undo already rejected stays rejected: the file was put back, and keeping the
      // rest of the snapshot must not fail on it.
      for (const entry of Object.values(s.files)) if (entry.state !== 'REJECTED') transition(entry, 'ACCEPTED');
      if (paths.length > 0) log(s, action('accept-all', paths, t));
      s.accepted = true;
      s.acceptedTimestamp = t;
    }
    const newest = rounds[rounds.length - 1].id;
    index.lastAcceptedSnapshotId = newest;
    index.filesTabBaselineSnapshotId = newest;
    await svc.save(index);
  }, queued);
}

// Answers whether the file was put back (false: no pending change of it was waiting).
export function rejectFile(svc: SnapshotService, path: string): Promise<boolean> {
  return svc.change(async (index) => {
    const pending = index.snapshots.filter((s) => isPendingSnapshot(s) && isRound(s) && s.files[path]?.state === 'PENDING');
    if (pending.length === 0) {
      console.warn(`[SnapshotService] File not found in any pending snapshot: ${path}`);
      return false;
    }
    if (!(await putBack(svc, path, pending[0].files[path]))) return false;
    const t = svc.now();
    for (const shared of pending) {
      const s = ownSnapshot(index, shared);
      transition(s.files[path], 'REJECTED');
      log(s, action('reject', [path], t));
      const states = Object.values(s.files).map((e) => e.state);
      if (states.length === 0 || states.some((x) => x === 'PENDING')) continue;
      if (states.every((x) => x === 'REJECTED')) {
        s.rejected = true;
        s.acceptedTimestamp = t;
      } else if (states.every((x) => x === 'ACCEPTED')) {
        s.accepted = true;
        s.acceptedTimestamp = t;
        index.lastAcceptedSnapshotId = s.id;
      }
    }
    await svc.save(index);
    return true;
  });
}

// Puts back, for each path, the oldest pending entry among `snapshots`; one file's failure is
// recorded in `failures` and the others go on. Answers the paths put back.
async function putBackPending(svc: SnapshotService, snapshots: Snapshot[], failures: RestoreFailure[]): Promise<string[]> {
  const done: string[] = [];
  const paths = [...new Set(snapshots.flatMap(pendingFilesOf))];
  for (const path of paths) {
    const entry = snapshots.find((s) => s.files[path]?.state === 'PENDING')!.files[path];
    await tryRestore(failures, path, async () => {
      if (await putBack(svc, path, entry)) done.push(path);
    });
  }
  return done;
}

// Marks the pending entries of the snapshots rejected, but for those of the files in `waiting`
// (not put back: their change stays pending). A snapshot is flagged rejected once none of its
// entries is pending; entries already accepted stay so.
function markRejected(index: SnapshotIndex, snapshots: Snapshot[], t: number, waiting: ReadonlySet<string>): void {
  for (const shared of snapshots) {
    const s = ownSnapshot(index, shared);
    const paths = pendingFilesOf(s).filter((p) => !waiting.has(p));
    for (const p of paths) transition(s.files[p], 'REJECTED');
    if (paths.length > 0) log(s, action('reject-all', paths, t));
    if (pendingFilesOf(s).length > 0) continue;
    s.rejected = true;
    s.acceptedTimestamp = t;
  }
}

const failedPaths = (failures: RestoreFailure[]): Set<string> => new Set(failures.map((f) => f.path));

// Answers the files it could not put back, with the reason; their changes stay waiting.
export function rejectAll(svc: SnapshotService): Promise<RestoreFailure[]> {
  return svc.change(async (index) => {
    const t = svc.now();
    const failures: RestoreFailure[] = [];
    const last = lastAccepted(index);
    if (last) {
      // The rounds after the last kept one are put back and cut from the chain; the entries a
      // restore kept are not theirs and stay where they are.
      const rounds = index.snapshots.filter(isRound);
      await restoreSnapshot(svc, rounds, last, failures);
      const later = new Set(rounds.slice(rounds.indexOf(last) + 1));
      const waiting = failedPaths(failures);
      const cut: Snapshot[] = [];
      const stays: Snapshot[] = [];
      for (const shared of index.snapshots) {
        if (!later.has(shared)) {
          stays.push(shared);
          continue;
        }
        const s = ownSnapshot(index, shared);
        const [left, gone] = splitFiles(s, waiting);
        const paths = pendingFilesOf(gone);
        if (paths.length > 0) log(gone, action('reject-all', paths, t));
        if (Object.keys(gone.files).length > 0 || !left) cut.push(gone);
        // A file that could not be put back keeps its entries in the chain, still waiting.
        if (left) stays.push(left);
      }
      index.snapshots = stays;
      index.deletedSnapshots = [...(index.deletedSnapshots ?? []), ...cut];
      index.filesTabBaselineSnapshotId = last.id;
    } else {
      const open = index.snapshots.filter((s) => !s.accepted && isRound(s));
      await putBackPending(svc, open.filter(isPendingSnapshot), failures);
      markRejected(index, open, t, failedPaths(failures));
      delete index.filesTabBaselineSnapshotId;
    }
    await svc.save(index);
    return failures;
  });
}

// A snapshot split by its files: the part that holds the files of `paths` (undefined when it holds
// none of them) and the part that holds the others.
function splitFiles(s: Snapshot, paths: ReadonlySet<string>): [Snapshot | undefined, Snapshot] {
  const names = Object.keys(s.files);
  if (!names.some((p) => paths.has(p))) return [undefined, s];
  const pick = (keep: boolean) => Object.fromEntries(names.filter((p) => paths.has(p) === keep).map((p) => [p, s.files[p]]));
  return [{ ...s, files: pick(true) }, { ...s, files: pick(false) }];
}

// Stop: only what the stopped turn did (the pending snapshots after the turn's user message, at
// chat position `chatPosition`) is put back and rejected; earlier rounds stay as they are. Answers
// the paths put back and the files that could not be, with the reason (their changes stay waiting).
export function rejectAfterPosition(svc: SnapshotService, chatPosition: number): Promise<{ done: string[]; failures: RestoreFailure[] }> {
  const position = chatPosition - svc.from;
  return svc.change(async (index) => {
    const failures: RestoreFailure[] = [];
    const turn = index.snapshots.filter((s) => isPendingSnapshot(s) && isRound(s) && s.messagePosition > position);
    if (turn.length === 0) return { done: [], failures };
    const done = await putBackPending(svc, turn, failures);
    markRejected(index, turn, svc.now(), failedPaths(failures));
    await svc.save(index);
    return { done, failures };
  });
}

// Brings the workspace back to snapshot `target` of `among` (the index's snapshots, or those of
// them a step reaches): every path the target or a later snapshot names gets its content at the
// target, recreated when it was deleted since and removed when it was created since. Each file
// that cannot be put back is recorded in `failures` (with its reason) and the others go on.
// Answers how many files it changed (a file that already holds its content at the target is not
// written).
async function restoreSnapshot(
  svc: SnapshotService,
  among: Snapshot[],
  target: Snapshot,
  failures: RestoreFailure[],
): Promise<{ written: number; deleted: number }> {
  const counts = { written: 0, deleted: 0 };
  const at = among.indexOf(target);
  if (at < 0) {
    console.warn(`[SnapshotService] Snapshot ${target.id.slice(-12)} not found in index`);
    return counts;
  }
  const apply = (path: string, state: { exists: boolean; copy?: string }) =>
    tryRestore(failures, path, async () => {
      if (state.exists && state.copy) {
        if (await svc.files.restoreFile(path, state.copy, true)) counts.written++;
      } else if (await svc.files.removeFile(path)) counts.deleted++;
    });
  for (const [path, entry] of Object.entries(target.files)) await apply(path, contentAt(entry));
  const later = among.slice(at + 1);
  const tracked = [...new Set(later.flatMap((s) => Object.keys(s.files)))].filter((p) => !(p in target.files));
  for (const path of tracked) {
    const earlier = among.slice(0, at).reverse().find((s) => s.files[path]);
    if (earlier) {
      await apply(path, contentAt(earlier.files[path]));
      continue;
    }
    const first = later.find((s) => s.files[path])!.files[path];
    await apply(path, first.previousBackupPath ? { exists: true, copy: first.previousBackupPath } : { exists: false });
  }
  return counts;
}

// What a cut keeps of the snapshots it takes out of the chain: the entries of the files the restore
// could not put back, so that a second try can reach them (a snapshot left with none goes). They
// are kept as snapshots of their own source, no longer a round of their message.
function keptFor(cut: Snapshot[], failures: RestoreFailure[]): Snapshot[] {
  const failed = failedPaths(failures);
  if (failed.size === 0) return [];
  const kept: Snapshot[] = [];
  for (const s of cut) {
    const [left] = splitFiles(s, failed);
    if (left) kept.push({ ...left, source: UNRESTORED });
  }
  return kept;
}

// What a restore did: the files it could not put back (with the reason), and how many it changed.
export interface RestoreResult {
  failures: RestoreFailure[];
  changed: number;
}

// The message id names the checkpoint in logs; the position decides (the index's own positions).
// Every file is tried: one that cannot be put back is answered with its reason, the others go on,
// and the chain is cut all the same (the conversation is cut there too), but for the entries of the
// files that were not put back. The target is the newest round at or before the position; the
// snapshots kept by an earlier restore are never one, and those after the target are put back.
//
// An index written before each agent session had its own can hold rounds of a later session of
// the same chat, at that chat's positions, which are not this session's: the snapshots whose
// message id names another session are left out of the restore, and stay in the index as they are.
export function restoreToUserMessage(svc: SnapshotService, messageId: string, position: number | undefined): Promise<RestoreResult> {
  return svc.change(async (whole) => {
    const foreign = whole.snapshots.filter((s) => {
      const of = sessionOfMessage(s.messageId);
      return of !== undefined && of !== svc.sessionId;
    });
    const index = foreign.length === 0 ? whole : { ...whole, snapshots: whole.snapshots.filter((s) => !foreign.includes(s)) };
    // The index saved: this session's snapshots as the restore leaves them, the others where they
    // stood (the entries a restore keeps come last, as they do).
    const save = (own: Snapshot[], kept: Snapshot[]) => {
      const stays = new Set([...own, ...foreign]);
      whole.snapshots = [...whole.snapshots.filter((s) => stays.has(s)), ...kept];
      if (index.lastAcceptedSnapshotId) whole.lastAcceptedSnapshotId = index.lastAcceptedSnapshotId;
      else delete whole.lastAcceptedSnapshotId;
      return svc.save(whole);
    };
    const failures: RestoreFailure[] = [];
    const limit = position ?? -1;
    let target: Snapshot | null = null;
    for (let i = index.snapshots.length - 1; i >= 0; i--) {
      const s = index.snapshots[i];
      if (typeof s.messagePosition !== 'number')
        throw new Error(`[SnapshotService] ❌ Snapshot ${s.id} missing messagePosition - data corruption or migration needed`);
      if (s.messagePosition <= limit && isRound(s)) {
        target = s;
        break;
      }
    }
    if (target) {
      const counts = await restoreSnapshot(svc, index.snapshots, target, failures);
      const at = index.snapshots.indexOf(target);
      if (target.accepted) index.lastAcceptedSnapshotId = target.id;
      else delete index.lastAcceptedSnapshotId;
      await save(index.snapshots.slice(0, at + 1), keptFor(index.snapshots.slice(at + 1), failures));
      return { failures, changed: counts.written + counts.deleted };
    }
    if (index.snapshots.length === 0) return { failures, changed: 0 };
    console.info(`[SnapshotService] Restoring every recorded file to its state before ${messageId}`);
    let changed = 0;
    const seen = new Set<string>();
    for (const s of index.snapshots) {
      for (const [path, entry] of Object.entries(s.files)) {
        if (seen.has(path)) continue;
        seen.add(path);
        await tryRestore(failures, path, async () => {
          const did = entry.previousBackupPath
            ? await svc.files.restoreFile(path, entry.previousBackupPath, true)
            : await svc.files.removeFile(path);
          if (did) changed++;
        });
      }
    }
    delete index.lastAcceptedSnapshotId;
    await save([], keptFor(index.snapshots, failures));
    return { failures, changed };
  });
}
