// The index file of one session's snapshot store: how the page reads it, writes it, and changes it
// as its only writer (the index lock). Nothing here knows what a snapshot means.
//
// The page keeps the index each file holds, as it last read or wrote it, with its text and the
// count of the page's writes it is current at. Queries take it while the count is the same,
// without the file or a parse of it: a session's index grows with every round, and reading it
// whole several times a turn made each turn slower than the one before. The page is not the
// index's only writer, though (another window with the same session loaded, a hand edit), so a
// change never takes it on trust: under the lock it asks for the file's stamp (which every write
// changes, without reading the file), and reads the file only when the stamp is not the one the
// page saw with the text it last read or wrote; only a text that is not that one is parsed again.
// So a change costs the same at the two-hundredth round as at the first.
//
// An index file that exists but cannot be read or parsed, or whose existence cannot be asked,
// fails the operation and is never replaced by an empty one (the user is shown the failure).
import { checkEntry, type SnapshotIndex } from './snapshot-types';
import type { FileBridge } from './file-bridge';
import { withIndexLock } from './index-lock';
import { indexText } from './index-text';

// How many times the page wrote each index (by path). A query that saw a count takes the page's
// own copy of the index while the count stays.
const indexWrites = new Map<string, number>();

interface KnownIndex {
  writes: number;
  index: SnapshotIndex;
  text: string;
  // The file's stamp with this text: asked before the text was read (a write after the stamp gives
  // another one, so the text is read again then), or the one the write of this text answered.
  stamp?: string;
}
const knownIndexes = new WeakMap<FileBridge, Map<string, KnownIndex>>();

function deepFreeze<T>(value: T): T {
  if (value && typeof value === 'object' && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const member of Object.values(value)) deepFreeze(member);
  }
  return value;
}

const unreadableIndex = (path: string, error: unknown) => {
  console.error(`[SnapshotUtils] Failed to read JSON file ${path}:`, error);
  return new Error(`The edit history of this session cannot be read (${path}): ${String(error)}`);
};

export class IndexFile {
  // The index the last load, change or save of this instance left: what a query that is not
  // forced takes.
  cached: SnapshotIndex | null = null;

  constructor(
    readonly path: string,
    private readonly bridge: FileBridge,
    private readonly sessionId: string,
  ) {}

  empty(): SnapshotIndex {
    return { sessionId: this.sessionId, snapshots: [] };
  }

  private writes(): number {
    return indexWrites.get(this.path) ?? 0;
  }

  private known(): KnownIndex | undefined {
    return knownIndexes.get(this.bridge)?.get(this.path);
  }

  // `index`: one nobody changes after this (frozen here: queries share it, a change works on a
  // copy), parsed from or written as `text`; `writes`: the count when its reading began. A write
  // that ended while it was read may or may not be in what it read, so it is not kept then.
  private learn(index: SnapshotIndex, writes: number, text: string, stamp?: string): void {
    if (writes !== this.writes()) return;
    let byPath = knownIndexes.get(this.bridge);
    if (!byPath) knownIndexes.set(this.bridge, (byPath = new Map()));
    byPath.set(this.path, { writes, index: deepFreeze(index), text, ...(stamp !== undefined ? { stamp } : {}) });
  }

  // The parsed index file for a query, null when there is none: read-only (frozen when the page
  // knew it already); `change` hands its operation a copy. It never writes: only a holder of the
  // index lock writes the file. A query that wrote the empty index it found missing could land that
  // write after a round's save and wipe the round out.
  async read(): Promise<SnapshotIndex | null> {
    const known = this.known();
    if (known && known.writes === this.writes()) return (this.cached = known.index);
    const writes = this.writes();
    const text = await this.readText();
    if (text === null) return null;
    return (this.cached = this.parse(text, writes));
  }

