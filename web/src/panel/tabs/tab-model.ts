// The preview panel's tab records and the pure rules around them: identities, titles, labels and
// which tab becomes active when one closes. The tab list itself lives in tab-store.ts.
import { normalizeProjectPath } from '../../shell/stores/paths';

export const TabType = {
  FILE: 'file',
  TERMINAL: 'terminal',
  TERMINAL_OUTPUT: 'terminal-output',
  MULTI_DIFF: 'multi-diff',
  BROWSER: 'browser',
} as const;
export type TabType = (typeof TabType)[keyof typeof TabType];

export interface ToolCallContentItem {
  type: string;
  oldText?: string | null;
  newText?: string;
  path?: string;
  text?: string;
  content?: { type: string; text?: string };
}

// The tool-call-shaped record a file tab carries. Agent tool calls are passed as they are; the
// panel's own openers build one.
export interface TabToolCall {
  toolCallId: string;
  kind?: string;
  title?: string;
  filePath?: string;
  status?: string;
  content?: ToolCallContentItem[];
  rawInput?: Record<string, unknown>;
  rawOutput?: string | { content?: unknown };
}

export interface TabDiff {
  filePath: string;
  oldText: string;
  newText: string;
}

export interface PanelTab {
  id: string;
  type: TabType;
  title: string;
  toolCall?: TabToolCall;
  terminalId?: string;
  command?: string;
  url?: string;
  icon?: string | null;
  diffs?: TabDiff[];
  messageId?: string;
  sessionId?: string;
  deleted?: boolean;
  refreshKey?: number;
}

export const DIFF_KINDS = new Set(['edit', 'write', 'multiedit']);
export const isDiffKind = (kind: string | undefined) => !!kind && DIFF_KINDS.has(kind);

// The first text with non-blank content, trimmed.
export function coalesceString(...values: unknown[]): string | undefined {
  for (const v of values) if (typeof v === 'string' && v.trim() !== '') return v.trim();
  return undefined;
}

export function deriveFilepath(toolCall: TabToolCall | undefined): string | undefined {
  if (!toolCall) return undefined;
  const raw = toolCall.rawInput ?? {};
  return coalesceString(raw.abs_path, raw.path, raw.file_path, toolCall.filePath);
}

export function getTabIdentifier({ toolCall, type }: { toolCall: TabToolCall; type: TabType }): string {
  if (type === TabType.TERMINAL_OUTPUT) return `terminal-output-${toolCall.toolCallId}`;
  if (type === TabType.TERMINAL) return `terminal-${toolCall.toolCallId}`;
  const path = deriveFilepath(toolCall);
  if (path) return `file-${normalizeProjectPath(path).toLowerCase()}${isDiffKind(toolCall.kind) ? '-diff' : ''}`;
  return `file-${toolCall.toolCallId}`;
}

const slashes = (p: string) => normalizeProjectPath(p).replace(/\\/g, '/');
const lastSegment = (p: string) => p.split(/[\\/]/).filter((s) => s !== '').pop() ?? '';

// The path below the workspace, "/"-separated; empty for the workspace itself.
export function stripWorkspacePrefix(path: string, workspace: string | undefined): string {
  if (!path) return '';
  let p = slashes(path);
  const ws = workspace ? slashes(workspace).replace(/\/+$/, '') : '';
  if (ws && p.toLowerCase().startsWith(ws.toLowerCase())) p = p.slice(ws.length);
  if (p.startsWith('~/')) p = p.slice(2);
  p = p.replace(/^[/\\]+/, '').replace(/^(\.[/\\])+/, '');
  const wsName = lastSegment(ws);
  if (wsName) {
    const lead = p.split('/')[0];
    if (lead.toLowerCase() === wsName.toLowerCase() && /^[^/]+\/+/.test(p)) p = p.replace(/^[^/]+\/+/, '');
  }
  return p === '.' ? '' : p;
}

