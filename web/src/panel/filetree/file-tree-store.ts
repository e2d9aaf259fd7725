// The file tree of the current worker's workspace: nodes by id (the node's path), the view state,
// and one saved state per worker, so switching workers shows each one's tree as it was left.
import { create } from 'zustand';
import { useWorkerStore } from '../../shell/stores/worker-store';

export type SnapshotStatus = 'created' | 'modified' | 'deleted' | 'unchanged';
export type GitStatus = 'modified' | 'added' | 'deleted' | 'untracked' | 'renamed' | 'copied' | 'unchanged';

export interface FileTreeNode {
  id: string;
  name: string;
  path: string;
  relativePath: string;
  isDirectory: boolean;
  children?: string[];
  snapshotStatus?: SnapshotStatus;
  diffStats?: { additions: number; deletions: number };
  gitStatus?: GitStatus;
}

export interface FileTreeFields {
  nodes: Record<string, FileTreeNode>;
  rootId: string;
  rootName: string;
  expandedIds: string[];
  selectedIds: string[];
  focusedId: string | null;
  // The section the file-tree column shows ("files", or one registered beside it).
  panelActiveTab: string;
  hideUnchanged: boolean;
  showDeletedFiles: boolean;
  isLoading: boolean;
  error: string | null;
  treeVersion: number;
}

export const initialFileTreeFields = (): FileTreeFields => ({
  nodes: {},
  rootId: '',
  rootName: '',
  expandedIds: [],
  selectedIds: [],
  focusedId: null,
  panelActiveTab: 'files',
  hideUnchanged: false,
  showDeletedFiles: false,
  isLoading: false,
  error: null,
  treeVersion: 0,
});

interface FileTreeState extends FileTreeFields {
  workerStates: Record<string, FileTreeFields>;
  setNodes(nodes: Record<string, FileTreeNode>): void;
  addNode(node: FileTreeNode): void;
  updateNode(id: string, fields: Partial<FileTreeNode>): void;
  removeNode(id: string): void;
  setRootId(id: string): void;
  setRootName(name: string): void;
  setExpanded(ids: string[]): void;
  setSelected(ids: string[]): void;
  setFocused(id: string | null): void;
  setPanelActiveTab(tab: string): void;
  setHideUnchanged(value: boolean): void;
  updateSnapshotStatus(map: Record<string, SnapshotStatus>): void;
  updateDiffStats(map: Record<string, { additions: number; deletions: number }>): void;
  clearSnapshotStatus(): void;
  updateGitStatus(map: Record<string, GitStatus>): void;
  clearGitStatus(): void;
  setLoading(value: boolean): void;
  setError(value: string | null): void;
}

const fieldsOf = (s: FileTreeState): FileTreeFields => {
  const { nodes, rootId, rootName, expandedIds, selectedIds, focusedId, panelActiveTab, hideUnchanged, showDeletedFiles, isLoading, error, treeVersion } = s;
  return { nodes, rootId, rootName, expandedIds, selectedIds, focusedId, panelActiveTab, hideUnchanged, showDeletedFiles, isLoading, error, treeVersion };
};

const findByPath = (nodes: Record<string, FileTreeNode>, key: string) =>
  Object.values(nodes).find((n) => n.path === key || n.relativePath === key);

const changed = (n: FileTreeNode) => !!n.snapshotStatus && n.snapshotStatus !== 'unchanged';

