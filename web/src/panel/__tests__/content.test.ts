import { afterEach, describe, expect, it, vi } from 'vitest';
import hljs from 'highlight.js/lib/common';
import { normalizeAddress, sandboxFor, filePathOf } from '../browser/address';
import { applyTerminalOutput, useTerminalOutputStore } from '../terminal/terminal-output-store';
import { getLanguageFromPath, getMimeType, previewKind } from '../preview/languages';
import { codeLines, diffItems, foldDiff, highlight, splitMarkupLines } from '../preview/code-lines';
import { diffOf } from '../preview/FilePreview';

describe('browser addresses', () => {
  it.each([
    ['', ''],
    ['about:blank', 'about:blank'],
    ['https://x.dev/a', 'https://x.dev/a'],
    ['file:///tmp/a.html', 'file:///tmp/a.html'],
    ['localhost:8080', 'http://localhost:8080'],
    ['127.0.0.1:8000/page.html', 'http://127.0.0.1:8000/page.html'],
    ['example.io', 'https://example.io'],
    ['docs.example.com/path?q=1', 'https://docs.example.com/path?q=1'],
    ['two words', 'https://www.bing.com/search?q=two%20words'],
    ['mailto:a@b.c', 'mailto:a@b.c'],
  ])('%j -> %j (a host:port text goes over http)', (text, out) => expect(normalizeAddress(text)).toBe(out));

  it.each([
    ['file:///tmp/site/index.html', '/tmp/site/index.html'],
    ['file://tmp/a.html', '/tmp/a.html'],
    ['file:///C:/My%20Site/i.html', 'C:/My Site/i.html'],
  ])('file path of %s', (url, path) => expect(filePathOf(url)).toBe(path));

  it.each([
    ['quarn-page://p0123/index.html', false],
    ['http://127.0.0.1:8000/', true],
    ['https://x.dev/', true],
    ['quarn-app://localhost/index.html', false],
    ['about:blank', false],
  ])('%s keeps an origin of its own: %s', (src, own) => {
    const s = sandboxFor(src, 'quarn-app://localhost');
    expect(s.includes('allow-same-origin')).toBe(own);
    expect(s).toContain('allow-scripts');
    expect(s).not.toContain('allow-top-navigation');
  });
});

describe('terminal output', () => {
  afterEach(() => useTerminalOutputStore.setState({ terminals: {} }));
  const out = (id: string) => useTerminalOutputStore.getState().getTerminal(id);

  it.each([
    ['grows by appending', [['ab', false], ['cd', false]], 'abcd'],
    ['a changed text replaces', [['abc', false], ['xy', true]], 'xy'],
    ['a replace after growth', [['a', false], ['b', false], ['a\nb\nc', true], ['!', false]], 'a\nb\nc!'],
  ])('%s', (_, chunks, text) => {
    for (const [chunk, replace] of chunks as [string, boolean][]) applyTerminalOutput({ terminalId: 't', chunk, isIncremental: true, replace });
    expect(out('t').output).toBe(text);
  });

  it('keeps output that arrived with no viewer, and the end of the run', () => {
    applyTerminalOutput({ terminalId: 'u', chunk: 'done\n', isIncremental: false });
    expect(out('u')).toMatchObject({ output: 'done\n', isRunning: false });
    expect(out('other')).toEqual({ output: '', isRunning: true, exitCode: null, signal: null });
  });
});

describe('languages and preview kinds', () => {
  it.each([
    ['src/App.TSX', 'tsx', 'text/typescript', 'text'],
    ['a/b.py', 'python', 'text/x-python', 'text'],
    ['x.gitignore', 'bash', 'application/octet-stream', 'text'],
    ['data.bin', 'text', 'application/octet-stream', 'text'],
    ['Makefile', 'text', 'application/octet-stream', 'text'],
    ['doc.pdf', 'text', 'application/pdf', 'unsupported'],
    ['song.mp3', 'text', 'audio/mpeg', 'unsupported'],
    ['pic.PNG', 'text', 'image/png', 'image'],
    ['logo.svg', 'xml', 'image/svg+xml', 'image'],
    [undefined, 'text', 'application/octet-stream', 'text'],
  ])('%s', (path, lang, mime, kind) => {
    expect(getLanguageFromPath(path)).toBe(lang);
    expect(getMimeType(path)).toBe(mime);
    expect(previewKind(path)).toBe(kind);
  });
});

