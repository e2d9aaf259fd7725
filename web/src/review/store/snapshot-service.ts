// SnapshotService: the one reader and writer of a session's snapshot store (see snapshot-utils.ts
// for the places on disk). One instance serves one (workspace, session); callers create instances
// freely and they share nothing but the files and the per-index lock.
//
// A chat that spans several agent sessions (see ChainLink) has one index per session. An instance
// made with the chat's chain takes and answers the chat's positions: a snapshot is recorded in its
// own session's index at that session's own position, and the chat's queries (`chatIndex`, the last
// round, a file's diff) see the rounds of every session of the chain. The operations over the whole
// chain (keep all, reject, restore) are in snapshot-chain.ts.
//
// Every changing operation takes the index lock, reads the index from disk, changes it in memory
// and writes it whole once at its end; one that fails before its save leaves the file as it was.
// Queries read without the lock and never write.
// An index file that exists but cannot be read or parsed, or whose existence cannot be asked,
// fails the operation and is never replaced by an empty one (the user is shown the failure). The settling operations (keep all, reject,
// restore) are in snapshot-review.ts.
import {
  checkEntry,
  contentAt,
  ownSnapshot,
  type ChainLink,
  hasCounts,
  isPendingSnapshot,
  type EditFile,
  type EditStatus,
  type FileEntry,
  type Snapshot,
  type SnapshotIndex,
} from './snapshot-types';
import {
  calculateContentHash,
  calculateDiff,
  confinedWorkspacePath,
  encodeProjectPath,
  FILE_CONCURRENCY,
  fileName,
  generateSnapshotId,
  getContentBackupPath,
  getFileHistoryDir,
  getSnapshotContentDir,
  getSnapshotDir,
  getSnapshotIndexPath,
  isInsideFolder,
  mapLimit,
  nativeFiles,
  parentDir,
  resolveInWorkspace,
  wholeFileLines,
  type FileBridge,
} from './snapshot-utils';
import { withIndexLock } from './index-lock';
import { indexText } from './index-text';
import { copyCacheOf, type CopyCache } from './copy-cache';
import { lineCounter, type LineCounter } from './line-counter';
import * as review from './snapshot-review';
import { noteReviewWrite } from './review-writes';

export interface CreateSnapshotArgs {
  messageId: string;
  messagePosition: number;
  source?: string;
  trackedFiles: string[];
  // Path to the copy of its content before the change; the empty string means no earlier content.
  originalFileBackups?: Record<string, string>;
}

// One file of the current round with its counts and either its texts or the copies they are in.
export type RoundCounts = EditFile & { oldText?: string; newText?: string; oldCopy?: string; newCopy?: string };

export interface PendingHit {
  fileEntry: FileEntry;
  snapshot: Snapshot;
  snapshotIndex: number;
}

interface Places {
  home: string;
  projectId: string;
  dir: string;
  contentDir: string;
  indexPath: string;
  historyDir: string;
}

// How many times the page wrote each index (by path). A query that saw a count takes the page's
// own copy of the index while the count stays (below).
const indexWrites = new Map<string, number>();

// The index each file holds, as this page last read or wrote it through a file bridge, with its
// text and the write count it is current at. Queries take it while the count is the same, without
// the file or a parse of it: a session's index grows with every round, and reading it whole
// several times a turn made each turn slower than the one before. The page is not the index's
// only writer, though (another window with the same session loaded, a hand edit), so a change
// never takes it on trust: under the lock it asks for the file's stamp (which every write changes,
// without reading the file), and reads the file only when the stamp is not the one the page saw
// with the text it last read or wrote; only a text that is not that one is parsed again. So a
// change costs the same at the two-hundredth round as at the first.
interface KnownIndex {
  writes: number;
  index: SnapshotIndex;
  text: string;
  // The file's stamp with this text: asked before the text was read (a write after the stamp gives
  // another one, so the text is read again then), or right after this page wrote it.
  stamp?: string;
}
const knownIndexes = new WeakMap<FileBridge, Map<string, KnownIndex>>();
function knownIndex(files: FileBridge, path: string): SnapshotIndex | null {
  const known = knownIndexes.get(files)?.get(path);
  return known && known.writes === (indexWrites.get(path) ?? 0) ? known.index : null;
}
// `index`: one nobody changes after this (frozen here: queries share it, a change works on a
// copy), parsed from or written as `text`; `writes`: the count when its reading began. A write that
// ended while it was read may or may not be in what it read, so it is not kept then.
function learnIndex(files: FileBridge, path: string, index: SnapshotIndex, writes: number, text: string, stamp?: string): void {
  if (writes !== (indexWrites.get(path) ?? 0)) return;
  let byPath = knownIndexes.get(files);
  if (!byPath) knownIndexes.set(files, (byPath = new Map()));
  byPath.set(path, { writes, index: deepFreeze(index), text, ...(stamp !== undefined ? { stamp } : {}) });
}

