// The chat history list's items: one per stored session that the sidecar lists for the project,
// with a one-line title and a time for display. Pure functions; the dropdown renders them.
import type { SessionRecord } from '../../shell/stores/worker-store';

// One record of service_list_sessions_for_project (only the fields the list reads).
export interface ProjectSessionRow {
  file_path: string;
  file_name?: string;
  last_modified: string; // Unix seconds as text
  agent_type: string;
  project_path?: string;
  session_id?: string;
  first_message?: string;
  message_timestamp?: string;
}

export interface HistoryItem {
  id: string;
  title: string;
  timestamp: string;
  time: number; // milliseconds since 1970, for the order
  agentType: string;
  filePath: string;
  projectPath: string;
  sessionId?: string;
}

const TITLE_MAX = 60;

// The first line of the first message, cut to 60 characters (57 and "...").
export function historyTitle(firstMessage: string): string {
  const line = firstMessage.split(/\r?\n/, 1)[0] ?? '';
  const chars = Array.from(line);
  return chars.length > TITLE_MAX ? `${chars.slice(0, TITLE_MAX - 3).join('')}...` : line;
}

// A time stamp as the agent wrote it (ISO text), or Unix seconds as text.
export function parseTime(text: string | undefined): number | undefined {
  if (!text) return undefined;
  if (/^\d+$/.test(text)) return Number(text) * 1000;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? undefined : ms;
}

const two = (n: number) => String(n).padStart(2, '0');
const DAY = 24 * 60 * 60 * 1000;

// "just now", "5m ago", "today 14:05", "yesterday 09:12", "03-07 10:00", or "12/31/2024" for
// another calendar year.
export function displayTime(ms: number, now: number = Date.now()): string {
  const diff = now - ms;
  const at = new Date(ms);
  const clock = `${two(at.getHours())}:${two(at.getMinutes())}`;
  if (diff < 60_000) return 'just now';
  if (diff < 60 * 60_000) return `${Math.floor(diff / 60_000)}m ago`;
  if (diff < DAY) return `today ${clock}`;
  if (Math.floor(diff / DAY) === 1) return `yesterday ${clock}`;
  if (at.getFullYear() !== new Date(now).getFullYear()) {
    return `${two(at.getMonth() + 1)}/${two(at.getDate())}/${at.getFullYear()}`;
  }
  return `${two(at.getMonth() + 1)}-${two(at.getDate())} ${clock}`;
}

// Rows with a first message, as items, newest first.
export function toHistoryItems(rows: readonly ProjectSessionRow[], now: number = Date.now()): HistoryItem[] {
  const items: HistoryItem[] = [];
  for (const row of rows) {
    if (typeof row.first_message !== 'string') continue;
    const time = parseTime(row.message_timestamp) ?? parseTime(row.last_modified) ?? 0;
    items.push({
      id: `${row.agent_type}-${row.file_path}`,
      title: historyTitle(row.first_message),
      timestamp: displayTime(time, now),
      time,
      agentType: row.agent_type,
      filePath: row.file_path,
      projectPath: row.project_path ?? '',
      sessionId: row.session_id,
    });
  }
  return items.sort((a, b) => b.time - a.time);
}

// The session id an item loads: its own, else its file name without ".jsonl".
export function itemSessionId(item: Pick<HistoryItem, 'sessionId' | 'filePath'>): string {
  if (item.sessionId) return item.sessionId;
  const name = item.filePath.split(/[\\/]/).pop() ?? '';
  return name.endsWith('.jsonl') ? name.slice(0, -'.jsonl'.length) : name;
}

// Whether a worker's session is the stored session `id`.
export function sessionMatches(session: SessionRecord | undefined, id: string): boolean {
  if (!session || !id) return false;
  return session.claudeSessionId === id || session.id === id || (session.sourceFilePath ?? '').includes(id);
}

// Whether the row of `item` is the session the worker holds (highlighted).
export function isHeldItem(item: HistoryItem, session: SessionRecord | undefined): boolean {
  if (!session) return false;
  const name = (item.filePath.split(/[\\/]/).pop() ?? '').replace(/\.jsonl$/, '');
  return (!!session.claudeSessionId && name === session.claudeSessionId) || (!!session.sourceFilePath && session.sourceFilePath.includes(name));
}
