// The review view: every file a round changed, one below the other, each a collapsible diff,
// with totals, display switches and the user message that started the round (which can be
// copied, or restored from here exactly as from the message itself).
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { CheckSquare, ChevronDown, ChevronRight, Columns2, Copy, RotateCcw, Rows2, Square } from 'lucide-react';
import { getFileIcon } from '../../panel/icons/file-icons';
import { toast } from 'sonner';
import { ClipboardService } from '../../shell/native/clipboard-service';
import { useWorkspaceStore } from '../../shell/stores/workspace-store';
import type { UserMessageEntry } from '../../chat/model/types';
import { reviewPanels } from '../stores';
import { useConversationStore } from '../../chat/model/conversation-store';
import type { LoadedDiff as FileDiff } from '../review-types';
import { calculateDiff, fileName, parentDir } from '../store/snapshot-utils';
import { CodeView } from '../../panel/preview/CodeView';
import { getLanguageFromPath } from '../../panel/preview/languages';
import { stripWorkspacePrefix } from './paths';

export { stripWorkspacePrefix };
import { RestoreCheckpointDialog } from './RestoreCheckpointDialog';
import { useSlicedCount } from './frame-slices';

export function countLines(d: FileDiff): { additions: number; deletions: number } {
  if (typeof d.added === 'number' && typeof d.removed === 'number') return { additions: d.added, deletions: d.removed };
  return calculateDiff(d.oldText, d.newText);
}

// A body is drawn in slices of rows: a frame draws at most this many rows of all bodies (the first
// frame its own share, enough to fill the view), nearest the visible part first: the bodies not
// begun yet begin, then the bodies begun go on with what is left. The engine takes tens of
// milliseconds to lay out and paint a few hundred rows, so a large file's body takes a few frames.
// At most so many bodies begin in one frame.
export const FIRST_FRAME_ROWS = 90;
export const ROWS_PER_FRAME = 60;
const FIRST_BODIES = 8;
const BODIES_PER_FRAME = 6;
// Beginning a body costs its line diff (of both texts whole): counted as a row for each so many
// characters of its texts. A body begins with at least this many rows.
export const CHARS_PER_ROW = 8000;
const LEAST_ROWS = 20;

// What a file's body costs: `begin` in rows for its line diff, and `rows`, a lower estimate of its
// rows until it tells their number (its changed lines).
export interface BodyCost {
  begin: number;
  rows: number;
}

// The rows each file may draw after one more frame's share: bodies not begun yet begin, in the
// order of `order`, while the share lasts; then bodies begun go on, in that order, with what is
// left. `rows[i]` is 0 for a body not begun; `totals[i]` is undefined for a body that has not told
// its rows yet.
export function nextSlices(rows: readonly number[], totals: readonly (number | undefined)[], order: readonly number[], costs: readonly BodyCost[] | undefined, share: number, most: number): number[] {
  const next = rows.slice();
  let left = share;
  let begun = 0;
  for (const i of order) {
    if (next[i] || begun >= most) continue;
    const cost = costs?.[i] ?? { begin: 0, rows: 1 };
    if (begun > 0 && left - cost.begin < LEAST_ROWS) break;
    const slice = Math.max(LEAST_ROWS, left - cost.begin);
    next[i] = slice;
    left -= cost.begin + Math.min(slice, Math.max(1, cost.rows));
    begun++;
  }
  for (const i of order) {
    const total = totals[i];
    if (left <= 0) break;
    if (!rows[i] || total === undefined || next[i] >= total) continue;
    const add = Math.min(left, total - next[i]);
    next[i] += add;
    left -= add;
  }
  return next;
}

// How far around the visible part of the view a file's body is drawn, in heights of the view.
const NEAR_MARGIN = '100% 0px';
// Files listed (their headers) in the first frame, and how many more each later frame: hundreds
// of headers at once would hold the first painted diff back; the first ones fill the view many
// times over.
export const FIRST_HEADERS = 16;
export const HEADERS_PER_FRAME = 48;

// How many of `count` files are listed so far: the first few at once, the rest frame by frame.
export function useListedFiles(count: number): number {
  return useSlicedCount(count, FIRST_HEADERS, HEADERS_PER_FRAME);
}

