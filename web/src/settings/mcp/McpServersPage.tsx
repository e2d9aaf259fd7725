// The "MCP Servers" page: the list of configured servers with their status, switches and edit and
// delete buttons, and the JSON form that adds or edits one server.
import { useEffect, useMemo, useRef, useState } from 'react';
import { AlertTriangle, Pencil, Plus, Trash2 } from 'lucide-react';
import { invoke } from '../../shell/native/bridge';
import { useSettingsHeader } from '../dialog/SettingsDialog';
import { ConfirmDialog } from '../providers/ModelsPage';
import { FORM_EXAMPLE, formNameOf, parseServerForm, shortError, sortRows, type McpServerState, type SkippedEntry } from './mcp-config';
import { McpTester, useMcpStore } from './mcp-store';

const HELP_URL = 'https://modelcontextprotocol.io/docs/getting-started/intro';

function dotColor(row: McpServerState): string {
  if (!row.enabled) return '#8b8b94';
  if (row.error) return '#e5484d';
  switch (row.status) {
    case 'connected':
      return '#46a758';
    case 'connecting':
      return '#3b82f6';
    case 'error':
      return '#e5484d';
    case 'disconnected':
      return '#3f3f46';
    default:
      return '#8b8b94';
  }
}

async function switchOn(row: McpServerState) {
  const store = useMcpStore.getState();
  await store.toggleServer(row.id, true);
  store.setRow(row.id, { status: 'connecting' });
  try {
    const result = await McpTester.testMcpConnectivity(row.config);
    useMcpStore.getState().setRow(row.id, result.success ? { status: 'connected', error: undefined, changed: false } : { status: 'error', error: result.error, changed: false });
  } catch (error) {
    useMcpStore.getState().setRow(row.id, { status: 'error', error: (error as Error)?.message || 'Unknown error', changed: false });
  }
}

function removeRow(row: McpServerState) {
  const s = useMcpStore.getState();
  if (row.source === 'mcp') s.deleteMcpServer(row.name);
  else if (row.source === 'claudeclimcp') s.deleteClaudeCliMcpServer(row.name, row.projectPath);
  else s.deleteGeminiCliMcpServer(row.name, row.projectPath);
}

const skippedLabel = (e: SkippedEntry) => `"${e.name}"${e.projectPath ? ` of ${e.projectPath}` : ''} (${e.problem})`;

function ServerList({ onAdd, onEdit }: { onAdd: () => void; onEdit: (row: McpServerState) => void }) {
  const servers = useMcpStore((s) => s.servers);
  const skipped = useMcpStore((s) => s.skippedEntries);
  const [deleting, setDeleting] = useState<McpServerState | null>(null);
  // The order is fixed when the list is entered and when the set of rows changes, so that a
  // switch does not move its row.
  const idsKey = servers.map((r) => r.id).sort().join('\n');
  const order = useMemo(() => sortRows(servers).map((r) => r.id), [idsKey]); // eslint-disable-line react-hooks/exhaustive-deps
  const byId = new Map(servers.map((r) => [r.id, r]));
  return (
    <>
      {skipped.length > 0 && (
        <div className="settings-warning" role="status" data-testid="mcp-skipped">
          <AlertTriangle size={12} /> Left out of the stored MCP configuration, as no server can be made of them (they are dropped at
          the next change): {skipped.map(skippedLabel).join('; ')}
        </div>
      )}
      {order
        .map((id) => byId.get(id))
        .filter((r): r is McpServerState => r !== undefined)
        .map((row) => (
          <div className="settings-card" key={row.id} data-testid={`mcp-row-${row.id}`} data-status={row.status}>
            <div className="settings-card-header">
              <span className="status-dot" style={{ background: dotColor(row) }} />
              <span className="name">{row.name}</span>
              <button
                type="button"
                role="switch"
                aria-checked={row.enabled}
                aria-label={`Enable ${row.name}`}
                className="settings-switch"
                onClick={() => void (row.enabled ? useMcpStore.getState().toggleServer(row.id, false) : switchOn(row))}
              />
              <button type="button" className="icon-button" aria-label={`Edit ${row.name}`} onClick={() => onEdit(row)}>
                <Pencil size={13} />
              </button>
              <button type="button" className="icon-button" aria-label={`Delete ${row.name}`} onClick={() => setDeleting(row)}>
                <Trash2 size={13} />
              </button>
            </div>
            {JSON.stringify(row.config).includes('your_api_key') && (
              <div className="settings-note">
                Requires your own API key to use this MCP server.{' '}
                <button type="button" className="link-button" onClick={() => void invoke('plugin:opener|open_url', { url: HELP_URL }).catch(() => {})}>
                  Help
                </button>
              </div>
            )}
            {row.error && (
              <div className="settings-warning" title={row.error}>
                <AlertTriangle size={12} /> {shortError(row.error)}
              </div>
            )}
          </div>
        ))}
      <button type="button" className="button" data-testid="add-mcp-server" onClick={onAdd}>
        <Plus size={14} /> Add MCP Server
      </button>
      {deleting && (
        <ConfirmDialog
          title="Disconnect MCP server?"
          text="The server configuration will be removed and the IDE will no longer reach it."
          onCancel={() => setDeleting(null)}
          onConfirm={() => {
            removeRow(deleting);
            setDeleting(null);
          }}
        />
      )}
    </>
  );
}

