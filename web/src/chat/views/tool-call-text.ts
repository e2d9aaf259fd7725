// What a tool-call card shows of a step: its title, chips, body text and diff counts.
import type { ToolCallContentItem, ToolCallData } from '../model/types';

export const KIND_LABELS: Record<string, string> = {
  read: 'Read file',
  edit: 'Edit file',
  write: 'Write file',
  multiedit: 'Edit multiple files',
  delete: 'Delete file',
  move: 'Move file',
  search: 'Search workspace',
  execute: 'Run command',
  think: 'Thinking',
  research: 'Research',
  fetch: 'Fetch resource',
  'web search': 'Web search',
  other: 'Tool call',
};

const str = (v: unknown): string | undefined => (typeof v === 'string' && v.trim() ? v : undefined);

export const stripFences = (t: string) =>
  t
    .replace(/^```[^\n]*\n?/gm, '')
    .replace(/<\/?tool_use_error>/g, '')
    .trim();

export function textContent(content: ToolCallContentItem[]): string {
  return content
    .filter((c) => (c.type ?? 'content') === 'content' && typeof c.content?.text === 'string')
    .map((c) => c.content!.text as string)
    .join('\n');
}

export function commandOf(step: ToolCallData): string | undefined {
  return str(step.rawInput?.command) ?? str(step.command);
}

export function targetPath(step: ToolCallData): string | undefined {
  const i = step.rawInput ?? {};
  return str(i.abs_path) ?? str(i.path) ?? str(i.file_path) ?? str(step.filePath) ?? str(step.locations?.[0]?.path);
}

export function countLines(text: string): number {
  if (!text) return 0;
  const lines = text.split('\n');
  if (lines[lines.length - 1] === '') lines.pop();
  return lines.length;
}

export function stepTitle(step: ToolCallData): string {
  const input = step.rawInput ?? {};
  switch (step.kind) {
    case 'read':
      return `Read ${countLines(stripFences(textContent(step.content)))} lines`;
    case 'execute':
      return str(input.description) ?? step.title;
    case 'edit':
      return step.title.trim().split(/\s+/)[0] || 'Edit';
    case 'write':
      return 'Write';
    case 'multiedit':
      return 'Multi-edit';
    case 'fetch':
      return 'Web Search';
    case 'search':
      return 'Search';
    default:
      return str(step.title) ?? str(input.description) ?? str(input.label) ?? str(input.name) ?? KIND_LABELS[step.kind] ?? 'Tool call';
  }
}

export function commandChip(step: ToolCallData): string | undefined {
  const input = step.rawInput ?? {};
  if (step.kind === 'search') return str(input.pattern) ? `${step.title} ${input.pattern}` : undefined;
  if (step.kind === 'fetch') return str(input.query);
  if (step.kind === 'execute') return commandOf(step);
  return undefined;
}

export function targetChip(step: ToolCallData, workspace: string): string | undefined {
  const input = step.rawInput ?? {};
  if (step.kind === 'move') {
    const from = str(input.from_path) ?? str(input.fromPath);
    const to = str(input.to_path) ?? str(input.toPath);
    return from && to ? `${relativePath(from, workspace)} -> ${relativePath(to, workspace)}` : undefined;
  }
  if (step.kind === 'web search' || step.kind === 'other')
    return str(input.url) ?? str(input.query) ?? str(input.searchQuery) ?? str(input.search) ?? commandOf(step);
  if (step.kind === 'search' || step.kind === 'fetch') return undefined;
  const path = targetPath(step);
  return path ? relativePath(path, workspace) : undefined;
}

export function relativePath(path: string, workspace: string): string {
  let p = path;
  if (workspace && p.startsWith(workspace)) p = p.slice(workspace.length);
  p = p.replace(/^~\//, '').replace(/^[\\/]+/, '').replace(/^\.\//, '');
  const name = workspace.split(/[\\/]/).filter(Boolean).pop();
  if (name && p.startsWith(`${name}/`)) p = p.slice(name.length + 1);
  return p === '.' ? '' : p;
}

export function firstDiff(step: ToolCallData): { oldText: string; newText: string; path?: string } | undefined {
  const d = step.content.find((c) => c.type === 'diff');
  if (!d) return undefined;
  return { oldText: d.oldText ?? '', newText: d.newText ?? '', path: d.path };
}

// Added and removed lines between two texts (longest common subsequence of lines).
export function diffCounts(oldText: string, newText: string): { added: number; removed: number } {
  const split = (t: string) => {
    const lines = t.split('\n');
    if (lines[lines.length - 1] === '') lines.pop();
    return lines;
  };
  const a = split(oldText);
  const b = split(newText);
  let common: number;
  if (a.length * b.length > 4_000_000) {
    const pool = new Map<string, number>();
    for (const l of a) pool.set(l, (pool.get(l) ?? 0) + 1);
    common = 0;
    for (const l of b) {
      const n = pool.get(l) ?? 0;
      if (n > 0) {
        common++;
        pool.set(l, n - 1);
      }
    }
  } else {
    let prev = new Array<number>(b.length + 1).fill(0);
    for (let i = 1; i <= a.length; i++) {
      const row = new Array<number>(b.length + 1).fill(0);
      for (let j = 1; j <= b.length; j++) row[j] = a[i - 1] === b[j - 1] ? prev[j - 1] + 1 : Math.max(prev[j], row[j - 1]);
      prev = row;
    }
    common = prev[b.length];
  }
  const added = b.length - common;
  return { added: oldText === '' ? Math.max(added, b.length) : added, removed: a.length - common };
}

export function bodyText(step: ToolCallData, failed: boolean): string {
  const text = stripFences(textContent(step.content));
  const command = commandChip(step) ?? '';
  switch (step.kind) {
    case 'edit':
      return firstDiff(step)?.newText ?? '';
    case 'search':
      return [command, text.split('\n')[0] ?? ''].filter(Boolean).join('\n');
    case 'execute':
      return [commandOf(step) ?? '', failed ? text || 'Failed' : text].filter(Boolean).join('\n');
    case 'fetch':
      return command;
    case 'read':
      return text;
    default:
      return '';
  }
}

export function terminalOf(step: ToolCallData): { terminalId: string; output: string } | undefined {
  const t = step.content.find((c) => c.type === 'terminal' && c.terminalId);
  return t ? { terminalId: t.terminalId as string, output: t.terminalOutput ?? '' } : undefined;
}
