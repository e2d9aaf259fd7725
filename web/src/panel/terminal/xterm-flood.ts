// Work an opened xterm.js view does for every line that scrolls, done once per frame instead.
//
// Under bulk output (a `cat` of a big file) every line scrolls the buffer, and xterm 6.0 answers
// each scroll in the view at once: its viewport recomputes the scroll bar's state (two state
// objects made and compared per line), and its selection service asks for a selection redraw,
// which draws every row again in the next frame even when nothing is selected. Per megabyte of
// output that is tens of thousands of scroll-bar updates and a second full draw of the screen in
// every frame; on this engine it costs about as much as parsing the output itself.
//
// Six adjustments, each applied only where the view's internals are as this version has them (a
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
//     new (empty) maps of combined characters and extended attributes each time;
//   - a run of plain printable ASCII is written into the rows without xterm's per-character
//     questions (charset, width, joining, link), whose answers are known for it;
//   - the buffer's scroll event, fired for every scrolled line, reaches its listeners once per
//     task, with the position the output left.
// What is drawn is the same: rows are drawn from the buffer in either case, and the buffer holds
// the same cells.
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
  dispose(): void;
}

interface BufferLineInternals {
  length: number;
  isWrapped: boolean;
  _data: Uint32Array;
  _combined: Record<number, string>;
  _extendedAttrs: Record<number, unknown>;
  copyFrom(line: BufferLineInternals): void;
}

interface AttributesInternals {
  fg: number;
  bg: number;
}

interface PrintLineInternals extends BufferLineInternals {
  getWidth(index: number): number;
  hasContent(index: number): boolean | number;
  setCellFromCodepoint(index: number, codePoint: number, width: number, attrs: AttributesInternals): void;
}

interface InputHandlerInternals {
  print(data: Uint32Array, start: number, end: number): void;
  _charsetService: { charset: unknown };
  _optionsService: { rawOptions: { screenReaderMode: boolean } };
  _bufferService: { cols: number; rows: number; scroll(eraseAttr: AttributesInternals, isWrapped?: boolean): void };
  _coreService: { decPrivateModes: { wraparound: boolean }; modes: { insertMode: boolean } };
  _unicodeService: { activeVersion: string; charProperties(code: number, preceding: number): number };
  _curAttrData: AttributesInternals;
  _activeBuffer: { x: number; y: number; ybase: number; scrollBottom: number; lines: { get(index: number): PrintLineInternals | undefined } };
  _dirtyRowTracker: { markDirty(y: number): void };
  _parser: { precedingJoinState: number };
  _eraseAttrData(): AttributesInternals;
  markRangeDirty(y1: number, y2: number): void;
}

interface EmitterInternals<T> {
  fire(value: T): void;
}