const unreadableIndex = (path: string, error: unknown) => {
  console.error(`[SnapshotUtils] Failed to read JSON file ${path}:`, error);
  return new Error(`The edit history of this session cannot be read (${path}): ${String(error)}`);
};
function deepFreeze<T>(value: T): T {
  if (value && typeof value === 'object' && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const member of Object.values(value)) deepFreeze(member);
  }
  return value;
}

export interface StoreOptions {
  now?: () => number;
  counter?: LineCounter;
  // The chat's chain, newest first, beginning with this instance's own session (absent: the session
  // alone, its positions the chat's).
  chain?: readonly ChainLink[];
}

export class SnapshotService {
  private cache: SnapshotIndex | null = null;
  private readonly copies: CopyCache;
  private readonly counter: LineCounter;
  private places: Places | null = null;
  readonly now: () => number;
  // The chat position of this session's first message: its own positions are the chat's less this.
  readonly from: number;
  private readonly chain: readonly ChainLink[];
  private earlierStores?: SnapshotService[];

  constructor(
    readonly workspacePath: string,
    readonly sessionId: string,
    readonly files: FileBridge = nativeFiles,
    options: StoreOptions = {},
  ) {
    this.now = options.now ?? Date.now;
    this.counter = options.counter ?? lineCounter;
    this.copies = copyCacheOf(files);
    const chain = options.chain?.length ? options.chain : [{ sessionId, from: 0 }];
    if (chain[0].sessionId !== sessionId) throw new Error(`[SnapshotService] A chain of ${chain[0].sessionId} given to ${sessionId}`);
    this.chain = chain;
    this.from = chain[0].from;
  }

  // The chat's chain as this instance holds it, newest first.
  chatChain(): readonly ChainLink[] {
    return this.chain;
  }

  // The stores of the chat's sessions, newest first: this one, then the earlier sessions', each on
  // its own index with its own `from`.
  links(): SnapshotService[] {
    this.earlierStores ??= this.chain
      .slice(1)
      .map((l) => new SnapshotService(this.workspacePath, l.sessionId, this.files, { now: this.now, counter: this.counter, chain: [l] }));
    return [this, ...this.earlierStores];
  }

  private async where(): Promise<Places> {
    if (this.places) return this.places;
    const home = await this.files.homeDir();
    const projectId = await encodeProjectPath(this.workspacePath);
    this.places = {
      home,
      projectId,
      dir: getSnapshotDir(home, projectId, this.sessionId),
      contentDir: getSnapshotContentDir(home, projectId, this.sessionId),
      indexPath: getSnapshotIndexPath(home, projectId, this.sessionId),
      historyDir: getFileHistoryDir(home, projectId),
    };
    return this.places;
  }

  async init(): Promise<void> {
    const p = await this.where();
    await this.ensureDirectory(p.dir);
    await this.ensureDirectory(p.contentDir);
  }

  async indexPath(): Promise<string> {
    return (await this.where()).indexPath;
  }

  private async ensureDirectory(path: string): Promise<void> {
    try {
      await this.files.createDirectory(path);
    } catch (error) {
      console.error(`[SnapshotUtils] Failed to create directory ${path}:`, error);
      throw error;
    }
  }

  // --- the index ---------------------------------------------------------------------------------

  // The index as it is on disk, the cached one unless forced. It never writes: a missing index
  // file reads as the empty index of the session (not cached), and only a holder of the index
  // lock writes the file (`change`). A query that wrote the empty index it found missing could
  // land that write after a round's save and wipe the round out.
  async loadIndex(force = false): Promise<SnapshotIndex> {
    if (this.cache && !force) return this.cache;
    const index = await this.readIndexFile();
    if (!index) return this.emptyIndex();
    this.cache = index;
    return index;
  }

  private emptyIndex(): SnapshotIndex {
    return { sessionId: this.sessionId, snapshots: [] };
  }

