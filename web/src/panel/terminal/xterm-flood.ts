// Work an opened xterm.js view does for every line that scrolls, done once per frame instead.
//
// Under bulk output (a `cat` of a big file) every line scrolls the buffer, and xterm 6.0 answers
// each scroll in the view at once: its viewport recomputes the scroll bar's state (two state
// objects made and compared per line), and its selection service asks for a selection redraw,
// which draws every row again in the next frame even when nothing is selected. Per megabyte of
// output that is tens of thousands of scroll-bar updates and a second full draw of the screen in
// every frame; on this engine it costs about as much as parsing the output itself.
//
// Four adjustments, each applied only where the view's internals are as this version has them (a
// view without them keeps xterm's own behaviour):
//   - the viewport's per-scroll update is done once, in the next frame that xterm draws, with the
//     buffer's position at that time (what the last of the per-line updates would have set);
//   - a selection redraw is skipped when nothing is selected and nothing was drawn selected by
//     the last redraw asked for; any change of the selection (made, extended, cleared, scrolled
//     away) still asks for its redraw;
//   - while the rows are drawn back to back, they are drawn at most every `FLOOD_DRAW_GAP_MS`:
//     each draw of the screen is laid out and painted by the engine, which under a flood costs
//     more than parsing; the first draw after a quiet moment (a key's echo) is not held back;
//   - a line that scrolls out of a full scroll-back is reused for the new blank line without two
//     new (empty) maps of combined characters and extended attributes each time.
// What is drawn is the same: rows are drawn from the buffer in either case.
import type { Terminal } from '@xterm/xterm';

interface ViewportInternals {
  _sync(ydisp?: number): void;
}

interface RenderServiceInternals {
  addRefreshCallback(callback: FrameRequestCallback): number;
}

interface SelectionServiceInternals {
  readonly hasSelection: boolean;
  refresh(isLinuxMouseSelection?: boolean): void;
}

interface RenderDebouncerInternals {
  refresh(rowStart: number | undefined, rowEnd: number | undefined, rowCount: number): void;
  _renderCallback(start: number, end: number): void;
}

interface BufferLineInternals {
  length: number;
  isWrapped: boolean;
  _data: Uint32Array;
  _combined: Record<number, string>;
  _extendedAttrs: Record<number, unknown>;
  copyFrom(line: BufferLineInternals): void;
}

interface CoreInternals {
  _viewport?: ViewportInternals;
  _renderService?: RenderServiceInternals & { _renderDebouncer?: RenderDebouncerInternals };
  _selectionService?: SelectionServiceInternals;
  _bufferService?: { buffer?: { lines?: { get(index: number): BufferLineInternals | undefined } } };
}

// The shortest time between two draws of the rows while draws are asked for back to back.
export const FLOOD_DRAW_GAP_MS = 50;

function core(term: Terminal): CoreInternals | undefined {
  return (term as unknown as { _core?: CoreInternals })._core;
}

// The viewport's scroll-bar update once per frame. True when applied (the view is open and has
// the internals).
export function syncViewportOncePerFrame(term: Terminal): boolean {
  const c = core(term);
  const viewport = c?._viewport;
  const render = c?._renderService;
  if (!viewport || !render || typeof viewport._sync !== 'function' || typeof render.addRefreshCallback !== 'function') return false;
  const sync = viewport._sync;
  let queued = false;
  viewport._sync = function (this: ViewportInternals, ...args: [number?]) {
    // xterm's own queued update (from a frame, with a position) runs as it is; the per-scroll one
    // (without arguments) waits for the frame.
    if (args.length > 0) return sync.apply(this, args);
    if (queued) return;
    queued = true;
    render.addRefreshCallback(() => {
      queued = false;
      sync.call(this);
    });
  };
  return true;
}