function ServerForm({ editing, onDone }: { editing: McpServerState | null; onDone: () => void }) {
  const [text, setText] = useState(() => (editing ? JSON.stringify({ [editing.name]: editing.config }, null, 2) : ''));
  const [name, setName] = useState(editing?.name ?? '');
  const save = () => {
    try {
      const parsed = parseServerForm(text, name);
      const s = useMcpStore.getState();
      if (editing) {
        if (editing.source === 'mcp') s.updateMcpServer(editing.name, parsed.config);
        else if (editing.source === 'claudeclimcp') s.updateClaudeCliMcpServer(editing.name, parsed.config, editing.projectPath);
        else s.updateGeminiCliMcpServer(editing.name, parsed.config, editing.projectPath);
      } else s.addMcpServer(parsed.name, parsed.config);
      onDone();
    } catch (error) {
      window.alert(`配置错误: ${(error as Error)?.message || '未知错误'}`);
    }
  };
  return (
    <>
      <textarea
        className="settings-textarea"
        aria-label="MCP server configuration"
        data-testid="mcp-form-text"
        placeholder={JSON.stringify(FORM_EXAMPLE, null, 2)}
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          const n = formNameOf(e.target.value);
          if (n) setName(n);
        }}
      />
      <div className="dialog-buttons">
        <button type="button" className="button" onClick={onDone}>
          Cancel
        </button>
        <button type="button" className="button primary" data-testid="mcp-form-save" disabled={!text.trim() && !name.trim()} onClick={save}>
          Save
        </button>
      </div>
    </>
  );
}

export function McpServersPage() {
  const [view, setView] = useState<{ form: boolean; editing: McpServerState | null }>({ form: false, editing: null });
  const back = () => setView({ form: false, editing: null });
  useSettingsHeader(
    view.form
      ? { title: view.editing ? 'Edit MCP Server' : 'Add MCP Server', onBack: back }
      : { title: 'MCP Servers', description: 'MCP server configurations will take effect in the next session.' },
  );
  const loaded = useRef(false);
  useEffect(() => {
    if (loaded.current) return;
    loaded.current = true;
    void useMcpStore.getState().loadConfig();
  }, []);
  return view.form ? (
    <ServerForm editing={view.editing} onDone={back} />
  ) : (
    <ServerList onAdd={() => setView({ form: true, editing: null })} onEdit={(row) => setView({ form: true, editing: row })} />
  );
}
