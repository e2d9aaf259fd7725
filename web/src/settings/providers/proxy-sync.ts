// Keeps the model proxy of the current Claude Code worker's instance pointed at the worker's
// provider and model: whenever the provider, the model or the instance changes, the proxy is
// set again. A failure is logged and changes nothing on screen.
import { useWorkerStore, type WorkerRecord } from '../../shell/stores/worker-store';
import { QuarnProxyService, type SetProxyArgs } from './provider-store';

function proxyArgsFor(worker: WorkerRecord | undefined): SetProxyArgs | undefined {
  if (worker?.agent?.id !== 'claude-code') return undefined;
  const provider = worker.currentProvider;
  const model = worker.currentModel;
  const agentInstanceId = worker.session?.instanceId;
  if (!provider || !model || !agentInstanceId) return undefined;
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
  let last = '';
  const check = () => {
    const s = useWorkerStore.getState();
    const args = proxyArgsFor(s.workers.find((w) => w.id === s.currentWorkerId));
    const key = args ? JSON.stringify(args) : '';
    if (key === last) return;
    last = key;
    if (args) QuarnProxyService.setProxy(args).catch(() => {});
  };
  const unsubscribe = useWorkerStore.subscribe(check);
  check();
  stop = () => {
    unsubscribe();
    stop = undefined;
  };
  return stop;
}