  // The chat's snapshots: those of every session of the chain, oldest session first, each at its
  // position in the chat; the keys other than the snapshots are this session's. Read-only. A
  // session alone answers its own index as it is.
  async chatIndex(): Promise<SnapshotIndex> {
    const own = await this.loadIndex(true);
    if (this.chain.length === 1 && this.from === 0) return own;
    const snapshots: Snapshot[] = [];
    for (const link of this.links().reverse()) {
      const index = link === this ? own : await link.loadIndex(true);
      for (const x of index.snapshots) snapshots.push(link.from === 0 ? x : { ...x, messagePosition: x.messagePosition + link.from });
    }
    return { ...own, snapshots };
  }

  // The parsed index file, null when there is none: read-only (frozen when the page knew it
  // already); `change` hands its operation a copy.
  private async readIndexFile(): Promise<SnapshotIndex | null> {
    const p = await this.where();
    const known = knownIndex(this.files, p.indexPath);
    if (known) return known;
    const writes = indexWrites.get(p.indexPath) ?? 0;
    const text = await this.readIndexText(p.indexPath);
    return text === null ? null : this.parseIndex(p.indexPath, text, writes);
  }

  // The index as the file holds it now, for a change (under the index lock). The file's stamp is
  // asked first: the same stamp as the one seen with the text this page last read or wrote is that
  // text, and costs no read. Otherwise the file is read, and parsed only when its text is not that
  // one. Without stamps (or when the question fails) the file is read every time.
  private async readIndexForChange(): Promise<SnapshotIndex | null> {
    const p = await this.where();
    const writes = indexWrites.get(p.indexPath) ?? 0;
    const stamp = await this.stampOf(p.indexPath);
    const known = knownIndexes.get(this.files)?.get(p.indexPath);
    if (stamp && known?.stamp === stamp) return known.index;
    if (stamp === null) return null;
    const text = await this.readIndexText(p.indexPath);
    if (text === null) return null;
    if (known?.text === text) {
      learnIndex(this.files, p.indexPath, known.index, writes, text, stamp);
      return known.index;
    }
    return this.parseIndex(p.indexPath, text, writes, stamp);
  }

  // The file's stamp; null when there is no file, undefined when it cannot be told.
  private async stampOf(path: string): Promise<string | null | undefined> {
    if (!this.files.fileStamp) return undefined;
    try {
      return await this.files.fileStamp(path);
    } catch (error) {
      console.warn(`[SnapshotService] No stamp of ${path}; it is read instead:`, error);
      return undefined;
    }
  }

  // The index file's text, null when there is none. Read first, and asked about only when the
  // read fails (a change reads the index every time, and the question would be one more call); a
  // file there by then, which a save may have made meanwhile, is read once more.
  private async readIndexText(path: string): Promise<string | null> {
    try {
      return await this.files.readFile(path);
    } catch {
      let exists: boolean;
      try {
        exists = await this.files.fileExists(path);
      } catch (error) {
        throw unreadableIndex(path, error);
      }
      if (!exists) return null;
      try {
        return await this.files.readFile(path);
      } catch (error) {
        throw unreadableIndex(path, error);
      }
    }
  }

  private parseIndex(path: string, text: string, writes: number, stamp?: string): SnapshotIndex {
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch (error) {
      throw unreadableIndex(path, error);
    }
    const index = parsed as SnapshotIndex;
    if (!index || typeof index !== 'object' || !Array.isArray(index.snapshots))
      throw new Error(`The edit history of this session cannot be read (${path}): not a snapshot index`);
    for (const s of index.snapshots) for (const e of Object.values(s.files ?? {})) checkEntry(e);
    learnIndex(this.files, path, index, writes, text, stamp);
    return index;
  }

  // Saves `index`, which nobody changes after this: it becomes the page's copy of the file (frozen;
  // the next change of the index copies what it writes to).
  async save(index: SnapshotIndex): Promise<void> {
    const p = await this.where();
    const text = indexText(index);
    try {
      await this.files.writeFile(p.indexPath, text);
    } catch (error) {
      console.error(`[SnapshotUtils] Failed to write JSON file ${p.indexPath}:`, error);
      // What the file holds now is not known: the next reading reads it.
      knownIndexes.get(this.files)?.delete(p.indexPath);
      throw error;
    }
    const writes = (indexWrites.get(p.indexPath) ?? 0) + 1;
    indexWrites.set(p.indexPath, writes);
    // The stamp the write left, asked at once: the next change of this page takes the index from
    // here while the file keeps it. (Another window's write in the moment between would be taken
    // for this page's; the stamp's question follows the write with nothing in between.)
    const stamp = await this.stampOf(p.indexPath);
    learnIndex(this.files, p.indexPath, index, writes, text, stamp ?? undefined);
    this.cache = index;
  }

