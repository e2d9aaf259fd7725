import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { Terminal } from '@xterm/xterm';
import { lightenFloodWork } from '../xterm-flood';

// What the tests reach inside the view, as xterm 6.0 has it.
interface Line {
  _data: Uint32Array;
  _combined: Record<number, string>;
  _extendedAttrs: Record<number, unknown>;
  isWrapped: boolean;
}
interface Core {
  _viewport: { _scrollableElement: { setScrollDimensions(d: unknown): void } };
  _renderService: {
    handleSelectionChanged(start: unknown, end: unknown, column: boolean): void;
    _renderRows(start: number, end: number): void;
  };
  _bufferService: { buffer: { lines: { length: number; get(i: number): Line } } };
}
const coreOf = (term: Terminal) => (term as unknown as { _core: Core })._core;

const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
const write = (term: Terminal, text: string) => new Promise<void>((resolve) => term.write(text, resolve));
const lines = (from: number, count: number) => {
  let out = '';
  for (let i = from; i < from + count; i++) out += `line ${i}\r\n`;
  return out;
};

let open: Terminal[] = [];

function openTerminal(lighten: boolean, scrollback = 100): Terminal {
  const box = document.createElement('div');
  document.body.appendChild(box);
  const term = new Terminal({ cols: 80, rows: 10, scrollback });
  term.open(box);
  if (lighten) expect(lightenFloodWork(term)).toEqual({ viewport: true, selection: true, draws: true, lines: true });
  open.push(term);
  return term;
}

beforeAll(() => {
  // jsdom has no media queries; the view asks for the pixel ratio's.
  window.matchMedia ??= ((media: string) => ({
    matches: false,
    media,
    onchange: null,
    addListener() {},
    removeListener() {},
    addEventListener() {},
    removeEventListener() {},
    dispatchEvent: () => false,
  })) as unknown as typeof window.matchMedia;
});

afterEach(() => {
  for (const t of open) t.dispose();
  open = [];
});

describe('an opened view under bulk output', () => {
  it.each([
    ['as xterm has it', false],
    ['lightened', true],
  ])('updates the scroll bar per line %s, or once per frame', async (_, lighten) => {
    const term = openTerminal(lighten);
    await frame();
    const dims = vi.spyOn(coreOf(term)._viewport._scrollableElement, 'setScrollDimensions');
    await write(term, lines(0, 3000));
    const perLine = dims.mock.calls.length;
    await frame();
    const afterFrame = dims.mock.calls.length;
    if (!lighten) {
      expect(perLine).toBeGreaterThan(2900);
      return;
    }
    expect(perLine).toBe(0);
    // The frame brings the scroll bar to the buffer's state (once for the lines, once more for
    // xterm's own queued update).
    expect(afterFrame).toBeGreaterThan(0);
    expect(afterFrame).toBeLessThanOrEqual(2);
    // Output keeps every line either way.
    const buffer = term.buffer.active;
    expect(buffer.getLine(buffer.baseY + buffer.cursorY - 1)?.translateToString(true)).toBe('line 2999');
    expect(buffer.length).toBe(110);
  });

  it('redraws the selection only while there is one to draw or to take away', async () => {
    const term = openTerminal(true);
    await frame();
    const redraws = vi.spyOn(coreOf(term)._renderService, 'handleSelectionChanged');
    const flood = async (from: number) => {
      redraws.mockClear();
      await write(term, lines(from, 500));
      await frame();
      return redraws.mock.calls;
    };

    // Nothing selected: scrolling asks for no selection redraw.
    expect(await flood(0)).toEqual([]);

    // A selection is drawn, and redrawn as the lines scroll under it.
    redraws.mockClear();
    term.select(0, term.buffer.active.baseY + 2, 4);
    await frame();
    expect(redraws.mock.calls.length).toBe(1);
    expect(redraws.mock.calls[0][0]).toBeDefined();
    // More lines scroll under it: it is redrawn.
    expect((await flood(500)).length).toBeGreaterThan(0);
    // Cleared: the clearing is drawn, and then scrolling asks for no more redraws.
    redraws.mockClear();
    term.clearSelection();
    await frame();
    expect(redraws.mock.calls.length).toBe(1);
    expect(redraws.mock.calls[0][0]).toBeUndefined();
    expect(await flood(1000)).toEqual([]);

    // Everything selected and cleared at once, before a frame: drawn as cleared.
    redraws.mockClear();
    term.selectAll();
    term.clearSelection();
    await frame();
    expect(redraws.mock.calls.length).toBe(1);
    expect(redraws.mock.calls[0][0]).toBeUndefined();
    expect(await flood(1500)).toEqual([]);
  });

  it('asks for a selection redraw per frame as xterm has it', async () => {
    const term = openTerminal(false);
    await frame();
    const redraws = vi.spyOn(coreOf(term)._renderService, 'handleSelectionChanged');
    await write(term, lines(0, 500));
    await frame();
    expect(redraws.mock.calls.length).toBeGreaterThan(0);
  });
});

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
const screenText = (term: Terminal) => term.element?.querySelector('.xterm-rows')?.textContent ?? '';

