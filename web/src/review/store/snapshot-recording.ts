// The recording of a round: the snapshot of an assistant message, made from the files the tracking
// filed under it. It runs on the index a change of the store hands it (SnapshotService.createSnapshot)
// and writes only content copies; the caller saves the index.
import { contentAt, lastAccepted, ownSnapshot, type FileEntry, type Snapshot, type SnapshotIndex } from './snapshot-types';
import { FILE_CONCURRENCY, calculateContentHash, confinedWorkspacePath, generateSnapshotId, mapLimit, wholeFileLines } from './snapshot-utils';
import type { StoreFiles } from './store-files';
import type { LineCounter } from './line-counter';

export interface CreateSnapshotArgs {
  messageId: string;
  messagePosition: number;
  source?: string;
  trackedFiles: string[];
  // Path to the copy of its content before the change; the empty string means no earlier content.
  originalFileBackups?: Record<string, string>;
}

export interface Recorder {
  files: StoreFiles;
  counter: LineCounter;
  now: number;
  sessionId: string;
}

// Records the round into `index`: the message's snapshot of the same source is brought up to date,
// else a new one is appended (also when no file could be recorded). `position` is the session's
// own. A snapshot a restore kept for the files it could not put back has a source of its own, so a
// new round of the message id it had never lands in it.
export async function recordSnapshot(r: Recorder, index: SnapshotIndex, args: CreateSnapshotArgs, position: number): Promise<Snapshot> {
  const source = args.source ?? 'assistant';
  index.currentRoundMessageId = args.messageId;
  const last = lastAccepted(index);
  const found = index.snapshots.find((s) => s.messageId === args.messageId && s.source === source);
  let snapshot = found ? ownSnapshot(index, found) : undefined;
  const isNew = !snapshot;
  if (snapshot) {
    snapshot.timestamp = r.now;
    snapshot.messagePosition = position;
  } else {
    snapshot = {
      id: generateSnapshotId(r.now),
      sessionId: r.sessionId,
      messageId: args.messageId,
      timestamp: r.now,
      messagePosition: position,
      accepted: false,
      source,
      files: {},
    };
  }
  const target = snapshot;
  const stored = await r.files.storedCopies();
  const entries = await mapLimit(args.trackedFiles, FILE_CONCURRENCY, async (path) => {
    try {
      const earlier = [...index.snapshots].reverse().find((x) => x !== target && x.files[path]);
      const entry = await entryFor(r, path, { existing: target.files[path], last, tracked: args.originalFileBackups, earlier: earlier?.files[path] }, stored);
      return { ok: true as const, entry };
    } catch (error) {
      console.error(`[SnapshotService] Failed to backup file ${path}:`, error);
      return { ok: false as const };
    }
  });
  args.trackedFiles.forEach((path, i) => {
    const e = entries[i];
    if (!e.ok) return;
    if (e.entry) target.files[path] = e.entry;
    else if (!isNew && target.files[path]?.operationType === 'CREATED') delete target.files[path];
  });
  if (isNew) index.snapshots.push(snapshot);
  return snapshot;
}

interface Known {
  // The snapshot's entry of the path, when it holds one already.
  existing?: FileEntry;
  last: Snapshot | null;
  // The tracked previous copies.
  tracked?: Record<string, string>;
  // The newest other snapshot's entry of the path.
  earlier?: FileEntry;
}

// The entry of one tracked path. The copy from before the round is kept from the first report on:
// an existing entry's previous copy, else what the last accepted snapshot left, else the tracked
// previous copy. A file gone missing with an earlier content (from those, or from the newest
// snapshot that saw it) is recorded as deleted, so that Undo and restore can bring it back; one that
// was new and is gone again is left out.
async function entryFor(r: Recorder, path: string, k: Known, stored?: Set<string>): Promise<FileEntry | null> {
  confinedWorkspacePath(r.files.workspacePath, path);
  let previous: string | undefined;
  if (k.existing) previous = k.existing.previousBackupPath ?? '';
  else if (k.last?.files[path]) previous = contentAt(k.last.files[path]).copy ?? '';
  else if (k.tracked && path in k.tracked) previous = k.tracked[path];
  if (previous && !(await r.files.isAllowedCopy(previous)))
    throw new Error(`[SnapshotService] Refusing a previous copy outside the snapshot store: ${previous}`);
  const current = await r.files.currentText(path);
  // A deletion reported without a copy: the newest snapshot that saw the file has its content.
  if (current === null && !previous && k.earlier) previous = contentAt(k.earlier).copy;
  const state = k.existing?.state ?? 'PENDING';
  if (current === null) {
    if (!previous) {
      console.warn(`[SnapshotService] File deleted but never existed in snapshot, skipping: ${path}`);
      return null;
    }
    const before = await r.files.readCopy(previous);
    return {
      previousBackupPath: previous,
      contentHash: await calculateContentHash(before),
      size: before.length,
      modifiedTime: r.now,
      state,
      operationType: 'DELETED',
      // A removed file counts its whole text (the queries' rule), not the line diff's lines.
      additions: 0,
      deletions: wholeFileLines(before),
    };
  }
  const copy = await r.files.storeCopy(current, stored);
  // The line counts of the change, while both texts are at hand: the summary and the review then
  // read no file to count it. A previous copy that cannot be read leaves them out (the queries count
  // such an entry from the texts, as they do for indexes written without counts).
  let counts: { additions: number; deletions: number } | undefined;
  try {
    counts = await r.counter.count(previous ? await r.files.readCopy(previous) : '', current);
  } catch (error) {
    console.warn(`[SnapshotService] No line counts for ${path}: its previous copy cannot be read`, error);
  }
  return {
    backupPath: copy.path,
    ...(previous !== undefined ? { previousBackupPath: previous } : {}),
    contentHash: copy.hash,
    size: current.length,
    modifiedTime: r.now,
    state,
    operationType: previous ? 'MODIFIED' : 'CREATED',
    ...(counts ?? {}),
  };
}