  // How many times this page wrote the index so far.
  async writeCount(): Promise<number> {
    return indexWrites.get((await this.where()).indexPath) ?? 0;
  }

  // Runs one changing operation as the page's only writer of the index, on the index as the file
  // holds it once the operation has the lock (whoever wrote it last). The first one of a session
  // writes the empty index at once. `queued` is told once the operation
  // has its place in the lock's line: every change asked for after that runs after it.
  async change<T>(run: (index: SnapshotIndex) => Promise<T>, queued?: () => void): Promise<T> {
    const path = await this.indexPath();
    const done = withIndexLock(path, async () => {
      let index = await this.readIndexForChange();
      if (!index) await this.save((index = this.emptyIndex()));
      // The operation's own copy: the index's keys and lists, its snapshots shared until it writes
      // to one (ownSnapshot).
      this.cache = index = { ...index, snapshots: [...index.snapshots], ...(index.deletedSnapshots ? { deletedSnapshots: [...index.deletedSnapshots] } : {}) };
      return run(index);
    });
    queued?.();
    return done;
  }

  // --- files -------------------------------------------------------------------------------------

  // Text of a copy: only copies in this session's content folder or the desktop's backup store.
  async readCopy(path: string): Promise<string> {
    if (!(await this.isAllowedCopy(path))) throw new Error(`[SnapshotService] Refusing to read a copy outside the snapshot store: ${path}`);
    const held = this.copies.get(path);
    if (held !== undefined) return held;
    const text = await this.files.readFile(path);
    this.copies.put(path, text);
    return text;
  }

  async isAllowedCopy(path: string): Promise<boolean> {
    const p = await this.where();
    if (isInsideFolder(p.contentDir, path) || isInsideFolder(p.historyDir, path)) return true;
    // A chat's views read the copies of every session of its chain.
    for (const link of this.links().slice(1)) if (isInsideFolder((await link.where()).contentDir, path)) return true;
    return false;
  }

  private async readCopyOrEmpty(path: string | undefined, log?: string): Promise<string> {
    if (!path) return '';
    try {
      return await this.readCopy(path);
    } catch (error) {
      if (log) console.error(log, error);
      return '';
    }
  }

  // A workspace file's text, null when there is no such file. Read first and asked about only
  // when the read fails (a file that is there but cannot be read fails).
  async currentText(filePath: string): Promise<string | null> {
    const path = resolveInWorkspace(this.workspacePath, filePath);
    try {
      return await this.files.readFile(path);
    } catch (error) {
      if (!(await this.files.fileExists(path))) return null;
      throw error;
    }
  }

  // Writes a copy's text over a workspace file, creating its folder first when asked.
  async restoreFile(filePath: string, copyPath: string, createFolder: boolean): Promise<void> {
    const target = confinedWorkspacePath(this.workspacePath, filePath);
    const text = await this.readCopy(copyPath);
    if (createFolder) await this.ensureDirectory(parentDir(target));
    try {
      await this.files.writeFile(target, text);
    } catch (error) {
      console.error(`[SnapshotUtils] Failed to copy ${copyPath} to ${target}:`, error);
      throw error;
    }
    // The watchers will report this write; the tracking knows it for the review's own.
    await noteReviewWrite(target, text);
  }

  // Removes a workspace file when it is there; answers whether it was. A deletion that fails is
  // logged, and fails the call only when `strict` (a restore names the file it could not remove).
  async removeFile(filePath: string, { strict = false }: { strict?: boolean } = {}): Promise<boolean> {
    const target = confinedWorkspacePath(this.workspacePath, filePath);
    if (!(await this.files.fileExists(target))) return false;
    try {
      await this.files.deleteFile(target);
    } catch (error) {
      console.error(`[SnapshotUtils] Failed to delete ${target}:`, error);
      if (strict) throw error;
      return true;
    }
    await noteReviewWrite(target, null);
    return true;
  }

