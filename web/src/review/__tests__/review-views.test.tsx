// The review's views on their own: the edit summary card, the multi-file diff view and the edits
// panel above the composer.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import type { EditSummaryEntry } from '../../chat/model/types';
import type { ReviewController } from '../edits/review-controller';
import { CARD_ROWS_PER_FRAME, EditSummaryCard, FIRST_CARD_ROWS } from '../views/EditSummaryCard';
import { EditsPanel } from '../views/EditsPanel';
import { FIRST_FRAME_ROWS, FIRST_HEADERS, HEADERS_PER_FRAME, MultiDiff, ROWS_PER_FRAME, nextSlices } from '../views/MultiDiff';
import { toast } from 'sonner';
import { conversationStore } from '../../chat/model/conversation-store';
import { useWorkspaceStore } from '../../shell/stores/workspace-store';
import { reviewPanels } from '../stores';
import type { PanelReview, RestoreOutcome } from '../review-types';

afterEach(cleanup);

function fakeReview(canUndo = true) {
  const calls: string[] = [];
  const review = {
    subscribe: () => () => {},
    getVersion: () => 0,
    cardState: () => (canUndo ? 'u' : '-'),
    canUndo: () => canUndo,
    isFileUndone: () => false,
    undoFile: async (_card: EditSummaryEntry, path: string) => void calls.push(`undo-file ${path}`),
    undo: async (card: EditSummaryEntry) => void calls.push(`undo ${(card.data.files as { filePath: string }[]).map((f) => f.filePath).join(',')}`),
    rejectAllPending: async () => void calls.push('reject-all'),
    openReview: async (id?: string) => {
      calls.push(`review ${id}`);
      return true;
    },
    openFileDiff: (f: { filePath: string }) => void calls.push(`diff ${f.filePath}`),
  } as unknown as ReviewController;
  return { review, calls };
}

const card = (files: object[], messageId?: string): EditSummaryEntry => ({
  type: 'edit-summary',
  id: 'edit-summary-s1-1',
  data: { files, totalFiles: files.length },
  ...(messageId ? { messageId } : {}),
  timestamp: 1,
});

const file = (name: string, oldText: string, newText: string, additions: number, deletions: number) => ({
  id: `file-${name}`,
  filePath: `/w/${name}`,
  filename: name,
  oldText,
  newText,
  additions,
  deletions,
});

describe('edit summary card', () => {
  it('shows the files that changed with their counts; unchanged ones and an empty card are left out', () => {
    const { review, calls } = fakeReview();
    render(<EditSummaryCard entry={card([file('a.txt', 'a', 'b', 1, 1), file('same.txt', 'x', 'x', 0, 0), file('n.txt', '', 'n\n', 1, 0)], 'u1')} review={review} />);
    const view = screen.getByTestId('edit-summary');
    expect(view.textContent).toContain('2 files changed');
    expect(within(view).getAllByTestId('edit-summary-file').map((r) => r.textContent)).toEqual(['a.txt+1-1', 'n.txt+1']);
    fireEvent.click(within(view).getAllByTestId('edit-summary-file')[1]);
    fireEvent.click(screen.getByTestId('edit-summary-review'));
    expect(calls).toEqual(['diff /w/n.txt', 'review u1']);
    cleanup();
    render(<EditSummaryCard entry={card([file('same.txt', 'x', 'x', 0, 0)], 'u1')} review={review} />);
    expect(screen.queryByTestId('edit-summary')).toBeNull();
  });

  it('lists the rows of a round of hundreds a few frames at a time, in order, the rest kept room for', async () => {
    const { review } = fakeReview();
    const n = FIRST_CARD_ROWS + 2 * CARD_ROWS_PER_FRAME + 5;
    const files = Array.from({ length: n }, (_, i) => file(`f${i}.txt`, 'a', 'b', 1, 1));
    const rows = () => screen.queryAllByTestId('edit-summary-file');
    // jsdom lays nothing out: each row is given a height of its own here.
    const height = vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockReturnValue(23);
    render(<EditSummaryCard entry={card(files, 'u1')} review={review} />);
    const view = screen.getByTestId('edit-summary');
    expect(view.textContent).toContain(`${n} files changed`);
    expect(view.dataset.fileCount).toBe(String(n));
    expect(rows()).toHaveLength(FIRST_CARD_ROWS);
    expect(view.querySelector<HTMLElement>('.edit-summary-pending')?.style.height).toBe(`${(n - FIRST_CARD_ROWS) * 23}px`);
    await waitFor(() => expect(rows().length).toBeGreaterThan(FIRST_CARD_ROWS), { timeout: 15_000 });
    expect(rows()).toHaveLength(FIRST_CARD_ROWS + CARD_ROWS_PER_FRAME);
    await waitFor(() => expect(rows()).toHaveLength(n), { timeout: 15_000 });
    expect(rows().map((r) => r.dataset.filePath)).toEqual(files.map((f) => f.filePath));
    expect(view.querySelector('.edit-summary-pending')).toBeNull();
    height.mockRestore();
  });

  it.each([
    ['with a message: Undo asks first, then undoes the shown files', 'u1', true, ['undo /w/a.txt']],
    ['without a message: Undo rejects all pending edits at once', undefined, false, ['reject-all']],
  ])('%s', (_name, messageId, asks, want) => {
    const { review, calls } = fakeReview();
    render(<EditSummaryCard entry={card([file('a.txt', 'a', 'b', 1, 1), file('same.txt', 'x', 'x', 0, 0)], messageId)} review={review} />);
    fireEvent.click(screen.getByTestId('edit-summary-undo'));
    if (asks) {
      expect(calls).toEqual([]);
      fireEvent.keyDown(window, { key: 'Enter' });
    }
    expect(screen.queryByTestId('restore-dialog')).toBeNull();
    expect(calls).toEqual(want);
  });

  it('offers no Undo once the session streamed again or Undo was used', () => {
    const { review } = fakeReview(false);
    render(<EditSummaryCard entry={card([file('a.txt', 'a', 'b', 1, 1)], 'u1')} review={review} />);
    expect(screen.queryByTestId('edit-summary-undo')).toBeNull();
  });
});

