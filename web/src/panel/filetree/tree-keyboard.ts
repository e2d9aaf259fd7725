// The file tree's keyboard, as the usual tree widgets have it: Up and Down move the focus through
// the rows shown, Right opens a closed folder or steps into an open one, Left closes an open
// folder or steps out to its parent, and Enter is the primary action (a file opens, a folder opens
// or closes). Pure: the view applies what it answers.
import type { FileTreeNode } from './file-tree-store';

// One row the tree shows, in display order.
export interface TreeRowRef {
  id: string;
  // The folder row it sits in; null at the top level (the root itself has no row).
  parentId: string | null;
  isDirectory: boolean;
  expanded: boolean;
}

export type TreeKeyAction =
  | { kind: 'focus'; id: string }
  | { kind: 'expand'; id: string }
  | { kind: 'collapse'; id: string }
  | { kind: 'open'; id: string };

// The rows below the root, depth first, an open folder's children under it.
export function visibleRows(nodes: Record<string, FileTreeNode>, rootId: string, expandedIds: string[]): TreeRowRef[] {
  const open = new Set(expandedIds);
  const rows: TreeRowRef[] = [];
  const walk = (id: string, parentId: string | null) => {
    for (const child of nodes[id]?.children ?? []) {
      const node = nodes[child];
      if (!node) continue;
      const expanded = node.isDirectory && open.has(child);
      rows.push({ id: child, parentId, isDirectory: node.isDirectory, expanded });
      if (expanded) walk(child, child);
    }
  };
  walk(rootId, null);
  return rows;
}

// What a key does with the focus on `focusedId`; null for a key the tree leaves alone. Without a
// focused row among those shown, the moving keys focus the first row.
export function treeKeyAction(key: string, rows: TreeRowRef[], focusedId: string | null): TreeKeyAction | null {
  if (rows.length === 0) return null;
  const at = focusedId === null ? -1 : rows.findIndex((r) => r.id === focusedId);
  const moving = ['ArrowDown', 'ArrowUp', 'ArrowRight', 'ArrowLeft'].includes(key);
  if (at < 0) return moving ? { kind: 'focus', id: rows[0].id } : null;
  const row = rows[at];
  const focus = (i: number): TreeKeyAction | null => (i === at ? null : { kind: 'focus', id: rows[i].id });
  switch (key) {
    case 'ArrowDown':
      return focus(Math.min(at + 1, rows.length - 1));
    case 'ArrowUp':
      return focus(Math.max(at - 1, 0));
    case 'ArrowRight':
      if (!row.isDirectory) return null;
      if (!row.expanded) return { kind: 'expand', id: row.id };
      // An open folder's first child, when it has one shown.
      return rows[at + 1]?.parentId === row.id ? focus(at + 1) : null;
    case 'ArrowLeft':
      if (row.isDirectory && row.expanded) return { kind: 'collapse', id: row.id };
      return row.parentId === null ? null : { kind: 'focus', id: row.parentId };
    case 'Enter':
      return row.isDirectory ? { kind: row.expanded ? 'collapse' : 'expand', id: row.id } : { kind: 'open', id: row.id };
    default:
      return null;
  }
}
