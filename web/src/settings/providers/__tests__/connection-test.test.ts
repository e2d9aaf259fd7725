import { installFakeNative, type FakeNative } from '../../../test/fake-native';
import type { ProviderConfig } from '../../../shell/agents/providers';

const toastError = vi.fn();
vi.mock('sonner', () => ({ toast: { error: (...a: unknown[]) => toastError(...a) } }));

const provider: ProviderConfig = {
  id: 'u',
  rId: 'r1',
  name: 'Custom Provider',
  baseUrl: 'http://127.0.0.1:9/v1',
  apiKey: 'sk-test',
  schema: 'anthropic',
  defaultModel: 'm1',
};

let fake: FakeNative;
let answerPrompt: (fail?: unknown) => void;

async function setup() {
  fake = installFakeNative();
  toastError.mockReset();
  fake.handlers.service_initialize_agent = () => ({ agentInstanceId: 'test-instance' });
  fake.handlers.service_new_session = () => ({ sessionId: 's1' });
  fake.handlers.service_set_proxy_model = () => null;
  fake.handlers.service_prompt = () =>
    new Promise((resolve, reject) => (answerPrompt = (fail) => (fail === undefined ? resolve(null) : reject(fail))));
  for (const c of ['service_cancel', 'service_remove_session', 'service_destroy_instance']) fake.handlers[c] = () => null;
  const { ConnectionTest } = await import('../connection-test');
  const { openSettings, closeSettings } = await import('../../dialog/settings-dialog-store');
  const { useWorkerStore } = await import('../../../shell/stores/worker-store');
  const { ClaudeCodeAgent } = await import('../../../shell/agents/agents');
  // The chat's live session has an instance of its own; the test must not touch it.
  useWorkerStore.setState({
    workers: [{ id: 'w', agent: ClaudeCodeAgent, session: { id: 'live', agentId: 'claude-code', status: 'running', instanceId: 'live-instance' } }],
    currentWorkerId: 'w',
  });
  openSettings('Models');
  const test = new ConnectionTest('claude-code');
  const states: string[] = [];
  test.subscribe((s) => states.push(s));
  return { test, states, closeSettings };
}

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('provider connection test', () => {
  it('connects through a fresh instance pointed at the provider, then takes it all down', async () => {
    const { test, states } = await setup();
    const run = test.run(provider);
    await flush();
    expect(fake.callsOf('service_new_session')[0]).toMatchObject({
      agentInstanceId: 'test-instance',
      agentId: 'claude-code',
      projectPath: '/home/ada',
      mcpServers: [],
      env: { ANTHROPIC_AUTH_TOKEN: 'sk-test' },
    });
    expect(fake.callsOf('service_set_proxy_model')).toEqual([
      { models: { '*': 'm1' }, schema: 'anthropic', url: provider.baseUrl, apiKey: 'sk-test', agentInstanceId: 'test-instance' },
    ]);
    answerPrompt();
    await run;
    expect(states).toEqual(['connecting', 'connected']);
    expect(fake.callsOf('service_cancel')).toEqual([{ agentInstanceId: 'test-instance', sessionId: 's1' }]);
    expect(fake.callsOf('service_remove_session')).toEqual([{ sessionId: 's1' }]);
    expect(fake.callsOf('service_destroy_instance')).toEqual([{ agentInstanceId: 'test-instance' }]);
    expect(JSON.stringify(fake.calls)).not.toContain('live-instance');
    expect(toastError).not.toHaveBeenCalled();
  });

  it.each([
    ['a text failure shows it', 'upstream said no', 'Connection failed: upstream said no'],
    ['another failure shows no detail', { code: 1 }, 'Connection failed'],
  ])('%s, then returns to idle after 2 s', async (_n, failure, toastText) => {
    const { test, states } = await setup();
    const run = test.run(provider);
    await flush();
    answerPrompt(failure);
    await run;
    expect(toastError).toHaveBeenCalledWith(toastText);
    expect(states).toEqual(['connecting', 'error']);
    vi.advanceTimersByTime(2000);
    expect(states).toEqual(['connecting', 'error', 'idle']);
  });

  it('after the 10 s timer reported a failure, a late success is not shown', async () => {
    const { test, states } = await setup();
    let answerSession: (v: unknown) => void = () => {};
    fake.handlers.service_new_session = () => new Promise((r) => (answerSession = r));
    const run = test.run(provider);
    await flush();
    // A slow agent start does not count against the provider.
    vi.advanceTimersByTime(30_000);
    expect(states).toEqual(['connecting']);
    answerSession({ sessionId: 's1' });
    await flush();
    vi.advanceTimersByTime(9_999);
    expect(states).toEqual(['connecting']);
    vi.advanceTimersByTime(1);
    expect(states).toEqual(['connecting', 'error']);
    expect(toastError).toHaveBeenCalledWith('Connection failed');
    answerPrompt();
    await run;
    expect(states).toEqual(['connecting', 'error']);
    expect(fake.callsOf('service_destroy_instance')).toHaveLength(1);
    vi.advanceTimersByTime(2000);
    expect(states).toEqual(['connecting', 'error', 'idle']);
    expect(toastError).toHaveBeenCalledTimes(1);
  });

  it('bounds the agent start on its own', async () => {
    const { test, states } = await setup();
    fake.handlers.service_initialize_agent = () => new Promise(() => {});
    void test.run(provider);
    await flush();
    vi.advanceTimersByTime(120_000);
    expect(states).toEqual(['connecting', 'error']);
    expect(toastError).toHaveBeenCalledWith('Connection failed: The agent did not start in time');
  });

  it('runs only from idle, and a failure after the dialog closed stays silent', async () => {
    const { test, states, closeSettings } = await setup();
    const run = test.run(provider);
    await test.run(provider);
    await flush();
    expect(fake.callsOf('service_initialize_agent')).toHaveLength(1);
    closeSettings();
    answerPrompt('gone');
    await run;
    expect(toastError).not.toHaveBeenCalled();
    expect(states).toEqual(['connecting', 'idle']);
  });
});
