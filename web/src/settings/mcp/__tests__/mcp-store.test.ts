import { installFakeNative, type FakeNative } from '../../../test/fake-native';
import {
  buildRows,
  readStoredConfigSet,
  effectiveType,
  parseServerForm,
  sessionServers,
  shortError,
  sortRows,
  type McpServerConfig,
  type McpServerState,
} from '../mcp-config';

describe('effective type', () => {
  it.each<[McpServerConfig, string | undefined]>([
    [{ type: 'stdio' }, 'stdio'],
    [{ type: 'http', command: 'x' }, 'http'],
    [{ type: 'sse' }, 'sse'],
    [{ type: 'websocket', command: 'npx' }, 'stdio'],
    [{ command: 'npx', url: 'https://x/sse' }, 'stdio'],
    [{ url: 'https://x.test/SSE/v1' }, 'sse'],
    [{ url: 'https://x.test/mcp' }, 'http'],
    [{ type: 'websocket' }, undefined],
    [{}, undefined],
  ])('%j is %s', (config, type) => expect(effectiveType(config)).toBe(type));
});

describe('rows', () => {
  const config = readStoredConfigSet({
    mcp: { mcpServers: { b: { command: 'x' }, a: { url: 'u' } } },
    claudeclimcp: { mcpServers: { c: { command: 'c' } }, projects: { '/p': { d: { command: 'd' } } } },
    geminiclimcp: { mcpServers: { e: { command: 'e' } }, projects: { 'C:\\w': { f: { command: 'f' } } } },
  }).config;

  it('are listed by section, with ids naming the source and the project', () => {
    expect(buildRows(config, {}).map((r) => r.id)).toEqual([
      'mcp-b',
      'mcp-a',
      'claudeclimcp-c',
      'claudeclimcp-/p-d',
      'geminiclimcp-e',
      'geminiclimcp-C:\\w-f',
    ]);
  });

  it('keep their state when rebuilt keeping it, and start over otherwise', () => {
    const first = buildRows(config, { 'mcp-b': true });
    expect(first[0]).toMatchObject({ enabled: true, changed: true, status: 'disconnected', source: 'mcp' });
    const checked = first.map((r) => (r.id === 'mcp-b' ? { ...r, changed: false, status: 'error' as const, error: 'x' } : r));
    expect(buildRows(config, {}, checked)[0]).toMatchObject({ enabled: true, changed: false, status: 'error', error: 'x' });
    expect(buildRows(config, {})[0]).toMatchObject({ enabled: false, changed: true, status: 'disconnected' });
    expect(buildRows(config, {})[3]).toMatchObject({ projectPath: '/p', source: 'claudeclimcp' });
  });

  it('sort enabled maker presets first, then enabled, then disabled presets, then by name', () => {
    const row = (name: string, enabled: boolean) => ({ id: name, name, enabled }) as McpServerState;
    const rows = [row('zeta', false), row('Pellory', false), row('beta', true), row('korb-mcp-server', true), row('vorlind', true), row('Alpha', false)];
    expect(sortRows(rows).map((r) => r.name)).toEqual(['vorlind', 'korb-mcp-server', 'beta', 'Pellory', 'Alpha', 'zeta']);
  });

  it.each([
    ['MCP error: Auth required by server', 'Authentication required'],
    ['HTTP 403 Forbidden', 'Access forbidden'],
    ['got 401 Unauthorized', 'Unauthorized access'],
    ['HTTP status client error (404)', 'Connection failed'],
    ['Transport error: reset', 'Transport error'],
    ['MCP 协议错误: bad', 'MCP protocol error'],
    ['x'.repeat(51), `${'x'.repeat(50)}...`],
    ['short', 'short'],
  ])('shortens %j', (error, text) => expect(shortError(error)).toBe(text));
});

