// The workspace file index the composer's mention picker searches: the workspace walked three
// levels deep (the usual heavy and hidden folders skipped), each level's folders read at once, and
// the walk kept for a few seconds per root so that typing a search reads nothing again. A
// "filetree:refresh" of the page drops what is kept.
import Fuse from 'fuse.js';
import { appEvents } from '../../shell/app/app-events';
import { HostService } from '../../shell/native/host-service';

export interface IndexEntry {
  name: string;
  path: string;
  isDirectory: boolean;
}

export type ListFolder = (path: string) => Promise<IndexEntry[]>;

export const MAX_INDEX_ROWS = 30;
const MAX_DEPTH = 3;
const FRESH_MS = 10_000;
const FUZZY_THRESHOLD = 0.4;
const SKIPPED = new Set([
  '.git', '.svn', '.hg', 'node_modules', '.next', 'dist', 'build', 'out', '.cache', '.DS_Store',
  'target', '__pycache__', '.pytest_cache', '.vscode', '.idea',
]);

// By name ignoring case, then by code units: the same order whatever the page's locale.
export const byName = (a: IndexEntry, b: IndexEntry) => {
  const [x, y] = [a.name.toLowerCase(), b.name.toLowerCase()];
  if (x !== y) return x < y ? -1 : 1;
  return a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
};

const skipped = (name: string) => name.startsWith('.') || SKIPPED.has(name);

export class FileIndex {
  private walks = new Map<string, { at: number; entries: Promise<IndexEntry[]> }>();

  constructor(
    private readonly list: ListFolder,
    private readonly now: () => number = Date.now,
  ) {}

  // Every entry of the walk, each path once.
  entries(root: string): Promise<IndexEntry[]> {
    const kept = this.walks.get(root);
    if (kept && this.now() - kept.at < FRESH_MS) return kept.entries;
    const entries = this.walk(root);
    this.walks.set(root, { at: this.now(), entries });
    // A failed walk is not kept.
    entries.catch(() => this.walks.delete(root));
    return entries;
  }

  private async walk(root: string): Promise<IndexEntry[]> {
    const seen = new Map<string, IndexEntry>();
    let level = [root];
    for (let depth = 0; depth < MAX_DEPTH && level.length > 0; depth++) {
      const listed = await Promise.all(
        level.map((folder) =>
          this.list(folder).catch((error) => {
            console.error(`Failed to read directory ${folder}:`, error);
            return [] as IndexEntry[];
          }),
        ),
      );
      const next: string[] = [];
      for (const entries of listed) {
        for (const e of entries) {
          if (skipped(e.name) || seen.has(e.path)) continue;
          seen.set(e.path, e);
          if (e.isDirectory) next.push(e.path);
        }
      }
      level = next;
    }
    return [...seen.values()].sort(byName);
  }

  // The first 30 entries by name; with a search, the first 30 by name of those that match it
  // fuzzily in their path or name (threshold 0.4 on the matcher's scale, 0 exact), whatever their
  // score.
  async search(root: string, query: string): Promise<IndexEntry[]> {
    if (!root) return [];
    const q = query.trim();
    const entries = await this.entries(root);
    if (!q) return entries.slice(0, MAX_INDEX_ROWS);
    const matcher = new Fuse(entries, { keys: ['path', 'name'], threshold: FUZZY_THRESHOLD });
    return matcher
      .search(q)
      .map((m) => m.item)
      .sort(byName)
      .slice(0, MAX_INDEX_ROWS);
  }

  invalidate(): void {
    this.walks.clear();
  }
}

const indexes = new WeakMap<ListFolder, FileIndex>();

// The index over one way of listing folders (the desktop's read_directory by default).
export function fileIndexFor(list: ListFolder): FileIndex {
  let index = indexes.get(list);
  if (!index) {
    index = new FileIndex(list);
    indexes.set(list, index);
    const idx = index;
    appEvents.on('filetree:refresh', () => idx.invalidate());
  }
  return index;
}

export const listWorkspaceFolder: ListFolder = (path) => HostService.readDir(path);
