// What a tool-call card shows of a step: its title, chips, body text and diff counts.
import { diffLines } from 'diff';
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

// `readText`: the file a read step read, when the view has it.
export function stepTitle(step: ToolCallData, readText?: string): string {
  const input = step.rawInput ?? {};
  switch (step.kind) {
    case 'read':
      return `Read ${countLines(readText ?? stripFences(textContent(step.content)))} lines`;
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

// Added and removed lines between two texts, by a line diff. A trailing empty line is no line;
// against an empty old text every new line counts as added.
export function diffCounts(oldText: string, newText: string): { added: number; removed: number } {
  let added = 0;
  let removed = 0;
  for (const part of diffLines(oldText, newText)) {
    const n = part.count ?? countLines(part.value);
    if (part.added) added += n;
    else if (part.removed) removed += n;
  }
  return { added: oldText === '' ? Math.max(added, countLines(newText)) : added, removed };
}

// The change of an edit step as a change of the whole file: when the file (read while the step
// is pending or running) holds the step's old text, the old text is the file and the new text the
// file with that first occurrence replaced. Answers undefined when the file cannot tell.
export function fileBasedDiff(fileText: string | undefined, oldText: string, newText: string): { oldText: string; newText: string } | undefined {
  if (fileText === undefined || !oldText.trim()) return undefined;
  const at = fileText.indexOf(oldText);
  if (at < 0) return undefined;
  return { oldText: fileText, newText: fileText.slice(0, at) + newText + fileText.slice(at + oldText.length) };
}

// The file a step reads or changes, when the view should read it: read steps always, edit and
// write steps of a live session whose diff has an old text to find in the file (`fileBasedDiff`;
// the file's text serves nothing else, and a round of hundreds of edits would read every file).
export function stepFilePath(step: ToolCallData, hasSession: boolean): string | undefined {
  if (step.kind === 'read') return targetPath(step);
  if ((step.kind === 'edit' || step.kind === 'write') && hasSession) {
    const diff = firstDiff(step);
    return diff && diff.oldText.trim() ? (targetPath(step) ?? diff.path) : undefined;
  }
  return undefined;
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
