// The file tree's loading and operations over a real temporary folder: the fake bridge's fs
// plugin operations are node's own file-system calls.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { installFakeNative } from '../../test/fake-native';
import { useWorkspaceStore } from '../../shell/stores/workspace-store';
import { checkFileName, copyPath, freeDestination, loadChildren, loadTree, openInIDE, paste, rename, useFileClipboardStore, deleteItem } from '../filetree/file-ops';
import { selectFilteredNodes, useFileTreeStore, initialFileTreeFields } from '../filetree/file-tree-store';

let root: string;

beforeEach(() => {
  root = mkdtempSync(join(tmpdir(), 'quarn-tree-'));
  const fake = installFakeNative();
  Object.assign(fake.handlers, {
    'plugin:fs|read_dir': ({ path }: Record<string, unknown>) =>
      readdirSync(path as string, { withFileTypes: true }).map((d) => ({ name: d.name, isDirectory: d.isDirectory(), isFile: d.isFile(), isSymlink: d.isSymbolicLink() })),
    'plugin:fs|exists': ({ path }: Record<string, unknown>) => existsSync(path as string),
    'plugin:fs|rename': ({ oldPath, newPath }: Record<string, unknown>) => renameSync(oldPath as string, newPath as string),
    'plugin:fs|remove': ({ path }: Record<string, unknown>) => rmSync(path as string, { recursive: true }),
    'plugin:fs|copy_file': ({ fromPath, toPath }: Record<string, unknown>) => {
      if (statSync(fromPath as string).isDirectory()) throw 'Is a directory';
      cpSync(fromPath as string, toPath as string);
    },
    'plugin:fs|mkdir': ({ path }: Record<string, unknown>) => mkdirSync(path as string),
  });
  useWorkspaceStore.setState({ currentWorkspace: root, workspaceName: 'proj' });
  useFileTreeStore.setState({ ...initialFileTreeFields() });
  useFileClipboardStore.getState().clear();
});

afterEach(() => rmSync(root, { recursive: true, force: true }));

const make = (rel: string, text = 'x') => {
  mkdirSync(join(root, rel, '..'), { recursive: true });
  writeFileSync(join(root, rel), text);
};

describe('loading', () => {
  it('reads four levels at once, directories first, and the fifth on expansion', async () => {
    make('a/b/c/d/e.txt');
    make('Zeta.txt');
    make('alpha.txt');
    mkdirSync(join(root, 'b-dir'));
    await loadTree();
    const s = useFileTreeStore.getState();
    expect(s.rootId).toBe(root);
    expect(s.rootName).toBe('proj');
    expect(s.nodes[root].children!.map((id) => s.nodes[id].name)).toEqual(['a', 'b-dir', 'alpha.txt', 'Zeta.txt']);
    const d = s.nodes[`${root}/a/b/c/d`];
    expect(d).toMatchObject({ relativePath: 'a/b/c/d', isDirectory: true, children: [] });
    await loadChildren(d.id);
    const loaded = useFileTreeStore.getState().nodes;
    expect(loaded[`${root}/a/b/c/d/e.txt`].relativePath).toBe('a/b/c/d/e.txt');
  });

  it('a reload keeps open folders below the levels read at once filled, and the nodes\' marks', async () => {
    make('a/b/c/d/e/f.txt');
    await loadTree();
    const d = `${root}/a/b/c/d`;
    const e = `${d}/e`;
    const s = useFileTreeStore.getState();
    s.setExpanded([root, `${root}/a`, `${root}/a/b`, `${root}/a/b/c`, d, e]);
    await loadChildren(d);
    await loadChildren(e);
    useFileTreeStore.getState().updateSnapshotStatus({ [`${e}/f.txt`]: 'created' });
    await loadTree(true);
    const after = useFileTreeStore.getState();
    expect(after.nodes[d].children).toEqual([e]);
    expect(after.nodes[e].children).toEqual([`${e}/f.txt`]);
    expect(after.nodes[`${e}/f.txt`].snapshotStatus).toBe('created');
    expect(after.expandedIds).toEqual([root, `${root}/a`, `${root}/a/b`, `${root}/a/b/c`, d, e]);
  });

  it('with only changed files shown and no changes, only the root remains', async () => {
    make('a/x.txt');
    await loadTree();
    const s = useFileTreeStore.getState();
    expect(Object.keys(selectFilteredNodes({ ...s, hideUnchanged: true }))).toEqual([root]);
    s.updateSnapshotStatus({ 'a/x.txt': 'modified' });
    const after = useFileTreeStore.getState();
    expect(after.nodes[`${root}/a`].snapshotStatus).toBe('modified');
    expect(Object.keys(selectFilteredNodes({ ...after, hideUnchanged: true })).sort()).toEqual([root, `${root}/a`, `${root}/a/x.txt`].sort());
  });
});