describe('servers for a new session', () => {
  beforeEach(() => vi.spyOn(console, 'warn').mockImplementation(() => {}));
  it('put the built-in endpoint first, then enabled catalogue servers only', () => {
    const config = readStoredConfigSet({
      mcp: {
        mcpServers: {
          memory: { command: 'npx', args: ['@modelcontextprotocol/server-memory'], env: { A: '1' } },
          web: { url: 'https://x.test/sse', headers: { H: 'v' } },
          off: { command: 'npx' },
          broken: { type: 'stdio' },
          remote: { type: 'http' },
          odd: { type: 'ws' },
          keyed: { type: 'http', url: 'https://k.test/mcp', headers: { Authorization: 'Bearer your_api_key' } },
        },
      },
      claudeclimcp: { mcpServers: { imported: { command: 'x' } } },
    }).config;
    const on = Object.fromEntries(['memory', 'web', 'broken', 'remote', 'odd', 'keyed', 'imported'].map((n) => [`mcp-${n}`, true]));
    on['claudeclimcp-imported'] = true;
    expect(sessionServers(config, on, 4321)).toEqual([
      { name: 'quarn_internal_tool', type: 'http', url: 'http://127.0.0.1:4321/mcp', headers: [] },
      { name: 'memory', command: 'npx', args: ['@modelcontextprotocol/server-memory'], env: [{ name: 'A', value: '1' }] },
      { name: 'web', type: 'sse', url: 'https://x.test/sse', headers: [{ name: 'H', value: 'v' }] },
    ]);
  });

  it('list the built-in entry once, also when the catalogue names one like it', () => {
    const config = readStoredConfigSet({ mcp: { mcpServers: { quarn_internal_tool: { type: 'http', url: 'http://127.0.0.1:1/mcp' } } } }).config;
    const out = sessionServers(config, { 'mcp-quarn_internal_tool': true }, 8765);
    expect(out.map((e) => e.name)).toEqual(['quarn_internal_tool']);
  });
});

describe('the server form', () => {
  it.each([
    ['complete format', '{"mcpServers":{"a":{"command":"x"},"b":{}}}', '', { name: 'a', config: { command: 'x' } }],
    ['name-keyed', '{"s":{"url":"u"}}', '', { name: 's', config: { url: 'u' } }],
    ['simple with a name', '{"type":"stdio","command":"npx"}', 'mine', { name: 'mine', config: { type: 'stdio', command: 'npx' } }],
    ['empty text stands for the example', '', '', { name: 'my-mcp-server' }],
  ])('reads the %s', (_n, text, name, expected) => expect(parseServerForm(text, name)).toMatchObject(expected));

  it.each([
    ['{"mcpServers":{}}', '', 'No MCP servers found in configuration'],
    ['{}', '', 'No MCP servers found in configuration'],
    ['{"a":{},"b":{}}', '', 'Multiple servers found. Please provide only one server configuration.'],
    ['{"type":"stdio","command":"npx"}', ' ', 'Server name is required. Please provide a name for the server.'],
    ['{"type":"stdio"}', 'n', 'Invalid MCP configuration format. Expected one of:'],
    ['[1]', 'n', 'Invalid MCP configuration format'],
    // A server whose configuration no session, save or secret store could use.
    ['{"typo": null}', '', 'Server "typo": its configuration must be an object'],
    ['{"mcpServers": {"x": 5}}', '', 'Server "x": its configuration must be an object'],
    ['{"x": "npx my-server"}', '', 'Server "x": its configuration must be an object'],
    ['{"x": [{"command": "npx"}]}', '', 'Server "x": its configuration must be an object'],
    ['{"x": {"command": 5}}', '', 'Server "x": "command" must be a text'],
    ['{"type": "http", "url": ["u"]}', 'web', 'Server "web": "url" must be a text'],
    ['{"x": {"command": "npx", "args": "-y my-server"}}', '', 'Server "x": "args" must be a list of texts'],
    ['{"x": {"url": "u", "headers": "Bearer k"}}', '', 'Server "x": "headers" must be an object whose values are texts'],
    ['{"x": {"command": "npx", "env": {"PORT": 8080}}}', '', 'Server "x": "env" must be an object whose values are texts'],
  ])('refuses %s', (text, name, message) => expect(() => parseServerForm(text, name)).toThrow(message));

  it.each([
    ['absent and null fields', '{"x": {"command": "npx", "args": null, "env": null, "url": null}}'],
    ['texts everywhere', '{"x": {"type": "http", "url": "u", "headers": {"A": "b"}, "env": {}, "args": []}}'],
  ])('takes %s', (_n, text) => expect(parseServerForm(text, '')).toMatchObject({ name: 'x' }));
});

