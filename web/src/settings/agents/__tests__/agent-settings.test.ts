import { installFakeNative, type FakeNative } from '../../../test/fake-native';
import { HostService } from '../../../shell/native/host-service';
import { deepMerge } from '../deep-merge';
import { claudeCodeSettingsAdapter, geminiSettingsAdapter } from '../settings-adapters';
import { resetSettingsManagersForTests, saveAllowRule, settingsManagerFor } from '../agent-settings-store';

const HOME = '/home/ada';
const PROJECT = '/work/app';

describe('deep merge', () => {
  it.each([
    ['nested objects merge', [{ a: { x: 1, y: 2 } }, { a: { y: 3 } }], { a: { x: 1, y: 3 } }],
    ['lists are replaced', [{ l: [1, 2] }, { l: [3] }], { l: [3] }],
    ['undefined clears', [{ a: 1, b: 2 }, { a: undefined }], { b: 2 }],
    ['scalars replace objects', [{ a: { x: 1 } }, { a: 'v' }], { a: 'v' }],
    ['null layers skipped', [null, { a: 1 }, undefined], { a: 1 }],
  ])('%s', (_n, layers, expected) => {
    expect(deepMerge(...(layers as Record<string, unknown>[]))).toEqual(expected);
  });

  it('does not share nested objects with its inputs', () => {
    const input = { a: { x: 1 } };
    const out = deepMerge(input);
    (out.a as Record<string, number>).x = 2;
    expect(input.a.x).toBe(1);
  });
});

describe('settings adapters', () => {
  let fake: FakeNative;
  const json = (path: string) => JSON.parse(fake.files.get(path)!);
  beforeEach(async () => {
    HostService.resetOsForTests();
    resetSettingsManagersForTests();
    fake = installFakeNative({ home: HOME, platform: 'linux' });
    await HostService.initializeOs();
  });

  it('Claude Code loads user, project and local settings in order, without env', async () => {
    fake.files.set(`${HOME}/.claude/settings.json`, JSON.stringify({ model: 'a', env: { K: 'v' }, permissions: { allow: ['Read(x)'] } }));
    fake.files.set(`${PROJECT}/.claude/settings.json`, JSON.stringify({ model: 'b', hooks: { h: 1 } }));
    fake.files.set(`${PROJECT}/.claude/settings.local.json`, '{ broken');
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(await claudeCodeSettingsAdapter.load(PROJECT)).toEqual({ model: 'b', hooks: { h: 1 }, permissions: { allow: ['Read(x)'] } });
  });

  it.each([
    ['claude-code', `${PROJECT}/.claude/settings.local.json`, { env: { TOKEN_REF: 'x' }, outputStyle: 'terse', permissions: { deny: ['Bash(rm:*)'] } }],
    ['gemini-cli', `${PROJECT}/.gemini/settings.json`, { theme: 'dark', mcpServers: { m: { command: 'x' } }, model: 'old' }],
  ] as [string, string, Record<string, unknown>][])('%s save writes only the changed keys and keeps every other key', async (agent, path, existing) => {
    fake.files.set(path, JSON.stringify(existing));
    const adapter = agent === 'claude-code' ? claudeCodeSettingsAdapter : geminiSettingsAdapter;
    await adapter.save({ model: 'new', permissions: { allow: ['Read(/a)'] }, ...(agent === 'gemini-cli' ? { ignored: 1 } : {}) }, PROJECT);
    const written = json(path);
    expect(written).toEqual({ ...existing, model: 'new', permissions: { ...((existing.permissions as object) ?? {}), allow: ['Read(/a)'] } });
    expect(fake.files.get(path)).toMatch(/^\{\n {2}"/);
  });

  it('refuses to overwrite a settings file that does not parse', async () => {
    const path = `${PROJECT}/.claude/settings.local.json`;
    fake.files.set(path, '{ "env": { "A": 1 }');
    await expect(claudeCodeSettingsAdapter.save({ model: 'x' }, PROJECT)).rejects.toThrow();
    expect(fake.files.get(path)).toBe('{ "env": { "A": 1 }');
  });

  it('the manager loads once per folder and again when the workspace changes', async () => {
    fake.files.set(`${PROJECT}/.claude/settings.json`, JSON.stringify({ model: 'p' }));
    const manager = settingsManagerFor('claude-code')!;
    const first = await manager.load(PROJECT);
    expect(await manager.load(PROJECT)).toBe(first);
    fake.files.set('/other/.claude/settings.json', JSON.stringify({ model: 'o' }));
    expect(await manager.load('/other')).toEqual({ model: 'o' });
  });

  it('an allow-always rule is added once to the file the adapter writes, nothing else copied', async () => {
    fake.files.set(`${HOME}/.claude/settings.json`, JSON.stringify({ permissions: { allow: ['Read(/home)'] } }));
    fake.files.set(`${PROJECT}/.claude/settings.local.json`, JSON.stringify({ env: { A: '1' }, permissions: { allow: ['Bash(ls)'] } }));
    expect(await saveAllowRule('claude-code', 'Bash(npm test)', PROJECT)).toBe(true);
    expect(await saveAllowRule('claude-code', 'Bash(npm test)', PROJECT)).toBe(false);
    expect(json(`${PROJECT}/.claude/settings.local.json`)).toEqual({ env: { A: '1' }, permissions: { allow: ['Bash(ls)', 'Bash(npm test)'] } });
    expect((await settingsManagerFor('claude-code')!.load(PROJECT)).permissions).toEqual({ allow: ['Bash(ls)', 'Bash(npm test)'] });
  });
});
