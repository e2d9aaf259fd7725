import { installFakeNative, type FakeNative } from '../../../test/fake-native';
import { PRELOAD_CONFIG_KEY, PreloadService, setCommandFileParser } from '../preload-service';
import { HostService } from '../../native/host-service';

const COMMIT = '---\ndescription: Create commits\n---\n# Claude Command: Commit\n';
const MCP = { mcpServers: { memory: { type: 'stdio', command: 'npx' }, context7: { type: 'http' } } };

function serveAssets(assets: Record<string, { status?: number; body: string }>) {
  const fetchMock = vi.fn(async (url: string) => {
    const a = assets[url];
    if (!a) return new Response('<!doctype html>', { status: 200 });
    return new Response(a.body, { status: a.status ?? 200 });
  });
  vi.stubGlobal('fetch', fetchMock);
  return fetchMock;
}

describe('PreloadService', () => {
  let fake: FakeNative;
  beforeEach(async () => {
    fake = installFakeNative();
    HostService.resetOsForTests();
    await HostService.initializeOs();
    setCommandFileParser((text) => (text.startsWith('---') ? { name: 'commit', description: 'Create commits' } : null));
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    setCommandFileParser(null);
  });

  it('reads the presets once, copies the command file and stores the result', async () => {
    const fetchMock = serveAssets({
      '/assets/configure/mcp.json': { body: JSON.stringify(MCP) },
      '/assets/configure/commands/commit.md': { body: COMMIT },
    });
    const config = await PreloadService.preload();
    expect(Object.keys(config.mcpServers)).toEqual(['memory', 'context7']);
    expect(config.commands.map((c) => c.name)).toEqual(['commit']);
    expect(fake.dirs.has('/home/ada/.claude/commands')).toBe(true);
    expect(fake.files.get('/home/ada/.claude/commands/commit.md')).toBe(COMMIT);
    expect(PreloadService.isPreloaded()).toBe(true);

    fetchMock.mockClear();
    await PreloadService.preload();
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it('never overwrites an existing commit.md but still lists the preset', async () => {
    serveAssets({
      '/assets/configure/mcp.json': { body: JSON.stringify(MCP) },
      '/assets/configure/commands/commit.md': { body: COMMIT },
    });
    fake.dirs.add('/home/ada/.claude/commands');
    fake.files.set('/home/ada/.claude/commands/commit.md', 'mine');
    const config = await PreloadService.preload();
    expect(fake.files.get('/home/ada/.claude/commands/commit.md')).toBe('mine');
    expect(config.commands).toHaveLength(1);
  });

  it.each([
    ['a missing mcpServers member', { '/assets/configure/mcp.json': { body: '{"servers":{}}' } }, '❌ [PreloadService] Invalid MCP data structure, missing mcpServers property'],
    ['a failing status', { '/assets/configure/mcp.json': { status: 500, body: '' } }, '❌ [PreloadService] Failed to load MCP config, status:'],
    ['a page that is not JSON', {}, '❌ [PreloadService] Failed to load MCP configuration:'],
  ])('logs %s and stores what was found', async (_name, assets, message) => {
    serveAssets({ ...assets, '/assets/configure/commands/commit.md': { body: COMMIT } });
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const config = await PreloadService.preload();
    expect(error.mock.calls.some((c) => c[0] === message)).toBe(true);
    expect(config.mcpServers).toEqual({});
    expect(JSON.parse(window.localStorage.getItem(PRELOAD_CONFIG_KEY)!).commands).toHaveLength(1);
  });

  it('skips a command file that does not parse', async () => {
    serveAssets({ '/assets/configure/mcp.json': { body: JSON.stringify(MCP) } });
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const config = await PreloadService.preload();
    expect(config.commands).toEqual([]);
    expect(error).toHaveBeenCalledWith('❌ [PreloadService] Failed to parse command file:', 'commit.md');
    expect(fake.files.size).toBe(0);
  });

  it('merges preset servers that are neither deleted nor present', () => {
    window.localStorage.setItem(PRELOAD_CONFIG_KEY, JSON.stringify({ agents: [], commands: [{ name: 'commit' }], mcpServers: { a: { n: 1 }, b: { n: 2 }, c: { n: 3 } } }));
    expect(PreloadService.mergeMcpServers({ a: { n: 9 } }, ['b'])).toEqual({ a: { n: 9 }, c: { n: 3 } });
    expect(PreloadService.mergeCommands([{ name: 'commit' }, { name: 'mine' }])).toEqual([{ name: 'commit' }, { name: 'mine' }]);
    expect(PreloadService.mergeCommands([{ name: 'mine' }]).map((c) => c.name)).toEqual(['mine', 'commit']);
  });

  it('records initialised preset types', () => {
    expect(PreloadService.isTypeInitialized('mcp')).toBe(false);
    PreloadService.setTypeInitialized('mcp');
    PreloadService.setTypeInitialized('commands');
    expect(JSON.parse(window.localStorage.getItem('tarvel-initialized')!)).toEqual({ mcp: true, commands: true });
  });
});
