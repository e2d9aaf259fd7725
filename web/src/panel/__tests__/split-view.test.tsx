// The code view's diff mode as the review draws it: the rows of the split view, and the rendered
// view with its highlighting, paired halves and levelled columns.
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { CodeView, splitRows } from '../preview/CodeView';
import { diffItems, foldDiff } from '../preview/code-lines';
import { MultiDiff } from '../../review/views/MultiDiff';

afterEach(cleanup);

const lines = (...l: string[]) => `${l.join('\n')}\n`;
// Each row as "<kind> <old line>|<new line>", with omitted rows as their label.
const rowsOf = (oldText: string, newText: string, context?: number) =>
  splitRows(foldDiff(diffItems(oldText, newText), context)).map((r) =>
    r.kind === 'omitted' ? r.label : `${r.kind} ${r.left?.oldNumber ?? '-'}|${r.right?.newNumber ?? '-'}`,
  );

describe('split rows', () => {
  it.each([
    ['a changed line is one row with both halves', lines('a', 'b', 'c'), lines('a', 'B', 'c'), ['context 1|1', 'changed 2|2', 'context 3|3']],
    ['more removed than added lines: the extra ones have no new half', lines('a', 'b', 'c', 'd'), lines('a', 'X', 'd'), ['context 1|1', 'changed 2|2', 'removed 3|-', 'context 4|3']],
    ['more added than removed lines: the extra ones have no old half', lines('a', 'b', 'z'), lines('a', 'X', 'Y', 'Z', 'z'), ['context 1|1', 'changed 2|2', 'added -|3', 'added -|4', 'context 3|5']],
    ['added lines with no removed run before them stand alone', lines('a', 'c'), lines('a', 'b', 'c'), ['context 1|1', 'added -|2', 'context 2|3']],
    ['removed lines with no added run after them stand alone', lines('a', 'b', 'c'), lines('a', 'c'), ['context 1|1', 'removed 2|-', 'context 3|2']],
    ['a new file is added rows only', '', lines('x', 'y'), ['added -|1', 'added -|2']],
    ['two changes pair each within its own run', lines('a', 'b', 'c', 'd'), lines('A', 'b', 'c', 'D'), ['changed 1|1', 'context 2|2', 'context 3|3', 'changed 4|4']],
  ])('%s', (_, a, b, rows) => {
    expect(rowsOf(a, b)).toEqual(rows);
  });

  it('a folded run is one row across both sides, labelled with its count', () => {
    const old = lines(...Array.from({ length: 30 }, (_, i) => `l${i + 1}`));
    const next = old.replace('l15\n', 'L15\n');
    expect(rowsOf(old, next, 2)).toEqual([
      '⋯ 12 unmodified lines ⋯',
      'context 13|13',
      'context 14|14',
      'changed 15|15',
      'context 16|16',
      'context 17|17',
      '⋯ 13 unmodified lines ⋯',
    ]);
  });
});

describe('split view', () => {
  const oldCode = lines('const a = 1;', 'const b = 2;', 'export { a };');
  const newCode = lines('const a = 1;', 'const b = "two";', 'let c = 3;', 'export { a };');

  it.each([false, true])('pairs removed and added lines in the same rows (word wrap %s)', (wordWrap) => {
    const { container } = render(<CodeView mode="diff" oldCode={oldCode} newCode={newCode} language="typescript" viewMode="split" wordWrap={wordWrap} />);
    const sideKinds = (side: string) =>
      wordWrap
        ? [...container.querySelectorAll(`.split-row > [data-side=${side}] > [data-kind]`)].map((r) => (r as HTMLElement).dataset.kind)
        : [...container.querySelectorAll(`.split-side[data-side=${side}] [data-kind]`)].map((r) => (r as HTMLElement).dataset.kind);
    expect(sideKinds('left')).toEqual(['context', 'removed', 'blank', 'context']);
    expect(sideKinds('right')).toEqual(['context', 'added', 'added', 'context']);
    // Highlighted code on both halves.
    expect(container.querySelector('[data-side=left] .hljs-keyword')?.textContent).toBe('const');
    expect(container.querySelector('[data-side=right] .hljs-string')?.textContent).toBe('"two"');
    if (wordWrap) expect(container.querySelectorAll('.split-row')).toHaveLength(4);
  });

  it('leaves out a side that has no line in any row', () => {
    const { container } = render(<CodeView mode="diff" oldCode="" newCode={lines('a', 'b')} viewMode="split" />);
    expect([...container.querySelectorAll('[data-side]')].map((s) => (s as HTMLElement).dataset.side)).toEqual(['right']);
  });

  it('gives both columns the width of the wider one', () => {
    const { container } = render(<CodeView mode="diff" oldCode={lines('short')} newCode={lines('a much longer line than the other side has')} viewMode="split" />);
    const widths = [...container.querySelectorAll<HTMLElement>('.split-side > .code-view-rows')].map((r) => r.style.minWidth);
    expect(widths).toHaveLength(2);
    expect(widths[0]).toMatch(/^max\(100%, \d+px\)$/);
    expect(widths[1]).toBe(widths[0]);
  });
});