describe('code view text', () => {
  it('cuts highlighted markup into lines that each close and reopen their elements', () => {
    const lines = splitMarkupLines('<span class="c">/* a\nb */</span> x\ny');
    expect(lines).toEqual(['<span class="c">/* a</span>', '<span class="c">b */</span> x', 'y']);
  });

  it('a multi-line comment keeps its colour on every line', () => {
    const lines = codeLines('int a;\n/* one\n   two */\nint b;', 'c');
    expect(lines[1].markup).toContain('hljs-comment');
    expect(lines[2].markup).toContain('hljs-comment');
    expect(lines[2].indent).toBe(3);
  });

  it('plain text lines are escaped as they stand, each with its indentation apart', () => {
    const text = 'a < b & c\n    <b>indented</b>\n\tx';
    expect(codeLines(text, 'text')).toEqual([
      { indent: 0, markup: 'a &lt; b &amp; c' },
      { indent: 4, markup: '&lt;b>indented&lt;/b>' },
      { indent: 4, markup: 'x' },
    ]);
  });

  it('folds context as diff -U2 does', () => {
    const old = Array.from({ length: 100 }, (_, i) => `line ${i + 1}`).join('\n') + '\n';
    const next = old.replace('line 50\n', 'line fifty\n');
    const items = foldDiff(diffItems(old, next), 2);
    expect(items.map((i) => (i.kind === 'omitted' ? i.label : `${i.kind}:${i.oldNumber ?? ''}/${i.newNumber ?? ''}`))).toEqual([
      '⋯ 47 unmodified lines ⋯',
      'context:48/48',
      'context:49/49',
      'removed:50/',
      'added:/50',
      'context:51/51',
      'context:52/52',
      '⋯ 48 unmodified lines ⋯',
    ]);
  });

  it.each([
    ['an empty old text shows every line as added', '', 'a\nb\n', ['added', 'added']],
    ['two empty texts have no items', '', '', []],
    ['one omitted line is singular', 'a\nb\nc\nd\n', 'a\nb\nc\nD\n', ['omitted', 'context', 'context', 'removed', 'added']],
  ])('%s', (_, a, b, kinds) => {
    const items = foldDiff(diffItems(a, b), 2);
    expect(items.map((i) => i.kind)).toEqual(kinds);
    if (kinds[0] === 'omitted') expect(items[0].label).toBe('⋯ 1 unmodified line ⋯');
  });

  it('the highlight cache holds 32 texts and drops the oldest first', () => {
    for (let i = 0; i < 33; i++) highlight(`cache probe ${i}`, 'text-none');
    const highlighter = vi.spyOn(hljs, 'highlightAuto');
    try {
      const highlightedAgain = (text: string) => {
        highlighter.mockClear();
        highlight(text, 'text-none');
        return highlighter.mock.calls.length > 0;
      };
      expect(highlightedAgain('cache probe 32')).toBe(false);
      expect(highlightedAgain('cache probe 2')).toBe(false);
      // The oldest went with the 33rd; asking for it again drops the next oldest, probe 1.
      expect(highlightedAgain('cache probe 0')).toBe(true);
      expect(highlightedAgain('cache probe 1')).toBe(true);
    } finally {
      highlighter.mockRestore();
    }
  });

  it('a diff tool call joins its diff elements and skips blank old texts', () => {
    expect(
      diffOf({
        toolCallId: 'x',
        kind: 'edit',
        content: [
          { type: 'diff', oldText: null, newText: 'a', path: '/w/a.ts' },
          { type: 'diff', oldText: 'b', newText: 'c' },
        ],
      }),
    ).toEqual({ oldText: 'b', newText: 'a\nc', path: '/w/a.ts' });
    expect(diffOf({ toolCallId: 'x', kind: 'read', content: [{ type: 'diff', newText: 'a' }] })).toBeNull();
  });
});