// No selection redraw while there is no selection to draw or to take away. True when applied.
export function skipIdleSelectionRedraws(term: Terminal): boolean {
  const selection = core(term)?._selectionService;
  if (!selection || typeof selection.refresh !== 'function' || typeof selection.hasSelection !== 'boolean') return false;
  const refresh = selection.refresh;
  // Whether the last redraw let through had a selection to draw.
  let drawn = false;
  selection.refresh = function (this: SelectionServiceInternals, ...args: [boolean?]) {
    const has = this.hasSelection;
    if (args.length === 0 && !has && !drawn) return;
    drawn = has;
    refresh.apply(this, args);
  };
  return true;
}

// Rows drawn at most every `gap` ms after the last draw. A draw asked for later than that goes
// through at once (to the next frame, as xterm has it); one asked for sooner waits for the rest
// of the gap, gathering the rows of every request meanwhile. True when applied.
export function spaceOutRowDraws(term: Terminal, gap = FLOOD_DRAW_GAP_MS): boolean {
  const debouncer = core(term)?._renderService?._renderDebouncer;
  if (!debouncer || typeof debouncer.refresh !== 'function' || typeof debouncer._renderCallback !== 'function') return false;
  const refresh = debouncer.refresh;
  const draw = debouncer._renderCallback;
  let drawnAt = -Infinity;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let held: { start: number; end: number; count: number } | undefined;
  debouncer._renderCallback = function (this: RenderDebouncerInternals, start: number, end: number) {
    drawnAt = performance.now();
    draw.call(this, start, end);
  };
  debouncer.refresh = function (this: RenderDebouncerInternals, rowStart, rowEnd, rowCount) {
    const wait = drawnAt + gap - performance.now();
    if (timer === undefined && wait <= 0) {
      refresh.call(this, rowStart, rowEnd, rowCount);
      return;
    }
    // The same gathering as xterm's: the lowest first row and the highest last row asked for.
    const start = rowStart ?? 0;
    const end = rowEnd ?? rowCount - 1;
    held = held ? { start: Math.min(held.start, start), end: Math.max(held.end, end), count: rowCount } : { start, end, count: rowCount };
    if (timer !== undefined) return;
    timer = setTimeout(() => {
      timer = undefined;
      const rows = held;
      held = undefined;
      if (rows) refresh.call(this, rows.start, rows.end, rows.count);
    }, Math.max(0, wait));
  };
  return true;
}

function isEmpty(map: object): boolean {
  for (const _ in map) return false;
  return true;
}

const lighterCopies = new WeakSet<object>();

// A line's copy of another keeps its own maps when both are empty (each line owns its maps, so
// an empty one is as good as a new one). The buffer's lines share one prototype: the change
// applies to every view of this page once made. True when applied.
export function copyLinesWithoutNewMaps(term: Terminal): boolean {
  const line = core(term)?._bufferService?.buffer?.lines?.get(0);
  if (!line || typeof line.copyFrom !== 'function' || !(line._data instanceof Uint32Array)) return false;
  if (typeof line._combined !== 'object' || typeof line._extendedAttrs !== 'object') return false;
  const proto = Object.getPrototypeOf(line) as BufferLineInternals;
  if (lighterCopies.has(proto)) return true;
  const copyFrom = proto.copyFrom;
  proto.copyFrom = function (this: BufferLineInternals, from: BufferLineInternals) {
    if (!isEmpty(from._combined) || !isEmpty(from._extendedAttrs) || !isEmpty(this._combined) || !isEmpty(this._extendedAttrs)) {
      copyFrom.call(this, from);
      return;
    }
    if (this.length !== from.length) {
      this._data = new Uint32Array(from._data);
    } else {
      this._data.set(from._data);
    }
    this.length = from.length;
    this.isWrapped = from.isWrapped;
  };
  lighterCopies.add(proto);
  return true;
}

// All of them, on a view that has just been opened.
export function lightenFloodWork(term: Terminal): { viewport: boolean; selection: boolean; draws: boolean; lines: boolean } {
  return {
    viewport: syncViewportOncePerFrame(term),
    selection: skipIdleSelectionRedraws(term),
    draws: spaceOutRowDraws(term),
    lines: copyLinesWithoutNewMaps(term),
  };
}
