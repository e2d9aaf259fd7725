import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { Terminal } from '@xterm/xterm';
import { lightenFloodWork } from '../xterm-flood';

// What the tests reach inside the view, as xterm 6.0 has it.
interface Core {
  _viewport: { _scrollableElement: { setScrollDimensions(d: unknown): void } };
  _renderService: { handleSelectionChanged(start: unknown, end: unknown, column: boolean): void };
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

function openTerminal(lighten: boolean): Terminal {
  const box = document.createElement('div');
  document.body.appendChild(box);
  const term = new Terminal({ cols: 80, rows: 10, scrollback: 100 });
  term.open(box);
  if (lighten) expect(lightenFloodWork(term)).toEqual({ viewport: true, selection: true });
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
