// What the mention picker lists, and the paths of a window drop.
import { shortPath, visibleMcpServers, workspaceEntries, type WorkspaceEntry } from '../mention-sources';
import { droppedPaths } from '../dropped-paths';

describe('MCP server rows', () => {
  const rows = [
    { id: 'mcp-filesystem', name: 'filesystem', enabled: true, source: 'mcp' as const },
    { id: 'mcp-Browser', name: 'Browser', enabled: true, source: 'mcp' as const },
    { id: 'claudeclimcp-github', name: 'github', enabled: false, source: 'claudeclimcp' as const },
    { id: 'claudeclimcp-/p-db', name: 'db', enabled: true, source: 'claudeclimcp' as const, projectPath: '/p' },
  ];

  it.each([
    ['', ['filesystem', 'Browser', 'db']],
    ['BROW', ['Browser']],
    ['git', []],
  ])('search %j shows the enabled servers %j', (search, names) => {
    expect(visibleMcpServers(rows, search).map((r) => r.name)).toEqual(names);
  });
});

describe('workspace entries', () => {
  const tree: Record<string, WorkspaceEntry[]> = {
    '/w': [
      { name: 'src', path: '/w/src', isDirectory: true },
      { name: 'README.md', path: '/w/README.md', isDirectory: false },
      { name: 'node_modules', path: '/w/node_modules', isDirectory: true },
    ],
    '/w/src': [
      { name: 'main.ts', path: '/w/src/main.ts', isDirectory: false },
      { name: 'readme-notes.txt', path: '/w/src/readme-notes.txt', isDirectory: false },
    ],
    '/w/node_modules': [{ name: 'readme', path: '/w/node_modules/readme', isDirectory: false }],
  };
  const list = async (path: string) => [...(tree[path] ?? [])];

  it.each([
    ['', ['main.ts', 'readme-notes.txt', 'README.md', 'src']],
    ['readme', ['readme-notes.txt', 'README.md']],
    ['MAIN', ['main.ts']],
    ['nothing', []],
  ])('search %j finds %j', async (search, names) => {
    expect((await workspaceEntries('/w', search, list)).map((e) => e.fileName)).toEqual(names);
  });

  it('keeps at most 30 rows', async () => {
    const many = Array.from({ length: 40 }, (_, i) => ({ name: `f${String(i).padStart(2, '0')}`, path: `/w/f${i}`, isDirectory: false }));
    expect(await workspaceEntries('/w', 'f', async () => many)).toHaveLength(30);
  });

  it.each([
    ['src/main.ts', 'src/main.ts'],
    ['a/very/long/path/below/the/workspace.ts', '...path/below/the/workspace.ts'],
  ])('%s is shown as %s', (path, shown) => {
    expect(shortPath(path)).toBe(shown);
    expect(shown.length).toBeLessThanOrEqual(30);
  });
});

describe('dropped paths', () => {
  it.each<[unknown, string[]]>([
    [{ paths: ['/a/b.png', '/c'], position: { x: 1, y: 2 } }, ['/a/b.png', '/c']],
    [['/x'], ['/x']],
    ['/single', ['/single']],
    [{ files: ['/f'] }, ['/f']],
  ])('%j gives %j', (payload, paths) => {
    expect(droppedPaths(payload)).toEqual(paths);
  });

  it.each<unknown>([42, null, { paths: 'no' }, [1, 2]])('%j is logged as invalid', (payload) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(droppedPaths(payload)).toEqual([]);
    expect(warn).toHaveBeenCalledWith('Invalid file paths format', payload);
    warn.mockRestore();
  });
});
