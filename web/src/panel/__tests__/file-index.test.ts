// The workspace file index of the mention picker: what its walk reads and skips, and that a run of
// searches reads the workspace once until it is stale or the file tree refreshes.
import { appEvents } from '../../shell/app/app-events';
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
    expect((await index.search('/w', query)).map((e) => e.name)).toEqual(names);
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

  it('keeps what it gathered when a folder cannot be read, and answers nothing without a root', async () => {
    const list = async (path: string) => {
      if (path === '/w/a') throw new Error('EACCES');
      return [...(TREE[path] ?? [])];
    };
    const index = new FileIndex(list);
    expect((await index.search('/w', '')).map((e) => e.name)).toEqual(['a', 'top.md']);
    expect(await index.search('', 'a')).toEqual([]);
  });

  const e = (path: string, isDirectory = false) => ({ name: path.split('/').pop()!, path, isDirectory });
  const PROJECT: IndexEntry[] = [
    e('/p/src', true), e('/p/src/components', true), e('/p/src/components/Button.tsx'), e('/p/src/components/ButtonGroup.tsx'),
    e('/p/src/app.ts'), e('/p/README.md'), e('/p/docs', true), e('/p/docs/setup-guide.md'), e('/p/src/utils', true),
    e('/p/src/utils/format-date.ts'),
  ];
  it.each([
    { query: 'button', names: ['Button.tsx', 'ButtonGroup.tsx'] },
    // A letter left out, a letter wrong: still found (a substring test finds neither).
    { query: 'buton', names: ['Button.tsx', 'ButtonGroup.tsx'] },
    { query: 'setup gude', names: ['setup-guide.md'] },
    { query: 'readme', names: ['README.md'] },
    // The path is searched as well as the name.
    { query: 'src/app', names: ['app.ts'] },
    { query: 'xyz', names: [] },
  ])('fuzzy search "$query" gives $names', async ({ query, names }) => {
    const index = new FileIndex(async (path) => (path === '/p' ? PROJECT : []));
    expect((await index.search('/p', query)).map((x) => x.name)).toEqual(names);
  });

  it('keeps at most 30 entries, the first by name', async () => {
    const many = Array.from({ length: 40 }, (_, i) => file(`/w/f${String(39 - i).padStart(2, '0')}`));
    const index = new FileIndex(async () => many);
    const found = await index.search('/w', 'f');
    expect(found).toHaveLength(30);
    expect(found[0].name).toBe('f00');
  });
});