export const useFileTreeStore = create<FileTreeState>((set, get) => {
  const nodesChange = (nodes: Record<string, FileTreeNode>) => set((s) => ({ nodes, treeVersion: s.treeVersion + 1 }));
  return {
    ...initialFileTreeFields(),
    workerStates: {},
    setNodes: (nodes) => nodesChange(nodes),
    addNode: (node) => nodesChange({ ...get().nodes, [node.id]: node }),
    updateNode: (id, fields) => {
      const n = get().nodes[id];
      if (n) nodesChange({ ...get().nodes, [id]: { ...n, ...fields } });
    },
    removeNode: (id) => {
      const nodes = { ...get().nodes };
      delete nodes[id];
      for (const [k, n] of Object.entries(nodes))
        if (n.children?.includes(id)) nodes[k] = { ...n, children: n.children.filter((c) => c !== id) };
      set((s) => ({
        expandedIds: s.expandedIds.filter((e) => e !== id),
        selectedIds: s.selectedIds.filter((e) => e !== id),
      }));
      nodesChange(nodes);
    },
    setRootId: (rootId) => set({ rootId }),
    setRootName: (rootName) => set({ rootName }),
    setExpanded: (expandedIds) => set({ expandedIds }),
    setSelected: (selectedIds) => set({ selectedIds }),
    setFocused: (focusedId) => set({ focusedId }),
    setPanelActiveTab: (panelActiveTab) => set({ panelActiveTab }),
    setHideUnchanged: (hideUnchanged) => set({ hideUnchanged }),
    updateSnapshotStatus: (map) => {
      const nodes = { ...get().nodes };
      for (const [key, status] of Object.entries(map)) {
        const n = findByPath(nodes, key);
        if (n) nodes[n.id] = { ...n, snapshotStatus: status };
      }
      const mark = (id: string): boolean => {
        const n = nodes[id];
        if (!n) return false;
        if (!n.isDirectory) return changed(n);
        let any = false;
        for (const c of n.children ?? []) any = mark(c) || any;
        if (any && id !== get().rootId) nodes[id] = { ...nodes[id], snapshotStatus: 'modified' };
        return any;
      };
      mark(get().rootId);
      nodesChange(nodes);
    },
    updateDiffStats: (map) => {
      const nodes = { ...get().nodes };
      for (const [key, diffStats] of Object.entries(map)) {
        const n = findByPath(nodes, key);
        if (n) nodes[n.id] = { ...n, diffStats };
      }
      nodesChange(nodes);
    },
    clearSnapshotStatus: () =>
      nodesChange(Object.fromEntries(Object.entries(get().nodes).map(([k, n]) => [k, { ...n, snapshotStatus: undefined, diffStats: undefined }]))),
    updateGitStatus: (map) => {
      const nodes = { ...get().nodes };
      for (const [key, gitStatus] of Object.entries(map)) {
        const n = Object.values(nodes).find((x) => x.relativePath === key || x.path.endsWith(key));
        if (n) nodes[n.id] = { ...n, gitStatus };
      }
      nodesChange(nodes);
    },
    clearGitStatus: () => nodesChange(Object.fromEntries(Object.entries(get().nodes).map(([k, n]) => [k, { ...n, gitStatus: undefined }]))),
    setLoading: (isLoading) => set({ isLoading }),
    setError: (error) => set({ error }),
  };
});

// The nodes the view shows: all, or with hideUnchanged only the root and what has changes.
export function selectFilteredNodes(s: Pick<FileTreeFields, 'nodes' | 'rootId' | 'hideUnchanged'>): Record<string, FileTreeNode> {
  if (!s.hideUnchanged) return s.nodes;
  const has = new Map<string, boolean>();
  const hasChanges = (id: string): boolean => {
    const known = has.get(id);
    if (known !== undefined) return known;
    const n = s.nodes[id];
    const v = !n ? false : n.isDirectory ? (n.children ?? []).some(hasChanges) : changed(n);
    has.set(id, v);
    return v;
  };
  const out: Record<string, FileTreeNode> = {};
  for (const [id, n] of Object.entries(s.nodes)) {
    if (id !== s.rootId && !hasChanges(id)) continue;
    out[id] = n.isDirectory ? { ...n, children: (n.children ?? []).filter(hasChanges) } : n;
  }
  return out;
}

// Per-worker states: the live fields belong to the current worker.
let liveWorker: string | undefined = useWorkerStore.getState().currentWorkerId;
useWorkerStore.subscribe((w) => {
  if (w.currentWorkerId === liveWorker) return;
  const s = useFileTreeStore.getState();
  const saved = { ...s.workerStates };
  const previous = liveWorker;
  if (previous) saved[previous] = fieldsOf(s);
  liveWorker = w.currentWorkerId;
  // The fields shown while there was no worker (start-up) become the first worker's own.
  const unowned = !previous ? fieldsOf(s) : initialFileTreeFields();
  const next = liveWorker ? (saved[liveWorker] ?? unowned) : initialFileTreeFields();
  if (liveWorker) saved[liveWorker] = next;
  useFileTreeStore.setState({ ...next, workerStates: saved });
});

export function getFileTreeStateForWorker(workerId: string): FileTreeFields {
  const s = useFileTreeStore.getState();
  if (workerId === liveWorker) return fieldsOf(s);
  return s.workerStates[workerId] ?? initialFileTreeFields();
}

export function removeFileTreeStateForWorker(workerId: string): void {
  const saved = { ...useFileTreeStore.getState().workerStates };
  delete saved[workerId];
  useFileTreeStore.setState({ workerStates: saved });
}

export const getFileTreeInternalStore = () => useFileTreeStore;
