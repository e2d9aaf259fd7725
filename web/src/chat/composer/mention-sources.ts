// What the mention picker offers: the MCP servers of the stored MCP configuration and the entries of
// the workspace. Both are read when the picker opens, never cached, so a server switched on a moment
// ago or a file just written is there.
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

export const MAX_FILE_ROWS = 30;
// A search walks the workspace breadth first, reading at most this many folders, so a huge tree
// cannot stall the picker.
const MAX_FOLDERS_READ = 200;
const SKIPPED = new Set(['.git', 'node_modules']);

// By name ignoring case, then by code units: the same order whatever the page's locale.
const byName = (a: WorkspaceEntry, b: WorkspaceEntry) => {
  const [x, y] = [a.name.toLowerCase(), b.name.toLowerCase()];
  if (x !== y) return x < y ? -1 : 1;
  return a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
};

// The workspace's own entries without search text; with it, the entries anywhere below whose name
// holds it (ignoring case). At most 30, sorted by name.
export async function workspaceEntries(root: string, search: string, list: ListDirectory): Promise<WorkspaceEntry[]> {
  if (!root) return [];
  const q = search.trim().toLowerCase();
  if (!q) return (await list(root)).sort(byName).slice(0, MAX_FILE_ROWS);
  const found: WorkspaceEntry[] = [];
  const queue = [root];
  for (let read = 0; queue.length > 0 && read < MAX_FOLDERS_READ; read++) {
    const entries = await list(queue.shift()!);
    for (const e of entries) {
      if (e.name.toLowerCase().includes(q)) found.push(e);
      if (e.isDirectory && !SKIPPED.has(e.name)) queue.push(e.path);
    }
  }
  return found.sort(byName).slice(0, MAX_FILE_ROWS);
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