describe('names and operations', () => {
  it.each([
    ['b.txt', null],
    ['', 'The name is empty'],
    ['.', '"." is not a file name'],
    ['..', '".." is not a file name'],
    ['../escape', 'A name cannot contain "/" or "\\"'],
    ['a\\b', 'A name cannot contain "/" or "\\"'],
    ['a\0b', 'A name cannot contain a NUL character'],
  ])('name %j', (name, problem) => expect(checkFileName(name)).toBe(problem));

  it('rename takes one plain name and never replaces a file', async () => {
    make('dir/a.txt', 'A');
    make('dir/b.txt', 'B');
    await expect(rename(join(root, 'dir/a.txt'), '../out.txt')).rejects.toThrow('cannot contain');
    await expect(rename(join(root, 'dir/a.txt'), 'b.txt')).rejects.toThrow('already exists');
    expect(await rename(join(root, 'dir/a.txt'), 'c.txt')).toBe(`${root}/dir/c.txt`);
    expect(readdirSync(join(root, 'dir')).sort()).toEqual(['b.txt', 'c.txt']);
    expect(readFileSync(join(root, 'dir/b.txt'), 'utf8')).toBe('B');
  });

  it.each([
    [['report.txt', 'report (1).txt'], 'report.txt', 'report (2).txt'],
    [['.gitignore'], '.gitignore', ' (1).gitignore'],
    [[], 'notes', 'notes'],
    [['notes'], 'notes', 'notes (1)'],
  ])('a free destination beside %j for %s', async (present, name, expected) => {
    for (const p of present) make(`t/${p}`);
    mkdirSync(join(root, 't'), { recursive: true });
    expect(await freeDestination(join(root, 't'), name, async (p) => existsSync(p))).toBe(`${join(root, 't')}/${expected}`);
  });

  it('pasting a copied folder copies it whole, and a copy can be pasted again', async () => {
    make('src/pkg/a.txt', 'A');
    make('src/pkg/deep/b.txt', 'B');
    mkdirSync(join(root, 'dest'));
    useFileClipboardStore.getState().copy([join(root, 'src/pkg')]);
    await paste(join(root, 'dest'));
    await paste(join(root, 'dest'));
    expect(readFileSync(join(root, 'dest/pkg/deep/b.txt'), 'utf8')).toBe('B');
    expect(readFileSync(join(root, 'dest/pkg (1)/a.txt'), 'utf8')).toBe('A');
    expect(existsSync(join(root, 'src/pkg/a.txt'))).toBe(true);
    expect(useFileClipboardStore.getState().operation).toBe('copy');
  });

  it('cut and paste moves and clears the clipboard; a folder is not pasted into itself', async () => {
    make('a/f.txt');
    useFileClipboardStore.getState().cut([join(root, 'a')]);
    await expect(paste(join(root, 'a'))).rejects.toThrow('into itself');
    mkdirSync(join(root, 'b'));
    await paste(join(root, 'b'));
    expect(existsSync(join(root, 'b/a/f.txt'))).toBe(true);
    expect(existsSync(join(root, 'a'))).toBe(false);
    expect(useFileClipboardStore.getState().paths).toEqual([]);
  });

  it('deleteItem removes folders recursively in order', async () => {
    make('x/y/z.txt');
    make('w.txt');
    await deleteItem([join(root, 'x'), join(root, 'w.txt')]);
    expect(readdirSync(root)).toEqual([]);
  });

  it('copyPath of a file copies its bytes', async () => {
    make('one.txt', 'hello');
    await copyPath(join(root, 'one.txt'), join(root, 'two.txt'));
    expect(readFileSync(join(root, 'two.txt'), 'utf8')).toBe('hello');
  });
});

describe('one column state per worker', () => {
  // Each step: the current worker after it, then the section chosen there (if any); `shown` is
  // the section the column shows after the step.
  it.each([
    {
      name: 'a section chosen before any worker exists stays with the first worker',
      steps: [{ worker: undefined, choose: 'commit', shown: 'commit' }, { worker: 'w1', shown: 'commit' }],
    },
    {
      name: 'a new worker starts on Files, and switching back gives the old worker its section',
      steps: [
        { worker: 'w1', choose: 'commit', shown: 'commit' },
        { worker: 'w2', shown: 'files' },
        { worker: 'w1', shown: 'commit' },
      ],
    },
    {
      name: 'a worker closed to none keeps its own section for later',
      steps: [
        { worker: 'w1', choose: 'commit', shown: 'commit' },
        { worker: undefined, shown: 'files' },
        { worker: 'w2', shown: 'files' },
        { worker: 'w1', shown: 'commit' },
      ],
    },
  ])('$name', async ({ steps }) => {
    const { useWorkerStore } = await import('../../shell/stores/worker-store');
    useWorkerStore.getState().setCurrentWorkerId(undefined);
    useFileTreeStore.setState({ ...initialFileTreeFields(), workerStates: {} });
    for (const step of steps) {
      useWorkerStore.getState().setCurrentWorkerId(step.worker);
      if (step.choose) useFileTreeStore.getState().setPanelActiveTab(step.choose);
      expect(useFileTreeStore.getState().panelActiveTab).toBe(step.shown);
    }
  });
});

describe('Open in IDE on Linux', () => {
  it.each([
    { installed: ['code', 'cursor', 'idea'], tried: ['code'] },
    { installed: ['cursor', 'idea'], tried: ['code', 'cursor'] },
    { installed: ['idea'], tried: ['code', 'cursor', 'idea'] },
    { installed: [], tried: ['code', 'cursor', 'idea'] },
  ])('with $installed installed, starts the first of code, cursor, idea that starts', async ({ installed, tried }) => {
    const fake = installFakeNative();
    fake.handlers['plugin:shell|spawn'] = ({ program }) => {
      if (!installed.includes(program as string)) throw `Failed to execute child process "${program}" (No such file or directory)`;
      return 42;
    };
    const errors: unknown[][] = [];
    const original = console.error;
    console.error = (...a: unknown[]) => void errors.push(a);
    try {
      await openInIDE('/w/src');
    } finally {
      console.error = original;
    }
    expect(fake.callsOf('plugin:shell|spawn')).toEqual(tried.map((program) => ({ program, args: ['/w/src'], options: {} })));
    expect(errors.map((e) => e[0])).toEqual(installed.length ? [] : ['[openInIDE] No IDE found on Linux']);
  });
});
