// The file tree follows the agent: the change marks of the last round (which files it created,
// modified or deleted, with their line counts, and nodes for files the tree has not listed yet),
// the nodes of deleted files taken out as the desktop reports them, and a reload after a round,
// a restored checkpoint or the window's return to focus.
import { useEffect, useRef } from 'react';
import { listen } from '../../shell/native/bridge';
import { appEvents } from '../../shell/app/app-events';
import { useWorkerStore, type SessionRecord } from '../../shell/stores/worker-store';
import { useWorkspaceStore } from '../../shell/stores/workspace-store';
import { chatStore } from '../../review/store/snapshot-chain';
import type { EditFile } from '../../review/store/snapshot-types';
import { fileMarks } from '../../review/edits/file-marks';
import { useFileTreeStore, type FileTreeNode } from './file-tree-store';
import { LOAD_DEPTH } from './file-ops';

// How long a handled deletion is remembered (each one restarts the window), ms.
export const DELETE_QUIET_MS = 5000;
// How long after the window regains focus the tree is reloaded, ms.
export const FOCUS_REFRESH_MS = 500;
// How long after a tree reload the marks are computed again (the reload replaced the nodes), ms.
export const MARKS_AFTER_REFRESH_MS = 600;

const currentSession = () => {
  const w = useWorkerStore.getState();
  const worker = w.workers.find((x) => x.id === w.currentWorkerId);
  return { workerId: w.currentWorkerId, session: worker?.session, sessionId: worker?.session?.id, streaming: worker?.status === 'streaming' };
};

const changed = (n: FileTreeNode | undefined) => !!n?.snapshotStatus && n.snapshotStatus !== 'unchanged';

// "file-deleted" takes the file's node out of the tree (once per quiet window), except while the
// session streams for a node the last round marked; the window's return to focus reloads the tree.
export function useFileWatcherEvents(): void {
  useEffect(() => {
    const handled = new Set<string>();
    let quiet: ReturnType<typeof setTimeout> | undefined;
    let live = true;
    let unlisten: (() => void) | undefined;
    listen<{ filePath?: string }>('file-deleted', ({ payload }) => {
      const path = payload?.filePath;
      if (!path) return;
      const workspace = useWorkspaceStore.getState().currentWorkspace;
      if (!workspace || !path.startsWith(workspace) || handled.has(path)) return;
      const tree = useFileTreeStore.getState();
      if (currentSession().streaming && changed(tree.nodes[path])) return;
      handled.add(path);
      clearTimeout(quiet);
      quiet = setTimeout(() => handled.clear(), DELETE_QUIET_MS);
      if (tree.nodes[path]) tree.removeNode(path);
    })
      .then((fn) => (live ? (unlisten = fn) : fn()))
      .catch((error) => console.error('[useFileWatcherEvents] ❌ Failed to setup listener:', error));
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const offFocus = appEvents.on('window:focus', () => {
      const t = setTimeout(() => {
        timers.delete(t);
        appEvents.emit('filetree:refresh');
      }, FOCUS_REFRESH_MS);
      timers.add(t);
    });
    return () => {
      live = false;
      unlisten?.();
      offFocus();
      clearTimeout(quiet);
      timers.forEach(clearTimeout);
    };
  }, []);
}

