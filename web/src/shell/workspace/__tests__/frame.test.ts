import { installFakeNative, settle } from '../../../test/fake-native';
import { frameLayout, conversationStage } from '../frame-layout';
import { drawSuggestions, STARTER_SUGGESTIONS } from '../suggestions';
import { ClaudeCodeAgent, CodexAgent, GeminiAgent } from '../../agents/agents';

const base = { isMain: true, welcomeMode: false, activated: false, workerCount: 2, conversationCollapsed: false, previewCollapsed: true };

describe('frameLayout', () => {
  it.each([
    ['main window with a project and workers shows the strip', {}, { showStrip: true, showWelcome: false }],
    ['main window without workers hides the strip', { workerCount: 0 }, { showStrip: false }],
    ['main window in welcome mode shows the welcome page', { welcomeMode: true }, { showStrip: false, showWelcome: true }],
    ['another window shows the strip once activated', { isMain: false, welcomeMode: true, activated: true, workerCount: 0 }, { showStrip: true, showWelcome: false }],
    ['another window in welcome mode', { isMain: false, welcomeMode: true }, { showStrip: false, showWelcome: true }],
    ['welcome needs the conversation side open', { welcomeMode: true, conversationCollapsed: true, previewCollapsed: false }, { showWelcome: false }],
    ['both sides collapsed show the notice', { conversationCollapsed: true, previewCollapsed: true }, { noPanels: true, showWelcome: false }],
    ['the handle needs both sides', { previewCollapsed: false }, { showSeparator: true }],
    ['no handle with one side', {}, { showSeparator: false }],
  ])('%s', (_name, input, expected) => {
    expect(frameLayout({ ...base, ...input })).toMatchObject(expected);
  });

  it.each([
    [1025, 'wide'],
    [1024, 'desktop'],
    [641, 'desktop'],
    [640, 'tablet'],
    [400, 'mobile'],
  ])('width %i is stage %s', (w, stage) => expect(conversationStage(w)).toBe(stage));
});

describe('workers', () => {
  async function load() {
    const fake = installFakeNative();
    vi.resetModules();
    const store = await import('../../stores/worker-store');
    const persist = await import('../../stores/persist');
    await persist.whenHydrated(store.useWorkerStore);
    return { fake, ...store, ...(await import('../built-in-workers')), ...(await import('../WorkerStrip')) };
  }

  it('adds one built-in worker per agent in strip order and makes the first current', async () => {
    const { useWorkerStore, addBuiltInWorkers } = await load();
    addBuiltInWorkers([ClaudeCodeAgent, GeminiAgent, CodexAgent]);
    const s = useWorkerStore.getState();
    expect(s.workers.map((w) => w.id)).toEqual(['claude-code-default', 'codex-default', 'gemini-cli-default']);
    expect(s.workers.every((w) => w.removable === false)).toBe(true);
    expect(s.currentWorkerId).toBe('claude-code-default');
  });

  it('adds nothing without agents', async () => {
    const { useWorkerStore, addBuiltInWorkers } = await load();
    addBuiltInWorkers([]);
    expect(useWorkerStore.getState().workers).toEqual([]);
  });

  it('keeps the current worker and a stored provider when the agents are loaded again', async () => {
    const { useWorkerStore, addBuiltInWorkers } = await load();
    addBuiltInWorkers([ClaudeCodeAgent, CodexAgent]);
    const provider = { id: 'x', rId: 'r', name: 'X', baseUrl: '' };
    useWorkerStore.getState().updateWorker({ id: 'claude-code-default', currentProvider: provider });
    useWorkerStore.getState().setCurrentWorkerId('codex-default');
    addBuiltInWorkers([ClaudeCodeAgent, CodexAgent]);
    expect(useWorkerStore.getState().currentWorkerId).toBe('codex-default');
    expect(useWorkerStore.getState().getWorker('claude-code-default')?.currentProvider).toEqual(provider);
    expect(useWorkerStore.getState().workers).toHaveLength(2);
  });

  it('an added worker is removable, current and a copy of the descriptor', async () => {
    const { useWorkerStore, addWorkerFor } = await load();
    const w = addWorkerFor(CodexAgent);
    expect(w).toMatchObject({ removable: true, agent: { id: 'codex' } });
    expect(w.agent).not.toBe(CodexAgent);
    expect(w.agent.defaultProvider).not.toBe(CodexAgent.defaultProvider);
    expect(useWorkerStore.getState().currentWorkerId).toBe(w.id);
  });

  it('deleting the current worker stops its instance and hands the current role on', async () => {
    const { fake, useWorkerStore, addBuiltInWorkers, addWorkerFor, deleteWorkerAndSession, ensureCurrentWorker } = await load();
    fake.handlers.service_destroy_instance = () => {
      throw 'Instance not found';
    };
    vi.spyOn(console, 'error').mockImplementation(() => {});
    addBuiltInWorkers([ClaudeCodeAgent]);
    const added = addWorkerFor(GeminiAgent);
    useWorkerStore.getState().updateWorker({ id: added.id, session: { id: 's', agentId: 'gemini-cli', status: 'running', instanceId: 'inst-1' } });
    await deleteWorkerAndSession(useWorkerStore.getState().getWorker(added.id)!);
    ensureCurrentWorker();
    expect(fake.callsOf('service_destroy_instance')).toEqual([{ agentInstanceId: 'inst-1' }]);
    expect(useWorkerStore.getState().workers.map((w) => w.id)).toEqual(['claude-code-default']);
    expect(useWorkerStore.getState().currentWorkerId).toBe('claude-code-default');
  });

  it('ensureCurrentWorker repairs a current id that names no worker', async () => {
    const { useWorkerStore, addBuiltInWorkers, ensureCurrentWorker } = await load();
    addBuiltInWorkers([CodexAgent]);
    useWorkerStore.getState().setCurrentWorkerId('gone');
    ensureCurrentWorker();
    expect(useWorkerStore.getState().currentWorkerId).toBe('codex-default');
    await settle();
  });
});

describe('starter suggestions', () => {
  it('has 52 entries in four categories with unique ids', () => {
    const count = (c: string) => STARTER_SUGGESTIONS.filter((s) => s.category === c).length;
    expect([count('game'), count('app'), count('analysis'), count('progress')]).toEqual([12, 16, 11, 13]);
    expect(new Set(STARTER_SUGGESTIONS.map((s) => s.id)).size).toBe(52);
    expect(STARTER_SUGGESTIONS[0].id).toBe('game_snake');
    expect(STARTER_SUGGESTIONS[51].id).toBe('progress_history');
  });

  it('draws three distinct entries, even from a poor random source', () => {
    for (const random of [Math.random, () => 0.5]) {
      const drawn = drawSuggestions(3, random);
      expect(new Set(drawn.map((s) => s.id)).size).toBe(3);
    }
  });
});
