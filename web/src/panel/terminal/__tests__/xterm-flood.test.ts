import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { Terminal } from '@xterm/xterm';
import { FLOOD_DRAW_GAP_MS, lightenFloodWork } from '../xterm-flood';
import { sleep } from '../../../shell/app/sleep';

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
  if (lighten) expect(lightenFloodWork(term)).toEqual({ viewport: true, selection: true, draws: true, lines: true, print: true, scroll: true });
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
    const scrolledTo: number[] = [];
    term.onScroll((position) => scrolledTo.push(position));
    await write(term, lines(0, 3000));
    const perLine = dims.mock.calls.length;
    await frame();
    const afterFrame = dims.mock.calls.length;
    if (!lighten) {
      expect(perLine).toBeGreaterThan(2900);
      expect(scrolledTo.length).toBeGreaterThan(2900);
      return;
    }
    expect(perLine).toBe(0);
    // Listeners of the scroll event hear of it once, with the position the output left.
    expect(scrolledTo).toEqual([term.buffer.active.viewportY]);
    expect(term.buffer.active.viewportY).toBe(term.buffer.active.baseY);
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
    // On the test's own clock: the frames, the timers and performance.now() move only when the
    // test moves them, so a loaded machine cannot stretch a frame into the gap.
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame', 'performance'] });
    try {
      const term = openTerminal(true);
      const writeNow = async (text: string) => {
        const written = write(term, text);
        await vi.advanceTimersByTimeAsync(0);
        await written;
      };
      await writeNow(lines(0, 20));
      vi.advanceTimersToNextFrame();
      expect(screenText(term)).toContain('line 19');
      // A quiet moment longer than the gap, then a key's echo: drawn at the very next frame.
      await vi.advanceTimersByTimeAsync(FLOOD_DRAW_GAP_MS + 30);
      await writeNow('a key echoed');
      vi.advanceTimersToNextFrame();
      expect(screenText(term)).toContain('a key echoed');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('a lightened view closed while output floods', () => {
  it('drops the draw it held back', async () => {
    const term = openTerminal(true);
    await frame();
    await write(term, lines(0, 50));
    await frame();
    // Drawn just now: the next draw is held back for the rest of the gap.
    await write(term, lines(50, 50));
    const render = coreOf(term)._renderService;
    let drawn = 0;
    const original = render._renderRows;
    render._renderRows = function (start: number, end: number) {
      drawn++;
      original.call(this, start, end);
    };
    term.dispose();
    open = open.filter((t) => t !== term);
    await sleep(80);
    await frame();
    expect(drawn).toBe(0);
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

describe('printed output in a lightened view', () => {
  type Step = string | { cols: number };
  // Each case is a series of writes (and resizes); the lightened view must end with the same
  // cells, wrap marks and cursor as a view that prints as xterm has it.
  const long = (n: number) => Array.from({ length: n }, (_, i) => String.fromCharCode(0x21 + (i % 94))).join('');
  const cases: [string, Step[]][] = [
    ['lines longer than the view, wrapping over several rows', Array.from({ length: 60 }, (_, i) => `${i} ${long(190)}\r\n`)],
    ['a line that ends exactly at the last column, then more', [long(80), 'next', '\r\n', long(160), '\r\n']],
    ['wrapping off: the rest of a long line lands in the last column', ['\x1b[?7l', long(120), '\r\n', 'after\r\n']],
    ['wrapping inside a scroll region', ['\x1b[3;6r\x1b[3;1H', ...Array.from({ length: 12 }, (_, i) => `${i}${long(130)}\r\n`), '\x1b[r']],
    ['coloured and bold text', ['\x1b[31;1mred\x1b[0m \x1b[42mon green\x1b[0m \x1b[38;5;208m', long(100), '\x1b[0m\r\n']],
    ['the DEC line-drawing charset', ['\x1b(0lqqqk\r\nx  x\r\nmqqqj\x1b(B plain\r\n']],
    ['insert mode', ['abcdef\r', '\x1b[4hXY\x1b[4l\r\n']],
    ['over the second half of a wide character', ['\u4e2d\u6587\u4e2d\r\n', '\x1b[A\x1b[2Gab\r\n']],
    ['over the first half of a wide character', ['\u4e2d\u6587\r\n', '\x1b[A\x1b[1Ga\r\n', '\x1b[3Gz\r\n']],
    ['a combining accent in the next write', ['cafe', '\u0301 ok\r\n', 'e', '\u20dd\r\n']],
    ['curly underline and an underline colour', ['\x1b[4:3mcurly', ' more\x1b[0m \x1b[4m\x1b[58;5;196mcol\x1b[0m\r\n']],
    ['a hyperlink', ['\x1b]8;;https://example.com\x07link text\x1b]8;;\x07 after\r\n']],
    ['a resize between writes', [long(200), '\r\n', { cols: 37 }, long(200), '\r\n', { cols: 90 }, long(95), '\r\n']],
    ['tabs and backspaces between runs', ['a\tb\tc\x08\x08d\r\n', 'x'.repeat(79), '\ty\r\n']],
  ];
  const cells = (term: Terminal) => {
    const lines = coreOf(term)._bufferService.buffer.lines;
    const out: { data: number[]; wrapped: boolean; combined: Record<number, string> }[] = [];
    for (let i = 0; i < lines.length; i++) {
      const line = lines.get(i) as Line & { length: number };
      out.push({ data: Array.from(line._data.subarray(0, line.length * 3)), wrapped: line.isWrapped, combined: { ...line._combined } });
    }
    const b = term.buffer.active;
    return { out, cursor: [b.cursorX, b.cursorY, b.baseY], text: Array.from({ length: b.length }, (_, i) => b.getLine(i)?.translateToString()) };
  };

  it.each(cases)('%s', async (_, steps) => {
    const plain = openTerminal(false);
    const lightened = openTerminal(true);
    for (const step of steps) {
      for (const term of [plain, lightened]) {
        if (typeof step === 'string') await write(term, step);
        else term.resize(step.cols, 10);
      }
    }
    expect(cells(lightened)).toEqual(cells(plain));
  });
});
