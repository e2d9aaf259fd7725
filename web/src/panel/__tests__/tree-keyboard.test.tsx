// The file tree's keyboard: what each key does on a small tree (a table), then the Files view over
// a real temporary workspace, driven by key presses on its focused row.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { installFakeNative } from '../../test/fake-native';
import { appEvents } from '../../shell/app/app-events';
import { useWorkspaceStore } from '../../shell/stores/workspace-store';
import { useFileTreeStore, initialFileTreeFields, type FileTreeNode } from '../filetree/file-tree-store';
import { FilesTab } from '../filetree/FilesTab';
import { loadTree } from '../filetree/file-ops';
import { treeKeyAction, visibleRows } from '../filetree/tree-keyboard';

describe('tree keys', () => {
  const node = (id: string, children?: string[]): FileTreeNode => ({
    id,
    path: id,
    name: id.split('/').pop()!,
    relativePath: id.slice(3),
    isDirectory: !!children,
    children,
  });
  // /w: src/ (lib/ (util.ts), main.ts), empty/, README.md
  const nodes = Object.fromEntries(
    [
      node('/w', ['/w/src', '/w/empty', '/w/README.md']),
      node('/w/src', ['/w/src/lib', '/w/src/main.ts']),
      node('/w/src/lib', ['/w/src/lib/util.ts']),
      node('/w/src/lib/util.ts'),
      node('/w/src/main.ts'),
      node('/w/empty', []),
      node('/w/README.md'),
    ].map((n) => [n.id, n]),
  );
  const rows = visibleRows(nodes, '/w', ['/w', '/w/src', '/w/empty']);

  it('shows the open folders\' children under them, depth first', () => {
    expect(rows.map((r) => [r.id, r.parentId])).toEqual([
      ['/w/src', null],
      ['/w/src/lib', '/w/src'],
      ['/w/src/main.ts', '/w/src'],
      ['/w/empty', null],
      ['/w/README.md', null],
    ]);
  });

  it.each([
    // Up and Down move through the rows shown and stop at either end.
    { key: 'ArrowDown', on: '/w/src', does: { kind: 'focus', id: '/w/src/lib' } },
    { key: 'ArrowDown', on: '/w/src/main.ts', does: { kind: 'focus', id: '/w/empty' } },
    { key: 'ArrowDown', on: '/w/README.md', does: null },
    { key: 'ArrowUp', on: '/w/empty', does: { kind: 'focus', id: '/w/src/main.ts' } },
    { key: 'ArrowUp', on: '/w/src', does: null },
    // Right opens a closed folder, steps into an open one, and leaves a file and an open empty
    // folder alone.
    { key: 'ArrowRight', on: '/w/src/lib', does: { kind: 'expand', id: '/w/src/lib' } },
    { key: 'ArrowRight', on: '/w/src', does: { kind: 'focus', id: '/w/src/lib' } },
    { key: 'ArrowRight', on: '/w/empty', does: null },
    { key: 'ArrowRight', on: '/w/src/main.ts', does: null },
    // Left closes an open folder, else steps out to the parent; the top level has none.
    { key: 'ArrowLeft', on: '/w/src', does: { kind: 'collapse', id: '/w/src' } },
    { key: 'ArrowLeft', on: '/w/src/main.ts', does: { kind: 'focus', id: '/w/src' } },
    { key: 'ArrowLeft', on: '/w/src/lib', does: { kind: 'focus', id: '/w/src' } },
    { key: 'ArrowLeft', on: '/w/README.md', does: null },
    // Enter: a file opens, a folder opens or closes.
    { key: 'Enter', on: '/w/src/main.ts', does: { kind: 'open', id: '/w/src/main.ts' } },
    { key: 'Enter', on: '/w/src/lib', does: { kind: 'expand', id: '/w/src/lib' } },
    { key: 'Enter', on: '/w/src', does: { kind: 'collapse', id: '/w/src' } },
    { key: 'a', on: '/w/src', does: null },
    { key: 'End', on: '/w/src', does: null },
    // With no row focused (or the focused one hidden in a closed folder), a moving key focuses
    // the first row and Enter does nothing.
    { key: 'ArrowDown', on: null, does: { kind: 'focus', id: '/w/src' } },
    { key: 'ArrowLeft', on: '/w/src/lib/util.ts', does: { kind: 'focus', id: '/w/src' } },
    { key: 'Enter', on: null, does: null },
  ])('$key on $on: $does', ({ key, on, does }) => {
    expect(treeKeyAction(key, rows, on)).toEqual(does);
  });

  it('does nothing in an empty tree', () => {
    expect(treeKeyAction('ArrowDown', [], null)).toBeNull();
  });
});

