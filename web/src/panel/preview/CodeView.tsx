// The page's read-only code and diff viewer: highlighted lines with numbers, or a line diff in one
// column (unified) or two (split), with folded context.
import { memo, useEffect, useLayoutEffect, useMemo, useRef, type CSSProperties, type RefObject } from 'react';
import { codeLines, diffItems, foldDiff, type CodeLine, type DiffItem } from './code-lines';
import './preview.css';

export interface CodeViewProps {
  mode?: 'normal' | 'diff';
  code?: string;
  oldCode?: string;
  newCode?: string;
  language?: string;
  viewMode?: 'unified' | 'split';
  contextLines?: number;
  showLineNumbers?: boolean;
  wordWrap?: boolean;
  className?: string;
  // Diff mode: draw only the first `rowLimit` rows; the rows after them keep their room (a line's
  // height each) until a later render draws them. A long diff is drawn in slices this way, a few
  // frames apart, instead of in one long task.
  rowLimit?: number;
  // Diff mode: told the number of rows the diff has in the current view mode, after each render
  // that changed it.
  onRowCount?: (rows: number) => void;
}

// The room of rows not drawn yet, as high as they will be without word wrap: a line's height each
// (the view's line height is 1.5em), and a folded row's padding more (see `.diff-row.omitted`), so
// that drawing them moves nothing below them.
const OMITTED_PADDING_PX = 4;
function RowsPending({ rows }: { rows: readonly { kind: string }[] }) {
  if (rows.length === 0) return null;
  const omitted = rows.reduce((n, r) => (r.kind === 'omitted' ? n + 1 : n), 0);
  return <div className="code-rows-pending" aria-hidden style={{ height: `calc(${rows.length * 1.5}em + ${omitted * OMITTED_PADDING_PX}px)` }} />;
}

const Line = memo(function Line({ line, wrap }: { line?: CodeLine; wrap: boolean }) {
  const indent = line?.indent ?? 0;
  const style: CSSProperties = wrap
    ? { whiteSpace: 'pre-wrap', wordBreak: 'break-word', paddingLeft: `${indent}ch`, textIndent: `-${indent}ch` }
    : { whiteSpace: 'pre' };
  const html = line ? '\u00a0'.repeat(indent) + line.markup : '';
  const empty = !line || line.markup.replace(/<[^>]*>/g, '').trim() === '';
  return (
    <code className={empty ? 'code-line empty' : 'code-line'} style={style} dangerouslySetInnerHTML={{ __html: html || '\u00a0' }} />
  );
});

const MARK: Record<DiffItem['kind'], string> = { added: '+', removed: '-', omitted: '⋯', context: ' ' };

function Unified({ items, numbers, wrap, limit }: { items: DiffItem[]; numbers: boolean; wrap: boolean; limit: number }) {
  const hasOld = numbers && items.some((i) => i.oldNumber !== undefined);
  const hasNew = numbers && items.some((i) => i.newNumber !== undefined);
  const shown = limit < items.length ? items.slice(0, limit) : items;
  return (
    <div className="code-view-rows">
      {shown.map((it, i) => (
        <div key={i} className={`diff-row ${it.kind}`} data-kind={it.kind}>
          {hasOld && <span className="code-no">{it.kind === 'added' || it.kind === 'omitted' ? '' : it.oldNumber}</span>}
          {hasNew && <span className="code-no">{it.kind === 'removed' || it.kind === 'omitted' ? '' : it.newNumber}</span>}
          <span className="diff-mark">{MARK[it.kind]}</span>
          {it.kind === 'omitted' ? <span className="diff-omitted">{it.label}</span> : <Line line={it.line} wrap={wrap} />}
        </div>
      ))}
      <RowsPending rows={items.slice(shown.length)} />
    </div>
  );
}

export interface SplitRow {
  kind: 'context' | 'omitted' | 'changed' | 'removed' | 'added';
  left?: DiffItem;
  right?: DiffItem;
  label?: string;
}

