// A stored session that the agent will not load: the panel, emptied for the replay, shows the
// agent's reason instead of an empty ready chat; a load that the agent accepts adds no such text.
import { installFakeNative } from '../../../test/fake-native';
import { GeminiAgent } from '../../../shell/agents/agents';

const REASON = 'No previous sessions found for this project.';

async function setup(load: () => unknown) {
  const native = installFakeNative();
  vi.resetModules();
  const { useWorkerStore } = await import('../../../shell/stores/worker-store');
  const { ChatController } = await import('../../session/chat-controller');
  const { appEvents } = await import('../../../shell/app/app-events');
  const { loadHistoryItem } = await import('../load-history');
  useWorkerStore.setState({ workers: [{ id: 'w', agent: GeminiAgent, removable: false }], currentWorkerId: 'w' });
  native.handlers['service_initialize_agent'] = () => ({ _meta: { 'quarn/agentInstanceId': 'inst-1' } });
  native.handlers['service_load_session'] = load;
  native.handlers['should_use_file_watcher'] = () => false;
  const c = new ChatController('w', { schedule: (flush) => flush() });
  // As the chat panel of the current worker does.
  appEvents.on('prepare-history-session', (p) => c.prepareHistorySession(p as never));
  appEvents.on('history-session-failed', (p) => c.historySessionFailed(p as never));
  const item = { id: 'gemini-cli-/f', title: 'First', timestamp: '', time: 0, agentType: 'gemini-cli', filePath: '/f/session-x-s1.jsonl', projectPath: '/w', sessionId: 's1' };
  await loadHistoryItem(item, '/w', () => {});
  return c;
}

const texts = (c: { getSnapshot(): { entries: readonly { type: string; chunks?: { content: string }[] }[] } }) =>
  c.getSnapshot().entries.map((e) => [e.type, (e.chunks ?? []).map((k) => k.content).join('')]);

describe('loading a stored session', () => {
  it.each([
    ['a refused load shows the reason', () => { throw `Internal error: ${REASON}`; }, [['assistant_message', `Internal error: ${REASON}`]]],
    ['an accepted load shows only its replay', () => ({}), []],
  ])('%s', async (_what, load, expected) => {
    const c = await setup(load);
    expect(c.getSnapshot().session?.id).toBe('s1');
    expect(texts(c)).toEqual(expected);
  });
});
