// The "Files" view of the file-tree column: the workspace as a lazily loaded tree with the usual
// file operations on context menus, and the keyboard of tree-keyboard.ts (the focused row is the
// tree's one tab stop and holds the page's focus while keys move it).
import { useEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import { ChevronDown, ChevronRight, Eye, EyeOff, Folder, Loader2 } from 'lucide-react';
import { getFileIcon } from '../icons/file-icons';
import { appEvents } from '../../shell/app/app-events';
import { useWorkspaceStore } from '../../shell/stores/workspace-store';
import { selectFilteredNodes, useFileTreeStore, type FileTreeNode } from './file-tree-store';
import {
  deleteItem,
  loadChildren,
  loadTree,
  openFile,
  openInIDE,
  openInTerminal,
  openRoundDiff,
  parentOf,
  paste,
  rename,
  revealInFinder,
  revealLabel,
  useFileClipboardStore,
} from './file-ops';
import { useFileWatcherEvents, useSnapshotComparison } from './tree-tracking';
import { treeKeyAction, visibleRows, type TreeKeyAction } from './tree-keyboard';

// Keeps the tree loaded for the current workspace; answers a reload that keeps expanded folders.
// The file-tree column uses it once, whichever of its views is shown.
export function useFileTreeInit(): () => Promise<void> {
  const workspace = useWorkspaceStore((s) => s.currentWorkspace);
  const rootId = useFileTreeStore((s) => s.rootId);
  useEffect(() => {
    if (!workspace) return;
    if (rootId === workspace) return;
    void loadTree(false);
  }, [workspace, rootId]);
  useEffect(() => appEvents.on('filetree:refresh', () => void loadTree(true)), []);
  return () => loadTree(true);
}

// Opening a folder adds it to the expanded ones and reads its entries; closing takes it out.
function setFolderOpen(id: string, open: boolean): void {
  const s = useFileTreeStore.getState();
  if (!open) s.setExpanded(s.expandedIds.filter((i) => i !== id));
  else if (!s.expandedIds.includes(id)) {
    s.setExpanded([...s.expandedIds, id]);
    void loadChildren(id);
  }
}

function applyKeyAction(action: TreeKeyAction, nodes: Record<string, FileTreeNode>): void {
  const s = useFileTreeStore.getState();
  switch (action.kind) {
    case 'focus':
      return s.setFocused(action.id);
    case 'expand':
      return setFolderOpen(action.id, true);
    case 'collapse':
      return setFolderOpen(action.id, false);
    case 'open': {
      // The primary action on a file: it becomes the selection and opens.
      const node = nodes[action.id];
      if (!node) return;
      s.setSelected([node.id]);
      openFile(node.path);
    }
  }
}

interface MenuState {
  x: number;
  y: number;
  node: FileTreeNode | null;
}

function ContextMenu({ menu, onClose, onRename, onDelete }: { menu: MenuState; onClose: () => void; onRename: (n: FileTreeNode) => void; onDelete: (n: FileTreeNode) => void }) {
  const clip = useFileClipboardStore();
  const rootId = useFileTreeStore((s) => s.rootId);
  const node = menu.node;
  const folder = node ? (node.isDirectory ? node.path : parentOf(node.path)) : rootId;
  const hasContent = clip.paths.length > 0 && !!clip.operation;
  const act = (fn: () => unknown) => () => {
    onClose();
    Promise.resolve(fn()).catch(() => {});
  };
  return (
    <div className="tree-menu-backdrop" onMouseDown={onClose} onContextMenu={(e) => (e.preventDefault(), onClose())}>
      <div className="tree-menu" role="menu" style={{ left: menu.x, top: menu.y }} onMouseDown={(e) => e.stopPropagation()} data-testid="tree-menu">
        <button role="menuitem" onClick={act(() => revealInFinder(node?.path ?? rootId))}>{revealLabel()}</button>
        <button role="menuitem" onClick={act(() => openInTerminal(folder))}>{node ? 'Open in Integrated Terminal' : 'Open in Terminal'}</button>
        {node && <button role="menuitem" onClick={act(() => openInIDE(node.path))}>Open in IDE</button>}
        <hr />
        {node && (
          <>
            <button role="menuitem" onClick={act(() => clip.cut([node.path]))}>Cut <kbd>⌘X</kbd></button>
            <button role="menuitem" onClick={act(() => clip.copy([node.path]))}>Copy <kbd>⌘C</kbd></button>
          </>
        )}
        {hasContent && <button role="menuitem" onClick={act(() => paste(folder))}>Paste {node && <kbd>⌘V</kbd>}</button>}
        {node ? (
          <>
            <button role="menuitem" onClick={act(() => onRename(node))}>Rename</button>
            <button role="menuitem" className="destructive" onClick={act(() => onDelete(node))}>Delete</button>
          </>
        ) : (
          <button role="menuitem" onClick={act(() => loadTree(true))}>Refresh</button>
        )}
      </div>
    </div>
  );
}

function RenameBox({ node, onDone }: { node: FileTreeNode; onDone: () => void }) {
  const [value, setValue] = useState(node.name);
  const [error, setError] = useState<string | null>(null);
  const started = useRef(Date.now());
  const composedAt = useRef(0);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const el = input.current;
    if (!el) return;
    el.focus();
    const dot = node.name.lastIndexOf('.');
    if (!node.isDirectory && dot > 0) el.setSelectionRange(0, dot);
    else el.select();
  }, [node]);
  const commit = () => {
    if (Date.now() - started.current < 300) return;
    const name = value.trim();
    if (!name || name === node.name) return onDone();
    rename(node.path, name)
      .then(onDone)
      .catch((e) => setError(e instanceof Error ? e.message : String(e)));
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    e.stopPropagation();
    if (e.key === 'Enter') {
      if (e.nativeEvent.isComposing || e.keyCode === 229 || Date.now() - composedAt.current < 10) return;
      commit();
    } else if (e.key === 'Escape') onDone();
  };
  return (
    <span className="tree-rename">
      <input
        ref={input}
        value={value}
        data-testid="tree-rename-input"
        onChange={(e) => setValue(e.target.value)}
        onKeyDown={onKey}
        onCompositionEnd={() => (composedAt.current = Date.now())}
        onBlur={commit}
        onClick={(e) => e.stopPropagation()}
        onDoubleClick={(e) => e.stopPropagation()}
        onMouseDown={(e) => e.stopPropagation()}
      />
      {error && <span className="tree-rename-error" role="alert">{error}</span>}
    </span>
  );
}

