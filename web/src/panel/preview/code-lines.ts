// Preparing text for the code view: normalising, highlighting (cached), cutting highlighted markup
// into lines that each stand on their own, and the line items of a diff with folded context.
import hljs from 'highlight.js/lib/common';
import { diffArrays } from 'diff';
import { splitLines } from '../../review/store/line-diff';

export function normalizeCode(text: string): string {
  return text.replace(/\r\n/g, '\n').replace(/\t/g, '    ').replace(/\n\n/g, '\n \n');
}

export const escapeHtml = (t: string) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;');

const CACHE_LIMIT = 32;
const cache = new Map<string, string>();

export function highlight(text: string, language?: string): string {
  if (!text) return '';
  const key = `${language || 'auto'}::${text.length}::${text}`;
  const hit = cache.get(key);
  if (hit !== undefined) return hit;
  let out: string | undefined;
  if (language && hljs.getLanguage(language)) {
    try {
      out = hljs.highlight(text, { language, ignoreIllegals: true }).value;
    } catch {
      out = undefined;
    }
  }
  if (out === undefined) {
    if (text.length <= 4000) {
      try {
        out = hljs.highlightAuto(text).value;
      } catch {
        out = escapeHtml(text);
      }
    } else out = escapeHtml(text);
  }
  if (cache.size >= CACHE_LIMIT) cache.delete(cache.keys().next().value as string);
  cache.set(key, out);
  return out;
}

// Cuts markup at line breaks so that every line closes the elements still open at its end and the
// next line opens them again.
export function splitMarkupLines(markup: string): string[] {
  const lines: string[] = [];
  const open: string[] = [];
  let line = '';
  let i = 0;
  while (i < markup.length) {
    const c = markup[i];
    if (c === '<') {
      const end = markup.indexOf('>', i);
      if (end < 0) {
        line += markup.slice(i);
        break;
      }
      const tag = markup.slice(i, end + 1);
      line += tag;
      if (tag.startsWith('</')) open.pop();
      else if (!tag.endsWith('/>') && /^<[A-Za-z]/.test(tag)) open.push(tag);
      i = end + 1;
    } else if (c === '\n') {
      line += open.map((t) => `</${/^<([A-Za-z0-9-]+)/.exec(t)![1]}>`).reverse().join('');
      lines.push(line);
      line = open.join('');
      i++;
    } else {
      line += c;
      i++;
    }
  }
  lines.push(line);
  return lines;
}

// Removes the first n leading spaces (or &nbsp; entities) outside tags.
export function stripIndent(markup: string, n: number): string {
  let out = '';
  let left = n;
  let i = 0;
  while (i < markup.length && left > 0) {
    if (markup[i] === '<') {
      const end = markup.indexOf('>', i);
      if (end < 0) break;
      out += markup.slice(i, end + 1);
      i = end + 1;
    } else if (markup[i] === ' ') {
      left--;
      i++;
    } else if (markup.startsWith('&nbsp;', i)) {
      left--;
      i += 6;
    } else break;
  }
  return out + markup.slice(i);
}

export interface CodeLine {
  indent: number;
  markup: string;
}

// Plain text has no markup to give: its lines are escaped as they stand (what highlighting it
// would give, without the highlighter's pass over the whole text).
const PLAIN = new Set(['text', 'plaintext', 'txt']);

export function codeLines(text: string, language?: string): CodeLine[] {
  const normal = normalizeCode(text);
  const raw = normal.split('\n');
  if (language && PLAIN.has(language.toLowerCase()))
    return raw.map((r) => {
      const indent = /^ */.exec(r)![0].length;
      return { indent, markup: escapeHtml(r.slice(indent)) };
    });
  const marked = splitMarkupLines(highlight(normal, language));
  return raw.map((r, i) => {
    const indent = /^ */.exec(r)![0].length;
    const m = marked[i] ?? escapeHtml(r);
    return { indent, markup: stripIndent(m, indent) };
  });
}

export interface DiffItem {
  kind: 'added' | 'removed' | 'context' | 'omitted';
  oldNumber?: number;
  newNumber?: number;
  line?: CodeLine;
  label?: string;
}

export function diffItems(oldText: string, newText: string, language?: string): DiffItem[] {
  const oldLines = codeLines(oldText, language);
  const newLines = codeLines(newText, language);
  const items: DiffItem[] = [];
  let o = 0;
  let n = 0;
  // Whole lines compared as an array (the same edit script as a line diff of the texts, without
  // its per-token work); each line is one item.
  for (const part of diffArrays(splitLines(normalizeCode(oldText)), splitLines(normalizeCode(newText)))) {
    for (let k = 0; k < part.value.length; k++) {
      if (part.added) items.push({ kind: 'added', newNumber: ++n, line: newLines[n - 1] });
      else if (part.removed) items.push({ kind: 'removed', oldNumber: ++o, line: oldLines[o - 1] });
      else {
        ++o;
        ++n;
        items.push({ kind: 'context', oldNumber: o, newNumber: n, line: newLines[n - 1] ?? oldLines[o - 1] });
      }
    }
  }
  return items;
}

export const omittedLabel = (count: number) => `⋯ ${count} unmodified ${count === 1 ? 'line' : 'lines'} ⋯`;

// Keeps the lines within `context` lines of a change; each run of further context becomes one
// omitted item. Without a finite context, or without a change, everything is kept.
export function foldDiff(items: DiffItem[], context: number | undefined): DiffItem[] {
  if (context === undefined || !Number.isFinite(context) || context < 0) return items;
  if (!items.some((i) => i.kind !== 'context')) return items;
  const keep = items.map(() => false);
  items.forEach((it, i) => {
    if (it.kind === 'context') return;
    for (let j = Math.max(0, i - context); j <= Math.min(items.length - 1, i + context); j++) keep[j] = true;
  });
  const out: DiffItem[] = [];
  let run = 0;
  const flush = () => {
    if (run > 0) out.push({ kind: 'omitted', label: omittedLabel(run) });
    run = 0;
  };
  items.forEach((it, i) => {
    if (keep[i]) {
      flush();
      out.push(it);
    } else run++;
  });
  flush();
  return out;
}
