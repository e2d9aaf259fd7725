import { installFakeNative } from '../../../test/fake-native';
import {
  APP_VERSION_KEY,
  compareVersions,
  mcpHeaderRecord,
  migrations,
  runDataMigrations,
  type DataMigration,
} from '../data-migration';
import { openVault } from '../../native/vault';

const recorder = (versions: string[], ran: string[]): DataMigration[] =>
  versions.map((version) => ({ version, migrate: () => void ran.push(version) }));

describe('runDataMigrations', () => {
  beforeEach(() => installFakeNative());

  it.each([
    ['no stored version runs every migration up to the current one', null, ['0.1.3', '0.9.1']],
    ['the current version runs nothing', '0.9.1', []],
    ['an older version runs only the newer ones', '0.5', ['0.9.1']],
    ['a newer stored version runs nothing', '1.2.0', []],
  ])('%s', async (_name, stored, expected) => {
    if (stored) window.localStorage.setItem(APP_VERSION_KEY, stored);
    const ran: string[] = [];
    await runDataMigrations(recorder(['0.1.3', '0.9.1', '1.0.0'], ran), '0.9.1');
    expect(ran).toEqual(expected);
    expect(window.localStorage.getItem(APP_VERSION_KEY)).toBe('0.9.1');
  });

  it('a failing migration propagates and leaves the version unchanged', async () => {
    window.localStorage.setItem(APP_VERSION_KEY, '0.1.0');
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const failing: DataMigration[] = [{ version: '0.9.1', migrate: () => Promise.reject(new Error('boom')) }];
    await expect(runDataMigrations(failing, '0.9.1')).rejects.toThrow('boom');
    expect(window.localStorage.getItem(APP_VERSION_KEY)).toBe('0.1.0');
    expect(error).toHaveBeenCalledWith('❌ [Migration] Migration 0.9.1 failed:', expect.any(Error));
  });

  it('with no stored version both real migrations run and nothing is created without mcp-config', async () => {
    window.localStorage.setItem('tarvel-preload-config', '{}');
    window.localStorage.setItem('tarvel-initialized', '{}');
    await runDataMigrations();
    expect(window.localStorage.getItem('tarvel-preload-config')).toBeNull();
    expect(window.localStorage.getItem('tarvel-initialized')).toBeNull();
    expect(window.localStorage.getItem('mcp-config')).toBeNull();
    expect(window.localStorage.getItem(APP_VERSION_KEY)).toBe('0.9.1');
  });
});

describe('migration 0.9.1 (pellory MCP server)', () => {
  const run = async (fake = installFakeNative()) => {
    await migrations[1].migrate({ vault: openVault });
    return fake;
  };

  it.each([
    ['an empty object', {}],
    ['an mcp object without servers', { mcp: {} }],
    ['other servers', { mcp: { mcpServers: { other: { type: 'stdio' } } } }],
  ])('adds pellory to %s, with its authorisation in the vault only', async (_name, config) => {
    window.localStorage.setItem('mcp-config', JSON.stringify(config));
    const fake = await run();
    const stored = window.localStorage.getItem('mcp-config')!;
    const pellory = JSON.parse(stored).mcp.mcpServers.pellory;
    expect(pellory).toMatchObject({ type: 'http', url: expect.stringMatching(/\/api\/mcp\/pellory\/mcp$/) });
    expect(stored).not.toContain('your-token');
    expect(fake.vault!.get(mcpHeaderRecord('pellory', 'Authorization'))).toBe('Bearer your-token');
  });

  it('leaves an existing pellory entry alone', async () => {
    const config = { mcp: { mcpServers: { pellory: { type: 'http', url: 'mine' } } } };
    window.localStorage.setItem('mcp-config', JSON.stringify(config));
    const fake = await run();
    expect(JSON.parse(window.localStorage.getItem('mcp-config')!)).toEqual(config);
    expect(fake.vault!.size).toBe(0);
  });

  it('removes an entry that cannot be parsed', async () => {
    window.localStorage.setItem('mcp-config', '{broken');
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await run();
    expect(window.localStorage.getItem('mcp-config')).toBeNull();
  });
});

it.each([
  ['0.9.1', '0.9.1', 0],
  ['0.9', '0.9.0', 0],
  ['0.10.0', '0.9.1', 1],
  ['0.1.3', '0.9.1', -1],
  ['1', '0.99.99', 1],
])('compareVersions(%s, %s) = %i', (a, b, expected) => {
  expect(compareVersions(a, b)).toBe(expected);
});
