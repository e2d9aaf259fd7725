// The workspace file index of the mention picker: what its walk reads and skips, and that a run of
// searches reads the workspace once until it is stale or the file tree refreshes.
import { appEvents } from '../../shell/app/app-events';
import { installFakeNative } from '../../test/fake-native';
import { FileIndex, fileIndexFor, type IndexEntry } from '../filetree/file-index';

const dir = (path: string) => ({ name: path.split('/').pop()!, path, isDirectory: true });
const file = (path: string) => ({ name: path.split('/').pop()!, path, isDirectory: false });

const TREE: Record<string, IndexEntry[]> = {
  '/w': [dir('/w/a'), file('/w/top.md'), dir('/w/node_modules'), dir('/w/.hidden'), dir('/w/dist'), file('/w/.env')],
  '/w/a': [dir('/w/a/b'), file('/w/a/one.ts')],
  '/w/a/b': [dir('/w/a/b/c'), file('/w/a/b/two.ts')],
  '/w/a/b/c': [file('/w/a/b/c/deep.ts')],
  '/w/node_modules': [file('/w/node_modules/pkg.js')],
  '/w/.hidden': [file('/w/.hidden/secret.ts')],
};

function lister() {
  const reads: string[] = [];
  const list = async (path: string) => {
    reads.push(path);
    if (path === '/w/broken') throw new Error('EACCES');
    return [...(TREE[path] ?? [])];
  };
  return { reads, list };
}

describe('workspace file index', () => {
  it.each([
    { query: '', names: ['a', 'b', 'c', 'one.ts', 'top.md', 'two.ts'] },
    { query: 'TS', names: ['one.ts', 'two.ts'] },
    // Three levels: a folder of the third level is listed, its files are not.
    { query: 'deep', names: [] },
    { query: 'pkg', names: [] },
    { query: 'secret', names: [] },
    { query: 'env', names: [] },
  ])('search "$query" gives $names', async ({ query, names }) => {
    const { list, reads } = lister();
    const index = new FileIndex(list);
    expect((await index.search('/w', query)).map((e) => e.fileName)).toEqual(names);
    expect(reads.sort()).toEqual(['/w', '/w/a', '/w/a/b']);
  });

  it('reads the workspace once for a run of searches, again when stale or refreshed', async () => {
    const { list, reads } = lister();
    let now = 0;
    const index = new FileIndex(list, () => now);
    for (const q of ['o', 'on', 'one', 'one.', 'one.t']) await index.search('/w', q);
    expect(reads.filter((r) => r === '/w')).toHaveLength(1);
    now += 11_000;
    await index.search('/w', 'one');
    expect(reads.filter((r) => r === '/w')).toHaveLength(2);
    const shared = fileIndexFor(list);
    await shared.search('/w', 'x');
    appEvents.emit('filetree:refresh');
    await shared.search('/w', 'x');
    expect(reads.filter((r) => r === '/w')).toHaveLength(4);
  });

  it('keeps what it gathered when a folder cannot be read', async () => {
    const list = async (path: string) => {
      if (path === '/w/a') throw new Error('EACCES');
      return [...(TREE[path] ?? [])];
    };
    const index = new FileIndex(list);
    expect((await index.search('/w', '')).map((e) => e.fileName)).toEqual(['a', 'top.md']);
  });

  // Without a workspace the desktop program's current folder is searched; without that, nothing.
  it.each([
    { current: '/w', names: ['one.ts', 'top.md', 'two.ts'] },
    { current: null, names: [] },
    { current: '', names: [] },
  ])('without a workspace, the current folder $current gives $names', async ({ current, names }) => {
    const { list, reads } = lister();
    const index = new FileIndex(list, Date.now, async () => current);
    expect((await index.search('', 'o')).map((e) => e.fileName)).toEqual(names);
    if (!current) expect(reads).toEqual([]);
  });

  it('asks the desktop for its current folder through get_current_workspace', async () => {
    const fake = installFakeNative();
    fake.handlers.get_current_workspace = () => '/w';
    const { list } = lister();
    expect((await new FileIndex(list).search('', 'top')).map((e) => e.path)).toEqual(['top.md']);
  });

  // A workspace under a long absolute path: the matcher weighs where a match starts, so only the
  // path below the workspace, the one the picker shows, can match "src/app".
  const ROOT = '/home/someone/work/clients/acme-corporation/projects/website-redesign';
  const e = (rel: string, isDirectory = false) => ({ name: rel.split('/').pop()!, path: `${ROOT}/${rel}`, isDirectory });
  const PROJECT: IndexEntry[] = [
    e('src', true), e('src/components', true), e('src/components/Button.tsx'), e('src/components/ButtonGroup.tsx'),
    e('src/app.ts'), e('README.md'), e('docs', true), e('docs/setup-guide.md'), e('src/utils', true),
    e('src/utils/format-date.ts'), e('tests', true), e('tests/app.test.ts'),
  ];
  it.each([
    { query: 'button', paths: ['src/components/Button.tsx', 'src/components/ButtonGroup.tsx'] },
    // A letter left out, a letter wrong: still found (a substring test finds neither).
    { query: 'buton', paths: ['src/components/Button.tsx', 'src/components/ButtonGroup.tsx'] },
    { query: 'setup gude', paths: ['docs/setup-guide.md'] },
    { query: 'readme', paths: ['README.md'] },
    // The path below the workspace is searched as well as the name (and fuzzily: the test file's
    // path holds "s/app").
    { query: 'src/app', paths: ['tests/app.test.ts', 'src/app.ts'] },
    { query: 'src/utils/format', paths: ['src/utils/format-date.ts'] },
    { query: 'components/', paths: ['src/components/Button.tsx', 'src/components/ButtonGroup.tsx', 'src/components'] },
    // The workspace's own path is not: every entry holds it.
    { query: 'acme-corporation', paths: [] },
    { query: 'xyz', paths: [] },
  ])('fuzzy search "$query" gives $paths', async ({ query, paths }) => {
    const index = new FileIndex(async (path) => (path === ROOT ? PROJECT : []));
    expect((await index.search(ROOT, query)).map((x) => x.path)).toEqual(paths);
  });

  it('answers each entry as the picker shows it', async () => {
    const index = new FileIndex(async (path) => (path === ROOT ? PROJECT : []));
    expect(await index.search(ROOT, 'src/app')).toContainEqual(
      { path: 'src/app.ts', absolutePath: `${ROOT}/src/app.ts`, fileName: 'app.ts', type: 1, language: 'typescript' },
    );
    expect(await index.search(ROOT, 'docs')).toContainEqual({ path: 'docs', absolutePath: `${ROOT}/docs`, fileName: 'docs', type: 2 });
    // A Windows workspace: the path below it keeps one kind of separator.
    const win = 'C:\\Users\\someone\\repo';
    const winIndex = new FileIndex(async (path) => (path === win ? [{ name: 'notes.txt', path: `${win}/notes.txt`, isDirectory: false }] : []));
    expect(await winIndex.search(win, '')).toEqual([{ path: 'notes.txt', absolutePath: `${win}/notes.txt`, fileName: 'notes.txt', type: 1 }]);
  });

  it('keeps at most 30 entries, the first by name', async () => {
    const many = Array.from({ length: 40 }, (_, i) => file(`/w/f${String(39 - i).padStart(2, '0')}`));
    const index = new FileIndex(async () => many);
    const found = await index.search('/w', 'f');
    expect(found).toHaveLength(30);
    expect(found[0].fileName).toBe('f00');
  });
});