  // Writes the content copy of a text unless it is there already. `stored`: the names in the
  // content folder when they were listed (one listing per snapshot instead of a question per copy).
  private async storeCopy(text: string, stored?: Set<string>): Promise<{ hash: string; path: string }> {
    const p = await this.where();
    const hash = await calculateContentHash(text);
    const path = getContentBackupPath(hash, p.home, p.projectId, this.sessionId);
    const name = `${hash}.backup`;
    const there = stored ? stored.has(name) : await this.files.fileExists(path);
    if (!there) {
      // Marked before the write: another file of the snapshot with the same text waits for none.
      stored?.add(name);
      try {
        await this.files.writeFile(path, text);
      } catch (error) {
        stored?.delete(name);
        throw error;
      }
    }
    this.copies.put(path, text);
    return { hash, path };
  }

  // The names in the content folder, or undefined when they cannot be listed.
  private async storedCopies(): Promise<Set<string> | undefined> {
    if (!this.files.listDirectory) return undefined;
    try {
      return new Set(await this.files.listDirectory((await this.where()).contentDir));
    } catch {
      return undefined;
    }
  }

  // --- snapshot creation -------------------------------------------------------------------------

  // `messagePosition` is the chat's; the snapshot keeps the session's own.
  createSnapshot(args: CreateSnapshotArgs): Promise<Snapshot> {
    const position = args.messagePosition - this.from;
    if (position < 0) return Promise.reject(new Error(`[SnapshotService] Position ${args.messagePosition} lies before the session's first message (${this.from})`));
    return this.change(async (index) => {
      const now = this.now();
      const source = args.source ?? 'assistant';
      index.currentRoundMessageId = args.messageId;
      const last = this.lastAccepted(index);
      const found = index.snapshots.find((s) => s.messageId === args.messageId && s.source === source);
      let snapshot = found ? ownSnapshot(index, found) : undefined;
      const isNew = !snapshot;
      if (snapshot) {
        snapshot.timestamp = now;
        snapshot.messagePosition = position;
      } else {
        snapshot = {
          id: generateSnapshotId(now),
          sessionId: this.sessionId,
          messageId: args.messageId,
          timestamp: now,
          messagePosition: position,
          accepted: false,
          source,
          files: {},
        };
      }
      const target = snapshot;
      const stored = await this.storedCopies();
      const entries = await mapLimit(args.trackedFiles, FILE_CONCURRENCY, async (path) => {
        try {
          const earlier = [...index.snapshots].reverse().find((x) => x !== target && x.files[path]);
          return { ok: true as const, entry: await this.entryFor(path, target.files[path], last, args.originalFileBackups, now, earlier?.files[path], stored) };
        } catch (error) {
          console.error(`[SnapshotService] Failed to backup file ${path}:`, error);
          return { ok: false as const };
        }
      });
      args.trackedFiles.forEach((path, i) => {
        const r = entries[i];
        if (!r.ok) return;
        if (r.entry) target.files[path] = r.entry;
        else if (!isNew && target.files[path]?.operationType === 'CREATED') delete target.files[path];
      });
      if (isNew) index.snapshots.push(snapshot);
      await this.save(index);
      return snapshot;
    });
  }

  // The entry of one tracked path. The copy from before the round is kept from the first report
  // on: an existing entry's previous copy, else what the last accepted snapshot left, else the
  // tracked previous copy. A file gone missing with an earlier content (from those, or from the
  // newest snapshot that saw it) is recorded as deleted, so that Undo and restore can bring it
  // back; one that was new and is gone again is left out.
  private async entryFor(
    path: string,
    existing: FileEntry | undefined,
    last: Snapshot | null,
    tracked: Record<string, string> | undefined,
    now: number,
    earlier?: FileEntry,
    stored?: Set<string>,
  ): Promise<FileEntry | null> {
    confinedWorkspacePath(this.workspacePath, path);
    let previous: string | undefined;
    if (existing) previous = existing.previousBackupPath ?? '';
    else if (last?.files[path]) previous = contentAt(last.files[path]).copy ?? '';
    else if (tracked && path in tracked) previous = tracked[path];
    if (previous && !(await this.isAllowedCopy(previous)))
      throw new Error(`[SnapshotService] Refusing a previous copy outside the snapshot store: ${previous}`);
    const current = await this.currentText(path);
    // A deletion reported without a copy: the newest snapshot that saw the file has its content.
    if (current === null && !previous && earlier) previous = contentAt(earlier).copy;
    if (current === null) {
      if (!previous) {
        console.warn(`[SnapshotService] File deleted but never existed in snapshot, skipping: ${path}`);
        return null;
      }
      const before = await this.readCopy(previous);
      return {
        previousBackupPath: previous,
        contentHash: await calculateContentHash(before),
        size: before.length,
        modifiedTime: now,
        state: existing?.state ?? 'PENDING',
        operationType: 'DELETED',
        // A removed file counts its whole text (the queries' rule), not the line diff's lines.
        additions: 0,
        deletions: wholeFileLines(before),
      };
    }
    const copy = await this.storeCopy(current, stored);
    // The line counts of the change, while both texts are at hand: the summary and the review
    // then read no file to count it. A previous copy that cannot be read leaves them out (the
    // queries count such an entry from the texts, as they do for indexes written without counts).
    let counts: { additions: number; deletions: number } | undefined;
    try {
      counts = await this.counter.count(previous ? await this.readCopy(previous) : '', current);
    } catch (error) {
      console.warn(`[SnapshotService] No line counts for ${path}: its previous copy cannot be read`, error);
    }
    return {
      backupPath: copy.path,
      ...(previous !== undefined ? { previousBackupPath: previous } : {}),
      contentHash: copy.hash,
      size: current.length,
      modifiedTime: now,
      state: existing?.state ?? 'PENDING',
      operationType: previous ? 'MODIFIED' : 'CREATED',
      ...(counts ?? {}),
    };
  }

