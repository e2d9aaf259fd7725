// Keeps the model proxy of every Claude Code worker's instance pointed at the worker's provider and
// model: whenever one of them or the instance changes, the proxy is set again. The default record
// stands for the agent's own model service: for it the proxy is put back to what it does at the
// instance's start (`AGENT_OWN_PROXY`), with no key and no model override of ours.
//
// A choice the proxy refuses is not taken: the refusal is shown on the provider's card and in the
// worker's chat (`proxy-refusals.ts`), and the worker goes back to what the proxy holds, the last
// choice it took for that instance (else the default record, where a new instance's proxy
// starts), so the chat never shows a provider its prompts do not go to. Choosing the refused
// provider again tries it again.
import { useAgentStore } from '../../shell/stores/agent-store';
import { useWorkerStore, type WorkerRecord } from '../../shell/stores/worker-store';
import type { ModelEntry, ProviderConfig } from '../../shell/agents/providers';
import { defaultChoice } from './model-choice';
import { DEFAULT_RID, providerModels } from './provider-list';
import { AGENT_OWN_PROXY, QuarnProxyService, type SetProxyArgs } from './provider-store';
import { refusalSettings, refusalText, useProxyRefusals } from './proxy-refusals';

export function proxyArgsFor(worker: WorkerRecord | undefined): SetProxyArgs | undefined {
  if (worker?.agent?.id !== 'claude-code') return undefined;
  const provider = worker.currentProvider;
  const agentInstanceId = worker.session?.instanceId;
  if (!agentInstanceId) return undefined;
  if (!provider || provider.rId === DEFAULT_RID) return { ...AGENT_OWN_PROXY, agentInstanceId };
  const model = worker.currentModel;
  // No model, or one the provider does not list: the worker is in the middle of a choice (the
  // selector takes the provider first and its model in the next tick), not to be sent yet.
  if (!model || !providerModels(provider).some((m) => m.modelId === model.modelId)) return undefined;
  return {
    schema: provider.schema ?? 'openai',
    url: provider.baseUrl,
    apiKey: provider.apiKey,
    model: model.modelId,
    proxy: provider.modelProxy,
    agentInstanceId,
  };
}

interface Choice {
  provider?: ProviderConfig;
  model?: ModelEntry;
}

// One instance's proxy as this page knows it.
interface InstanceState {
  told?: string; // the settings last sent
  sent: number; // calls sent
  held?: { key: string; seq: number; choice: Choice }; // the latest settings it took
}

let stop: (() => void) | undefined;

export function startProxySync(): () => void {
  stop?.();
  let live = true;
  const instances = new Map<string, InstanceState>();
  // By worker: the settings its chat stayed on at a refusal. The chat's notice ends once the proxy
  // takes other settings of that worker's (the same ones taken again, by a new instance, do not).
  const stayedOn = new Map<string, string>();

  const taken = (state: InstanceState, workerId: string, key: string, seq: number, choice: Choice, agentId: string) => {
    if (!state.held || state.held.seq < seq) state.held = { key, seq, choice };
    if (choice.provider) useProxyRefusals.getState().taken(agentId, choice.provider.rId);
    if (!stayedOn.has(workerId) || stayedOn.get(workerId) === settingsOf(key)) return;
    stayedOn.delete(workerId);
    useProxyRefusals.getState().dismiss(workerId);
  };

  const refused = (state: InstanceState, worker: WorkerRecord, key: string, seq: number, choice: Choice, error: unknown) => {
    const message = refusalText(error);
    const provider = choice.provider ?? { ...worker.agent.defaultProvider, rId: DEFAULT_RID };
    useProxyRefusals.getState().refuse(worker.id, {
      agentId: worker.agent.id,
      providerRId: provider.rId,
      providerName: provider.name || 'Configuration',
      ...refusalSettings(provider),
      message,
    });
    // Only the latest call decides, and only while the worker still asks for what was refused.
    const now = useWorkerStore.getState().getWorker(worker.id);
    const current = keyOf(proxyArgsFor(now));
    stayedOn.set(worker.id, settingsOf(current ?? key));
    if (seq !== state.sent || !now || current !== key) return;
    const back: Choice = state.held?.choice ?? defaultChoice(now.agent, useAgentStore.getState().providersMap[now.agent.id] ?? []);
    const backKey = keyOf(proxyArgsFor({ ...now, currentProvider: back.provider, currentModel: back.model }));
    if (!backKey || backKey === key) return; // nothing else to go back to: the refusal stands as shown
    stayedOn.set(worker.id, settingsOf(backKey));
    // What the proxy holds needs no call; the default record without one asks for it.
    state.told = state.held?.key === backKey ? backKey : undefined;
    useWorkerStore.getState().updateWorker({ id: now.id, currentProvider: back.provider, currentModel: back.model });
  };

  const check = () => {
    // Instances no worker holds are forgotten; one whose worker is in the middle of a choice is not.
    const held = new Set<string>();
    for (const worker of useWorkerStore.getState().workers) {
      if (worker.session?.instanceId) held.add(worker.session.instanceId);
      const args = proxyArgsFor(worker);
      if (!args) continue;
      const key = keyOf(args)!;
      let state = instances.get(args.agentInstanceId);
      if (!state) instances.set(args.agentInstanceId, (state = { sent: 0 }));
      if (state.told === key) continue;
      state.told = key;
      const seq = ++state.sent;
      const choice: Choice = { provider: worker.currentProvider, model: worker.currentModel };
      const s = state;
      QuarnProxyService.setProxy(args).then(
        () => live && taken(s, worker.id, key, seq, choice, worker.agent.id),
        (error) => live && refused(s, worker, key, seq, choice, error),
      );
    }
    for (const id of instances.keys()) if (!held.has(id)) instances.delete(id);
  };
  const unsubscribe = useWorkerStore.subscribe(check);
  check();
  stop = () => {
    live = false;
    unsubscribe();
    stop = undefined;
  };
  return stop;
}

function keyOf(args: SetProxyArgs | undefined): string | undefined {
  return args && JSON.stringify(args);
}

// The settings of a key, whichever instance they were for.
function settingsOf(key: string): string {
  const { agentInstanceId: _instance, ...settings } = JSON.parse(key) as SetProxyArgs;
  return JSON.stringify(settings);
}