function DeleteDialog({ node, onClose }: { node: FileTreeNode; onClose: () => void }) {
  const remove = () => {
    void deleteItem([node.path]).catch(() => {});
    onClose();
  };
  return (
    <div className="dialog-backdrop" role="dialog" aria-modal="true" data-testid="tree-delete-dialog">
      <div className="dialog">
        <h3>{`Delete ${node.name}?`}</h3>
        <p>{`This action cannot be undone. The ${node.isDirectory ? 'folder' : 'file'} will be permanently deleted.`}</p>
        <div className="dialog-buttons">
          <button onClick={onClose}>Cancel</button>
          <button className="destructive" onClick={remove}>Delete</button>
        </div>
      </div>
    </div>
  );
}

interface RowProps {
  depth: number;
  nodes: Record<string, FileTreeNode>;
  renaming: string | null;
  // The row that takes the tree's tab stop.
  tabStopId: string | undefined;
  onMenu: (e: MouseEvent, n: FileTreeNode) => void;
  onFocusRow: (id: string) => void;
  onRenameDone: () => void;
}

function TreeRow({ node, ...props }: RowProps & { node: FileTreeNode }) {
  const { depth, nodes, renaming, tabStopId, onMenu, onFocusRow, onRenameDone } = props;
  const expanded = useFileTreeStore((s) => s.expandedIds.includes(node.id));
  const selected = useFileTreeStore((s) => s.selectedIds.includes(node.id));
  const focused = useFileTreeStore((s) => s.focusedId === node.id);
  const ref = useRef<HTMLDivElement>(null);
  // The focus moved here by a key while the tree holds the page's focus: the row takes it.
  useEffect(() => {
    const el = ref.current;
    if (!focused || !el || document.activeElement === el) return;
    if (el.closest('[role=tree]')?.contains(document.activeElement)) el.focus();
  }, [focused]);
  const toggle = () => setFolderOpen(node.id, !expanded);
  const click = (e: MouseEvent) => {
    const s = useFileTreeStore.getState();
    s.setFocused(node.id);
    if (e.ctrlKey || e.metaKey || e.shiftKey) {
      s.setSelected(selected ? s.selectedIds.filter((i) => i !== node.id) : [...s.selectedIds, node.id]);
      return;
    }
    s.setSelected([node.id]);
    if (node.isDirectory) toggle();
    // A double click on a file is its primary action: its first click opened the file, and its
    // second click and the double click itself open nothing more.
    else if (e.detail <= 1) openFile(node.path);
  };
  const status = node.snapshotStatus && node.snapshotStatus !== 'unchanged' ? node.snapshotStatus : undefined;
  const stats = node.diffStats;
  return (
    <>
      <div
        ref={ref}
        className={`tree-row ${selected ? 'selected' : ''} ${focused ? 'focused' : ''} ${status ? `status-${status}` : ''}`}
        style={{ paddingLeft: 8 + depth * 12 }}
        role="treeitem"
        aria-expanded={node.isDirectory ? expanded : undefined}
        aria-selected={selected}
        aria-level={depth + 1}
        tabIndex={node.id === tabStopId ? 0 : -1}
        data-testid="tree-row"
        data-path={node.path}
        title={node.relativePath || node.name}
        onClick={click}
        onFocus={(e) => e.target === e.currentTarget && onFocusRow(node.id)}
        onContextMenu={(e) => onMenu(e, node)}
      >
        {node.isDirectory ? (expanded ? <ChevronDown size={14} /> : <ChevronRight size={14} />) : getFileIcon(node.path)}
        {node.isDirectory && <Folder size={14} />}
        {renaming === node.id ? <RenameBox node={node} onDone={onRenameDone} /> : <span className="tree-name">{node.name}</span>}
        {node.isDirectory && status && <span className="tree-dot" />}
        {!node.isDirectory && stats && (stats.additions > 0 || stats.deletions > 0) && (
          <button className="tree-stats" title="Click to view diff" onClick={(e) => (e.stopPropagation(), openRoundDiff(node.path))}>
            {stats.additions > 0 && <span className="add">+{stats.additions}</span>}
            {stats.deletions > 0 && <span className="del">-{stats.deletions}</span>}
          </button>
        )}
      </div>
      {node.isDirectory &&
        expanded &&
        (node.children ?? []).map((c) => (nodes[c] ? <TreeRow key={c} node={nodes[c]} {...props} depth={depth + 1} /> : null))}
    </>
  );
}