// The last round's files of a session's chat, whichever of the chat's sessions made it (the edit
// review's query; a failure is logged and gives none).
async function lastRoundEdits(workspace: string, session: SessionRecord): Promise<EditFile[] | null> {
  try {
    const store = chatStore(workspace, session);
    await store.init();
    return (await store.getLastRoundEdits()).files;
  } catch (error) {
    console.error('[EditsService] getLastRoundEdits failed:', error);
    return null;
  }
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base' });
const byFolderThenName = (nodes: Record<string, FileTreeNode>) => (a: string, b: string) => {
  const x = nodes[a];
  const y = nodes[b];
  if (!x || !y) return 0;
  if (x.isDirectory !== y.isDirectory) return x.isDirectory ? -1 : 1;
  return collator.compare(x.name, y.name);
};

// Whether a folder's entries were read: the root and the levels the first load reads, or a folder
// whose listing gave entries.
const listed = (dir: FileTreeNode, rootId: string) =>
  dir.id === rootId || (dir.children?.length ?? 0) > 0 || dir.relativePath.split('/').length < LOAD_DEPTH;

// Writes the round's marks into the tree: nodes for created or modified files it does not show
// (and deleted ones while deleted files are shown), then the statuses and line counts.
function applyMarks(workspace: string, files: EditFile[]): void {
  const tree = useFileTreeStore.getState();
  tree.clearSnapshotStatus();
  if (files.length === 0) return;
  const marks = fileMarks(files, workspace);
  const base = workspace.replace(/[\\/]+$/, '');
  const nodes = { ...useFileTreeStore.getState().nodes };
  const known = new Set<string>();
  for (const n of Object.values(nodes)) {
    known.add(n.path);
    if (n.relativePath) known.add(n.relativePath);
  }
  let added = false;
  for (const [path, mark] of marks) {
    const file = files.find((f) => path === f.filePath || path === `${base}/${f.filePath}`);
    if (known.has(path) || (file && known.has(file.filePath))) continue;
    const wanted = mark.status === 'created' || mark.status === 'modified' || (mark.status === 'deleted' && tree.showDeletedFiles);
    if (!wanted) continue;
    const rest = path.startsWith(base) ? path.slice(base.length).replace(/^[\\/]+/, '') : (file?.filePath ?? path);
    const name = path.split(/[\\/]/).pop() ?? path;
    nodes[path] = {
      id: path,
      path,
      name,
      relativePath: rest.split('\\').join('/'),
      isDirectory: false,
      snapshotStatus: mark.status,
      diffStats: { additions: mark.additions, deletions: mark.deletions },
    };
    added = true;
    // Into its folder's listing when that folder was listed (a folder the lazy load has not read
    // yet keeps its empty list, so that its expansion still reads it).
    const parentId = path.replace(/[\\/][^\\/]*$/, '');
    const parent = nodes[parentId];
    if (parent?.isDirectory && listed(parent, tree.rootId))
      nodes[parentId] = { ...parent, children: [...(parent.children ?? []), path].sort(byFolderThenName(nodes)) };
  }
  if (added) tree.setNodes(nodes);
  const status: Record<string, FileTreeNode['snapshotStatus'] & string> = {};
  const stats: Record<string, { additions: number; deletions: number }> = {};
  for (const [path, mark] of marks) {
    status[path] = mark.status;
    stats[path] = { additions: mark.additions, deletions: mark.deletions };
  }
  const after = useFileTreeStore.getState();
  after.updateSnapshotStatus(status);
  after.updateDiffStats(stats);
}

// The change marks of the current worker's last round; answers the refresh.
export function useSnapshotComparison(): () => Promise<void> {
  const running = useRef<Promise<void> | null>(null);
  const again = useRef(false);

  const refresh = useRef(async (): Promise<void> => {
    if (running.current) {
      // A refresh asked for while one runs comes after it, so that the marks are of the newest round.
      again.current = true;
      return running.current;
    }
    const run = (async () => {
      do {
        again.current = false;
        const workspace = useWorkspaceStore.getState().currentWorkspace;
        const { session } = currentSession();
        if (!workspace || !session) {
          useFileTreeStore.getState().clearSnapshotStatus();
          continue;
        }
        try {
          const files = await lastRoundEdits(workspace, session);
          // The worker, its session or the workspace changed meanwhile: this round is not theirs.
          if (useWorkspaceStore.getState().currentWorkspace !== workspace || currentSession().sessionId !== session.id) {
            again.current = true;
            continue;
          }
          applyMarks(workspace, files ?? []);
        } catch (error) {
          console.error('[useSnapshotComparison] Failed to refresh:', error);
          useFileTreeStore.getState().clearSnapshotStatus();
        }
      } while (again.current);
    })();
    running.current = run;
    try {
      await run;
    } finally {
      running.current = null;
    }
  }).current;

  // The session of the same worker changes: marks cleared, then computed for the new session. A
  // change of worker alone shows that worker's saved tree with its marks.
  useEffect(() => {
    let last = currentSession();
    return useWorkerStore.subscribe(() => {
      const now = currentSession();
      if (now.workerId === last.workerId && now.sessionId !== last.sessionId) {
        useFileTreeStore.getState().clearSnapshotStatus();
        void refresh();
      }
      last = now;
    });
  }, [refresh]);

  // The tree going from no nodes to some, the show-deleted switch, and a tree that has nodes but no
  // marks while there is a session (after mount, a worker switch or a reload).
  useEffect(() => {
    let hadNodes = Object.keys(useFileTreeStore.getState().nodes).length > 0;
    const unmarked = () => {
      const s = useFileTreeStore.getState();
      const nodes = Object.values(s.nodes);
      return nodes.length > 0 && !!currentSession().sessionId && !nodes.some(changed);
    };
    if (unmarked()) void refresh();
    return useFileTreeStore.subscribe((s, prev) => {
      const hasNodes = Object.keys(s.nodes).length > 0;
      const grew = !hadNodes && hasNodes;
      hadNodes = hasNodes;
      if (grew || s.showDeletedFiles !== prev.showDeletedFiles || (s.rootId !== prev.rootId && unmarked())) void refresh();
    });
  }, [refresh]);

  // A round's end, a restored checkpoint, and 600 ms after every reload of the tree.
  useEffect(() => {
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const offs = [
      appEvents.on('chat:round-complete', () => void refresh()),
      appEvents.on('chat:checkpoint-restored', () => void refresh()),
      appEvents.on('filetree:refresh', () => {
        const t = setTimeout(() => {
          timers.delete(t);
          void refresh();
        }, MARKS_AFTER_REFRESH_MS);
        timers.add(t);
      }),
    ];
    return () => {
      offs.forEach((off) => off());
      timers.forEach(clearTimeout);
    };
  }, [refresh]);

  return refresh;
}

// A finished round and a restored checkpoint reload the tree (the Git scan follows the reload).
export function useTreeRefreshOnRound(): void {
  useEffect(() => {
    const offs = [
      appEvents.on('chat:round-complete', () => appEvents.emit('filetree:refresh')),
      appEvents.on('chat:checkpoint-restored', () => appEvents.emit('filetree:refresh')),
    ];
    return () => offs.forEach((off) => off());
  }, []);
}