describe('the MCP store', () => {
  let fake: FakeNative;
  async function load() {
    fake = installFakeNative();
    vi.resetModules();
    return import('../mcp-store');
  }

  it('keeps header and env values in the vault only, and joins them back on load', async () => {
    const { useMcpStore } = await load();
    useMcpStore.getState().addMcpServer('web', { type: 'http', url: 'https://x.test/mcp', headers: { Authorization: 'Bearer s3cret' } });
    useMcpStore.getState().addClaudeCliMcpServer('cli', { command: 'x', env: { TOKEN: 'tok-9' } }, '/proj');
    const stored = window.localStorage.getItem('mcp-config')!;
    expect(stored).not.toContain('s3cret');
    expect(stored).not.toContain('tok-9');
    expect(JSON.parse(stored).mcp.mcpServers.web.headers).toEqual({ Authorization: '' });
    await vi.waitFor(() => expect([...fake.vault!.values()]).toEqual(expect.arrayContaining(['Bearer s3cret', 'tok-9'])));
    expect(fake.vault!.get('mcp-config/web/headers/Authorization')).toBe('Bearer s3cret');
    useMcpStore.setState({ config: readStoredConfigSet({}).config, servers: [] });
    await useMcpStore.getState().loadConfig();
    expect(useMcpStore.getState().config.mcp.mcpServers.web.headers).toEqual({ Authorization: 'Bearer s3cret' });
    expect(useMcpStore.getState().config.claudeclimcp.projects['/proj'].cli.env).toEqual({ TOKEN: 'tok-9' });
  });

  it('leaves out stored entries no server can be made of, says so, and saves and starts sessions without them', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { useMcpStore } = await load();
    window.localStorage.setItem(
      'mcp-config',
      JSON.stringify({
        mcp: { mcpServers: { good: { command: 'npx' }, typo: null, five: 5, strung: { url: 'u', headers: 'Bearer k' } } },
        claudeclimcp: { mcpServers: { list: [] }, projects: { '/p': { bad: 'x', kept: { command: 'c' } }, '/q': null } },
        geminiclimcp: 7,
      }),
    );
    window.localStorage.setItem('mcp-enabled-states', JSON.stringify({ 'mcp-good': true, 'mcp-typo': true, 'mcp-strung': true }));
    const s = useMcpStore.getState;
    await s().loadConfig();
    expect(s().servers.map((r) => r.id)).toEqual(['mcp-good', 'claudeclimcp-/p-kept']);
    expect(s().skippedEntries.map((e) => [e.source, e.name, e.projectPath])).toEqual([
      ['mcp', 'typo', undefined],
      ['mcp', 'five', undefined],
      ['mcp', 'strung', undefined],
      ['claudeclimcp', 'list', undefined],
      ['claudeclimcp', 'bad', '/p'],
    ]);
    expect(warn.mock.calls.flat().join('\n')).toContain('Skipped the stored MCP server typo (mcp)');
    // Sessions start with the usable servers, and a save no longer throws.
    expect(s().getEnabledMcpServersForSession().map((e) => e.name)).toEqual(['quarn_internal_tool', 'good']);
    await s().toggleServer('claudeclimcp-/p-kept', true);
    expect(JSON.parse(window.localStorage.getItem('mcp-config')!).mcp.mcpServers).toEqual({ good: { command: 'npx' } });
  });

  it('imports the servers of Claude Code that a session can use, and leaves out the others', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { useMcpStore, importMcpFromClaude } = await load();
    fake.files.set(
      '/home/ada/.claude.json',
      JSON.stringify({ mcpServers: { ok: { command: 'npx', args: ['-y', 'x'], extra: 1 }, numbered: { command: 'npx', args: [1] }, gone: null } }),
    );
    await importMcpFromClaude();
    expect(useMcpStore.getState().config.claudeclimcp.mcpServers).toEqual({ ok: { command: 'npx', args: ['-y', 'x'] } });
    expect(warn.mock.calls.flat().join('\n')).toContain('Skipped the MCP server numbered of Claude Code: "args" must be a list of texts');
  });

  it('takes a value an older build stored in the clear, and moves it to the vault at the next save', async () => {
    const { useMcpStore } = await load();
    window.localStorage.setItem('mcp-config', JSON.stringify({ mcp: { mcpServers: { old: { url: 'u', headers: { K: 'clear' } } } } }));
    await useMcpStore.getState().loadConfig();
    expect(useMcpStore.getState().config.mcp.mcpServers.old.headers).toEqual({ K: 'clear' });
    useMcpStore.getState().saveConfig();
    expect(window.localStorage.getItem('mcp-config')).not.toContain('clear');
  });

  it('keeps a deleted preset from coming back, and deleting resets every row', async () => {
    const { useMcpStore } = await load();
    const preload = await import('../../../shell/presets/preload-service');
    window.localStorage.setItem(
      preload.PRELOAD_CONFIG_KEY,
      JSON.stringify({ agents: [], commands: [], mcpServers: { memory: { command: 'npx' }, pellory: { type: 'http', url: 'u' } } }),
    );
    const s = useMcpStore.getState;
    s().mergePreloadedMcpServers();
    expect(s().servers.map((r) => [r.id, r.enabled])).toEqual([
      ['mcp-memory', false],
      ['mcp-pellory', false],
    ]);
    s().setRow('mcp-pellory', { status: 'connected', changed: false });
    s().deleteMcpServer('memory');
    expect(s().deletedPreloadMcpServers).toEqual(['memory']);
    expect(s().servers).toEqual([expect.objectContaining({ id: 'mcp-pellory', status: 'disconnected', changed: true })]);
    window.localStorage.removeItem(preload.INITIALIZED_KEY);
    s().mergePreloadedMcpServers();
    expect(Object.keys(s().config.mcp.mcpServers)).toEqual(['pellory']);
    expect(JSON.parse(window.localStorage.getItem('mcp-deleted-preload')!)).toEqual(['memory']);
  });

  it('passes a switch to the running session, the server converted for it', async () => {
    const { useMcpStore } = await load();
    fake.handlers.service_update_session_mcp_servers = () => ({ success: true });
    const s = useMcpStore.getState;
    s().addClaudeCliMcpServer('imported', { command: 'node', args: ['x.js'] });
    await s().toggleServer('claudeclimcp-imported', true);
    expect(fake.callsOf('service_update_session_mcp_servers')).toEqual([]);
    s().setCurrentSessionId('sess-1');
    await s().toggleServer('claudeclimcp-imported', false);
    expect(fake.callsOf('service_update_session_mcp_servers')).toEqual([
      { sessionId: 'sess-1', action: 'remove', servers: [{ name: 'imported', command: 'node', args: ['x.js'], env: [] }] },
    ]);
    expect(s().servers[0]).toMatchObject({ enabled: false, status: 'disconnected' });
    expect(JSON.parse(window.localStorage.getItem('mcp-enabled-states')!)).toEqual({ 'claudeclimcp-imported': false });
  });

  it.each([
    [{ command: 'npx' }, undefined, { success: true }],
    [{ type: 'stdio' }, undefined, { success: false, error: 'stdio 类型服务器缺少 command 配置' }],
    [{ type: 'http' }, undefined, { success: false, error: 'HTTP/SSE 服务器缺少 URL 配置' }],
    [{ type: 'ws' }, undefined, { success: false, error: '不支持的 MCP 服务器类型: ws' }],
    [{ url: 'https://x.test/mcp' }, () => ({ success: true, tools: [{ name: 't' }], response_time: 7 }), { success: true, tools: [{ name: 't' }], response_time: 7 }],
    [{ url: 'https://x.test/mcp' }, () => Promise.reject('refused'), { success: false, error: 'refused' }],
    [{ url: 'https://x.test/mcp', headers: { A: 'your-token' } }, () => ({ success: true }), { success: false }],
  ])('probes %j', async (config, handler, expected) => {
    const { McpTester } = await load();
    if (handler) fake.handlers.test_mcp_http_server = handler as () => unknown;
    const result = await McpTester.testMcpConnectivity(config as McpServerConfig);
    expect(result).toMatchObject(expected);
    expect(typeof result.response_time).toBe('number');
    if ((config as McpServerConfig).headers) expect(fake.callsOf('test_mcp_http_server')).toEqual([]);
    else if (handler) expect(fake.callsOf('test_mcp_http_server')[0]).toMatchObject({ config: { url: 'https://x.test/mcp', server_type: 'http' } });
  });

  it('gives sessions the endpoint\'s own entry, with its Authorization header, once known', async () => {
    const { useMcpStore, loadBuiltinMcpServer } = await load();
    fake.handlers.get_mcp_server_port = () => 4000;
    const own = { name: 'quarn_internal_tool', type: 'http', url: 'http://127.0.0.1:4000/mcp', headers: [{ name: 'Authorization', value: 'Bearer run-secret' }] };
    fake.handlers.get_builtin_mcp_server = () => own;
    expect(useMcpStore.getState().getEnabledMcpServersForSession()[0]).toMatchObject({ url: 'http://127.0.0.1:8765/mcp', headers: [] });
    await loadBuiltinMcpServer();
    expect(useMcpStore.getState().getEnabledMcpServersForSession()).toEqual([own]);
  });

  it('asks for the built-in port once, and falls back to 8765', async () => {
    const { getMcpServerPort } = await load();
    let asked = 0;
    fake.handlers.get_mcp_server_port = () => (asked++, 0);
    expect(await Promise.all([getMcpServerPort(), getMcpServerPort()])).toEqual([8765, 8765]);
    expect(await getMcpServerPort()).toBe(8765);
    expect(asked).toBe(1);
  });
});
