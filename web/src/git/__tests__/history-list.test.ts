import { layoutCommits } from '../graph/layout';
import { HistoryList, visibleRange } from '../views/history-list';
import { history } from './fixtures';

const LINE = Array.from({ length: 40 }, (_, i) => `c${i}:${i < 39 ? `c${i + 1}` : ''}`).join(' ');

function mount(viewport: number) {
  const container = document.createElement('div');
  Object.defineProperty(container, 'clientHeight', { value: viewport, configurable: true });
  document.body.appendChild(container);
  const onNearEnd = vi.fn();
  const onSelect = vi.fn();
  const list = new HistoryList(container, { onSelect, onNearEnd });
  const shown = () =>
    [...container.querySelectorAll<HTMLElement>('[data-testid="git-history-row"]')].filter((el) => el.style.display !== 'none');
  const scrollTo = (top: number) => {
    container.scrollTop = top;
    list.redraw(false);
  };
  return { container, list, onNearEnd, onSelect, shown, scrollTo };
}

describe('history list', () => {
  it.each([
    [0, 280, 40, [0, 11]],
    [28 * 5, 280, 40, [4, 16]],
    [28 * 5 + 10, 280, 40, [4, 17]],
    [0, 280, 3, [0, 3]],
    [0, 0, 0, [0, 0]],
  ])('shows rows from one above to one below the view (top %i, height %i, %i rows)', (top, height, rows, range) => {
    expect(visibleRange(top, height, rows)).toEqual(range);
  });

  it('places pooled rows and writes their subject, tooltip and drawing', () => {
    const { list, shown, scrollTo } = mount(280);
    const rows = layoutCommits(history(LINE)).rows;
    list.setRows(rows, false, false);
    expect(shown()).toHaveLength(11);
    scrollTo(28 * 20);
    const els = shown();
    expect(els).toHaveLength(12);
    expect(els.map((e) => e.style.top)).toContain(`${19 * 28}px`);
    const row = els.find((e) => e.getAttribute('data-hash') === 'c20')!;
    expect(row.title).toBe('c20 - subject c20');
    expect(row.querySelector('svg')!.getAttribute('width')).toBe('32');
    expect(row.querySelectorAll('path')).toHaveLength(2);
  });

  it('asks for one further page when the end comes within three rows', () => {
    const { list, onNearEnd, scrollTo } = mount(280);
    list.setRows(layoutCommits(history(LINE)).rows, true, false);
    scrollTo(28 * 25);
    expect(onNearEnd).not.toHaveBeenCalled();
    scrollTo(28 * 27);
    scrollTo(28 * 29);
    expect(onNearEnd).toHaveBeenCalledTimes(1);
    // The page came and was the last one.
    list.setRows(layoutCommits(history(LINE + ' x0:')).rows, false, false);
    scrollTo(28 * 40);
    expect(onNearEnd).toHaveBeenCalledTimes(1);
  });

  it('highlights the selected row and reports clicks', () => {
    const { list, onSelect, shown, container } = mount(280);
    list.setRows(layoutCommits(history(LINE)).rows, false, false);
    list.setSelected('c2');
    expect(shown().filter((e) => e.classList.contains('selected')).map((e) => e.getAttribute('data-hash'))).toEqual(['c2']);
    (container.querySelector('[data-hash="c3"] span') as HTMLElement).click();
    expect(onSelect).toHaveBeenCalledWith('c3');
  });
});