  // The index as the file holds it now, for a change (under the index lock). The file's stamp is
  // asked first: the same stamp as the one seen with the text this page last read or wrote is that
  // text, and costs no read. Otherwise the file is read, and parsed only when its text is not that
  // one. Without stamps (or when the question fails) the file is read every time.
  private async readForChange(): Promise<SnapshotIndex | null> {
    const writes = this.writes();
    const stamp = await this.stamp();
    const known = this.known();
    if (stamp && known?.stamp === stamp) return known.index;
    if (stamp === null) return null;
    const text = await this.readText();
    if (text === null) return null;
    if (known?.text === text) {
      this.learn(known.index, writes, text, stamp);
      return known.index;
    }
    return this.parse(text, writes, stamp);
  }

  // The file's stamp; null when there is no file, undefined when it cannot be told.
  private async stamp(): Promise<string | null | undefined> {
    if (!this.bridge.fileStamp) return undefined;
    try {
      return await this.bridge.fileStamp(this.path);
    } catch (error) {
      console.warn(`[SnapshotService] No stamp of ${this.path}; it is read instead:`, error);
      return undefined;
    }
  }

  // The file's text, null when there is none. Read first, and asked about only when the read fails
  // (a change reads the index every time, and the question would be one more call); a file there by
  // then, which a save may have made meanwhile, is read once more.
  private async readText(): Promise<string | null> {
    try {
      return await this.bridge.readFile(this.path);
    } catch {
      let exists: boolean;
      try {
        exists = await this.bridge.fileExists(this.path);
      } catch (error) {
        throw unreadableIndex(this.path, error);
      }
      if (!exists) return null;
      try {
        return await this.bridge.readFile(this.path);
      } catch (error) {
        throw unreadableIndex(this.path, error);
      }
    }
  }

  private parse(text: string, writes: number, stamp?: string): SnapshotIndex {
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch (error) {
      throw unreadableIndex(this.path, error);
    }
    const index = parsed as SnapshotIndex;
    if (!index || typeof index !== 'object' || !Array.isArray(index.snapshots))
      throw new Error(`The edit history of this session cannot be read (${this.path}): not a snapshot index`);
    for (const s of index.snapshots) for (const e of Object.values(s.files ?? {})) checkEntry(e);
    this.learn(index, writes, text, stamp);
    return index;
  }

  // Saves `index`, which nobody changes after this: it becomes the page's copy of the file (frozen;
  // the next change of the index copies what it writes to). The stamp kept with it is the one the
  // write answered, of the bytes this page wrote: a question after the write could see another
  // window's write of the moment between and take it for this page's. A bridge that answers no
  // stamp leaves none, and the next change reads the file.
  async save(index: SnapshotIndex): Promise<void> {
    const text = indexText(index);
    let stamp: string | null | void;
    try {
      stamp = await this.bridge.writeFile(this.path, text);
    } catch (error) {
      console.error(`[SnapshotUtils] Failed to write JSON file ${this.path}:`, error);
      // What the file holds now is not known: the next reading reads it.
      knownIndexes.get(this.bridge)?.delete(this.path);
      throw error;
    }
    const writes = this.writes() + 1;
    indexWrites.set(this.path, writes);
    this.learn(index, writes, text, typeof stamp === 'string' ? stamp : undefined);
    this.cached = index;
  }

  // How many times this page wrote the index so far.
  writeCount(): number {
    return this.writes();
  }

  // Runs one changing operation as the page's only writer of the index, on the index as the file
  // holds it once the operation has the lock (whoever wrote it last). The first one of a session
  // writes the empty index at once. `queued` is told once the operation has its place in the lock's
  // line: every change asked for after that runs after it.
  change<T>(run: (index: SnapshotIndex) => Promise<T>, queued?: () => void): Promise<T> {
    const done = withIndexLock(this.path, async () => {
      let index = await this.readForChange();
      if (!index) await this.save((index = this.empty()));
      // The operation's own copy: the index's keys and lists, its snapshots shared until it writes
      // to one (ownSnapshot).
      this.cached = index = { ...index, snapshots: [...index.snapshots], ...(index.deletedSnapshots ? { deletedSnapshots: [...index.deletedSnapshots] } : {}) };
      return run(index);
    });
    queued?.();
    return done;
  }
}
