// A provider the model proxy refuses: the refusal shows on the provider's card and in the chat, the
// worker stays on what the proxy holds (so the chat never names a provider its prompts do not go
// to), and choosing the provider again tries again.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { installFakeNative, settle, type FakeNative } from '../../../test/fake-native';
import { ClaudeCodeAgent } from '../../../shell/agents/agents';
import type { ProviderConfig } from '../../../shell/agents/providers';
import { useAgentStore } from '../../../shell/stores/agent-store';
import { useWorkerStore, type WorkerRecord } from '../../../shell/stores/worker-store';
import type { ChatSnapshot } from '../../../chat/session/chat-controller';
import { ModelSelector } from '../../../chat/views/SessionControls';
import { registerSettingsPage } from '../../dialog/registry';
import { closeSettings, openSettings } from '../../dialog/settings-dialog-store';
import { SettingsDialogProvider } from '../../dialog/SettingsDialog';
import { ModelsPage } from '../ModelsPage';
import { ChatRefusal } from '../ProxyRefusal';
import { editProvider } from '../provider-store';
import { startProxySync } from '../proxy-sync';
import { useProxyRefusals } from '../proxy-refusals';

const m = (id: string) => ({ modelId: id, name: id });
const def: ProviderConfig = { ...ClaudeCodeAgent.defaultProvider, rId: 'default', models: [m('default'), m('opus')], disabled: false };
const provider = (rId: string, baseUrl: string): ProviderConfig => ({
  id: rId,
  rId,
  name: `Provider ${rId}`,
  baseUrl,
  apiKey: `sk-${rId}`,
  schema: 'openai',
  editModels: [m(`${rId}-model`)],
});
const good = provider('good', 'http://192.168.1.20:11434/v1');
// A URL without its scheme: the sidecar answers "invalid url '<url>'".
const bad = provider('bad', 'localhost:8080');

function Chat({ workerId }: { workerId: string }) {
  const worker = useWorkerStore((s) => s.workers.find((w) => w.id === workerId))!;
  return (
    <div data-testid={`chat-${workerId}`}>
      <ChatRefusal worker={worker} />
      <ModelSelector worker={worker} snap={{} as ChatSnapshot} />
    </div>
  );
}

let fake: FakeNative;
let stop: () => void;
let unregister: () => void;
beforeAll(() => {
  unregister = registerSettingsPage({ id: 'models', title: 'Models', order: 10, component: ModelsPage });
});
afterAll(() => unregister());

function setup(workers: WorkerRecord[], refuse: (args: Record<string, unknown>) => string | undefined) {
  fake = installFakeNative();
  fake.handlers.service_set_proxy_model = (args) => {
    const refusal = refuse(args);
    if (refusal) throw refusal;
    return null;
  };
  useProxyRefusals.setState({ byProvider: {}, byWorker: {} });
  useAgentStore.setState({ providersMap: { 'claude-code': [def, good, bad] } });
  useWorkerStore.setState({ currentWorkerId: workers[0].id, workers });
  stop = startProxySync();
}
afterEach(() => {
  stop();
  cleanup();
  act(() => closeSettings());
});

const worker = (id: string, instanceId: string, on: ProviderConfig): WorkerRecord => ({
  id,
  agent: ClaudeCodeAgent,
  session: { id: `s-${id}`, agentId: 'claude-code', status: 'running', instanceId },
  currentProvider: on,
  currentModel: on.rId === 'default' ? m('opus') : on.editModels![0],
});
const choiceOf = (id: string) => {
  const w = useWorkerStore.getState().getWorker(id)!;
  return [w.currentProvider?.rId, w.currentModel?.modelId];
};
const urlsSent = () => fake.callsOf('service_set_proxy_model').map((c) => c.url);
// The sidecar's refusals reach the page as the protocol error's message and data.
const invalidUrl = (args: Record<string, unknown>) =>
  args.url === bad.baseUrl ? `Invalid params: ${JSON.stringify(`invalid url '${bad.baseUrl}'`)}` : undefined;
// A model of `p` chosen in the chat's model selector, which takes the provider, then the model in
// the next tick.
const choose = async (p: ProviderConfig) => {
  fireEvent.click(screen.getByTestId('model-selector'));
  const option = screen.getAllByTestId('model-option').find((o) => o.dataset.provider === p.rId)!;
  await act(async () => {
    fireEvent.click(option);
    await new Promise((r) => setTimeout(r, 0));
    await settle();
  });
};

