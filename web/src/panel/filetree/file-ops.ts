// Loading the tree and the file operations of its context menus.
import { invoke } from '../../shell/native/bridge';
import { HostService } from '../../shell/native/host-service';
import { appEvents } from '../../shell/app/app-events';
import { useWorkspaceStore } from '../../shell/stores/workspace-store';
import { create } from 'zustand';
import { fsOps } from './fs';
import { useFileTreeStore, type FileTreeNode } from './file-tree-store';

const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

export async function listDirectory(dir: string): Promise<FileTreeNode[]> {
  try {
    const entries = await fsOps.readDir(dir);
    return entries
      .map((e) => ({
        id: `${dir}/${e.name}`,
        path: `${dir}/${e.name}`,
        name: e.name,
        relativePath: e.name,
        isDirectory: e.isDirectory,
        ...(e.isDirectory ? { children: [] as string[] } : {}),
      }))
      .sort((a, b) => (a.isDirectory !== b.isDirectory ? (a.isDirectory ? -1 : 1) : collator.compare(a.name, b.name)));
  } catch (error) {
    console.error('Failed to read directory:', error);
    return [];
  }
}

export const LOAD_DEPTH = 4;

// A reload keeps the marks of the nodes it lists again until their owners mark them anew (the
// round's marks follow a reload; without this they would blink out in between). Answers whether
// it kept any.
function keepMarks(previous: Record<string, FileTreeNode>, nodes: Record<string, FileTreeNode>): boolean {
  let kept = false;
  for (const [id, n] of Object.entries(nodes)) {
    const before = previous[id];
    if (!before || n.snapshotStatus || n.diffStats || n.gitStatus) continue;
    const { snapshotStatus, diffStats, gitStatus } = before;
    if (!snapshotStatus && !diffStats && !gitStatus) continue;
    nodes[id] = { ...n, ...(snapshotStatus ? { snapshotStatus } : {}), ...(diffStats ? { diffStats } : {}), ...(gitStatus ? { gitStatus } : {}) };
    kept = true;
  }
  return kept;
}

// Lists the workspace four levels deep: directories of the last level have no children yet.
export async function loadTree(keepExpanded = false): Promise<void> {
  const workspace = useWorkspaceStore.getState().currentWorkspace;
  if (!workspace) return;
  const store = useFileTreeStore.getState();
  const remembered = keepExpanded ? store.expandedIds : [];
  store.setLoading(true);
  store.setError(null);
  try {
    const nodes: Record<string, FileTreeNode> = {};
    const walk = async (dir: string, rel: string, level: number): Promise<string[]> => {
      const entries = await listDirectory(dir);
      for (const e of entries) {
        e.relativePath = rel ? `${rel}/${e.name}` : e.name;
        nodes[e.id] = e;
      }
      if (level < LOAD_DEPTH - 1)
        for (const e of entries) if (e.isDirectory) nodes[e.id].children = await walk(e.path, e.relativePath, level + 1);
      return entries.map((e) => e.id);
    };
    const children = await walk(workspace, '', 0);
    const name = useWorkspaceStore.getState().workspaceName || workspace.split(/[\\/]/).filter(Boolean).pop() || workspace;
    nodes[workspace] = { id: workspace, path: workspace, name, relativePath: '', isDirectory: true, children };
    const s = useFileTreeStore.getState();
    const previous = s.nodes;
    if (keepExpanded) keepMarks(previous, nodes);
    s.setNodes(nodes);
    s.setRootId(workspace);
    s.setRootName(name);
    if (keepExpanded && remembered.length > 0) {
      const kept = remembered.filter((id) => nodes[id]);
      s.setExpanded(kept.includes(workspace) ? kept : [workspace, ...kept]);
      // Open folders below the levels read at once are read again, parents first: a reload must
      // not leave an open folder empty.
      const deeper = remembered.filter((id) => id !== workspace && !nodes[id]?.children?.length);
      deeper.sort((a, b) => a.split(/[\\/]/).length - b.split(/[\\/]/).length);
      for (const id of deeper) {
        const n = useFileTreeStore.getState().nodes[id];
        if (n?.isDirectory && !n.children?.length) await loadChildren(id);
      }
      const open = { ...useFileTreeStore.getState().nodes };
      if (deeper.length > 0 && keepMarks(previous, open)) useFileTreeStore.getState().setNodes(open);
      const again = remembered.filter((id) => open[id]);
      useFileTreeStore.getState().setExpanded(again.includes(workspace) ? again : [workspace, ...again]);
    } else s.setExpanded([workspace]);
  } catch (error) {
    console.error('Failed to initialize file tree:', error);
    useFileTreeStore.getState().setError(error instanceof Error ? error.message : 'Failed to load file tree');
  } finally {
    useFileTreeStore.getState().setLoading(false);
  }
}

export async function loadChildren(id: string): Promise<void> {
  const s = useFileTreeStore.getState();
  const dir = s.nodes[id];
  if (!dir?.isDirectory) return;
  if (dir.children?.[0] && s.nodes[dir.children[0]]) return;
  try {
    const entries = await listDirectory(dir.path);
    const nodes = { ...useFileTreeStore.getState().nodes };
    // A node already there (one the round's marks added) keeps its marks.
    for (const e of entries) nodes[e.id] = { ...nodes[e.id], ...e, relativePath: dir.relativePath ? `${dir.relativePath}/${e.name}` : e.name };
    nodes[id] = { ...nodes[id], children: entries.map((e) => e.id) };
    useFileTreeStore.getState().setNodes(nodes);
  } catch (error) {
    console.error('Failed to load children:', error);
  }
}