// How far an entry of the near-observer lies from the visible part of its root, in pixels (0 when
// in it): its root bounds are the visible part widened by NEAR_MARGIN, one height above and below.
function fromView(e: IntersectionObserverEntry): number {
  const r = e.rootBounds;
  const b = e.boundingClientRect;
  if (!r || !b) return 0;
  const top = r.top + r.height / 3;
  const bottom = r.bottom - r.height / 3;
  return b.bottom < top ? top - b.bottom : b.top > bottom ? b.top - bottom : 0;
}

function scrollParent(el: HTMLElement | null): HTMLElement | null {
  for (let p = el?.parentElement ?? null; p; p = p.parentElement) {
    const y = getComputedStyle(p).overflowY;
    if (y === 'auto' || y === 'scroll') return p;
  }
  return null;
}

// How many rows of each of `count` files' diff bodies are drawn (0: none yet). A body is drawn once
// its file comes near the visible part of the view (and stays drawn), in slices of rows a frame
// apart, so that neither opening the view nor a long scroll holds the page; `counted(i, rows)`
// tells the number of rows body i has. Without an IntersectionObserver every file counts as near,
// and all bodies are drawn frame by frame.
export function useDrawnBodies(
  count: number,
  list: React.RefObject<HTMLDivElement | null>,
  listed = count,
  costs?: readonly BodyCost[],
): { rows: number[]; counted: (i: number, rows: number) => void } {
  const totals = useRef<(number | undefined)[]>([]);
  // The view's first frame lists its headers only; the first bodies, in the list's order, begin
  // in the frame after it (a body's line diff and rows would make that first frame twice as long).
  // Files are handed to the near-observer only after that (a view of headers alone would have many
  // near the visible part that the first body then moves far from it).
  const [rows, setRows] = useState<number[]>(() => new Array<number>(count).fill(0));
  const [opening, setOpening] = useState(true);
  const near = useRef<boolean[]>([]);
  // How far each near file was from the visible part when it came near (0: in it): the nearest
  // are drawn first, so that after a long scroll the files in view come before those around it.
  const distance = useRef<number[]>([]);
  const [nearChanged, setNearChanged] = useState(0);
  const observer = useRef<IntersectionObserver | null>(null);
  // Rows handed to the observer so far (rows are listed frame by frame).
  const watched = useRef(0);
  const counted = useCallback((i: number, n: number) => {
    if (totals.current[i] === n) return;
    totals.current[i] = n;
    setNearChanged((c) => c + 1);
  }, []);
  useEffect(() => {
    near.current = new Array<boolean>(count).fill(typeof IntersectionObserver === 'undefined');
    distance.current = new Array<number>(count).fill(0);
    setNearChanged((n) => n + 1);
    watched.current = 0;
    const el = list.current;
    if (!el || typeof IntersectionObserver === 'undefined') return;
    const seenBy = new IntersectionObserver(
      (seen) => {
        let more = false;
        for (const e of seen) {
          if (!e.isIntersecting) continue;
          const i = Number((e.target as HTMLElement).dataset.index);
          if (!near.current[i]) {
            more = near.current[i] = true;
            distance.current[i] = fromView(e);
          }
          seenBy.unobserve(e.target);
        }
        if (more) setNearChanged((n) => n + 1);
      },
      { root: scrollParent(el), rootMargin: NEAR_MARGIN },
    );
    observer.current = seenBy;
    return () => {
      seenBy.disconnect();
      observer.current = null;
    };
  }, [count, list]);
  useEffect(() => {
    const el = list.current;
    if (opening || !el || !observer.current) return;
    const items = el.children;
    for (let i = watched.current; i < Math.min(listed, items.length); i++) observer.current.observe(items[i]);
    watched.current = Math.max(watched.current, Math.min(listed, items.length));
  }, [listed, count, list, opening]);
  useEffect(() => {
    // Bodies begun that have rows left, and near files not begun.
    const waiting = (r: readonly number[]) => {
      for (let i = 0; i < count; i++) {
        const total = totals.current[i];
        if (r[i] ? total !== undefined && r[i] < total : near.current[i]) return true;
      }
      return false;
    };
    if (!opening && !waiting(rows)) return;
    const frame = requestAnimationFrame(() => {
      const first = opening;
      if (first) setOpening(false);
      setRows((r) => {
        const now = r.length === count ? r : Array.from({ length: count }, (_, i) => r[i] ?? 0);
        if (first) return nextSlices(now, totals.current, Array.from({ length: count }, (_, i) => i), costs, FIRST_FRAME_ROWS, FIRST_BODIES);
        const order: number[] = [];
        for (let i = 0; i < count; i++) if (now[i] || near.current[i]) order.push(i);
        // Nearest first; in the list's order among files as near.
        order.sort((a, b) => (distance.current[a] ?? 0) - (distance.current[b] ?? 0) || a - b);
        return nextSlices(now, totals.current, order, costs, ROWS_PER_FRAME, BODIES_PER_FRAME);
      });
    });
    return () => cancelAnimationFrame(frame);
  }, [rows, nearChanged, count, costs, opening]);
  return { rows, counted };
}