  // --- queries -----------------------------------------------------------------------------------

  lastAccepted(index: SnapshotIndex): Snapshot | null {
    return index.lastAcceptedSnapshotId ? (index.snapshots.find((s) => s.id === index.lastAcceptedSnapshotId) ?? null) : null;
  }

  async getLastAcceptedSnapshot(): Promise<Snapshot | null> {
    return this.lastAccepted(await this.loadIndex());
  }

  private afterBaseline(index: SnapshotIndex): Snapshot[] {
    const at = index.snapshots.findIndex((s) => s.id === index.filesTabBaselineSnapshotId);
    return at < 0 ? index.snapshots : index.snapshots.slice(at + 1);
  }

  private editFile(path: string, counts: { additions: number; deletions: number }, status: EditStatus, s: Snapshot, e?: FileEntry): EditFile {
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

  private async newTextOf(path: string, entry: FileEntry): Promise<string> {
    let current: string | null = null;
    try {
      current = await this.currentText(path);
    } catch {
      current = null;
    }
    return current ?? (await this.readCopyOrEmpty(entry.backupPath));
  }

  async getPendingEdits(): Promise<{ files: EditFile[]; oldestPendingSnapshotId: string | null }> {
    return this.pendingEdits(true);
  }

  // The paths getPendingEdits lists, in its order, without reading a text or counting a line
  // (keep all and reject all before a prompt need no counts, and a round of hundreds of large
  // files would hold the page for seconds).
  async getPendingPaths(): Promise<{ paths: string[]; oldestPendingSnapshotId: string | null }> {
    const { files, oldestPendingSnapshotId } = await this.pendingEdits(false);
    return { paths: files.map((f) => f.filePath), oldestPendingSnapshotId };
  }

  private async pendingEdits(withCounts: boolean): Promise<{ files: EditFile[]; oldestPendingSnapshotId: string | null }> {
    const index = await this.loadIndex(true);
    const pending = index.snapshots.filter(isPendingSnapshot);
    if (pending.length === 0) return { files: [], oldestPendingSnapshotId: null };
    const oldestId = pending[0].id;
    const last = this.lastAccepted(index);
    const files: EditFile[] = [];
    const seen = new Set<string>();
    const none = { additions: 0, deletions: 0 };
    const removedLines = async (copy: string | undefined) => (withCounts ? { additions: 0, deletions: wholeFileLines(await this.readCopyOrEmpty(copy)) } : none);
    const paths = [...new Set(pending.flatMap((s) => Object.keys(s.files)))];
    for (const path of paths) {
      const newest = [...pending].reverse().find((s) => s.files[path]?.state === 'PENDING');
      if (!newest) continue;
      const entry = newest.files[path];
      const atLast = last?.files[path] ? contentAt(last.files[path]) : null;
      if (!entry.backupPath && entry.previousBackupPath) {
        files.push(this.editFile(path, await removedLines(entry.previousBackupPath), 'pending', newest, entry));
        seen.add(path);
        continue;
      }
      if (!entry.backupPath) continue;
      if (atLast?.exists && last!.files[path].contentHash === entry.contentHash && last!.files[path].state !== 'REJECTED') continue;
      let counts = none;
      if (withCounts) {
        let oldText = '';
        if (atLast) oldText = await this.readCopyOrEmpty(atLast.copy);
        else {
          const oldest = pending.find((s) => s.files[path]?.state === 'PENDING');
          oldText = await this.readCopyOrEmpty(oldest?.files[path].previousBackupPath, '[SnapshotService] ❌ Failed to read original backup:');
        }
        counts = calculateDiff(oldText, await this.newTextOf(path, entry));
      }
      files.push(this.editFile(path, counts, 'pending', newest, entry));
      seen.add(path);
    }
    if (last) {
      const listed = new Set(paths);
      for (const [path, entry] of Object.entries(last.files)) {
        if (seen.has(path) || listed.has(path) || entry.state === 'ACCEPTED') continue;
        files.push(this.editFile(path, await removedLines(entry.backupPath), 'pending', pending[0], entry));
      }
    }
    return { files, oldestPendingSnapshotId: oldestId };
  }

  async getCurrentRoundEdits(): Promise<{ files: EditFile[] }> {
    const files = await this.currentRound();
    return { files: files.map(({ edit }) => edit) };
  }

  // The current round's files with the texts their counts come from (previous copy, and the
  // file's current text or its copy; a deletion's text is empty), read in one pass. `lineDiff`:
  // the counts are the line diff of these two texts (a deletion counts the whole removed file).
  async getCurrentRoundTexts(): Promise<(EditFile & { oldText: string; newText: string; lineDiff: boolean })[]> {
    return (await this.currentRound()).map(({ edit, oldText, newText, lineDiff }) => ({ ...edit, oldText, newText, lineDiff }));
  }

  private async currentRound(): Promise<{ edit: EditFile; oldText: string; newText: string; lineDiff: boolean }[]> {
    const index = await this.loadIndex(true);
    const round = this.afterBaseline(index);
    const paths = [...new Set(round.flatMap((s) => Object.keys(s.files)))];
    const found = await mapLimit(paths, FILE_CONCURRENCY, async (path) => {
      const s = [...round].reverse().find((x) => x.files[path])!;
      const entry = s.files[path];
      const status = entry.state.toLowerCase() as EditStatus;
      if (!entry.backupPath) {
        if (!entry.previousBackupPath) return null;
        try {
          const before = await this.readCopy(entry.previousBackupPath);
          return { edit: this.editFile(path, { additions: 0, deletions: wholeFileLines(before) }, status, s, entry), oldText: before, newText: '', lineDiff: false };
        } catch {
          // an unreadable deletion cannot be shown
          return null;
        }
      }
      const oldText = await this.readCopyOrEmpty(entry.previousBackupPath);
      const newText = await this.newTextOf(path, entry);
      return { edit: this.editFile(path, calculateDiff(oldText, newText), status, s, entry), oldText, newText, lineDiff: true };
    });
    return found.filter((f): f is NonNullable<typeof f> => f !== null);
  }

  // The current round's files for the summary and the panel above the composer: an entry that
  // carries its line counts is listed with them and the copies its texts are in (`oldCopy`,
  // `newCopy`: copy paths, "" for the empty text), without reading a file; one without counts (an
  // older index) is read and counted from its texts as `getCurrentRoundTexts` does. A deletion
  // counts the lines of the whole removed text, as every query does.
  async getCurrentRoundCounts(): Promise<RoundCounts[]> {
    const index = await this.loadIndex(true);
    const round = this.afterBaseline(index);
    const paths = [...new Set(round.flatMap((s) => Object.keys(s.files)))];
    const found = await mapLimit(paths, FILE_CONCURRENCY, async (path): Promise<RoundCounts | null> => {
      const s = [...round].reverse().find((x) => x.files[path])!;
      const entry = s.files[path];
      const status = entry.state.toLowerCase() as EditStatus;
      if (!entry.backupPath && !entry.previousBackupPath) return null;
      if (hasCounts(entry)) {
        const counts = { additions: entry.additions, deletions: entry.deletions };
        return { ...this.editFile(path, counts, status, s, entry), oldCopy: entry.previousBackupPath ?? '', newCopy: entry.backupPath ?? '' };
      }
      if (!entry.backupPath) {
        try {
          const before = await this.readCopy(entry.previousBackupPath!);
          return { ...this.editFile(path, { additions: 0, deletions: wholeFileLines(before) }, status, s, entry), oldText: before, newText: '' };
        } catch {
          // an unreadable deletion cannot be shown
          return null;
        }
      }
      const oldText = await this.readCopyOrEmpty(entry.previousBackupPath);
      const newText = await this.newTextOf(path, entry);
      return { ...this.editFile(path, calculateDiff(oldText, newText), status, s, entry), oldText, newText };
    });
    return found.filter((f): f is RoundCounts => f !== null);
  }

  // The chat's last round (see chatIndex): after a new session took the chat over, the round before
  // it until the new session has one of its own.
  async getLastRoundEdits(): Promise<{ files: EditFile[] }> {
    const index = await this.chatIndex();
    const all = index.snapshots;
    if (all.length === 0) return { files: [] };
    const messageId = all[all.length - 1].messageId;
    let start = all.length - 1;
    while (start > 0 && all[start - 1].messageId === messageId) start--;
    const run = all.slice(start);
    const before = start > 0 ? all[start - 1] : null;
    const files: EditFile[] = [];
    const paths = [...new Set(run.flatMap((s) => Object.keys(s.files)))];
    for (const path of paths) {
      const s = [...run].reverse().find((x) => x.files[path])!;
      const entry = s.files[path];
      const status = entry.state.toLowerCase() as EditStatus;
      const atBefore = before?.files[path] ? contentAt(before.files[path]) : null;
      const oldText = atBefore?.copy ? await this.readCopyOrEmpty(atBefore.copy) : await this.readCopyOrEmpty(entry.previousBackupPath);
      if (!entry.backupPath) {
        const removed = oldText || (await this.readCopyOrEmpty(entry.previousBackupPath));
        files.push(this.editFile(path, { additions: 0, deletions: wholeFileLines(removed) }, status, s, entry));
        continue;
      }
      const counts = calculateDiff(oldText, await this.newTextOf(path, entry));
      if (counts.additions > 0 || counts.deletions > 0) files.push(this.editFile(path, counts, status, s, entry));
    }
    return { files };
  }

  // The newest unsettled change of the file in the chat: each session of the chain is asked, newest
  // first, for its snapshots after its own baseline.
  async getFileDiffContent(path: string): Promise<{ oldText: string; newText: string }> {
    let s: Snapshot | undefined;
    for (const link of this.links()) {
      s = [...link.afterBaseline(await link.loadIndex(true))].reverse().find((x) => x.files[path]);
      if (s) break;
    }
    if (!s) {
      let current: string | null = null;
      try {
        current = await this.currentText(path);
      } catch {
        current = null;
      }
      return { oldText: '', newText: current ?? '' };
    }
    const entry = s.files[path];
    return { oldText: await this.readCopyOrEmpty(entry.previousBackupPath), newText: await this.newTextOf(path, entry) };
  }

  // Text of a copy for the views, empty when it cannot be read.
  copyText(path: string | undefined): Promise<string> {
    return this.readCopyOrEmpty(path);
  }

  async findFileInPendingSnapshots(path: string, order: 'newest-first' | 'oldest-first' = 'newest-first'): Promise<PendingHit | null> {
    const index = await this.loadIndex(true);
    const hits = index.snapshots.map((snapshot, snapshotIndex) => ({ snapshot, snapshotIndex })).filter((h) => isPendingSnapshot(h.snapshot));
    if (order === 'newest-first') hits.reverse();
    for (const h of hits) if (h.snapshot.files[path]?.state === 'PENDING') return { fileEntry: h.snapshot.files[path], ...h };
    return null;
  }

  async isFileRejectedOrAccepted(path: string): Promise<{ rejected: boolean; accepted: boolean } | null> {
    const index = await this.loadIndex();
    const newest = index.snapshots[index.snapshots.length - 1];
    const entry = newest?.files[path];
    if (!entry) return null;
    return { rejected: entry.state === 'REJECTED', accepted: entry.state === 'ACCEPTED' };
  }

  // --- settling and restoring (snapshot-review.ts) -----------------------------------------------

  acceptAll = (queued?: () => void): Promise<void> => review.acceptAll(this, queued);
  rejectFile = (path: string): Promise<void> => review.rejectFile(this, path);
  rejectAll = (): Promise<void> => review.rejectAll(this);
  // Stop: `position` is the chat's (the stopped turn's user message).
  rejectAfterPosition = (position: number): Promise<string[]> => review.rejectAfterPosition(this, position - this.from);
  // This session's index alone, at its own `messagePosition`; a chat restores through restoreChat.
  restoreToUserMessage = (messageId: string, messagePosition: number | undefined): Promise<review.RestoreFailure[]> =>
    review.restoreToUserMessage(this, messageId, messagePosition);
}
