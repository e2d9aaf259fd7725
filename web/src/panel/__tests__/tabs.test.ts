import { afterEach, describe, expect, it } from 'vitest';
import { useGlobalStore } from '../../shell/stores/global-store';
import {
  browserTabId,
  createTab,
  formatMultiDiffTitle,
  getTabIdentifier,
  getTabTitle,
  nextActiveAfterClose,
  stripWorkspacePrefix,
  tabLabel,
  TabType,
  type PanelTab,
  type TabToolCall,
} from '../tabs/tab-model';
import { usePanelTabs } from '../tabs/tab-store';

const tc = (fields: Partial<TabToolCall>): TabToolCall => ({ toolCallId: 'tc1', ...fields });
const tab = (id: string): PanelTab => ({ id, type: TabType.FILE, title: id });

afterEach(() => {
  usePanelTabs.setState({ tabs: [], activeTabId: '', fileTreeOpen: false });
  useGlobalStore.setState({ isSidebarCollapsed: true });
});

describe('tab identities and titles', () => {
  it.each([
    ['terminal-output', tc({}), TabType.TERMINAL_OUTPUT, 'terminal-output-tc1'],
    ['terminal', tc({}), TabType.TERMINAL, 'terminal-tc1'],
    ['read of a path', tc({ kind: 'read', rawInput: { path: '/W/App/Src/Main.ts' } }), TabType.FILE, 'file-/w/app/src/main.ts'],
    ['edit gets -diff', tc({ kind: 'edit', rawInput: { file_path: ' /w/a.ts ' } }), TabType.FILE, 'file-/w/a.ts-diff'],
    ['abs_path wins over path', tc({ kind: 'read', rawInput: { abs_path: '/w/x', path: '/w/y' } }), TabType.FILE, 'file-/w/x'],
    ['blank paths fall through to filePath', tc({ rawInput: { path: '  ' }, filePath: '/w/f' }), TabType.FILE, 'file-/w/f'],
    ['no path', tc({ kind: 'read' }), TabType.FILE, 'file-tc1'],
  ])('%s', (_, toolCall, type, id) => expect(getTabIdentifier({ toolCall, type })).toBe(id));

  it.each([
    [tc({ title: 'npm test' }), TabType.TERMINAL, undefined, 'npm test'],
    [tc({}), TabType.TERMINAL_OUTPUT, undefined, 'Terminal'],
    [tc({ kind: 'edit', filePath: '/w/app/src/a.ts' }), TabType.FILE, '/w/app', 'a.ts-diff'],
    [tc({ kind: 'read' }), TabType.FILE, undefined, 'read'],
    [tc({}), TabType.FILE, undefined, 'Unknown File'],
  ])('title %#', (toolCall, type, workspace, title) => expect(getTabTitle({ toolCall, type, workspace })).toBe(title));

  it.each([
    ['C:\\work\\app\\src\\main.ts', 'C:\\work\\app', 'src/main.ts'],
    ['/home/a/app', '/home/a/app', ''],
    ['/HOME/A/APP/x/y.ts', '/home/a/app', 'x/y.ts'],
    ['./src/x.ts', '/w/app', 'src/x.ts'],
    ['app/src/x.ts', '/w/app', 'src/x.ts'],
    ['~/notes.md', undefined, 'notes.md'],
    ['', '/w', ''],
  ])('stripWorkspacePrefix(%s, %s)', (path, ws, out) => expect(stripWorkspacePrefix(path, ws)).toBe(out));

  it.each([
    ['file:///C:/My Site/index.html', 'browser-file:///c:/my-site/index.html'],
    ['about:blank', 'browser-about:blank'],
    ['  http://127.0.0.1:8000/  ', 'browser-http://127.0.0.1:8000'],
    ['https://x.dev/a%20b', 'browser-https://x.dev/a-20b'],
  ])('browser id of %s', (url, id) => expect(browserTabId(url)).toBe(id));

  it.each([
    [undefined, 'Diff Viewer', 'Diff Viewer'],
    ['Diff Viewer', 'Diff Viewer', 'Diff Viewer'],
    ['Diff (Refactor the parser)', 'Diff (Refacto...)', 'Diff (Refactor the parser)'],
    ['Diff (short)', 'Diff (short)', 'Diff (short)'],
  ])('multi-diff title %s', (title, shown, full) => expect(formatMultiDiffTitle(title)).toEqual({ title: shown, fullTitle: full }));

  it('labels: browser host, diff badge and tooltip, deleted files keep their name', () => {
    expect(tabLabel({ id: 'b', type: TabType.BROWSER, title: 'Browser', url: 'http://127.0.0.1:9/x' }).label).toBe('127.0.0.1');
    expect(tabLabel({ id: 'b', type: TabType.BROWSER, title: 'Docs', url: 'http://x' }).label).toBe('Docs');
    const edit = createTab(tc({ kind: 'edit', filePath: '/w/app/a.ts' }), TabType.FILE, '/w/app');
    expect(tabLabel(edit, '/w/app')).toEqual({ label: 'a.ts', diffBadge: true, tooltip: 'a.ts Diff' });
    expect(tabLabel({ id: 'm', type: TabType.MULTI_DIFF, title: 'Diff (Refactor the parser)' }).tooltip).toBe('Diff (Refactor the parser)');
  });
});

