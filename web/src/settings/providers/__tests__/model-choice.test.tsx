// The worker's provider and model: the first choice of a worker without a model, the default
// record kept in step with the session's models, a switched-off or removed provider giving way,
// and the model proxy following each of these (the default record puts it back to the agent's own
// service, without a key or a model override).
import { act, cleanup, render } from '@testing-library/react';
import { installFakeNative, type FakeNative } from '../../../test/fake-native';
import { ClaudeCodeAgent } from '../../../shell/agents/agents';
import type { ProviderConfig } from '../../../shell/agents/providers';
import { useAgentStore } from '../../../shell/stores/agent-store';
import { useWorkerStore, type WorkerRecord } from '../../../shell/stores/worker-store';
import type { ChatSnapshot } from '../../../chat/session/chat-controller';
import { useModelChoice } from '../../../chat/views/SessionControls';
import { firstChoice, offeredGroups, reconciledChoice } from '../model-choice';
import { reconcileWorkers, startChoiceSync } from '../choice-sync';
import { startProxySync } from '../proxy-sync';
import { editProvider, removeProvider } from '../provider-store';

const m = (id: string) => ({ modelId: id, name: id.toUpperCase() });
const p = (rId: string, extra: Partial<ProviderConfig> = {}): ProviderConfig => ({ id: rId, rId, name: rId, baseUrl: '', ...extra });
// The agent's default record, switched on (the preset's own record comes switched off).
const def = (models = [m('default'), m('opus')], disabled = false) => p('default', { ...ClaudeCodeAgent.defaultProvider, rId: 'default', models, disabled });
const custom = (rId: string, extra: Partial<ProviderConfig> = {}) =>
  p(rId, { baseUrl: `http://127.0.0.1:9/${rId}`, apiKey: `sk-${rId}`, schema: 'openai', editModels: [m(`${rId}-model`)], ...extra });
const worker = (id: string, extra: Partial<WorkerRecord> = {}): WorkerRecord => ({
  id,
  agent: ClaudeCodeAgent,
  session: { id: `s-${id}`, agentId: 'claude-code', status: 'running', instanceId: `i-${id}` },
  ...extra,
});

describe('model choice rules', () => {
  it.each([
    ['the default record first, with its models', [def(), custom('a')], ['default', 'a']],
    ['no switched-off default record', [def(undefined, true), custom('a')], ['a']],
    ['a switched-off provider and one without models are left out', [def(), custom('a', { disabled: true }), custom('b', { editModels: [] })], ['default']],
    ['a default record without models is left out', [def([]), custom('a')], ['a']],
  ])('offers %s', (_n, list, rids) => {
    expect(offeredGroups(list).map((g) => g.provider.rId)).toEqual(rids);
  });

  it.each([
    ['the first model of the first provider', [def(), custom('a')], undefined, ['default', 'default']],
    ['on the default record, the model the session runs', [def(), custom('a')], 'opus', ['default', 'opus']],
    ['a session model the record does not list is not taken', [def(), custom('a')], 'haiku', ['default', 'default']],
    ['a provider of the user\'s first when the default has no models', [def([]), custom('a')], 'opus', ['a', 'a-model']],
    ['a provider of the user\'s first when the default is switched off', [def(undefined, true), custom('a')], 'opus', ['a', 'a-model']],
  ])('the first choice is %s', (_n, list, running, [rId, modelId]) => {
    const choice = firstChoice(list, running);
    expect([choice?.provider.rId, choice?.model?.modelId]).toEqual([rId, modelId]);
  });

  it('has no first choice when nothing is offered', () => {
    expect(firstChoice([def([]), custom('a', { disabled: true })])).toBeUndefined();
  });

  it.each([
    ['its provider switched off: the first offered choice', [def([]), custom('a', { disabled: true }), custom('b')], 'a', 'a-model', ['b', 'b-model']],
    ['its provider removed: the first offered choice', [def(), custom('b')], 'a', 'a-model', ['default', 'default']],
    ['nothing left: the default record, without a model', [def([]), custom('a', { disabled: true })], 'a', 'a-model', ['default', undefined]],
    ['its model deleted from the provider: the first offered choice', [def(), custom('a', { editModels: [m('other')] })], 'a', 'a-model', ['default', 'default']],
    ['its provider and model still offered: no change', [def(), custom('a')], 'a', 'a-model', undefined],
    ['on the default record: no change', [def([])], 'default', 'opus', undefined],
    ['on the default record switched off: the first offered choice', [def(undefined, true), custom('a')], 'default', 'opus', ['a', 'a-model']],
    ['on the default record switched off, nothing else offered: the record without a model', [def(undefined, true), custom('a', { disabled: true })], 'default', 'opus', ['default', undefined]],
  ])('a worker with %s', (_n, list, rId, modelId, expected) => {
    const w = worker('w', { currentProvider: rId === 'default' ? def() : custom(rId), currentModel: m(modelId) });
    const choice = reconciledChoice(list, w);
    expect(choice && [choice.provider.rId, choice.model?.modelId]).toEqual(expected);
  });
});

