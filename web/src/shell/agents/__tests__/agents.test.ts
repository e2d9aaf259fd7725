import { installFakeNative } from '../../../test/fake-native';
import { getAgent, getEnv, QuarnAgents } from '../agents';
import { getPathType, normalizeProjectPath } from '../../stores/paths';
import { displayPath, homeRelativePath, shortenPath } from '../../app/path-display';

describe('agent descriptors', () => {
  it.each([
    ['claude-code', 'Claude Code', 1],
    ['codex', 'Codex CLI', 2],
    ['gemini-cli', 'Gemini CLI', 3],
    ['something-else', 'Claude Code', 1],
  ])('getAgent(%s) is %s with order %i', (id, name, order) => {
    expect(getAgent(id)).toMatchObject({ name, order });
  });

  it('lists the agents in their fixed order', () => {
    expect(QuarnAgents.map((a) => a.id)).toEqual(['claude-code', 'gemini-cli', 'codex']);
  });

  it.each([
    ['claude-code', { apiKey: '  sk-1 \n' }, { ANTHROPIC_AUTH_TOKEN: 'sk-1' }],
    ['claude-code', {}, {}],
    ['claude-code', undefined, {}],
    ['gemini-cli', { apiKey: 'k' }, undefined],
    ['codex', { apiKey: 'k' }, undefined],
  ])('getEnv(%s, %j)', (agent, provider, expected) => {
    const p = provider && { id: 'x', rId: 'r', name: 'X', baseUrl: '', ...provider };
    expect(getEnv(agent, p)).toEqual(expected);
  });
});

describe('useAgentStore.loadAgents', () => {
  it.each([
    ['keeps the sidecar agents in the fixed order', [['codex', {}], ['claude-code', {}]], ['claude-code', 'codex']],
    ['ignores agents the UI does not know', [['auggie'], ['gemini-cli']], ['gemini-cli']],
    ['a reply that is not a list gives no agents', { agents: [] }, []],
  ])('%s', async (_name, reply, expected) => {
    const fake = installFakeNative();
    fake.handlers.service_list_agents = () => reply;
    vi.resetModules();
    const { useAgentStore } = await import('../../stores/agent-store');
    await useAgentStore.getState().loadAgents();
    expect(useAgentStore.getState().agents.map((a) => a.id)).toEqual(expected);
    expect(useAgentStore.getState().loading).toBe(false);
  });

  it('a failing listing propagates and clears the loading flag', async () => {
    const fake = installFakeNative();
    fake.handlers.service_list_agents = () => {
      throw 'Service not running';
    };
    vi.resetModules();
    const { useAgentStore } = await import('../../stores/agent-store');
    await expect(useAgentStore.getState().loadAgents()).rejects.toBe('Service not running');
    expect(useAgentStore.getState().loading).toBe(false);
  });
});

describe('paths', () => {
  it.each([
    ['C:\\work', 'windows'],
    ['d:/work', 'windows'],
    ['/home/ada', 'unix'],
    ['relative\\dir', 'windows'],
    ['', 'unix'],
  ])('getPathType(%j) = %s', (path, type) => expect(getPathType(path)).toBe(type));

  it.each([
    ['', ''],
    ['C:/work/demo', 'C:\\work\\demo'],
    ['/home/ada/x', '/home/ada/x'],
    // A backslash anywhere makes it a Windows path.
    ['/home\\ada/x', '\\home\\ada\\x'],
  ])('normalizeProjectPath(%j) = %j', (path, out) => expect(normalizeProjectPath(path)).toBe(out));

  it.each([
    ['/home/ada/code/x', '~/code/x'],
    ['/Users/ada/x', '~/x'],
    ['C:\\Users\\ada\\x', '~\\x'],
    ['/srv/x', '/srv/x'],
  ])('homeRelativePath(%j) = %j', (path, out) => expect(homeRelativePath(path)).toBe(out));

  it.each([
    ['short stays', '/a/b', 30, '/a/b'],
    ['four parts stay whole', '/aaaaaaaaaa/bbbbbbbbbb/cccccccccc/dddddddddd', 30, '/aaaaaaaaaa/bbbbbbbbbb/cccccccccc/dddddddddd'],
    ['six parts keep two at each end', '~/one/two/three/four/five-long-name', 25, '~/one/.../four/five-long-name'],
    ['backslash paths split at backslashes', 'C:\\aaaa\\bbbb\\cccc\\dddd\\eeee\\ffff', 20, 'C:\\aaaa\\...\\eeee\\ffff'],
  ])('shortenPath: %s', (_name, path, limit, out) => expect(shortenPath(path, limit)).toBe(out));

  it('shows a long home path as ~, its first folder, ... and the last two parts', () => {
    expect(displayPath('/home/ada/projects/clients/acme/web/frontend', 25)).toBe('~/projects/.../web/frontend');
  });
});
