import { installFakeNative, settle } from '../../../test/fake-native';

async function load() {
  vi.resetModules();
  const persist = await import('../persist');
  const workers = await import('../worker-store');
  const agents = await import('../agent-store');
  const global = await import('../global-store');
  await persist.whenHydrated(workers.useWorkerStore);
  await persist.whenHydrated(agents.useAgentStore);
  return { ...persist, ...workers, ...agents, ...global };
}

const claude = { id: 'claude-code', name: 'Claude Code', version: '1', loginMethod: '/login', availableProviders: [], defaultProvider: { id: 'anthropic', rId: 'default', name: 'Anthropic', baseUrl: '' } } as never;

const storedEntry = (fake: ReturnType<typeof installFakeNative>, name: string) => {
  const text = [...fake.kv.values()][0]?.[name];
  return text === undefined ? undefined : JSON.parse(text as string);
};

describe('createPeristStore', () => {
  it('writes one entry per store in store.json as the JSON text of {state, version}', async () => {
    const fake = installFakeNative();
    const { useWorkerStore } = await load();
    useWorkerStore.getState().addWorker({ id: 'w1', agent: claude, status: 'streaming', session: { id: 's', agentId: 'claude-code', status: 'running', instanceId: 'i' } });
    useWorkerStore.getState().setCurrentWorkerId('w1');
    await settle();
    expect(fake.callsOf('plugin:store|load')[0]).toMatchObject({ path: 'store.json' });
    const entry = storedEntry(fake, 'worker-storage');
    expect(entry.version).toBe(1);
    expect(entry.state.currentWorkerId).toBe('w1');
    // The live session and status never reach the file.
    expect(entry.state.workers[0]).not.toHaveProperty('session');
    expect(entry.state.workers[0]).not.toHaveProperty('status');
  });

  it('marks the page hydrated once a store has loaded, even when loading fails', async () => {
    const fake = installFakeNative();
    fake.handlers['plugin:store|load'] = () => {
      throw 'no store plugin';
    };
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { useGlobalStore } = await load();
    expect(useGlobalStore.getState().isHydrated).toBe(true);
    expect(errors).toHaveBeenCalled();
  });

  it.each([
    ['older entry takes the local-storage fields of the same name', 0, JSON.stringify({ state: { currentWorkerId: 'legacy' }, version: 0 }), 'legacy'],
    ['plain JSON object fields are merged as well', 0, JSON.stringify({ currentWorkerId: 'plain' }), 'plain'],
    ['unparsable local storage keeps the stored state', 0, '{nope', 'stored'],
    ['an entry of the current version ignores local storage', 1, JSON.stringify({ currentWorkerId: 'legacy' }), 'stored'],
  ])('%s', async (_name, version, legacy, expected) => {
    const fake = installFakeNative();
    fake.kv.set('store.json', { 'worker-storage': JSON.stringify({ state: { currentWorkerId: 'stored', workers: [] }, version }) });
    window.localStorage.setItem('worker-storage', legacy);
    const { useWorkerStore } = await load();
    expect(useWorkerStore.getState().currentWorkerId).toBe(expected);
  });

  it('keeps API keys in the vault only and joins them back on load', async () => {
    const fake = installFakeNative();
    const { useWorkerStore, useAgentStore, workerApiKeyRecord, providerApiKeyRecord } = await load();
    const provider = { id: 'x', rId: 'r1', name: 'X', baseUrl: 'https://x', apiKey: 'sk-secret' };
    useWorkerStore.getState().addWorker({ id: 'w1', agent: claude, currentProvider: provider });
    useAgentStore.getState().setProvidersMap({ 'claude-code': [provider], 'gemini-cli': [], codex: [] });
    await settle();
    await settle();
    const fileText = JSON.stringify([...fake.kv.values()]);
    expect(fileText).not.toContain('sk-secret');
    expect(fake.vault!.get(workerApiKeyRecord('w1'))).toBe('sk-secret');
    expect(fake.vault!.get(providerApiKeyRecord('claude-code', 'r1'))).toBe('sk-secret');

    // A new page restores the records with their keys.
    const again = await load();
    expect(again.useWorkerStore.getState().getWorker('w1')?.currentProvider?.apiKey).toBe('sk-secret');
    expect(again.useAgentStore.getState().providersMap['claude-code'][0].apiKey).toBe('sk-secret');
  });

  it('empties the vault record of a key that is gone', async () => {
    const fake = installFakeNative();
    const { useWorkerStore, workerApiKeyRecord } = await load();
    useWorkerStore.getState().addWorker({ id: 'w1', agent: claude, currentProvider: { id: 'x', rId: 'r', name: 'X', baseUrl: '', apiKey: 'k1' } });
    await settle();
    await settle();
    useWorkerStore.getState().deleteWorker({ id: 'w1' });
    await settle();
    await settle();
    expect(fake.vault!.get(workerApiKeyRecord('w1'))).toBe('');
  });

  it('drops API keys rather than writing them in the clear when the vault is missing', async () => {
    const fake = installFakeNative({ vault: false });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { useWorkerStore } = await load();
    useWorkerStore.getState().addWorker({ id: 'w1', agent: claude, currentProvider: { id: 'x', rId: 'r', name: 'X', baseUrl: '', apiKey: 'sk-secret' } });
    await settle();
    await settle();
    expect(JSON.stringify([...fake.kv.values()])).not.toContain('sk-secret');
    expect(storedEntry(fake, 'worker-storage').state.workers[0].currentProvider.name).toBe('X');
  });

  it('loads the agents only once the stored provider lists are in, so the defaults never overwrite them', async () => {
    const fake = installFakeNative();
    const saved = { id: 'x', rId: 'r1', name: 'X', baseUrl: 'https://x' };
    fake.kv.set('store.json', { 'agent-storage': JSON.stringify({ state: { providersMap: { 'claude-code': [saved], 'gemini-cli': [], codex: [] } }, version: 1 }) });
    fake.vault!.set('agent-storage/claude-code/r1/apiKey', 'sk-saved');
    fake.handlers.service_list_agents = () => ['claude-code'];
    // The vault answers late: the stored copy is still loading when the agents are asked for.
    let release!: () => void;
    const late = new Promise<void>((r) => (release = r));
    fake.handlers['plugin:secret-store|get_store_record'] = async ({ key }) => {
      await late;
      const v = fake.vault!.get(key as string);
      return v === undefined ? null : Array.from(new TextEncoder().encode(v));
    };
    vi.resetModules();
    const { useAgentStore } = await import('../agent-store');
    const { whenHydrated } = await import('../persist');
    const loading = useAgentStore.getState().loadAgents();
    for (let i = 0; i < 5; i++) await settle();
    release();
    await loading;
    await whenHydrated(useAgentStore);
    await settle();
    expect(useAgentStore.getState().agents.map((a) => a.id)).toEqual(['claude-code']);
    expect(useAgentStore.getState().providersMap['claude-code']).toEqual([{ ...saved, apiKey: 'sk-saved' }]);
    expect(storedEntry(fake, 'agent-storage').state.providersMap['claude-code']).toEqual([saved]);
    expect(fake.vault!.get('agent-storage/claude-code/r1/apiKey')).toBe('sk-saved');
  });
});
