// Keeps the model proxy of every Claude Code worker's instance pointed at the worker's provider and
// model: whenever one of them or the instance changes, the proxy is set again. The default record
// stands for the agent's own model service: for it the proxy is put back to what it does at the
// instance's start (`AGENT_OWN_PROXY`), with no key and no model override of ours. A failure is
// logged and changes nothing on screen.
import { useWorkerStore, type WorkerRecord } from '../../shell/stores/worker-store';
import { DEFAULT_RID } from './provider-list';
import { AGENT_OWN_PROXY, QuarnProxyService, type SetProxyArgs } from './provider-store';

export function proxyArgsFor(worker: WorkerRecord | undefined): SetProxyArgs | undefined {
  if (worker?.agent?.id !== 'claude-code') return undefined;
  const provider = worker.currentProvider;
  const agentInstanceId = worker.session?.instanceId;
  if (!agentInstanceId) return undefined;
  if (!provider || provider.rId === DEFAULT_RID) return { ...AGENT_OWN_PROXY, agentInstanceId };
  const model = worker.currentModel;
  if (!model) return undefined;
  return {
    schema: provider.schema ?? 'openai',
    url: provider.baseUrl,
    apiKey: provider.apiKey,
    model: model.modelId,
    proxy: provider.modelProxy,
    agentInstanceId,
  };
}

let stop: (() => void) | undefined;

export function startProxySync(): () => void {
  stop?.();
  // What each instance's proxy was last told. An instance is told once even when its worker is on
  // the default record: one this page took over may still point at another provider.
  const told = new Map<string, string>();
  const check = () => {
    const live = new Set<string>();
    for (const worker of useWorkerStore.getState().workers) {
      const args = proxyArgsFor(worker);
      if (!args) continue;
      live.add(args.agentInstanceId);
      const key = JSON.stringify(args);
      if (told.get(args.agentInstanceId) === key) continue;
      told.set(args.agentInstanceId, key);
      QuarnProxyService.setProxy(args).catch(() => {});
    }
    for (const id of told.keys()) if (!live.has(id)) told.delete(id);
  };
  const unsubscribe = useWorkerStore.subscribe(check);
  check();
  stop = () => {
    unsubscribe();
    stop = undefined;
  };
  return stop;
}
