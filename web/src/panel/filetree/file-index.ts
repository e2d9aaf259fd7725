// The workspace file index the composer's mention picker searches: the workspace walked three
// levels deep (the usual heavy and hidden folders skipped), each level's folders read at once, and
// the walk kept for a few seconds per root so that typing a search reads nothing again. A
// "filetree:refresh" of the page drops what is kept. What it answers are `AgentContext` entries,
// named by their path below the workspace: that path and the name are what a search matches.
import Fuse from 'fuse.js';
import { appEvents } from '../../shell/app/app-events';
import { HostService } from '../../shell/native/host-service';
import { normalizeProjectPath } from '../../shell/stores/paths';
import { getLanguageFromPath } from '../preview/languages';

export interface IndexEntry {
  name: string;
  path: string;
  isDirectory: boolean;
}

export type ListFolder = (path: string) => Promise<IndexEntry[]>;

// One file or folder of the index, as the mention picker offers it.
export interface AgentContext {
  // Below the workspace (no leading separator), its separators made one kind.
  path: string;
  absolutePath: string;
  fileName: string;
  // 1 file, 2 folder.
  type: 1 | 2;
  // The highlighting language of the name; absent for plain text.
  language?: string;
}

export const MAX_INDEX_ROWS = 30;
const MAX_DEPTH = 3;
const FRESH_MS = 10_000;
const FUZZY_THRESHOLD = 0.4;
const SKIPPED = new Set([
  '.git', '.svn', '.hg', 'node_modules', '.next', 'dist', 'build', 'out', '.cache', '.DS_Store',
  'target', '__pycache__', '.pytest_cache', '.vscode', '.idea',
]);

// By name ignoring case, then by code units: the same order whatever the page's locale.
function compareNames(a: string, b: string): number {
  const [x, y] = [a.toLowerCase(), b.toLowerCase()];
  if (x !== y) return x < y ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}
const byName = (a: IndexEntry, b: IndexEntry) => compareNames(a.name, b.name);
const byFileName = (a: AgentContext, b: AgentContext) => compareNames(a.fileName, b.fileName);

const skipped = (name: string) => name.startsWith('.') || SKIPPED.has(name);

// The entry as the picker shows it: its path with the workspace's in front taken off.
function toAgentContext(entry: IndexEntry, root: string): AgentContext {
  const at = root ? entry.path.indexOf(root) : -1;
  const below = at < 0 ? entry.path : entry.path.slice(0, at) + entry.path.slice(at + root.length);
  const context: AgentContext = {
    path: normalizeProjectPath(below).replace(/^[\\/]+/, ''),
    absolutePath: entry.path,
    fileName: entry.name,
    type: entry.isDirectory ? 2 : 1,
  };
  const language = entry.isDirectory ? 'text' : getLanguageFromPath(entry.name);
  if (language !== 'text') context.language = language;
  return context;
}

export class FileIndex {
  private walks = new Map<string, { at: number; entries: Promise<IndexEntry[]> }>();

  constructor(
    private readonly list: ListFolder,
    private readonly now: () => number = Date.now,
    // The folder searched when the page has no workspace: the desktop program's current folder.
    private readonly currentFolder: () => Promise<string | null> = () => HostService.getCurrentWorkspace(),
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

  // The first 30 entries by name (below the workspace, else the desktop program's current folder,
  // else none); with a search, the first 30 by name of those that match it
  // fuzzily in their path below the workspace or their name (threshold 0.4 on the matcher's
  // scale, 0 exact), whatever their score. The matcher weighs where in a text a match starts, so
  // it is given the short path the user sees, not the absolute one: under a long workspace path
  // "src/app" would match nothing.
  async search(workspace: string, query: string): Promise<AgentContext[]> {
    const root = workspace || (await this.currentFolder()) || '';
    if (!root) return [];
    const q = query.trim();
    const entries = (await this.entries(root)).map((e) => toAgentContext(e, root));
    if (!q) return entries.slice(0, MAX_INDEX_ROWS);
    const matcher = new Fuse(entries, { keys: ['path', 'fileName'], threshold: FUZZY_THRESHOLD });
    return matcher
      .search(q)
      .map((m) => m.item)
      .sort(byFileName)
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