export const parentOf = (path: string) => path.replace(/[\\/][^\\/]*$/, '');
export const baseName = (path: string) => path.split(/[\\/]/).pop() ?? path;
const join = (dir: string, name: string) => `${dir.replace(/[\\/]+$/, '')}/${name}`;

// A new name is one plain file name: not empty, no separator, not "." or "..", no NUL.
export function checkFileName(name: string): string | null {
  if (name === '') return 'The name is empty';
  if (name === '.' || name === '..') return `"${name}" is not a file name`;
  if (/[\\/]/.test(name)) return 'A name cannot contain "/" or "\\"';
  if (name.includes('\0')) return 'A name cannot contain a NUL character';
  return null;
}

export async function rename(path: string, newName: string): Promise<string> {
  try {
    const bad = checkFileName(newName);
    if (bad) throw new Error(bad);
    const target = join(parentOf(path), newName);
    if (target !== path && (await fsOps.exists(target))) throw new Error(`${newName} already exists`);
    await fsOps.rename(path, target);
    appEvents.emit('filetree:refresh');
    return target;
  } catch (error) {
    console.error('rename error:', error);
    throw error;
  }
}

export async function deleteItem(paths: string[]): Promise<void> {
  try {
    for (const p of paths) await fsOps.remove(p, true);
    appEvents.emit('filetree:refresh');
  } catch (error) {
    console.error('deleteItem error:', error);
    throw error;
  }
}

// "<stem> (<n>)<extension>" with the smallest n that is free.
export async function freeDestination(dir: string, name: string, exists: (p: string) => Promise<boolean>): Promise<string> {
  let dest = join(dir, name);
  const dot = name.lastIndexOf('.');
  const stem = dot >= 0 ? name.slice(0, dot) : name;
  const ext = dot >= 0 ? name.slice(dot) : '';
  for (let n = 1; await exists(dest); n++) dest = join(dir, `${stem} (${n})${ext}`);
  return dest;
}

// Copies a file, or a folder with everything below it.
export async function copyPath(from: string, to: string): Promise<void> {
  const entries = await fsOps.readDir(from).catch(() => null);
  if (entries === null) return fsOps.copyFile(from, to);
  await fsOps.mkdir(to);
  for (const e of entries) {
    if (e.isSymlink) continue;
    await copyPath(join(from, e.name), join(to, e.name));
  }
}

const inside = (path: string, dir: string) => path === dir || path.startsWith(`${dir}/`);

interface ClipboardState {
  paths: string[];
  operation: null | 'cut' | 'copy';
  cut(paths: string[]): void;
  copy(paths: string[]): void;
  clear(): void;
}

export const useFileClipboardStore = create<ClipboardState>((set) => ({
  paths: [],
  operation: null,
  cut: (paths) => set({ paths, operation: 'cut' }),
  copy: (paths) => set({ paths, operation: 'copy' }),
  clear: () => set({ paths: [], operation: null }),
}));

export async function paste(target: string): Promise<void> {
  const { paths, operation } = useFileClipboardStore.getState();
  if (paths.length === 0 || !operation) return;
  try {
    for (const src of paths) {
      if (inside(target, src)) throw new Error(`Cannot paste ${baseName(src)} into itself`);
      const dest = await freeDestination(target, baseName(src), fsOps.exists);
      if (operation === 'copy') await copyPath(src, dest);
      else await fsOps.rename(src, dest);
    }
    if (operation === 'cut') useFileClipboardStore.getState().clear();
    appEvents.emit('filetree:refresh');
  } catch (error) {
    console.error('paste error:', error);
    throw error;
  }
}

export const revealLabel = () => {
  const os = HostService.getOsSync();
  return os === 'windows' ? 'Reveal in Explorer' : os === 'macos' ? 'Reveal in Finder' : 'Open Containing Folder';
};

export async function revealInFinder(path: string): Promise<void> {
  try {
    await invoke('reveal_file_in_folder', { filePath: path });
  } catch (error) {
    console.error('[revealInFinder] failed:', error);
  }
}

// The native side starts a terminal emulator with its working folder set by the spawn.
export async function openInTerminal(folder: string): Promise<void> {
  try {
    await invoke('open_in_terminal', { path: folder });
  } catch (error) {
    console.error('[openInTerminal] failed:', error);
  }
}

// Started, not waited for: an editor's launcher may stay in the foreground as long as the editor
// runs, and a wait would hold (or time out and end) it.
export async function openInIDE(path: string): Promise<void> {
  for (const program of ['code', 'cursor', 'idea']) {
    try {
      await invoke('plugin:shell|spawn', { program, args: [path], options: {} });
      return;
    } catch {
      // the next one
    }
  }
  console.error('[openInIDE] No IDE found on Linux');
}

export const openFile = (path: string) => appEvents.emit('filetree:open-file', { path });
export const openDiff = (path: string) => appEvents.emit('filetree:open-diff', { path });
export const openRoundDiff = (path: string) => appEvents.emit('filetree:open-round-diff', { path });
