// Texts of the store's copies, kept for the page after one read. A copy never changes once
// written: the store's own copies are named by the digest of their text and never rewritten, and
// the desktop's backup store creates a new file for every backup. So a text read (or written)
// once serves every later reader: the snapshot reads each file and its previous copy once, and
// the summary, the review tab and the single-file diffs of that round take the texts from here
// instead of asking the desktop for them again (through the bridge, one command per file).
//
// Bounded: at most `CACHE_CHARS` characters (the least recently used texts go first), and a text
// unused for `CACHE_IDLE_MS` is dropped, so a round of hundreds of large files does not keep its
// texts in the page once the user is done with it. Only the store fills it, and only with paths
// it has confined to its two copy folders.

export const CACHE_CHARS = 160 * 1024 * 1024;
export const CACHE_IDLE_MS = 3 * 60 * 1000;

interface Held {
  text: string;
  used: number;
}

export class CopyCache {
  private readonly texts = new Map<string, Held>();
  private chars = 0;
  private sweep?: ReturnType<typeof setTimeout>;

  constructor(
    private readonly limit = CACHE_CHARS,
    private readonly idleMs = CACHE_IDLE_MS,
    private readonly now: () => number = Date.now,
  ) {}

  get(path: string): string | undefined {
    const held = this.texts.get(path);
    if (!held) return undefined;
    // Map order is the order of use: the oldest used come first.
    this.texts.delete(path);
    held.used = this.now();
    this.texts.set(path, held);
    return held.text;
  }

  put(path: string, text: string): void {
    if (text.length > this.limit) return;
    const earlier = this.texts.get(path);
    if (earlier) {
      this.chars -= earlier.text.length;
      this.texts.delete(path);
    }
    this.texts.set(path, { text, used: this.now() });
    this.chars += text.length;
    for (const [p, held] of this.texts) {
      if (this.chars <= this.limit) break;
      this.texts.delete(p);
      this.chars -= held.text.length;
    }
    this.schedule();
  }

  get size(): number {
    return this.texts.size;
  }

  get characters(): number {
    return this.chars;
  }

  clear(): void {
    this.texts.clear();
    this.chars = 0;
    if (this.sweep) clearTimeout(this.sweep);
    this.sweep = undefined;
  }

  // Drops the texts unused for the idle time; runs again while texts are left.
  expire(): void {
    const limit = this.now() - this.idleMs;
    for (const [p, held] of this.texts) {
      if (held.used > limit) break;
      this.texts.delete(p);
      this.chars -= held.text.length;
    }
  }

  private schedule(): void {
    if (this.sweep) return;
    this.sweep = setTimeout(() => {
      this.sweep = undefined;
      this.expire();
      if (this.texts.size > 0) this.schedule();
    }, this.idleMs / 3);
  }
}

// One cache per set of files: the page has one (the desktop's file commands); a test's in-memory
// tree gets its own.
const caches = new WeakMap<object, CopyCache>();
export function copyCacheOf(files: object): CopyCache {
  let cache = caches.get(files);
  if (!cache) caches.set(files, (cache = new CopyCache()));
  return cache;
}