describe('the rows of a lightened view', () => {
  it('are drawn at most every 50 ms while output comes back to back, and all of it in the end', async () => {
    const term = openTerminal(true);
    await frame();
    const drawnAt: number[] = [];
    const render = coreOf(term)._renderService;
    const original = render._renderRows;
    render._renderRows = function (start: number, end: number) {
      drawnAt.push(performance.now());
      original.call(this, start, end);
    };
    // A few lines in every frame for 400 ms.
    const until = performance.now() + 400;
    let n = 0;
    while (performance.now() < until) {
      await write(term, lines(n, 5));
      n += 5;
      await frame();
    }
    await sleep(80);
    await frame();
    expect(drawnAt.length).toBeGreaterThan(2);
    const gaps = drawnAt.slice(1).map((t, i) => t - drawnAt[i]);
    expect(Math.min(...gaps)).toBeGreaterThanOrEqual(49);
    // The last draw shows the last line written.
    expect(screenText(term)).toContain(`line ${n - 1}`);
  });

  it('are drawn at the next frame when output comes after a quiet moment', async () => {
    const term = openTerminal(true);
    await write(term, lines(0, 20));
    await frame();
    await sleep(80);
    await write(term, 'a key echoed');
    await frame();
    expect(screenText(term)).toContain('a key echoed');
  });
});

describe('a line reused from a full scroll-back', () => {
  // Lines whose cells keep combined characters (a combining accent, an emoji sequence) or
  // extended attributes (a curly underline, an underline colour, a link), between plain ones, so
  // that reused lines go from one kind to the other.
  const kinds = [
    'plain text',
    'cafe\u0301 with a combining accent',
    'family \u{1F468}\u200D\u{1F469}\u200D\u{1F467} sequence',
    '\x1b[4:3mcurly underline\x1b[0m',
    '\x1b[4m\x1b[58;5;196mcoloured underline\x1b[0m',
    '\x1b]8;;https://example.com\x07a link\x1b]8;;\x07',
    '\u4e2d\u6587 wide characters',
  ];
  const output = () => {
    let out = '';
    for (let i = 0; i < 400; i++) out += `${i} ${kinds[(i * 3) % kinds.length]}\r\n`;
    return out;
  };
  const snapshot = (line: Line) => ({
    data: Array.from(line._data),
    combined: { ...line._combined },
    extended: Object.fromEntries(Object.entries(line._extendedAttrs).map(([k, v]) => [k, JSON.stringify(v)])),
    wrapped: line.isWrapped,
  });

  it('holds what a new line of the same output holds', async () => {
    // The reference keeps every line (nothing is reused); the lightened view reuses lines.
    const reference = openTerminal(false, 10000);
    const reused = openTerminal(true, 100);
    await write(reference, output());
    await write(reused, output());
    const a = coreOf(reference)._bufferService.buffer.lines;
    const b = coreOf(reused)._bufferService.buffer.lines;
    expect(b.length).toBe(110);
    for (let i = 0; i < b.length; i++) {
      expect(snapshot(b.get(i)), `line ${i}`).toEqual(snapshot(a.get(a.length - b.length + i)));
    }
  });
});
