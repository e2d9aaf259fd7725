import { installFakeNative } from '../../../test/fake-native';

async function load() {
  vi.resetModules();
  const startup = await import('../startup');
  const ws = await import('../../stores/workspace-store');
  const agents = await import('../../stores/agent-store');
  return { ...startup, ...ws, ...agents };
}

describe('start-up chain A', () => {
  beforeEach(() => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response('<!doctype html>')));
  });
  afterEach(() => vi.unstubAllGlobals());

  it('migrates, restores the workspace, loads presets and agents', async () => {
    const fake = installFakeNative();
    fake.handlers.service_list_agents = () => [['claude-code'], ['codex']];
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { initializeApp, useWorkspaceStore, useAgentStore } = await load();
    await initializeApp();
    expect(window.localStorage.getItem('tarvel-app-version')).toBe('0.9.1');
    expect(useWorkspaceStore.getState().currentWorkspace).toBe('/home/ada/QuarnProject');
    expect(window.localStorage.getItem('tarvel-preload-config')).not.toBeNull();
    expect(useAgentStore.getState().agents.map((a) => a.id)).toEqual(['claude-code', 'codex']);
    expect(useAgentStore.getState().loading).toBe(false);
  });

  it('a failing migration stops before the workspace and the agents, and runs again next time', async () => {
    const fake = installFakeNative();
    fake.handlers.service_list_agents = () => [['claude-code']];
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const remove = vi.spyOn(Storage.prototype, 'removeItem').mockImplementation(() => {
      throw new Error('storage is read-only');
    });
    const { initializeApp, useWorkspaceStore, useAgentStore } = await load();
    expect(useAgentStore.getState().loading).toBe(true);
    await initializeApp();
    expect(errors).toHaveBeenCalledWith('❌❌❌ [App] Failed to initialize application');
    expect(useWorkspaceStore.getState().currentWorkspace).toBe('');
    expect(fake.callsOf('service_list_agents')).toHaveLength(0);
    // The page is usable without agents: no loading mark stays.
    expect(useAgentStore.getState().loading).toBe(false);
    expect(window.localStorage.getItem('tarvel-app-version')).toBeNull();

    remove.mockRestore();
    const again = await load();
    await again.initializeApp();
    expect(window.localStorage.getItem('tarvel-app-version')).toBe('0.9.1');
    expect(fake.callsOf('service_list_agents')).toHaveLength(1);
  });
});