describe('a provider the model proxy refuses', () => {
  it('is shown on its card and in the chat, is not taken, and is tried again when chosen again', async () => {
    setup([worker('w', 'i-w', good)], invalidUrl);
    render(
      <SettingsDialogProvider>
        <Chat workerId="w" />
      </SettingsDialogProvider>,
    );
    act(() => openSettings('Models'));
    await act(settle);
    expect(urlsSent()).toEqual([good.baseUrl]);

    await choose(bad);
    expect(urlsSent()).toEqual([good.baseUrl, bad.baseUrl]);
    expect(fake.callsOf('service_set_proxy_model').at(-1)!.models).toEqual({ '*': 'bad-model' });
    // The worker and the chat's selector stay on what the proxy holds; the proxy is not told again.
    expect(choiceOf('w')).toEqual(['good', 'good-model']);
    expect(screen.getByTestId('model-selector').dataset.provider).toBe('good');
    expect(screen.getByTestId('chat-proxy-refusal').textContent).toBe(
      "Not switched to Provider bad: invalid url 'localhost:8080'. The chat stays on Provider good (good-model).",
    );
    const card = (rId: string) => screen.getByTestId(`provider-card-${rId}`);
    expect(card('bad').querySelector('[data-testid=provider-refusal]')?.textContent).toBe(
      "The model proxy did not take these settings: invalid url 'localhost:8080'",
    );
    expect(card('good').querySelector('[data-testid=provider-refusal]')).toBeNull();

    // Chosen again, it is sent again (and refused again).
    await choose(bad);
    expect(urlsSent()).toEqual([good.baseUrl, bad.baseUrl, bad.baseUrl]);
    expect(choiceOf('w')).toEqual(['good', 'good-model']);

    // The card's settings fixed: its refusal is gone; the chat's stays until dismissed.
    act(() => void editProvider('bad', { ...bad, baseUrl: 'http://192.168.1.21:8000/v1' }));
    expect(card('bad').querySelector('[data-testid=provider-refusal]')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByTestId('chat-proxy-refusal')).toBeNull();
  });

  it('on a new instance, the worker goes to the agent\'s own model service, where the proxy starts', async () => {
    setup([worker('w', 'i-new', bad)], invalidUrl);
    render(<Chat workerId="w" />);
    await act(settle);
    expect(choiceOf('w')).toEqual(['default', 'default']);
    // Put back there, and told so (an instance the page took over may point elsewhere).
    expect(urlsSent()).toEqual([bad.baseUrl, '']);
    expect(screen.getByTestId('model-selector').dataset.provider).toBe('default');
    expect(screen.getByTestId('chat-proxy-refusal').textContent).toBe(
      "Not switched to Provider bad: invalid url 'localhost:8080'. The chat stays on Anthropic (default).",
    );
  });

  it('a later choice the proxy takes ends the chat\'s notice; the same settings on a new instance do not', async () => {
    setup([worker('w', 'i-w', good)], invalidUrl);
    render(<Chat workerId="w" />);
    await act(settle);
    await choose(bad);
    expect(screen.getByTestId('chat-proxy-refusal')).toBeTruthy();
    // The chat's session moves to a new instance (as a changed endpoint makes it): told the
    // settings the chat stayed on, which it takes.
    await act(async () => {
      useWorkerStore.getState().updateWorker({ id: 'w', session: { id: 's-2', agentId: 'claude-code', status: 'running', instanceId: 'i-2' } });
      await settle();
    });
    expect(fake.callsOf('service_set_proxy_model').at(-1)).toMatchObject({ agentInstanceId: 'i-2', url: good.baseUrl });
    expect(screen.getByTestId('chat-proxy-refusal')).toBeTruthy();
    await act(async () => {
      useWorkerStore.getState().updateWorker({ id: 'w', currentProvider: def, currentModel: m('opus') });
      await settle();
    });
    expect(screen.queryByTestId('chat-proxy-refusal')).toBeNull();
    expect(choiceOf('w')).toEqual(['default', 'opus']);
  });

  it('with nothing else to go back to, the refusal stands and is not sent again', async () => {
    setup([worker('w', 'i-gone', def)], (args) => `Internal error: ${JSON.stringify(`agent instance not found: ${String(args.agentInstanceId)}`)}`);
    render(<Chat workerId="w" />);
    await act(settle);
    expect(urlsSent()).toEqual(['']);
    expect(choiceOf('w')).toEqual(['default', 'opus']);
    expect(screen.getByTestId('chat-proxy-refusal').textContent).toBe(
      'Not switched to Anthropic: agent instance not found: i-gone. The chat stays on Anthropic (opus).',
    );
  });
});
