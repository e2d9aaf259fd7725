// The "Chat history" button of the current worker's header and its menu: the agent's stored
// sessions of the open project that this worker started, searchable, newest first. Choosing one
// loads it into the worker's panel. The list removes nothing: a stored session stays the agent's.
import { useCallback, useEffect, useRef, useState } from 'react';
import { History } from 'lucide-react';
import { appEvents } from '../../shell/app/app-events';
import { AgentService } from '../../shell/native/agent-service';
import { useWorkerStore } from '../../shell/stores/worker-store';
import { useWorkerSessionMappingStore } from '../session/worker-session-mapping';
import { isHeldItem, itemSessionId, toHistoryItems, type HistoryItem, type ProjectSessionRow } from './history-items';
import { loadHistoryItem } from './load-history';
import './history.css';

export function ChatHistoryDropdown({ workspace, onFocusComposer }: { workspace: string | undefined; onFocusComposer?: () => void }) {
  const [open, setOpen] = useState(false);
  const [loading, setLoading] = useState(false);
  const [items, setItems] = useState<HistoryItem[]>([]);
  const [search, setSearch] = useState('');
  const [confirm, setConfirm] = useState<HistoryItem | undefined>();
  const searchRef = useRef<HTMLInputElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const currentWorkerId = useWorkerStore((s) => s.currentWorkerId);
  const worker = useWorkerStore((s) => s.workers.find((w) => w.id === s.currentWorkerId));
  const agentId = worker?.agent?.id;
  const mappings = useWorkerSessionMappingStore((s) => s.mappings);

  const refresh = useCallback(async () => {
    if (!workspace) return;
    setLoading(true);
    try {
      const rows = await AgentService.listSessionsForProject({ projectPath: workspace, agentType: agentId });
      setItems(toHistoryItems(Array.isArray(rows) ? (rows as ProjectSessionRow[]) : []));
    } catch (error) {
      console.error('[ChatHistory] Failed to list sessions:', error);
    } finally {
      setLoading(false);
    }
  }, [workspace, agentId]);

  useEffect(() => {
    if (!open) return;
    void refresh();
    const off = appEvents.on('session:first-message-updated', () => void refresh());
    const focus = setTimeout(() => searchRef.current?.focus(), 100);
    return () => {
      off();
      clearTimeout(focus);
    };
  }, [open, refresh, currentWorkerId]);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (menuRef.current && !menuRef.current.contains(e.target as Node)) close();
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  const close = () => {
    setOpen(false);
    setSearch('');
  };
  const focusComposer = () => onFocusComposer?.();

  const owned = (item: HistoryItem) =>
    !!currentWorkerId && mappings.some((m) => m.workerId === currentWorkerId && m.sessionId.trim() === itemSessionId(item).trim());
  const needle = search.toLowerCase();
  const shown = currentWorkerId ? items.filter((i) => owned(i) && i.title.toLowerCase().includes(needle)) : [];

  const load = (item: HistoryItem) => {
    close();
    void loadHistoryItem(item, workspace ?? '', focusComposer);
  };
  const choose = (item: HistoryItem) => (worker?.status === 'streaming' ? setConfirm(item) : load(item));

  return (
    <div className="chat-history" ref={menuRef}>
      <button
        className="icon-button"
        title="Chat history"
        aria-label="Chat history"
        data-testid="chat-history-button"
        onClick={() => (open ? close() : setOpen(true))}
      >
        <History size={14} />
      </button>
      {open && (
        <div className="chat-history-menu" data-testid="chat-history-menu" role="menu">
          <input
            ref={searchRef}
            className="chat-history-search"
            placeholder="Search..."
            spellCheck={false}
            value={search}
            onChange={(e) => setSearch(e.target.value)}
            onKeyDown={(e) => {
              e.stopPropagation();
              if (e.key === 'Escape') {
                if (search) setSearch('');
                else close();
              }
            }}
          />
          <div className="chat-history-list">
            {loading && shown.length === 0 ? (
              <div className="chat-history-empty">Loading...</div>
            ) : shown.length === 0 ? (
              <div className="chat-history-empty">{search ? 'No sessions found' : 'No chat history'}</div>
            ) : (
              shown.map((item) => (
                <div
                  key={item.id}
                  className={isHeldItem(item, worker?.session) ? 'chat-history-item held' : 'chat-history-item'}
                  data-testid="chat-history-item"
                  data-session-id={itemSessionId(item)}
                  role="menuitem"
                  onClick={() => choose(item)}
                >
                  <span className="chat-history-title">{item.title}</span>
                  <span className="chat-history-time">{item.timestamp}</span>
                </div>
              ))
            )}
          </div>
        </div>
      )}
      {confirm && (
        <div className="dialog-backdrop">
          <div className="dialog" role="dialog" aria-label="Load Chat Confirmation">
            <h2>Load Chat Confirmation</h2>
            <p>Content generation is in progress. Stop it and load the selected chat history?</p>
            <div className="dialog-buttons">
              <button className="button" onClick={() => setConfirm(undefined)}>
                Cancel
              </button>
              <button
                className="button primary"
                onClick={() => {
                  const item = confirm;
                  setConfirm(undefined);
                  appEvents.emit('stop-streaming');
                  load(item);
                }}
              >
                Stop and Load
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