// A wheel movement over a file's code scrolls the list, not the code block: a block scrolls only
// sideways, and a gesture that starts over one would otherwise stay with it. A mostly sideways
// movement is left to the block.
function useWheelToList(list: React.RefObject<HTMLDivElement | null>, on: boolean) {
  useEffect(() => {
    const el = list.current;
    if (!on || !el) return;
    const onWheel = (e: WheelEvent) => {
      if (!(e.target instanceof Element) || !e.target.closest('.code-viewer')) return;
      if (Math.abs(e.deltaY) <= Math.abs(e.deltaX)) return;
      const scroller = scrollParent(el);
      if (!scroller) return;
      e.preventDefault();
      const step = e.deltaMode === WheelEvent.DOM_DELTA_LINE ? 16 : e.deltaMode === WheelEvent.DOM_DELTA_PAGE ? scroller.clientHeight : 1;
      scroller.scrollTop += e.deltaY * step;
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
  }, [list, on]);
}

export function MultiDiff({ diffs, messageId, sessionId }: { diffs: FileDiff[]; messageId?: string; sessionId?: string }) {
  const workspace = useWorkspaceStore((s) => s.currentWorkspace);
  const [mode, setMode] = useState<'unified' | 'split'>('unified');
  const [wrap, setWrap] = useState(false);
  const [showAll, setShowAll] = useState(false);
  const [closed, setClosed] = useState<Set<string>>(new Set());
  const [dialog, setDialog] = useState(false);
  const files = useMemo(() => diffs.map((d) => ({ ...d, ...countLines(d) })), [diffs]);
  const list = useRef<HTMLDivElement>(null);
  const listed = useListedFiles(files.length);
  const costs = useMemo(
    () => files.map((f) => ({ begin: Math.floor((f.oldText.length + f.newText.length) / CHARS_PER_ROW), rows: f.additions + f.deletions })),
    [files],
  );
  const { rows, counted } = useDrawnBodies(files.length, list, listed, costs);
  const toggle = useCallback(
    (path: string) =>
      setClosed((s) => {
        const next = new Set(s);
        if (next.has(path)) next.delete(path);
        else next.add(path);
        return next;
      }),
    [],
  );
  useWheelToList(list, files.length > 0);
  // The panel of the tab's session: also after the agent started again under the same chat, when
  // the chat goes on under a later session.
  const review = sessionId ? reviewPanels.get(sessionId) : undefined;
  const chatId = review?.sessionId() ?? sessionId;
  const entries = useConversationStore((s) => (chatId ? s.conversations[chatId]?.entries : undefined));
  const message = entries?.find((e): e is UserMessageEntry => e.type === 'user_message' && e.id === messageId);
  if (files.length === 0)
    return (
      <div className="multi-diff empty" data-testid="multi-diff">
        <div>📄</div>
        <div>No changes to display</div>
      </div>
    );
  const adds = files.reduce((n, f) => n + f.additions, 0);
  const dels = files.reduce((n, f) => n + f.deletions, 0);
  const restore = async () => {
    setDialog(false);
    if (!messageId || !review || !workspace) {
      toast.error('Cannot restore checkpoint: missing session or workspace');
      return;
    }
    const loading = toast.loading('Restoring checkpoint...');
    try {
      const { whole, changed, unknown } = await review.restoreCheckpoint(messageId);
      toast.dismiss(loading);
      // What could not be put back is named in the chat (or the message was not found).
      if (!whole) toast.error(unknown ? 'The checkpoint may not have been restored in full' : 'The checkpoint was not restored in full');
      else if (changed > 0) toast.success('Checkpoint restored successfully');
      else toast.success('Checkpoint restored; no file needed to be put back');
    } catch (error) {
      toast.dismiss(loading);
      toast.error(error instanceof Error && error.message ? error.message : 'Failed to restore checkpoint');
    }
  };
  return (
    <div className="multi-diff" data-testid="multi-diff" data-file-count={files.length}>
      <div className="multi-diff-head">
        <span>
          {files.length} {files.length === 1 ? 'file changed' : 'files changed'}
        </span>
        <b className="diff-add" data-testid="multi-diff-additions">+{adds}</b>
        <b className="diff-del" data-testid="multi-diff-deletions">-{dels}</b>
        <span className="multi-diff-switches">
          <button className="link-button" aria-pressed={wrap} onClick={() => setWrap((w) => !w)}>
            {wrap ? <CheckSquare size={12} /> : <Square size={12} />} Word Wrap
          </button>
          <button className="link-button" aria-pressed={showAll} onClick={() => setShowAll((a) => !a)}>
            {showAll ? <CheckSquare size={12} /> : <Square size={12} />} Show All
          </button>
          <button className="link-button" aria-label="Unified view" style={{ opacity: mode === 'unified' ? 1 : 0.5 }} onClick={() => setMode('unified')}>
            <Rows2 size={14} />
          </button>
          <button className="link-button" aria-label="Split view" style={{ opacity: mode === 'split' ? 1 : 0.5 }} onClick={() => setMode('split')}>
            <Columns2 size={14} />
          </button>
        </span>
      </div>
      {message && (
        <div className="multi-diff-message">
          <div className="multi-diff-bubble">{message.content}</div>
          <button className="link-button" data-testid="multi-diff-restore" onClick={() => setDialog(true)}>
            <RotateCcw size={12} /> Restore checkpoint
          </button>
          <button
            className="link-button"
            onClick={() =>
              ClipboardService.writeText(message.content).then(
                () => toast.success('Message content copied to clipboard'),
                () => toast.error('Failed to copy message content'),
              )
            }
          >
            <Copy size={12} /> Copy message
          </button>
        </div>
      )}
      <div className="multi-diff-files" ref={list}>
        {files.slice(0, listed).map((f, i) => (
          <MultiDiffFile
            key={f.filePath}
            index={i}
            file={f}
            workspace={workspace}
            open={!closed.has(f.filePath)}
            rows={rows[i] ?? 0}
            onRows={counted}
            mode={mode}
            wrap={wrap}
            showAll={showAll}
            onToggle={toggle}
          />
        ))}
      </div>
      <RestoreCheckpointDialog open={dialog} onOpenChange={setDialog} onConfirm={() => void restore()} />
    </div>
  );
}

// One file of the view. Memoised: while the bodies are drawn frame by frame, only the files whose
// body grew are rendered again, not every file drawn before.
const MultiDiffFile = memo(function MultiDiffFile({
  index,
  file: f,
  workspace,
  open,
  rows,
  onRows,
  mode,
  wrap,
  showAll,
  onToggle,
}: {
  index: number;
  file: FileDiff & { additions: number; deletions: number };
  workspace: string;
  open: boolean;
  rows: number;
  onRows(index: number, rows: number): void;
  mode: 'unified' | 'split';
  wrap: boolean;
  showAll: boolean;
  onToggle(path: string): void;
}) {
  const shown = stripWorkspacePrefix(f.filePath, workspace);
  const folder = parentDir(shown);
  const drawn = rows > 0;
  const counted = useCallback((n: number) => onRows(index, n), [onRows, index]);
  return (
    <div className="multi-diff-file" data-index={index} data-drawn={open && drawn} data-testid="multi-diff-file" data-file-path={f.filePath} data-additions={f.additions} data-deletions={f.deletions}>
      <button className="multi-diff-file-head" onClick={() => onToggle(f.filePath)} aria-expanded={open}>
        {getFileIcon(f.filePath, 14)}
        <span className="multi-diff-name">{fileName(shown)}</span>
        {folder && folder !== shown && <span className="multi-diff-folder">{folder.replace(/\\/g, '/')}/</span>}
        <span className="diff-add">+{f.additions}</span>
        <span className="diff-del">-{f.deletions}</span>
        {open ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
      </button>
      {open && drawn && (
        <div className="diff-body" data-testid="diff-body" data-mode={mode}>
          <CodeView
            mode="diff"
            oldCode={f.oldText}
            newCode={f.newText}
            language={getLanguageFromPath(f.filePath)}
            viewMode={mode}
            wordWrap={wrap}
            contextLines={showAll ? undefined : 2}
            rowLimit={rows}
            onRowCount={counted}
          />
        </div>
      )}
      {open && !drawn && <div className="diff-body pending" data-testid="diff-body-pending" />}
    </div>
  );
});
