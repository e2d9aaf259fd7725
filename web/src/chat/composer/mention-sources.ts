// What the mention picker offers: the MCP store's servers (the store reloads its configuration
// when the picker opens, so a server switched on a moment ago is there, and its probe marks the
// ones that fail), and the entries of the workspace file index (its walk is kept a few seconds,
// and dropped when the file tree refreshes).
import { fileIndexFor, type AgentContext } from '../../panel/filetree/file-index';
import type { MentionItem } from './prompt-blocks';

export type McpSource = 'mcp' | 'claudeclimcp' | 'geminiclimcp';

// A server as the picker shows it.
export interface McpServerRow {
  id: string;
  name: string;
  enabled: boolean;
  status?: string;
  source: McpSource;
  projectPath?: string;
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

export type { AgentContext };

// The picker's files and folders, from the workspace file index: without search text the first
// 30 entries by name, with it those that match it fuzzily in their path below the workspace or
// their name, at most 30.
export function workspaceEntries(root: string, search: string, list: ListDirectory): Promise<AgentContext[]> {
  return fileIndexFor(list).search(root, search);
}

// The path below the workspace, shortened to its last 27 characters behind "..." past 30.
export function shortPath(relativePath: string): string {
  return relativePath.length > 30 ? `...${relativePath.slice(-27)}` : relativePath;
}

export function mcpMention(row: McpServerRow): MentionItem {
  return { id: row.id, label: `@${row.name}`, type: 'mcp' };
}

export function fileMention(entry: AgentContext): MentionItem {
  return { id: entry.absolutePath, label: `@${entry.fileName}`, path: entry.absolutePath, type: entry.type === 2 ? 'folder' : 'file' };
}
