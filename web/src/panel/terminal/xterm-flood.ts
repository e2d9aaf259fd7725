// Work an opened xterm.js view does for every line that scrolls, done once per frame instead.
//
// Under bulk output (a `cat` of a big file) every line scrolls the buffer, and xterm 6.0 answers
// each scroll in the view at once: its viewport recomputes the scroll bar's state (two state
// objects made and compared per line), and its selection service asks for a selection redraw,
// which draws every row again in the next frame even when nothing is selected. Per megabyte of
// output that is tens of thousands of scroll-bar updates and a second full draw of the screen in
// every frame; on this engine it costs about as much as parsing the output itself.
//
// Two adjustments, each applied only where the view's internals are as this version has them (a
// view without them keeps xterm's own behaviour):
//   - the viewport's per-scroll update is done once, in the next frame that xterm draws, with the
//     buffer's position at that time (what the last of the per-line updates would have set);
//   - a selection redraw is skipped when nothing is selected and nothing was drawn selected by
//     the last redraw asked for; any change of the selection (made, extended, cleared, scrolled
//     away) still asks for its redraw.
// What is drawn is the same: rows are drawn once per frame from the buffer in either case.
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

interface CoreInternals {
  _viewport?: ViewportInternals;
  _renderService?: RenderServiceInternals;
  _selectionService?: SelectionServiceInternals;
}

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

// Both, on a view that has just been opened.
export function lightenFloodWork(term: Terminal): { viewport: boolean; selection: boolean } {
  return { viewport: syncViewportOncePerFrame(term), selection: skipIdleSelectionRedraws(term) };
}