describe('switching providers in the stores', () => {
  let fake: FakeNative;
  const stops: (() => void)[] = [];
  beforeEach(async () => {
    fake = installFakeNative();
    fake.handlers.service_set_proxy_model = () => null;
    fake.handlers.service_set_session_model = () => null;
    useAgentStore.setState({ providersMap: { 'claude-code': [def(), custom('a'), custom('b')] } });
    useWorkerStore.setState({
      currentWorkerId: 'w1',
      workers: [
        worker('w1', { currentProvider: custom('a'), currentModel: m('a-model') }),
        worker('w2', { currentProvider: custom('a'), currentModel: m('a-model') }),
        worker('w3', { currentProvider: custom('b'), currentModel: m('b-model') }),
      ],
    });
    stops.push(startChoiceSync(), startProxySync());
    await act(async () => {});
  });
  afterEach(() => {
    stops.splice(0).forEach((s) => s());
    cleanup();
  });
  const proxyCalls = () => fake.callsOf('service_set_proxy_model');
  const choiceOf = (id: string) => {
    const w = useWorkerStore.getState().getWorker(id)!;
    return [w.currentProvider?.rId, w.currentModel?.modelId];
  };

  it('points each instance at its worker\'s provider with that provider\'s key', () => {
    expect(proxyCalls()).toEqual([
      { models: { '*': 'a-model' }, schema: 'openai', url: 'http://127.0.0.1:9/a', apiKey: 'sk-a', agentInstanceId: 'i-w1' },
      { models: { '*': 'a-model' }, schema: 'openai', url: 'http://127.0.0.1:9/a', apiKey: 'sk-a', agentInstanceId: 'i-w2' },
      { models: { '*': 'b-model' }, schema: 'openai', url: 'http://127.0.0.1:9/b', apiKey: 'sk-b', agentInstanceId: 'i-w3' },
    ]);
  });

  it('switching a provider off moves every worker on it to the default record and their proxies back to the agent\'s own service', () => {
    const before = proxyCalls().length;
    editProvider('a', { ...custom('a'), disabled: true });
    expect([choiceOf('w1'), choiceOf('w2'), choiceOf('w3')]).toEqual([
      ['default', 'default'],
      ['default', 'default'],
      ['b', 'b-model'],
    ]);
    const sent = proxyCalls().slice(before);
    expect(sent).toEqual([
      { models: {}, schema: 'anthropic', url: '', agentInstanceId: 'i-w1' },
      { models: {}, schema: 'anthropic', url: '', agentInstanceId: 'i-w2' },
    ]);
    expect(JSON.stringify(sent)).not.toContain('sk-a');
  });

  it('removing a provider moves its workers on; with nothing left they stay on the default record', () => {
    useAgentStore.setState({ providersMap: { 'claude-code': [def([]), custom('a'), custom('b')] } });
    removeProvider('b');
    expect(choiceOf('w3')).toEqual(['a', 'a-model']);
    removeProvider('a');
    expect([choiceOf('w1'), choiceOf('w2'), choiceOf('w3')]).toEqual([
      ['default', undefined],
      ['default', undefined],
      ['default', undefined],
    ]);
    expect(proxyCalls().slice(-3).map((c) => [c.agentInstanceId, c.url, c.apiKey])).toEqual([
      ['i-w1', '', undefined],
      ['i-w2', '', undefined],
      ['i-w3', '', undefined],
    ]);
  });

  it('does not move a worker before both stores have loaded', () => {
    const hydrated = vi.spyOn(useWorkerStore.persist, 'hasHydrated').mockReturnValue(false);
    try {
      stops.splice(0).forEach((s) => s());
      useAgentStore.setState({ providersMap: { 'claude-code': [] } });
      stops.push(startChoiceSync());
      useAgentStore.setState({ providersMap: { 'claude-code': [def()] } });
      expect(choiceOf('w1')).toEqual(['a', 'a-model']);
    } finally {
      hydrated.mockRestore();
    }
    reconcileWorkers();
    expect(choiceOf('w1')).toEqual(['default', 'default']);
  });
});