interface CoreInternals {
  _inputHandler?: InputHandlerInternals;
  _viewport?: ViewportInternals;
  _renderService?: RenderServiceInternals & { _renderDebouncer?: RenderDebouncerInternals };
  _selectionService?: SelectionServiceInternals;
  _bufferService?: { buffer?: { ydisp: number; scrollTop: number; scrollBottom: number; lines?: { get(index: number): BufferLineInternals | undefined } }; _onScroll?: EmitterInternals<number> };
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
  if (typeof debouncer.dispose !== 'function') return false;
  const refresh = debouncer.refresh;
  const draw = debouncer._renderCallback;
  const dispose = debouncer.dispose;
  let disposed = false;
  let drawnAt = -Infinity;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let held: { start: number; end: number; count: number } | undefined;
  debouncer._renderCallback = function (this: RenderDebouncerInternals, start: number, end: number) {
    drawnAt = performance.now();
    draw.call(this, start, end);
  };
  // A draw still held when the view goes away is dropped with it.
  debouncer.dispose = function (this: RenderDebouncerInternals) {
    disposed = true;
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    held = undefined;
    dispose.call(this);
  };
  debouncer.refresh = function (this: RenderDebouncerInternals, rowStart, rowEnd, rowCount) {
    if (disposed) return;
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

// Cell layout of a buffer line: three numbers per cell (content, foreground, background); the
// content holds the code point and, from bit 22, the cell's width.
const CELL_SIZE = 3;
const WIDTH_SHIFT = 22;
const BG_HAS_EXTENDED = 0x10000000;

// A run of printable ASCII (space to tilde) written into the rows in a tight loop. xterm's own
// print asks, per character, for a charset replacement, the character's width and joining, and
// the current hyperlink; for printable ASCII under the default Unicode tables and plain attributes
// the answers are always the same (no replacement, one column, no joining, no link), so the cells
// can be written as they are. Anything else (another charset, insert mode, a screen reader,
// extended attributes such as a curly underline or a hyperlink, another Unicode version, a wide
// character at the cursor, any other code point in the run) goes through xterm's own print.
// Wrapping, scrolling and the rows marked for drawing follow xterm's print step for step.
export function printAsciiRunsDirectly(term: Terminal): boolean {
  const h = core(term)?._inputHandler;
  if (!h || typeof h.print !== 'function' || !h._activeBuffer || !h._dirtyRowTracker || !h._parser || !h._unicodeService) return false;
  if (typeof h._eraseAttrData !== 'function' || typeof h._unicodeService.charProperties !== 'function') return false;
  const line = h._activeBuffer.lines.get(0);
  if (!line || !(line._data instanceof Uint32Array) || typeof line.setCellFromCodepoint !== 'function') return false;
  const print = h.print;
  h.print = function (this: InputHandlerInternals, data: Uint32Array, start: number, end: number) {
    const attr = this._curAttrData;
    const buffer = this._activeBuffer;
    const cols = this._bufferService.cols;
    let row = buffer.lines.get(buffer.ybase + buffer.y);
    if (
      end <= start ||
      this._charsetService.charset ||
      this._optionsService.rawOptions.screenReaderMode ||
      this._coreService.modes.insertMode ||
      this._unicodeService.activeVersion !== '6' ||
      attr.bg & BG_HAS_EXTENDED ||
      !row ||
      (buffer.x && row.getWidth(buffer.x - 1) === 2) ||
      !printableAscii(data, start, end)
    ) {
      print.call(this, data, start, end);
      return;
    }
    const wraparound = this._coreService.decPrivateModes.wraparound;
    const fg = attr.fg;
    const bg = attr.bg;
    this._dirtyRowTracker.markDirty(buffer.y);
    let pos = start;
    while (pos < end) {
      if (buffer.x >= cols) {
        if (wraparound) {
          // (The row left is full: a one-column character leaves no cells to clear behind it.)
          buffer.x = 0;
          buffer.y++;
          if (buffer.y === buffer.scrollBottom + 1) {
            buffer.y--;
            this._bufferService.scroll(this._eraseAttrData(), true);
          } else {
            if (buffer.y >= this._bufferService.rows) buffer.y = this._bufferService.rows - 1;
            buffer.lines.get(buffer.ybase + buffer.y)!.isWrapped = true;
          }
          row = buffer.lines.get(buffer.ybase + buffer.y)!;
        } else {
          // Without wrapping every further character lands in the last column.
          buffer.x = cols - 1;
          writeCells(row!, buffer.x, data, end - 1, end, fg, bg);
          buffer.x = cols;
          pos = end;
          break;
        }
      }
      const n = Math.min(end - pos, cols - buffer.x);
      writeCells(row!, buffer.x, data, pos, pos + n, fg, bg);
      buffer.x += n;
      pos += n;
    }
    // The joining state a printed character leaves behind, as xterm's print sets it.
    this._parser.precedingJoinState = this._unicodeService.charProperties(data[end - 1], this._parser.precedingJoinState);
    if (buffer.x < cols && row!.getWidth(buffer.x) === 0 && !row!.hasContent(buffer.x)) {
      row!.setCellFromCodepoint(buffer.x, 0, 1, attr);
    }
    this._dirtyRowTracker.markDirty(buffer.y);
  };
  return true;
}

function printableAscii(data: Uint32Array, start: number, end: number): boolean {
  for (let i = start; i < end; i++) {
    const c = data[i];
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

function writeCells(row: PrintLineInternals, x: number, data: Uint32Array, from: number, to: number, fg: number, bg: number): void {
  const cells = row._data;
  let at = x * CELL_SIZE;
  const width = 1 << WIDTH_SHIFT;
  for (let i = from; i < to; i++) {
    cells[at] = data[i] | width;
    cells[at + 1] = fg;
    cells[at + 2] = bg;
    at += CELL_SIZE;
  }
}

// The buffer's scroll event once per task instead of once per scrolled line. Everything that
// listens to it (the viewport, the selection's redraw, the public onScroll) reads the buffer's
// position, so one event with the position at the end of the parsed output leaves them as the
// last of the per-line events would; it comes before the next frame is drawn. The one thing a
// listener does that the parse itself needs at once, marking the scroll region's rows for the
// draw that follows the parse, is still done on every scroll.
export function fireScrollOncePerTask(term: Terminal): boolean {
  const c = core(term);
  const service = c?._bufferService;
  const emitter = service?._onScroll;
  const input = c?._inputHandler;
  if (!service || !emitter || typeof emitter.fire !== 'function' || typeof service.buffer?.ydisp !== 'number') return false;
  if (!input || typeof input.markRangeDirty !== 'function' || typeof service.buffer.scrollBottom !== 'number') return false;
  const fire = emitter.fire;
  let queued = false;
  emitter.fire = function (this: EmitterInternals<number>) {
    const buffer = service.buffer!;
    input.markRangeDirty(buffer.scrollTop, buffer.scrollBottom);
    if (queued) return;
    queued = true;
    queueMicrotask(() => {
      queued = false;
      fire.call(this, service.buffer!.ydisp);
    });
  };
  return true;
}

// All of them, on a view that has just been opened.
export function lightenFloodWork(term: Terminal): {
  viewport: boolean;
  selection: boolean;
  draws: boolean;
  lines: boolean;
  print: boolean;
  scroll: boolean;
} {
  return {
    viewport: syncViewportOncePerFrame(term),
    selection: skipIdleSelectionRedraws(term),
    draws: spaceOutRowDraws(term),
    lines: copyLinesWithoutNewMaps(term),
    print: printAsciiRunsDirectly(term),
    scroll: fireScrollOncePerTask(term),
  };
}