describe('the Files view by keyboard', () => {
  let root: string;

  beforeEach(() => {
    root = mkdtempSync(join(tmpdir(), 'quarn-keys-'));
    const fake = installFakeNative();
    fake.handlers['plugin:fs|read_dir'] = ({ path }: Record<string, unknown>) =>
      readdirSync(path as string, { withFileTypes: true }).map((d) => ({ name: d.name, isDirectory: d.isDirectory(), isFile: d.isFile(), isSymlink: d.isSymbolicLink() }));
    mkdirSync(join(root, 'src', 'lib'), { recursive: true });
    writeFileSync(join(root, 'src', 'main.ts'), 'x');
    writeFileSync(join(root, 'src', 'lib', 'util.ts'), 'x');
    writeFileSync(join(root, 'README.md'), 'x');
    useWorkspaceStore.setState({ currentWorkspace: root, workspaceName: 'proj' });
    useFileTreeStore.setState({ ...initialFileTreeFields() });
  });

  afterEach(() => {
    cleanup();
    rmSync(root, { recursive: true, force: true });
  });

  const focusedPath = () => (document.activeElement as HTMLElement | null)?.dataset.path;
  const press = (key: string) => fireEvent.keyDown(document.activeElement!, { key });

  it('moves the focus with the arrows, opens and closes folders, and Enter opens a file once', async () => {
    const opened: string[] = [];
    const off = appEvents.on('filetree:open-file', (d) => opened.push((d as { path: string }).path));
    await loadTree();
    render(<FilesTab />);
    const rows = await screen.findAllByTestId('tree-row');
    // One tab stop: the first row until another is focused.
    expect(rows.map((r) => r.tabIndex)).toEqual([0, -1]);
    act(() => rows[0].focus());
    expect(focusedPath()).toBe(`${root}/src`);

    press('ArrowRight');
    await screen.findByText('main.ts');
    expect(focusedPath()).toBe(`${root}/src`);
    press('ArrowRight');
    expect(focusedPath()).toBe(`${root}/src/lib`);
    press('ArrowDown');
    expect(focusedPath()).toBe(`${root}/src/main.ts`);
    expect(useFileTreeStore.getState().focusedId).toBe(`${root}/src/main.ts`);
    expect(screen.getAllByTestId('tree-row').filter((r) => r.tabIndex === 0).map((r) => r.dataset.path)).toEqual([`${root}/src/main.ts`]);
    expect(opened).toEqual([]);

    press('Enter');
    expect(opened).toEqual([`${root}/src/main.ts`]);
    expect(useFileTreeStore.getState().selectedIds).toEqual([`${root}/src/main.ts`]);

    press('ArrowLeft');
    expect(focusedPath()).toBe(`${root}/src`);
    press('ArrowLeft');
    await waitFor(() => expect(screen.queryByText('main.ts')).toBeNull());
    press('ArrowDown');
    expect(focusedPath()).toBe(`${root}/README.md`);
    expect(opened).toEqual([`${root}/src/main.ts`]);
    off();
  });

  // What the engine sends for each gesture: a double click is two clicks, then the double click.
  const press1 = (el: Element, mods = {}) => fireEvent.click(el, { detail: 1, ...mods });
  const press2 = (el: Element, mods = {}) => {
    press1(el, mods);
    fireEvent.click(el, { detail: 2, ...mods });
    fireEvent.doubleClick(el, { detail: 2, ...mods });
  };
  it.each([
    { gesture: 'a click', act: press1, mods: {}, opens: 1 },
    { gesture: 'a double click', act: press2, mods: {}, opens: 1 },
    { gesture: 'a click with Ctrl', act: press1, mods: { ctrlKey: true }, opens: 0 },
    { gesture: 'a double click with Shift', act: press2, mods: { shiftKey: true }, opens: 0 },
  ])('$gesture on a file opens it $opens time(s)', async ({ act, mods, opens }) => {
    const opened: string[] = [];
    const off = appEvents.on('filetree:open-file', (d) => opened.push((d as { path: string }).path));
    await loadTree();
    render(<FilesTab />);
    act(await screen.findByText('README.md'), mods);
    expect(opened).toEqual(Array(opens).fill(`${root}/README.md`));
    off();
  });
});