describe('the panel\'s part', () => {
  let fake: FakeNative;
  let stop: () => void;
  beforeEach(() => {
    fake = installFakeNative();
    fake.handlers.service_set_proxy_model = () => null;
    fake.handlers.service_set_session_model = () => null;
    useWorkerStore.setState({ currentWorkerId: undefined, workers: [] });
    stop = startProxySync();
  });
  afterEach(() => {
    stop();
    cleanup();
  });

  function Panel({ snap, current = true }: { snap: ChatSnapshot; current?: boolean }) {
    useModelChoice('w', snap, current);
    return null;
  }
  const snapWith = (sessionId: string, currentModelId: string, models = [m('default'), m('opus')]) =>
    ({ sessionDetail: { sessionId, models: { currentModelId, availableModels: models } } }) as unknown as ChatSnapshot;

  it('keeps the default record in step with the session\'s models, and a worker without a model takes the one the session runs', () => {
    // The default record switched on, before its session reported models.
    useAgentStore.setState({ providersMap: { 'claude-code': [def([]), custom('a')] } });
    useWorkerStore.setState({ currentWorkerId: 'w', workers: [worker('w')] });
    const { rerender } = render(<Panel snap={snapWith('s1', 'opus')} />);
    const list = useAgentStore.getState().providersMap['claude-code'];
    expect(list.map((x) => x.rId)).toEqual(['default', 'a']);
    expect(list[0]).toMatchObject({ id: 'anthropic', rId: 'default', models: [m('default'), m('opus')] });
    const w = useWorkerStore.getState().getWorker('w')!;
    expect([w.currentProvider?.rId, w.currentModel?.modelId]).toEqual(['default', 'opus']);
    // What the session already runs needs no switch; the proxy is put on the agent's own service.
    expect(fake.callsOf('service_set_session_model')).toEqual([]);
    expect(fake.callsOf('service_set_proxy_model')).toEqual([{ models: {}, schema: 'anthropic', url: '', agentInstanceId: 'i-w' }]);

    // A session that reports no models leaves the agent's preset models on the record.
    rerender(<Panel snap={{ sessionDetail: { sessionId: 's2' } } as ChatSnapshot} />);
    expect(useAgentStore.getState().providersMap['claude-code'][0].models).toEqual(ClaudeCodeAgent.defaultProvider.models);
  });

  it('a hidden worker\'s session does not touch the record, nor choose for it', () => {
    useAgentStore.setState({ providersMap: { 'claude-code': [] } });
    useWorkerStore.setState({ currentWorkerId: 'other', workers: [worker('w')] });
    render(<Panel snap={snapWith('s1', 'opus')} current={false} />);
    expect(useAgentStore.getState().providersMap['claude-code']).toEqual([]);
    expect(useWorkerStore.getState().getWorker('w')!.currentModel).toBeUndefined();
  });

  it('switches the session to a default-record model it does not run yet, once per change, and not for a provider of the user\'s', async () => {
    useAgentStore.setState({ providersMap: { 'claude-code': [def(), custom('a')] } });
    useWorkerStore.setState({ currentWorkerId: 'w', workers: [worker('w', { currentProvider: def(), currentModel: m('opus') })] });
    const snap = snapWith('s1', 'default');
    render(<Panel snap={snap} />);
    await act(async () => {});
    expect(fake.callsOf('service_set_session_model')).toEqual([{ sessionId: 's1', modelId: 'opus' }]);
    await act(async () => useWorkerStore.getState().updateWorker({ id: 'w', currentProvider: custom('a'), currentModel: m('a-model') }));
    await act(async () => useWorkerStore.getState().updateWorker({ id: 'w', currentProvider: def(), currentModel: m('opus') }));
    // Back on the model the session runs: nothing to switch.
    expect(fake.callsOf('service_set_session_model')).toEqual([{ sessionId: 's1', modelId: 'opus' }]);
    await act(async () => useWorkerStore.getState().updateWorker({ id: 'w', currentModel: m('default') }));
    expect(fake.callsOf('service_set_session_model')).toEqual([
      { sessionId: 's1', modelId: 'opus' },
      { sessionId: 's1', modelId: 'default' },
    ]);
    // The proxy followed: the provider's own settings, then the agent's own service again.
    expect(fake.callsOf('service_set_proxy_model').map((c) => [c.url, c.models])).toEqual([
      ['', {}],
      ['http://127.0.0.1:9/a', { '*': 'a-model' }],
      ['', {}],
    ]);
  });
});