// The rows of the split view: a context line on both sides; a run of removed lines followed by a
// run of added lines paired in order (a side that runs out leaves its half of the row empty); added
// lines with no removed run before them on the new side only.
export function splitRows(items: DiffItem[]): SplitRow[] {
  const rows: SplitRow[] = [];
  let i = 0;
  while (i < items.length) {
    const it = items[i];
    if (it.kind === 'context') rows.push({ kind: 'context', left: it, right: it });
    else if (it.kind === 'omitted') rows.push({ kind: 'omitted', label: it.label });
    else if (it.kind === 'added') rows.push({ kind: 'added', right: it });
    else {
      const removed: DiffItem[] = [];
      while (i < items.length && items[i].kind === 'removed') removed.push(items[i++]);
      const added: DiffItem[] = [];
      while (i < items.length && items[i].kind === 'added') added.push(items[i++]);
      for (let k = 0; k < Math.max(removed.length, added.length); k++) {
        const l = removed[k];
        const r = added[k];
        rows.push({ kind: l && r ? 'changed' : l ? 'removed' : 'added', left: l, right: r });
      }
      continue;
    }
    i++;
  }
  return rows;
}

type Side = 'left' | 'right';

// One side of one split row: its number, its marker and its line, or an empty dimmed line.
const SplitCell = memo(function SplitCell({ row, side, numbers, wrap }: { row: SplitRow; side: Side; numbers: boolean; wrap: boolean }) {
  if (row.kind === 'omitted')
    return (
      <div className="diff-row omitted" data-kind="omitted">
        {numbers && <span className="code-no" />}
        <span className="diff-mark">⋯</span>
        <span className="diff-omitted">{row.label}</span>
      </div>
    );
  const it = row[side];
  const changedHere = side === 'left' ? row.kind === 'removed' || row.kind === 'changed' : row.kind === 'added' || row.kind === 'changed';
  const kind = !it ? 'blank' : changedHere ? (side === 'left' ? 'removed' : 'added') : 'context';
  const mark = kind === 'removed' ? '-' : kind === 'added' ? '+' : ' ';
  return (
    <div className={`diff-row ${kind}`} data-kind={kind}>
      {numbers && <span className="code-no">{it ? (side === 'left' ? it.oldNumber : it.newNumber) : ''}</span>}
      <span className="diff-mark">{it ? mark : ''}</span>
      <Line line={it?.line} wrap={wrap} />
    </div>
  );
});

// Keeps the two columns of the split view level without word wrap: both as wide as the wider one's
// content (measured again when the window resizes), and a sideways scroll of one followed by the
// other on the next frame (differences under a pixel, and the echo of the scroll made here, are
// ignored).
function useLevelColumns(left: RefObject<HTMLDivElement | null>, right: RefObject<HTMLDivElement | null>, on: boolean, rows: SplitRow[], drawn: number) {
  useLayoutEffect(() => {
    const a = left.current;
    const b = right.current;
    if (!on || !a || !b) return;
    const ra = a.firstElementChild as HTMLElement | null;
    const rb = b.firstElementChild as HTMLElement | null;
    const widen = () => {
      if (!ra || !rb) return;
      ra.style.minWidth = rb.style.minWidth = '0px';
      const width = Math.max(ra.scrollWidth, rb.scrollWidth);
      ra.style.minWidth = rb.style.minWidth = `max(100%, ${width}px)`;
    };
    widen();
    window.addEventListener('resize', widen);
    const expected = new Map<HTMLElement, number>();
    let frame = 0;
    const follow = (from: HTMLElement, to: HTMLElement) => () => {
      const echo = expected.get(from);
      if (echo !== undefined) {
        expected.delete(from);
        if (Math.abs(from.scrollLeft - echo) < 1) return;
      }
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        if (Math.abs(to.scrollLeft - from.scrollLeft) < 1) return;
        expected.set(to, from.scrollLeft);
        to.scrollLeft = from.scrollLeft;
      });
    };
    const onA = follow(a, b);
    const onB = follow(b, a);
    a.addEventListener('scroll', onA, { passive: true });
    b.addEventListener('scroll', onB, { passive: true });
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener('resize', widen);
      a.removeEventListener('scroll', onA);
      b.removeEventListener('scroll', onB);
    };
  }, [left, right, on, rows, drawn]);
}

