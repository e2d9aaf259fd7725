// SnapshotService: the one reader and writer of a session's snapshot store (see snapshot-utils.ts
// for the places on disk). One instance serves one (workspace, session); callers create instances
// freely and they share nothing but the files, the page's copy of each index and the per-index
// lock. Its parts: the index file (index-file.ts), the copies and workspace files
// (store-files.ts), the recording of a round (snapshot-recording.ts) and the queries
// (snapshot-queries.ts). The operations that settle and restore edits work on it from
// settling-and-restore.ts.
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
import { lastAccepted, type ChainLink, type EditFile, type Snapshot, type SnapshotIndex } from './snapshot-types';
import { nativeFiles, type FileBridge } from './file-bridge';
import { IndexFile } from './index-file';
import { StoreFiles } from './store-files';
import { lineCounter, type LineCounter } from './line-counter';
import { recordSnapshot, type CreateSnapshotArgs } from './snapshot-recording';
import {
  currentRoundCounts,
  fileDiff,
  findInPending,
  lastRoundEdits,
  newestChangeOf,
  pendingPaths,
  rejectedOrAccepted,
  type PendingHit,
  type RoundCounts,
} from './snapshot-queries';

export type { CreateSnapshotArgs } from './snapshot-recording';
export type { PendingHit, RoundCounts } from './snapshot-queries';

export interface StoreOptions {
  now?: () => number;
  counter?: LineCounter;
  // The chat's chain, newest first, beginning with this instance's own session (absent: the session
  // alone, its positions the chat's).
  chain?: readonly ChainLink[];
}

export class SnapshotService {
  // The copies and workspace files the store reads and writes.
  readonly files: StoreFiles;
  private readonly counter: LineCounter;
  private file: IndexFile | null = null;
  readonly now: () => number;
  // The chat position of this session's first message: its own positions are the chat's less this.
  readonly from: number;
  private readonly chain: readonly ChainLink[];
  private earlierStores?: SnapshotService[];

  constructor(
    readonly workspacePath: string,
    readonly sessionId: string,
    readonly bridge: FileBridge = nativeFiles,
    options: StoreOptions = {},
  ) {
    this.now = options.now ?? Date.now;
    this.counter = options.counter ?? lineCounter;
    const chain = options.chain?.length ? options.chain : [{ sessionId, from: 0 }];
    if (chain[0].sessionId !== sessionId) throw new Error(`[SnapshotService] A chain of ${chain[0].sessionId} given to ${sessionId}`);
    this.chain = chain;
    this.from = chain[0].from;
    this.files = new StoreFiles(workspacePath, sessionId, bridge, chain.slice(1).map((l) => l.sessionId));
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
      .map((l) => new SnapshotService(this.workspacePath, l.sessionId, this.bridge, { now: this.now, counter: this.counter, chain: [l] }));
    return [this, ...this.earlierStores];
  }

  async init(): Promise<void> {
    const p = await this.files.where();
    await this.files.ensureDirectory(p.dir);
    await this.files.ensureDirectory(p.contentDir);
  }

  async indexPath(): Promise<string> {
    return (await this.files.where()).indexPath;
  }

  private async indexFile(): Promise<IndexFile> {
    this.file ??= new IndexFile(await this.indexPath(), this.bridge, this.sessionId);
    return this.file;
  }

  // --- the index ---------------------------------------------------------------------------------

  // The index as it is on disk, the cached one unless forced. It never writes: a missing index
  // file reads as the empty index of the session (not cached), and only a holder of the index
  // lock writes the file (`change`).
  async loadIndex(force = false): Promise<SnapshotIndex> {
    const file = await this.indexFile();
    if (file.cached && !force) return file.cached;
    return (await file.read()) ?? file.empty();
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

  // Saves `index` (under the lock of a change); nobody changes it after this.
  async save(index: SnapshotIndex): Promise<void> {
    await (await this.indexFile()).save(index);
  }

  // How many times this page wrote the index so far.
  async writeCount(): Promise<number> {
    return (await this.indexFile()).writeCount();
  }

  // Runs one changing operation as the page's only writer of the index (see IndexFile.change).
  async change<T>(run: (index: SnapshotIndex) => Promise<T>, queued?: () => void): Promise<T> {
    return (await this.indexFile()).change(run, queued);
  }

  // --- files -------------------------------------------------------------------------------------

  readCopy(path: string): Promise<string> {
    return this.files.readCopy(path);
  }

  // Text of a copy for the views, empty when it cannot be read.
  copyText(path: string | undefined): Promise<string> {
    return this.files.copyOrEmpty(path);
  }

  // --- snapshot creation -------------------------------------------------------------------------

  // `messagePosition` is the chat's; the snapshot keeps the session's own.
  createSnapshot(args: CreateSnapshotArgs): Promise<Snapshot> {
    const position = args.messagePosition - this.from;
    if (position < 0) return Promise.reject(new Error(`[SnapshotService] Position ${args.messagePosition} lies before the session's first message (${this.from})`));
    return this.change(async (index) => {
      const recorder = { files: this.files, counter: this.counter, now: this.now(), sessionId: this.sessionId };
      const snapshot = await recordSnapshot(recorder, index, args, position);
      await this.save(index);
      return snapshot;
    });
  }

  // --- queries -----------------------------------------------------------------------------------

  async getLastAcceptedSnapshot(): Promise<Snapshot | null> {
    return lastAccepted(await this.loadIndex());
  }

  // The paths of the pending edits, each by its newest pending entry, and the oldest pending round.
  async getPendingPaths(): Promise<{ paths: string[]; oldestPendingSnapshotId: string | null }> {
    return pendingPaths(await this.loadIndex(true));
  }

  async getCurrentRoundCounts(): Promise<RoundCounts[]> {
    return currentRoundCounts(this.files, await this.loadIndex(true));
  }

  // The chat's last round (see chatIndex): after a new session took the chat over, the round before
  // it until the new session has one of its own.
  async getLastRoundEdits(): Promise<{ files: EditFile[] }> {
    return { files: await lastRoundEdits(this.files, await this.chatIndex()) };
  }

  // The newest unsettled change of the file in the chat: each session of the chain is asked, newest
  // first, for its rounds after its own baseline.
  async getFileDiffContent(path: string): Promise<{ oldText: string; newText: string }> {
    for (const link of this.links()) {
      const s = newestChangeOf(await link.loadIndex(true), path);
      if (s) return fileDiff(link.files, path, s);
    }
    return fileDiff(this.files, path, undefined);
  }

  async findFileInPendingSnapshots(path: string, order: 'newest-first' | 'oldest-first' = 'newest-first'): Promise<PendingHit | null> {
    return findInPending(await this.loadIndex(true), path, order);
  }

  async isFileRejectedOrAccepted(path: string): Promise<{ rejected: boolean; accepted: boolean } | null> {
    return rejectedOrAccepted(await this.loadIndex(), path);
  }
}
