// The tab strip's highlight under the active tab follows the tab when the strip changes its size
// (the panel resized), not only when the tabs or the active one change.
import { act, cleanup, render, waitFor } from '@testing-library/react';
import { MultiTabPanel } from '../MultiTabContainer';
import { usePanelTabs } from '../tabs/tab-store';
import { TabType, type PanelTab } from '../tabs/tab-model';
import { installFakeResizeObservers, type FakeResizeObservers } from '../../test/resize-observers';

// jsdom lays nothing out: each tab's offset and width come from this table.
const layout = new Map<string, { left: number; width: number }>();
const boxOf = (el: HTMLElement) => layout.get(el.dataset.tabId ?? '') ?? { left: 0, width: 0 };
let observers: FakeResizeObservers;

beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, 'offsetLeft', 'get').mockImplementation(function (this: HTMLElement) {
    return boxOf(this).left;
  });
  vi.spyOn(HTMLElement.prototype, 'offsetWidth', 'get').mockImplementation(function (this: HTMLElement) {
    return boxOf(this).width;
  });
  observers = installFakeResizeObservers();
});
afterEach(() => {
  cleanup();
  observers.restore();
  layout.clear();
});

const tab = (id: string): PanelTab => ({ id, type: TabType.MULTI_DIFF, title: id, diffs: [] });
const highlight = () => {
  const el = document.querySelector<HTMLElement>('.tab-highlight');
  return el && `${el.style.transform} ${el.style.width}`;
};

it('measures the highlight again when the strip is resized', async () => {
  layout.set('one', { left: 0, width: 100 });
  layout.set('two', { left: 100, width: 120 });
  usePanelTabs.setState({ tabs: [tab('one'), tab('two')], activeTabId: 'two' });
  render(<MultiTabPanel />);
  await waitFor(() => expect(highlight()).toBe('translateX(100px) 120px'));
  // A narrower panel: the labels shrink and the active tab moves.
  layout.set('one', { left: 0, width: 60 });
  layout.set('two', { left: 60, width: 70 });
  const strip = document.querySelector('.tab-strip')!;
  act(() => {
    expect(observers.resized(strip)).toBeGreaterThan(0);
  });
  expect(highlight()).toBe('translateX(60px) 70px');
});