describe('a diff drawn in slices', () => {
  // Ten lines, the 2nd, 5th and 8th changed: 13 unified rows, 10 split rows.
  const oldCode = lines(...Array.from({ length: 10 }, (_, i) => `l${i}`));
  const newCode = lines(...Array.from({ length: 10 }, (_, i) => (i % 3 === 1 ? `L${i}` : `l${i}`)));
  it.each([
    ['unified', 'unified', false, 13, 1],
    ['split', 'split', false, 10, 2],
    ['split with word wrap', 'split', true, 10, 1],
  ] as const)('%s: draws the first rows, keeps room for the rest and tells their number', (_, viewMode, wordWrap, total, columns) => {
    const told: number[] = [];
    const view = (limit: number) => (
      <CodeView mode="diff" oldCode={oldCode} newCode={newCode} viewMode={viewMode} wordWrap={wordWrap} rowLimit={limit} onRowCount={(n) => told.push(n)} />
    );
    const { container, rerender } = render(view(4));
    const rows = () => container.querySelectorAll(wordWrap ? '.split-row' : '.diff-row').length;
    const room = () => [...container.querySelectorAll<HTMLElement>('.code-rows-pending')].map((p) => p.style.height);
    expect(rows()).toBe(4 * (wordWrap ? 1 : columns));
    expect(room()).toEqual(new Array(columns).fill(`calc(${(total - 4) * 1.5}em + 0px)`));
    expect(told).toEqual([total]);
    rerender(view(total));
    expect(rows()).toBe(total * (wordWrap ? 1 : columns));
    expect(room()).toEqual([]);
    expect(told).toEqual([total]);
  });
});

describe('the review draws its diffs with the code view', () => {
  it('highlights by the path, folds far context and pairs lines in split mode', async () => {
    const old = lines(...Array.from({ length: 12 }, (_, i) => `x${i} = ${i}`));
    const next = old.replace('x6 = 6\n', 'x6 = "six"\n');
    render(<MultiDiff diffs={[{ filePath: '/w/src/calc.py', oldText: old, newText: next }]} />);
    const body = await screen.findByTestId('diff-body');
    expect(body.querySelector('.hljs-string')?.textContent).toBe('"six"');
    expect([...body.querySelectorAll('.diff-omitted')].map((e) => e.textContent)).toEqual(['⋯ 4 unmodified lines ⋯', '⋯ 3 unmodified lines ⋯']);
    fireEvent.click(screen.getByLabelText('Split view'));
    const left = [...body.querySelectorAll('[data-side=left] [data-kind]')].map((r) => (r as HTMLElement).dataset.kind);
    const right = [...body.querySelectorAll('[data-side=right] [data-kind]')].map((r) => (r as HTMLElement).dataset.kind);
    expect(left).toEqual(['omitted', 'context', 'context', 'removed', 'context', 'context', 'omitted']);
    expect(right).toEqual(['omitted', 'context', 'context', 'added', 'context', 'context', 'omitted']);
  });

  it('scrolls the list, not the code block, for a wheel movement over the code', async () => {
    const old = lines('a', 'b');
    const { container } = render(
      <div style={{ overflowY: 'auto', height: 50 }} data-testid="scroller">
        <MultiDiff diffs={[{ filePath: '/w/a.txt', oldText: old, newText: lines('a', 'c') }]} />
      </div>,
    );
    const scroller = screen.getByTestId('scroller');
    await screen.findByTestId('diff-body');
    const code = container.querySelector('.code-line')!;
    const down = new WheelEvent('wheel', { deltaY: 40, bubbles: true, cancelable: true });
    code.dispatchEvent(down);
    expect(down.defaultPrevented).toBe(true);
    expect(scroller.scrollTop).toBe(40);
    const sideways = new WheelEvent('wheel', { deltaX: 40, deltaY: 2, bubbles: true, cancelable: true });
    code.dispatchEvent(sideways);
    expect(sideways.defaultPrevented).toBe(false);
  });
});