function Split({ rows, numbers, wrap, limit }: { rows: SplitRow[]; numbers: boolean; wrap: boolean; limit: number }) {
  const hasLeft = rows.some((r) => r.left || r.kind === 'omitted');
  const hasRight = rows.some((r) => r.right || r.kind === 'omitted');
  const shown = limit < rows.length ? rows.slice(0, limit) : rows;
  const left = useRef<HTMLDivElement>(null);
  const right = useRef<HTMLDivElement>(null);
  useLevelColumns(left, right, !wrap && hasLeft && hasRight, rows, shown.length);
  const sides: Side[] = [...(hasLeft ? ['left' as const] : []), ...(hasRight ? ['right' as const] : [])];
  // With word wrap a row is as high as its taller half: the halves share one row box.
  if (wrap)
    return (
      <div className="code-view-split paired" data-testid="split-rows">
        {shown.map((r, i) => (
          <div key={i} className="split-row" data-row={r.kind}>
            {sides.map((s) => (
              <div key={s} className="split-half" data-side={s}>
                <SplitCell row={r} side={s} numbers={numbers} wrap />
              </div>
            ))}
          </div>
        ))}
        <RowsPending rows={rows.slice(shown.length)} />
      </div>
    );
  return (
    <div className="code-view-split" data-testid="split-rows">
      {sides.map((s) => (
        <div key={s} ref={s === 'left' ? left : right} className="split-side" data-side={s}>
          <div className="code-view-rows">
            {shown.map((r, i) => (
              <SplitCell key={i} row={r} side={s} numbers={numbers} wrap={false} />
            ))}
            <RowsPending rows={rows.slice(shown.length)} />
          </div>
        </div>
      ))}
    </div>
  );
}

export function CodeView({
  mode = 'normal',
  code = '',
  oldCode = '',
  newCode = '',
  language,
  viewMode = 'unified',
  contextLines,
  showLineNumbers = true,
  wordWrap = false,
  className,
  rowLimit = Infinity,
  onRowCount,
}: CodeViewProps) {
  const lines = useMemo(() => (mode === 'normal' ? codeLines(code, language) : []), [mode, code, language]);
  const items = useMemo(
    () => (mode === 'diff' ? foldDiff(diffItems(oldCode, newCode, language), contextLines) : []),
    [mode, oldCode, newCode, language, contextLines],
  );
  const split = mode === 'diff' && viewMode === 'split';
  const rows = useMemo(() => (split ? splitRows(items) : []), [split, items]);
  const rowCount = mode !== 'diff' ? 0 : split ? rows.length : items.length;
  // Told when the number changes, not when only the listener does.
  const tell = useRef(onRowCount);
  tell.current = onRowCount;
  useEffect(() => {
    if (mode === 'diff') tell.current?.(rowCount);
  }, [mode, rowCount]);
  const cls = `code-viewer ${wordWrap ? 'wrap' : 'nowrap'} ${className ?? ''}`;
  if (mode === 'diff') {
    if (items.length === 0)
      return (
        <div className={cls} data-testid="code-view" data-mode="diff">
          <div className="code-view-empty">No differences to display.</div>
        </div>
      );
    return (
      <div className={cls} data-testid="code-view" data-mode="diff" data-view={viewMode}>
        {split ? (
          <Split rows={rows} numbers={showLineNumbers} wrap={wordWrap} limit={rowLimit} />
        ) : (
          <Unified items={items} numbers={showLineNumbers} wrap={wordWrap} limit={rowLimit} />
        )}
      </div>
    );
  }
  return (
    <div className={cls} data-testid="code-view" data-mode="normal">
      <div className="code-view-rows">
        {lines.map((l, i) => (
          <div key={i} className="code-row">
            {showLineNumbers && <span className="code-no">{i + 1}</span>}
            <Line line={l} wrap={wordWrap} />
          </div>
        ))}
      </div>
    </div>
  );
}
