// The virtualised history list. Rows are written into pooled, absolutely placed elements instead
// of being rendered through React: only the visible rows plus one above and one below exist, a
// property is written only when it changed, and scrolling is coalesced to one redraw per
// animation frame. Reaching the third-last row asks for the next page.
import { drawRow, shapesMarkup, SWIMLANE_HEIGHT } from '../graph/draw';
import type { GitGraphRow } from '../types';

export const ROW_HEIGHT = SWIMLANE_HEIGHT;

export interface HistoryListCallbacks {
  onSelect(hash: string): void;
  onNearEnd(): void;
}

export function visibleRange(scrollTop: number, viewport: number, rows: number): [number, number] {
  const start = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - 1);
  const end = Math.min(rows, Math.ceil((scrollTop + viewport) / ROW_HEIGHT) + 1);
  return [start, Math.max(start, end)];
}

interface PooledRow {
  el: HTMLDivElement;
  svg: SVGSVGElement;
  text: HTMLSpanElement;
  top?: string;
  hash?: string;
  selected?: boolean;
  head?: boolean;
  subject?: string;
  markup?: string;
  width?: number;
  title?: string;
}

const SVG_NS = 'http://www.w3.org/2000/svg';

export class HistoryList {
  private rows: GitGraphRow[] = [];
  private hasMore = false;
  private loadingMore = false;
  private selected: string | null = null;
  private pool: PooledRow[] = [];
  private lastRange: [number, number] | null = null;
  private frame: number | null = null;
  private readonly spacer: HTMLDivElement;
  private readonly onScroll = () => this.schedule();
  private readonly onClick = (e: MouseEvent) => {
    const el = (e.target as Element | null)?.closest?.('[data-hash]');
    const hash = el?.getAttribute('data-hash');
    if (hash) this.callbacks.onSelect(hash);
  };

  constructor(
    private readonly container: HTMLElement,
    private readonly callbacks: HistoryListCallbacks,
  ) {
    this.spacer = document.createElement('div');
    this.spacer.className = 'git-history-spacer';
    this.spacer.style.position = 'relative';
    this.spacer.style.height = '0px';
    container.appendChild(this.spacer);
    container.addEventListener('scroll', this.onScroll, { passive: true });
    container.addEventListener('click', this.onClick);
  }

  setRows(rows: GitGraphRow[], hasMore: boolean, loadingMore: boolean): void {
    const countChanged = rows.length !== this.rows.length;
    const changed = rows !== this.rows;
    this.rows = rows;
    this.hasMore = hasMore;
    this.loadingMore = loadingMore;
    if (countChanged) {
      for (const p of this.pool) p.el.remove();
      this.pool = [];
      this.spacer.style.height = `${rows.length * ROW_HEIGHT}px`;
    }
    if (countChanged || changed) this.redraw(true);
  }

  setLoadingMore(loadingMore: boolean): void {
    this.loadingMore = loadingMore;
  }

  setSelected(hash: string | null): void {
    if (hash === this.selected) return;
    this.selected = hash;
    this.redraw(true);
  }

  // One redraw on the next animation frame, replacing a pending one.
  schedule(): void {
    if (this.frame !== null) cancelAnimationFrame(this.frame);
    this.frame = requestAnimationFrame(() => {
      this.frame = null;
      this.redraw(false);
    });
  }

  redraw(force: boolean): void {
    const range = visibleRange(this.container.scrollTop, this.container.clientHeight, this.rows.length);
    if (!force && this.lastRange && this.lastRange[0] === range[0] && this.lastRange[1] === range[1]) return;
    this.lastRange = range;
    const [start, end] = range;
    while (this.pool.length < end - start) this.pool.push(this.makeRow());
    this.pool.forEach((p, i) => {
      const index = start + i;
      if (index >= end) {
        if (p.el.style.display !== 'none') p.el.style.display = 'none';
        return;
      }
      if (p.el.style.display === 'none') p.el.style.display = '';
      this.fill(p, this.rows[index], index);
    });
    if (end >= this.rows.length - 3 && this.hasMore && !this.loadingMore) {
      this.loadingMore = true;
      this.callbacks.onNearEnd();
    }
  }

  dispose(): void {
    if (this.frame !== null) cancelAnimationFrame(this.frame);
    this.container.removeEventListener('scroll', this.onScroll);
    this.container.removeEventListener('click', this.onClick);
    this.spacer.remove();
  }

  private makeRow(): PooledRow {
    const el = document.createElement('div');
    el.className = 'git-history-row';
    el.style.position = 'absolute';
    el.style.left = '0';
    el.style.right = '0';
    el.style.height = `${ROW_HEIGHT}px`;
    el.setAttribute('data-testid', 'git-history-row');
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('height', String(ROW_HEIGHT));
    svg.classList.add('git-history-graph');
    const text = document.createElement('span');
    text.className = 'git-history-subject';
    el.append(svg, text);
    this.spacer.appendChild(el);
    return { el, svg, text };
  }

  private fill(p: PooledRow, row: GitGraphRow, index: number): void {
    const top = `${index * ROW_HEIGHT}px`;
    if (p.top !== top) p.el.style.top = p.top = top;
    const { hash, shortHash, subject } = row.commit;
    if (p.hash !== hash) {
      p.hash = hash;
      p.el.setAttribute('data-hash', hash);
    }
    const selected = hash === this.selected;
    if (p.selected !== selected) {
      p.selected = selected;
      p.el.classList.toggle('selected', selected);
    }
    const head = row.kind === 'head' || row.commit.isHead;
    if (p.head !== head) {
      p.head = head;
      p.el.classList.toggle('head', head);
    }
    if (p.subject !== subject) p.text.textContent = p.subject = subject;
    const drawing = drawRow(row);
    const markup = shapesMarkup(drawing.shapes);
    if (p.markup !== markup) {
      p.markup = markup;
      p.svg.innerHTML = markup;
    }
    if (p.width !== drawing.width) {
      p.width = drawing.width;
      p.svg.setAttribute('width', String(drawing.width));
      p.svg.setAttribute('viewBox', `0 0 ${drawing.width} ${ROW_HEIGHT}`);
      p.svg.style.minWidth = `${drawing.width}px`;
    }
    const title = `${shortHash} - ${subject}`;
    if (p.title !== title) p.el.title = p.title = title;
  }
}
