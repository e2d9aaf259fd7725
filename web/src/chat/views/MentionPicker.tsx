// The mention picker above the composer: MCP servers and workspace files and folders, each with a
// search field. Left and Right move between the categories and the items, Up and Down within a
// column (wrapping), Enter opens a category or chooses an item.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { File, Folder, Server } from 'lucide-react';
import {
  fileMention,
  mcpMention,
  shortPath,
  sourceBadge,
  visibleMcpServers,
  workspaceEntries,
  type AgentContext,
  type ListDirectory,
  type McpServerRow,
} from '../composer/mention-sources';
import type { MentionItem } from '../composer/prompt-blocks';
import { usePopupSide } from './popup-side';

type Category = 'mcp' | 'files';
const SEARCH_PAUSE_MS = 150;
const CATEGORIES: { id: Category; label: string }[] = [
  { id: 'mcp', label: 'MCP Servers' },
  { id: 'files', label: 'Files & Folders' },
];

export interface MentionPickerProps {
  workspace: string;
  // Gives the servers and their changes while the picker is open; without it none are offered.
  watchMcpServers?: (onRows: (rows: McpServerRow[]) => void) => () => void;
  listDirectory: ListDirectory;
  onChoose: (mention: MentionItem) => void;
  onClose: () => void;
}

export function MentionPicker({ workspace, watchMcpServers, listDirectory, onChoose, onClose }: MentionPickerProps) {
  const [category, setCategory] = useState<Category>('mcp');
  const [focusColumn, setFocusColumn] = useState<'categories' | 'items'>('categories');
  const [categoryIndex, setCategoryIndex] = useState(0);
  const [itemIndex, setItemIndex] = useState(0);
  const [search, setSearch] = useState('');
  const [servers, setServers] = useState<McpServerRow[] | null>(null);
  const [files, setFiles] = useState<AgentContext[] | null>(null);
  const root = useRef<HTMLDivElement>(null);
  usePopupSide(root);

  useEffect(() => {
    root.current?.focus();
    if (!watchMcpServers) {
      setServers([]);
      return;
    }
    return watchMcpServers(setServers);
  }, [watchMcpServers]);

  useEffect(() => {
    if (category !== 'files') return;
    let live = true;
    // Typing waits for a pause before the index is searched.
    const timer = setTimeout(
      () =>
        workspaceEntries(workspace, search, listDirectory)
          .then((entries) => live && setFiles(entries))
          .catch((error) => {
            console.error('[MentionPicker] Listing files failed:', error);
            if (live) setFiles([]);
          }),
      search ? SEARCH_PAUSE_MS : 0,
    );
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [category, search, workspace, listDirectory]);

  const shownServers = servers ? visibleMcpServers(servers, search) : [];
  const items: MentionItem[] = category === 'mcp' ? shownServers.map(mcpMention) : (files ?? []).map(fileMention);

  // Choosing a category empties the search and highlights its first item: the keys then act on
  // the items (Left goes back to the categories).
  const open = (c: Category) => {
    setCategory(c);
    setCategoryIndex(CATEGORIES.findIndex((x) => x.id === c));
    setSearch('');
    setItemIndex(0);
    setFocusColumn('items');
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.nativeEvent.isComposing) return;
    const wrap = (i: number, n: number) => (n === 0 ? 0 : (i + n) % n);
    switch (e.key) {
      case 'Escape':
        e.preventDefault();
        onClose();
        return;
      case 'ArrowLeft':
        e.preventDefault();
        setFocusColumn('categories');
        return;
      case 'ArrowRight':
        e.preventDefault();
        if (items.length > 0) setFocusColumn('items');
        return;
      case 'ArrowDown':
      case 'ArrowUp': {
        e.preventDefault();
        const step = e.key === 'ArrowDown' ? 1 : -1;
        if (focusColumn === 'categories') setCategoryIndex((i) => wrap(i + step, CATEGORIES.length));
        else setItemIndex((i) => wrap(i + step, items.length));
        return;
      }
      case 'Enter':
        e.preventDefault();
        if (focusColumn === 'categories') open(CATEGORIES[categoryIndex].id);
        else if (items[itemIndex]) onChoose(items[itemIndex]);
        return;
    }
  };

  const emptyText =
    category === 'mcp'
      ? servers === null
        ? 'Loading MCP servers...'
        : servers.length > 0
          ? 'No enabled MCP servers'
          : 'No MCP servers configured'
      : files === null
        ? 'Loading...'
        : 'No files found';

  return (
    <div className="mention-picker" data-testid="mention-picker" role="listbox" tabIndex={-1} ref={root} onKeyDown={onKeyDown}>
      <div className="mention-categories">
        {CATEGORIES.map((c, i) => (
          <button
            type="button"
            key={c.id}
            data-testid="mention-category"
            data-category={c.id}
            aria-current={category === c.id ? 'true' : undefined}
            className={focusColumn === 'categories' && i === categoryIndex ? 'menu-item selected' : 'menu-item'}
            onClick={() => open(c.id)}
          >
            {c.label}
          </button>
        ))}
      </div>
      <div className="mention-items">
        <input
          className="mention-search"
          data-testid="mention-search"
          placeholder={category === 'mcp' ? 'Search MCP servers...' : 'Search files, folders, docs...'}
          value={search}
          onChange={(e) => {
            setSearch(e.target.value);
            setItemIndex(0);
          }}
        />
        {items.length === 0 ? (
          <div className="muted mention-empty">{emptyText}</div>
        ) : category === 'mcp' ? (
          shownServers.map((s, i) => (
            <button
              type="button"
              key={s.id}
              role="option"
              data-testid="mention-option"
              data-mention-id={s.id}
              aria-selected={focusColumn === 'items' && i === itemIndex}
              className={focusColumn === 'items' && i === itemIndex ? 'menu-item selected' : 'menu-item'}
              onClick={() => onChoose(mcpMention(s))}
            >
              <Server size={12} />
              <span className={s.enabled ? 'mention-dot on' : 'mention-dot'} />
              <span>{s.name}</span>
              {s.status === 'error' && <span className="mention-error">!</span>}
              <span className="mention-badge">{sourceBadge(s.source)}</span>
              {s.projectPath && <span className="mention-badge">项目</span>}
            </button>
          ))
        ) : (
          (files ?? []).map((f, i) => (
            <button
              type="button"
              key={f.absolutePath}
              role="option"
              data-testid="mention-option"
              data-mention-id={f.absolutePath}
              aria-selected={focusColumn === 'items' && i === itemIndex}
              className={focusColumn === 'items' && i === itemIndex ? 'menu-item selected' : 'menu-item'}
              onClick={() => onChoose(fileMention(f))}
              title={f.absolutePath}
            >
              {f.type === 2 ? <Folder size={12} /> : <File size={12} />}
              <span>{f.fileName}</span>
              <span className="muted">{shortPath(f.path)}</span>
            </button>
          ))
        )}
      </div>
    </div>
  );
}