describe('tab list', () => {
  it('newTab dedupes by id and does not activate; updateTab replaces in place', () => {
    const s = usePanelTabs.getState();
    s.newTab(tab('a'));
    s.newTab({ ...tab('a'), title: 'other' });
    s.newTab(tab('b'));
    s.updateTab({ ...tab('a'), title: 'renamed' });
    const { tabs, activeTabId } = usePanelTabs.getState();
    expect(tabs.map((t) => [t.id, t.title])).toEqual([['a', 'renamed'], ['b', 'b']]);
    expect(activeTabId).toBe('');
  });

  it('adding a tab expands the collapsed panel; closeAllTabs collapses it', () => {
    expect(useGlobalStore.getState().isSidebarCollapsed).toBe(true);
    usePanelTabs.getState().newTab(tab('a'));
    expect(useGlobalStore.getState().isSidebarCollapsed).toBe(false);
    usePanelTabs.getState().closeAllTabs();
    expect(usePanelTabs.getState().tabs).toEqual([]);
    expect(useGlobalStore.getState().isSidebarCollapsed).toBe(true);
  });

  it.each([
    ['active middle -> right neighbour', ['a', 'b', 'c'], 'b', 'b', 'c'],
    ['active last -> left neighbour', ['a', 'b', 'c'], 'c', 'c', 'b'],
    ['another tab -> active stays', ['a', 'b', 'c'], 'a', 'c', 'a'],
    ['only tab -> none', ['a'], 'a', 'a', null],
  ])('closing from the strip: %s', (_, ids, active, closed, next) =>
    expect(nextActiveAfterClose(ids.map(tab), active, closed)).toBe(next),
  );

  it('removeTab of the active tab (Ctrl+W) activates the last remaining tab', () => {
    const s = usePanelTabs.getState();
    ['a', 'b', 'c'].forEach((id) => s.newTab(tab(id)));
    s.switchTab('a');
    s.removeTab('a');
    expect(usePanelTabs.getState().activeTabId).toBe('c');
  });

  it('addTerminalOutputTab opens once and activates', () => {
    const s = usePanelTabs.getState();
    s.addTerminalOutputTab('t1', 'ls');
    s.newTab(tab('x'));
    s.switchTab('x');
    s.addTerminalOutputTab('t1', 'ls');
    const st = usePanelTabs.getState();
    expect(st.tabs.map((t) => t.id)).toEqual(['terminal-output-t1', 'x']);
    expect(st.activeTabId).toBe('terminal-output-t1');
  });

  it('the file tree opens the collapsed panel', () => {
    usePanelTabs.getState().toggleFileTree();
    expect(usePanelTabs.getState().fileTreeOpen).toBe(true);
    expect(useGlobalStore.getState().isSidebarCollapsed).toBe(false);
  });
});
