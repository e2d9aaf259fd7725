// What the mention picker offers: the MCP servers of the stored MCP configuration, read when the
// picker opens (a server switched on a moment ago is there), and the entries of the workspace file
// index (its walk is kept a few seconds, and dropped when the file tree refreshes).
import { fileIndexFor, MAX_INDEX_ROWS } from '../../panel/filetree/file-index';
import type { MentionItem } from './prompt-blocks';

export type McpSource = 'mcp' | 'claudeclimcp' | 'geminiclimcp';

export interface McpServerRow {
  id: string;
  name: string;
  enabled: boolean;
  status?: string;
  source: McpSource;
  projectPath?: string;
}

type ServerMap = Record<string, unknown>;
interface Section {
  mcpServers?: ServerMap;
  projects?: Record<string, ServerMap>;
}

const isMap = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

// The rows of a stored configuration ("mcp-config") with their switch positions
// ("mcp-enabled-states"): own servers first, then Claude Code's and Gemini CLI's, global before
// per-project ones. Unparsable text gives no rows.
export function mcpServerRows(configText: string | null, enabledText: string | null): McpServerRow[] {
  let config: unknown;
  let enabled: Record<string, unknown> = {};
  try {
    config = configText ? JSON.parse(configText) : {};
  } catch (error) {
    console.error('Failed to parse MCP config:', error);
    return [];
  }
  try {
    const parsed: unknown = enabledText ? JSON.parse(enabledText) : {};
    if (isMap(parsed)) enabled = parsed;
  } catch (error) {
    console.error('Failed to parse MCP enabled states:', error);
  }
  if (!isMap(config)) return [];
  const rows: McpServerRow[] = [];
  const add = (source: McpSource, servers: unknown, projectPath?: string) => {
    if (!isMap(servers)) return;
    for (const name of Object.keys(servers)) {
      const id = projectPath ? `${source}-${projectPath}-${name}` : `${source}-${name}`;
      rows.push({ id, name, enabled: enabled[id] === true, source, ...(projectPath ? { projectPath } : {}) });
    }
  };
  for (const source of ['mcp', 'claudeclimcp', 'geminiclimcp'] as const) {
    const section = config[source] as Section | undefined;
    if (!isMap(section)) continue;
    add(source, section.mcpServers);
    if (source !== 'mcp' && isMap(section.projects))
      for (const [project, servers] of Object.entries(section.projects)) add(source, servers, project);
  }
  return rows;
}

export function storedMcpServerRows(storage: Storage = window.localStorage): McpServerRow[] {
  return mcpServerRows(storage.getItem('mcp-config'), storage.getItem('mcp-enabled-states'));
}

// Enabled servers whose name holds the search text, ignoring case.
export function visibleMcpServers(rows: McpServerRow[], search: string): McpServerRow[] {
  const q = search.trim().toLowerCase();
  return rows.filter((r) => r.enabled && (!q || r.name.toLowerCase().includes(q)));
}

export function sourceBadge(source: McpSource): string {
  return source === 'mcp' ? '通用' : source === 'claudeclimcp' ? 'Claude' : 'Gemini';
}

export interface WorkspaceEntry {
  name: string;
  path: string;
  isDirectory: boolean;
}

export type ListDirectory = (path: string) => Promise<WorkspaceEntry[]>;

export const MAX_FILE_ROWS = MAX_INDEX_ROWS;

// The picker's files and folders, from the workspace file index: without search text the first
// 30 entries by name, with it those whose name holds it (ignoring case), at most 30.
export function workspaceEntries(root: string, search: string, list: ListDirectory): Promise<WorkspaceEntry[]> {
  return fileIndexFor(list).search(root, search);
}

// The path below the workspace, shortened to its last 27 characters behind "..." past 30.
export function shortPath(path: string, root: string): string {
  let rel = root && path.startsWith(root) ? path.slice(root.length).replace(/^[\\/]+/, '') : path;
  if (rel.length > 30) rel = `...${rel.slice(-27)}`;
  return rel;
}

export function mcpMention(row: McpServerRow): MentionItem {
  return { id: row.id, label: `@${row.name}`, type: 'mcp' };
}

export function fileMention(entry: WorkspaceEntry): MentionItem {
  return { id: entry.path, label: `@${entry.name}`, path: entry.path, type: entry.isDirectory ? 'folder' : 'file' };
}