export function FilesTab() {
  const refresh = () => loadTree(true);
  // The round's marks and nodes, and the nodes of deleted files taken out.
  useSnapshotComparison();
  useFileWatcherEvents();
  const nodes = useFileTreeStore((s) => s.nodes);
  const rootId = useFileTreeStore((s) => s.rootId);
  const rootName = useFileTreeStore((s) => s.rootName);
  const hideUnchanged = useFileTreeStore((s) => s.hideUnchanged);
  const isLoading = useFileTreeStore((s) => s.isLoading);
  const error = useFileTreeStore((s) => s.error);
  const expandedIds = useFileTreeStore((s) => s.expandedIds);
  const focusedId = useFileTreeStore((s) => s.focusedId);
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<FileTreeNode | null>(null);
  const shown = selectFilteredNodes({ nodes, rootId, hideUnchanged });
  const root = shown[rootId];
  const rows = root ? visibleRows(shown, rootId, expandedIds) : [];
  const tabStopId = rows.some((r) => r.id === focusedId) ? (focusedId ?? undefined) : rows[0]?.id;
  // While a context menu is open the rows keep their focus and the keys do nothing.
  const onTreeKey = (e: KeyboardEvent<HTMLDivElement>) => {
    // Keys of a row's own controls (the rename box, the count pill) are theirs.
    if (!(e.target instanceof HTMLElement) || e.target.getAttribute('role') !== 'treeitem') return;
    if (menu || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey || e.nativeEvent.isComposing) return;
    const action = treeKeyAction(e.key, rows, useFileTreeStore.getState().focusedId);
    if (!action) return;
    e.preventDefault();
    applyKeyAction(action, shown);
  };
  const onFocusRow = (id: string) => {
    if (!menu) useFileTreeStore.getState().setFocused(id);
  };
  const openMenu = (e: MouseEvent, node: FileTreeNode | null) => {
    e.preventDefault();
    e.stopPropagation();
    setMenu({ x: e.clientX, y: e.clientY, node });
  };
  let body;
  if (error)
    body = (
      <div className="tree-message">
        <div>Failed to load file tree</div>
        <div>{error}</div>
        <button onClick={() => void refresh()}>Retry</button>
      </div>
    );
  else if (isLoading && !root) body = <Loader2 className="spin" size={16} />;
  else if (!root) body = <div className="tree-message">No workspace opened</div>;
  else
    body = (
      <div role="tree" aria-label="File Tree" id="file-tree" className="tree" onKeyDown={onTreeKey} onContextMenu={(e) => openMenu(e, null)}>
        {(root.children ?? []).map((c) =>
          shown[c] ? (
            <TreeRow
              key={c}
              node={shown[c]}
              depth={0}
              nodes={shown}
              renaming={renaming}
              tabStopId={tabStopId}
              onMenu={openMenu}
              onFocusRow={onFocusRow}
              onRenameDone={() => setRenaming(null)}
            />
          ) : null,
        )}
      </div>
    );
  return (
    <div className="files-tab" data-testid="files-tab">
      <div className="files-tab-head">
        <span className="files-root-name">{rootName || 'Loading...'}</span>
        <button
          className="icon-button"
          title={hideUnchanged ? 'Show all files' : 'Show only changed files'}
          onClick={() => useFileTreeStore.getState().setHideUnchanged(!hideUnchanged)}
        >
          {hideUnchanged ? <EyeOff size={14} /> : <Eye size={14} />}
        </button>
      </div>
      <div className="files-tab-body" onContextMenu={(e) => openMenu(e, null)}>
        {body}
      </div>
      {menu && <ContextMenu menu={menu} onClose={() => setMenu(null)} onRename={(n) => setRenaming(n.id)} onDelete={setDeleting} />}
      {deleting && <DeleteDialog node={deleting} onClose={() => setDeleting(null)} />}
    </div>
  );
}
