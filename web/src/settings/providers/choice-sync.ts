// Keeps every worker's provider and model standing on what the provider lists offer: whenever a
// list changes (a switch turned off, a provider removed, a model deleted, an account signed out),
// each worker whose provider or model is gone takes the first offered choice, else the agent's
// default record. The model proxy follows through `proxy-sync.ts`.
import { useAgentStore } from '../../shell/stores/agent-store';
import { whenHydrated } from '../../shell/stores/persist';
import { useWorkerStore } from '../../shell/stores/worker-store';
import { reconciledChoice } from './model-choice';

export function reconcileWorkers(): void {
  const { providersMap } = useAgentStore.getState();
  const { workers, updateWorker } = useWorkerStore.getState();
  for (const worker of workers) {
    if (!worker.agent) continue;
    const choice = reconciledChoice(providersMap[worker.agent.id] ?? [], worker);
    if (choice) updateWorker({ id: worker.id, currentProvider: choice.provider, currentModel: choice.model });
  }
}

let stop: (() => void) | undefined;

// Starts once both stores have loaded: before that a worker's stored provider would look removed.
export function startChoiceSync(): () => void {
  stop?.();
  let live = true;
  let unsubscribe: (() => void) | undefined;
  void Promise.all([whenHydrated(useAgentStore), whenHydrated(useWorkerStore)]).then(() => {
    if (!live) return;
    unsubscribe = useAgentStore.subscribe((s, before) => {
      if (s.providersMap !== before.providersMap) reconcileWorkers();
    });
    reconcileWorkers();
  });
  stop = () => {
    live = false;
    unsubscribe?.();
    stop = undefined;
  };
  return stop;
}