// A stand-in for the page's IntersectionObserver: the test says which rows come into view
// (`report`); `observed` lists every row the view asked to watch, in order.
function stubIntersectionObserver() {
  const observed: Element[] = [];
  // A row reported with a top edge is given the geometry of a view of 100 pixels whose near part
  // reaches 100 pixels above and below it (root bounds from -100 to 200), the row 20 pixels high.
  let report: (rows: Element[], tops?: number[]) => void = () => {};
  class Observer {
    constructor(cb: (entries: object[]) => void) {
      report = (rows, tops) =>
        act(() =>
          cb(
            rows.map((target, k) => ({
              isIntersecting: true,
              target,
              ...(tops ? { rootBounds: { top: -100, bottom: 200, height: 300 }, boundingClientRect: { top: tops[k], bottom: tops[k] + 20 } } : {}),
            })),
          ),
        );
    }
    observe(el: Element) {
      observed.push(el);
    }
    unobserve() {}
    disconnect() {}
  }
  vi.stubGlobal('IntersectionObserver', Observer);
  return { observed, report: (rows: Element[], tops?: number[]) => report(rows, tops) };
}

describe('multi-file diff view', () => {
  it.each([
    [[{ filePath: '/w/a.txt', oldText: 'a\n', newText: 'a\nb\n' }], '1 file changed', '+1', '-0'],
    [
      [
        { filePath: '/w/src/x.ts', oldText: 'x\ny\n', newText: 'x\nY\n' },
        { filePath: '/w/old.txt', oldText: 'o\n', newText: '', added: 0, removed: 1 },
      ],
      '2 files changed',
      '+1',
      '-2',
    ],
  ])('counts %j as %s', (diffs, head, adds, dels) => {
    render(<MultiDiff diffs={diffs} />);
    const view = screen.getByTestId('multi-diff');
    expect(view.textContent).toContain(head);
    expect(screen.getByTestId('multi-diff-additions').textContent).toBe(adds);
    expect(screen.getByTestId('multi-diff-deletions').textContent).toBe(dels);
  });

  it('draws a large round a few files at a time, every file in the end, each header from the start', async () => {
    const n = FIRST_HEADERS;
    const diffs = Array.from({ length: n }, (_, i) => ({ filePath: `/w/f${i}.txt`, oldText: `a${i}\n`, newText: `b${i}\n` }));
    render(<MultiDiff diffs={diffs} />);
    expect(screen.getAllByTestId('multi-diff-file')).toHaveLength(n);
    // The view's first frame lists the headers only; the first bodies come in the next one.
    expect(screen.queryAllByTestId('diff-body')).toHaveLength(0);
    await screen.findAllByTestId('diff-body');
    const first = screen.getAllByTestId('diff-body').length;
    expect(first).toBeGreaterThan(0);
    expect(first).toBeLessThan(n);
    await waitFor(() => expect(screen.getAllByTestId('diff-body')).toHaveLength(n), { timeout: 15_000 });
    expect(screen.queryAllByTestId('diff-body-pending')).toHaveLength(0);
    expect(screen.getAllByTestId('diff-body')[n - 1].textContent).toContain(`b${n - 1}`);
  });

  it('lists the headers of a round of hundreds a few frames at a time, each watched for its body once listed', async () => {
    const { observed, report } = stubIntersectionObserver();
    try {
      const n = FIRST_HEADERS + HEADERS_PER_FRAME + 7;
      const diffs = Array.from({ length: n }, (_, i) => ({ filePath: `/w/f${i}.txt`, oldText: `a${i}\n`, newText: `b${i}\n`, added: 1, removed: 1 }));
      render(<MultiDiff diffs={diffs} />);
      expect(screen.getAllByTestId('multi-diff-file')).toHaveLength(FIRST_HEADERS);
      // The totals count every file from the start.
      expect(screen.getByTestId('multi-diff-additions').textContent).toBe(`+${n}`);
      await waitFor(() => expect(screen.getAllByTestId('multi-diff-file')).toHaveLength(n), { timeout: 15_000 });
      expect(screen.getAllByTestId('multi-diff-file').map((f) => f.dataset.filePath)).toEqual(diffs.map((d) => d.filePath));
      // A header is watched from its effect, which may run a turn after the frame that listed it.
      await waitFor(() => expect(new Set(observed).size).toBe(n), { timeout: 15_000 });
      expect(observed).toHaveLength(n);
      report([observed[n - 1]]);
      await waitFor(() => expect(screen.getAllByTestId('multi-diff-file')[n - 1].querySelector('[data-testid=diff-body]')?.textContent).toContain(`b${n - 1}`), { timeout: 15_000 });
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('draws a large body in slices of rows, the first frame its share, the rest of its rows kept room for', async () => {
    const big = (i: number) => {
      const lines = Array.from({ length: 200 }, (_, l) => `line ${l} of ${i}`);
      return { filePath: `/w/big${i}.txt`, oldText: `${lines.join('\n')}\n`, newText: `${lines.map((l, k) => (k % 5 ? l : `${l}!`)).join('\n')}\n` };
    };
    const diffs = Array.from({ length: 4 }, (_, i) => big(i));
    render(<MultiDiff diffs={diffs} />);
    // Each file changes 40 lines and adds 40; its context is never far from a change but for its
    // last two lines, one folded row: 239 rows.
    expect(screen.getAllByTestId('multi-diff-file')[0].dataset.additions).toBe('40');
    const rowsOf = (body: Element) => body.querySelectorAll('[data-kind]').length;
    const bodies = () => screen.queryAllByTestId('diff-body');
    expect(bodies()).toHaveLength(0);
    await waitFor(() => expect(bodies()).toHaveLength(1), { timeout: 15_000 });
    expect(rowsOf(bodies()[0])).toBe(FIRST_FRAME_ROWS);
    const room = bodies()[0].querySelector<HTMLElement>('.code-rows-pending');
    // Its rows' room: a line each, and the padding of the one folded row among them.
    expect(room?.style.height).toBe(`calc(${(239 - FIRST_FRAME_ROWS) * 1.5}em + 4px)`);
    // Each later frame begins the next body (every file counts as near here), its share less
    // what its beginning is counted.
    await waitFor(() => expect(bodies().length).toBeGreaterThan(1), { timeout: 15_000 });
    expect(bodies().slice(0, 2).map(rowsOf)).toEqual([FIRST_FRAME_ROWS, ROWS_PER_FRAME]);
    await waitFor(() => expect(bodies()).toHaveLength(4), { timeout: 15_000 });
    await waitFor(() => expect(bodies().map(rowsOf)).toEqual(new Array(4).fill(239)), { timeout: 15_000 });
    expect(document.querySelectorAll('.code-rows-pending')).toHaveLength(0);
    expect(bodies()[3].textContent).toContain('line 195 of 3!');
  });

  it.each([
    // [case, rows drawn, rows told, order, costs (begin, rows), share, most bodies, rows after]
    ['a body not begun begins before one begun goes on', [90, 0], [240, undefined], [0, 1], [[0, 80], [0, 80]], 60, 6, [90, 60]],
    ['what the beginnings leave goes to the bodies begun', [90, 0], [240, undefined], [0, 1], [[0, 80], [0, 10]], 60, 6, [140, 60]],
    ['a body begun draws no more than its rows', [220, 0], [240, 3], [0, 1], [[0, 80], [0, 3]], 60, 6, [240, 60]],
    ['a body begins with its share less the cost of its line diff', [0], [undefined], [0], [[35, 80]], 90, 8, [55]],
    ['a body whose diff costs the whole share still begins', [0], [undefined], [0], [[500, 80]], 60, 8, [20]],
    ['a further body begins only with enough of the share left', [0, 0], [], [0, 1], [[0, 50], [0, 50]], 60, 6, [60, 0]],
    ['small bodies begin until the most a frame takes', [0, 0, 0, 0], [], [0, 1, 2, 3], [[0, 2], [0, 2], [0, 2], [0, 2]], 60, 3, [60, 58, 56, 0]],
    ['the order decides which bodies begin and go on', [0, 0, 0, 50], [undefined, undefined, undefined, 100], [2, 3, 0, 1], [[0, 50], [0, 50], [0, 50], [0, 50]], 70, 1, [0, 0, 70, 70]],
    ['a body that has not told its rows waits', [90, 0], [undefined, undefined], [0, 1], [[0, 80], [0, 10]], 60, 6, [90, 60]],
  ] as const)('slices: %s', (_, rows, totals, order, costs, share, most, after) => {
    expect(nextSlices(rows, totals, order, costs.map(([begin, r]) => ({ begin, rows: r })), share, most)).toEqual(after);
  });

  it('draws only the bodies of files near the visible part, and more as they come into view', async () => {
    const { observed, report } = stubIntersectionObserver();
    try {
      const diffs = Array.from({ length: 40 }, (_, i) => ({ filePath: `/w/f${i}.txt`, oldText: `a${i}\n`, newText: `b${i}\n` }));
      render(<MultiDiff diffs={diffs} />);
      const drawnFiles = () =>
        screen.getAllByTestId('multi-diff-file').flatMap((f, i) => (f.querySelector('[data-testid=diff-body]') ? [i] : []));
      // Listed frame by frame, each watched once listed.
      await waitFor(() => expect(observed).toHaveLength(40), { timeout: 15_000 });
      expect(drawnFiles()).toEqual([0, 1, 2, 3, 4, 5, 6, 7]);
      report(observed.slice(30, 33));
      await waitFor(() => expect(drawnFiles()).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 30, 31, 32]), { timeout: 15_000 });
      // Only a drawn file's header sticks to the top (the style keys on data-drawn).
      const sticking = screen.getAllByTestId('multi-diff-file').flatMap((f, i) => (f.dataset.drawn === 'true' ? [i] : []));
      expect(sticking).toEqual(drawnFiles());
      await new Promise((r) => setTimeout(r, 100));
      expect(drawnFiles()).toHaveLength(11);
      report(observed.slice(10, 40));
      await waitFor(() => expect(drawnFiles()).toHaveLength(38), { timeout: 15_000 });
      expect(screen.getAllByTestId('diff-body-pending')).toHaveLength(2);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('draws the files in view before those only near it, one large body a frame', async () => {
    const { observed, report } = stubIntersectionObserver();
    try {
      const big = (i: number) => {
        const lines = Array.from({ length: 200 }, (_, l) => `line ${l} of ${i}`);
        return { filePath: `/w/big${i}.txt`, oldText: `${lines.join('\n')}\n`, newText: `${lines.map((l, k) => (k % 5 ? l : `${l}!`)).join('\n')}\n` };
      };
      render(<MultiDiff diffs={Array.from({ length: 12 }, (_, i) => big(i))} />);
      const list = screen.getAllByTestId('multi-diff-file')[0].parentElement!;
      const order: number[] = [];
      const seen = new MutationObserver(() => {
        for (const f of screen.getAllByTestId('multi-diff-file'))
          if (f.querySelector('[data-testid=diff-body]') && !order.includes(Number(f.dataset.index))) order.push(Number(f.dataset.index));
      });
      seen.observe(list, { childList: true, subtree: true });
      order.push(0);
      // The files are watched once the first body began.
      await waitFor(() => expect(observed).toHaveLength(12), { timeout: 15_000 });
      // Files 5 and 6 above the view, 7 in it, 8 and 9 below it.
      report(observed.slice(5, 10), [-90, -40, 30, 130, 180]);
      await waitFor(() => expect(order).toHaveLength(6), { timeout: 15_000 });
      seen.disconnect();
      expect(order).toEqual([0, 7, 6, 8, 5, 9]);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('shows an empty round as no changes', () => {
    render(<MultiDiff diffs={[]} />);
    expect(screen.getByTestId('multi-diff').textContent).toBe('📄No changes to display');
  });

  it('folds far context unless Show All, switches to split view and collapses a file', async () => {
    const old = Array.from({ length: 20 }, (_, i) => `l${i}`).join('\n') + '\n';
    const changed = old.replace('l10\n', 'L10\n');
    render(<MultiDiff diffs={[{ filePath: '/w/a.txt', oldText: old, newText: changed }]} />);
    await screen.findByTestId('diff-body');
    const kinds = () => [...screen.getByTestId('diff-body').querySelectorAll<HTMLElement>('[data-kind]')].map((c) => c.dataset.kind);
    expect(kinds()).toEqual(['omitted', 'context', 'context', 'removed', 'added', 'context', 'context', 'omitted']);
    fireEvent.click(screen.getByText('Show All'));
    expect(kinds()).toHaveLength(21);
    fireEvent.click(screen.getByLabelText('Split view'));
    expect(screen.getByTestId('diff-body').dataset.mode).toBe('split');
    expect(screen.getByTestId('multi-diff-file').dataset.drawn).toBe('true');
    fireEvent.click(screen.getByTestId('multi-diff-file').querySelector('button')!);
    expect(screen.queryByTestId('diff-body')).toBeNull();
    expect(screen.getByTestId('multi-diff-file').dataset.drawn).toBe('false');
  });
});

// The review tab's restore tells what the restore of its message did: all put back, nothing to
// put back, files left as they were (named in the chat), or files of rounds whose place in the chat
// is not known.
describe("the review tab's restore", () => {
  it.each([
    [{ whole: true, changed: 2 }, 'success', 'Checkpoint restored successfully'],
    [{ whole: true, changed: 0 }, 'success', 'Checkpoint restored; no file needed to be put back'],
    [{ whole: false, changed: 1 }, 'error', 'The checkpoint was not restored in full'],
    [{ whole: false, changed: 0, unknown: true }, 'error', 'The checkpoint may not have been restored in full'],
  ] as [RestoreOutcome, 'success' | 'error', string][])('after %j says %s "%s"', async (outcome, kind, text) => {
    useWorkspaceStore.setState({ currentWorkspace: '/w' });
    conversationStore.setConversationEntries('s-tab', [{ type: 'user_message', id: 'u1', content: 'one', timestamp: 1, messagePosition: 0, userRoundPosition: 0 }]);
    const restored: string[] = [];
    reviewPanels.set('s-tab', {
      sessionId: () => 's-tab',
      restoreCheckpoint: async (id: string) => {
        restored.push(id);
        return outcome;
      },
    } as unknown as PanelReview);
    const told = vi.spyOn(toast, kind);
    try {
      render(<MultiDiff diffs={[{ filePath: '/w/a.txt', oldText: 'a\n', newText: 'A\n' }]} messageId="u1" sessionId="s-tab" />);
      fireEvent.click(await screen.findByTestId('multi-diff-restore'));
      fireEvent.click(await screen.findByTestId('restore-confirm'));
      await waitFor(() => expect(told).toHaveBeenCalledWith(text));
      expect(restored).toEqual(['u1']);
    } finally {
      reviewPanels.delete('s-tab');
      conversationStore.clearSession('s-tab');
      told.mockRestore();
    }
  });
});

describe('edits panel', () => {
  afterEach(() => void vi.useRealTimers());

  it('fades out over 300 ms once the stream ends, showing the last list, then goes', async () => {
    vi.useFakeTimers();
    const review = { subscribe: () => () => {}, getVersion: () => 0, currentEdits: async () => [file('a.txt', 'a', 'A', 1, 1), file('b.txt', 'b', 'B', 2, 0)] } as unknown as ReviewController;
    const { rerender } = render(<EditsPanel review={review} streaming />);
    await act(async () => {});
    const panel = () => screen.queryByTestId('edits-panel');
    expect(panel()?.dataset).toMatchObject({ fileCount: '2' });
    expect(panel()?.dataset.fading).toBeUndefined();
    rerender(<EditsPanel review={review} streaming={false} />);
    expect(panel()?.dataset).toMatchObject({ fileCount: '2', fading: 'true' });
    expect(panel()?.textContent).toContain('2 files changed');
    act(() => vi.advanceTimersByTime(299));
    expect(panel()?.dataset.fading).toBe('true');
    act(() => vi.advanceTimersByTime(1));
    expect(panel()).toBeNull();
  });
});