export function getTabTitle({ toolCall, type, workspace }: { toolCall: TabToolCall; type: TabType; workspace?: string }): string {
  if (type === TabType.TERMINAL || type === TabType.TERMINAL_OUTPUT) return toolCall.title || toolCall.kind || 'Terminal';
  const path = deriveFilepath(toolCall);
  if (path) {
    const rel = stripWorkspacePrefix(path, workspace);
    return `${lastSegment(rel || path)}${isDiffKind(toolCall.kind) ? '-diff' : ''}`;
  }
  return toolCall.kind || 'Unknown File';
}

export function createTab(toolCall: TabToolCall, type: TabType, workspace?: string): PanelTab {
  return { id: getTabIdentifier({ toolCall, type }), type, title: getTabTitle({ toolCall, type, workspace }), toolCall };
}

export function createTerminalOutputTab(terminalId: string, command?: string): PanelTab {
  return {
    id: `terminal-output-${terminalId}`,
    type: TabType.TERMINAL_OUTPUT,
    title: 'Terminal Output',
    terminalId,
    command,
    toolCall: { toolCallId: terminalId, kind: 'other', title: 'Terminal Output', status: 'completed', content: [], rawInput: {} },
  };
}

export function browserTabId(url: string): string {
  const slug = url
    .trim()
    .replace(/\/$/, '')
    .toLowerCase()
    .replace(/[^a-z0-9._~:/?#[\]@!$&'()*+,;=-]/g, '-')
    .replace(/-+/g, '-')
    .replace(/^-|-$/g, '');
  return `browser-${slug}`;
}

export function createBrowserTab(url = 'about:blank', title = 'Browser', icon?: string | null): PanelTab {
  return { id: browserTabId(url), type: TabType.BROWSER, title, url, icon };
}

export function formatMessageContent(text: string): string {
  return text.length <= 7 ? text : `${text.slice(0, 7)}...`;
}

export function formatMultiDiffTitle(title: string | undefined): { title: string; fullTitle: string } {
  if (!title) return { title: 'Diff Viewer', fullTitle: 'Diff Viewer' };
  const m = /^Diff \(([\s\S]*)\)$/.exec(title);
  if (m) return { title: `Diff (${formatMessageContent(m[1])})`, fullTitle: title };
  return { title: 'Diff Viewer', fullTitle: title };
}

function hostOf(url: string): string | undefined {
  try {
    return new URL(url).hostname || undefined;
  } catch {
    return undefined;
  }
}

// What the strip shows for a tab: its label, whether it carries the "DIFF" badge, and its tooltip.
export function tabLabel(tab: PanelTab, workspace?: string): { label: string; diffBadge: boolean; tooltip: string } {
  let label: string;
  let diffBadge = false;
  switch (tab.type) {
    case TabType.TERMINAL:
    case TabType.TERMINAL_OUTPUT:
      label = tab.title || 'Terminal';
      break;
    case TabType.BROWSER:
      label = tab.title && tab.title !== 'Browser' ? tab.title : (tab.url ? (hostOf(tab.url) ?? tab.url) : '') || 'Browser';
      break;
    case TabType.MULTI_DIFF:
      label = formatMultiDiffTitle(tab.title).title || 'Diff Viewer';
      return { label, diffBadge, tooltip: tab.title || 'Diff Viewer' };
    case TabType.FILE: {
      const tc = tab.toolCall;
      if (!tc) {
        label = tab.title || 'Unknown';
        break;
      }
      const path = deriveFilepath(tc);
      if (path) {
        const rel = stripWorkspacePrefix(path, workspace);
        label = lastSegment(rel || path);
        diffBadge = isDiffKind(tc.kind);
      } else label = tc.kind || tab.title || 'Unknown';
      break;
    }
    default:
      label = tab.title || 'Unknown';
  }
  return { label, diffBadge, tooltip: diffBadge ? `${label} Diff` : label };
}

// The tab to show after closing `closedId` from the strip: its right neighbour, or its left one
// when it was the last; the active tab stays when another one closes.
export function nextActiveAfterClose(tabs: readonly PanelTab[], activeId: string, closedId: string): string | null {
  if (closedId !== activeId) return activeId || null;
  const at = tabs.findIndex((t) => t.id === closedId);
  if (at < 0) return activeId || null;
  return tabs[at + 1]?.id ?? tabs[at - 1]?.id ?? null;
}
