// The provider list operations on the persisted agent store, the current worker's provider
// bookkeeping, and the model proxy call that points a Claude Code instance at a provider.
import { useAgentStore } from '../../shell/stores/agent-store';
import { useWorkerStore, type WorkerRecord } from '../../shell/stores/worker-store';
import { invoke } from '../../shell/native/bridge';
import type { ProviderConfig } from '../../shell/agents/providers';
import * as list from './provider-list';

const listOf = (agentId: string) => useAgentStore.getState().providersMap[agentId] ?? [];
const setList = (agentId: string, next: ProviderConfig[]) => {
  const { providersMap, setProvidersMap } = useAgentStore.getState();
  setProvidersMap({ ...providersMap, [agentId]: next });
};

export const providerStore = {
  insertProvider: (agentId: string, provider: ProviderConfig, index = 0) =>
    setList(agentId, list.insertProvider(listOf(agentId), provider, index)),
  addProvider: (agentId: string, provider: ProviderConfig) => setList(agentId, list.addProvider(listOf(agentId), provider)),
  deleteProvider: (agentId: string, rId: string) => setList(agentId, list.deleteProvider(listOf(agentId), rId)),
  updateProvider: (agentId: string, provider: Partial<ProviderConfig> & { rId: string }) =>
    setList(agentId, list.updateProvider(listOf(agentId), provider)),
  updateProviders: (agentId: string, providers: ProviderConfig[]) => setList(agentId, providers),
  getProvider: (agentId: string, rId: string) => list.getProvider(listOf(agentId), rId),
};

const currentWorker = (): WorkerRecord | undefined => {
  const s = useWorkerStore.getState();
  return s.workers.find((w) => w.id === s.currentWorkerId);
};

// Refreshes the default record of the current worker's agent (e.g. with a new session's models).
export function updateDefaultProvider(partial: Partial<ProviderConfig>): void {
  const worker = currentWorker();
  if (!worker?.agent) return;
  setList(worker.agent.id, list.upkeepDefaultProvider(listOf(worker.agent.id), worker.agent, partial));
}

export function addCustomProvider(): ProviderConfig | undefined {
  const worker = currentWorker();
  if (!worker?.agent) return undefined;
  const provider = list.newCustomProvider();
  providerStore.addProvider(worker.agent.id, provider);
  return provider;
}

// A worker that used the removed provider moves on (`choice-sync.ts`).
export function removeProvider(rId: string): void {
  const worker = currentWorker();
  if (!worker?.agent) return;
  providerStore.deleteProvider(worker.agent.id, rId);
}

// Stores a card's change. A worker on that provider keeps a fresh copy of it; one whose provider
// was switched off or whose model is gone moves on (`choice-sync.ts`, run as the list is stored).
export function editProvider(rId: string, change: Partial<ProviderConfig>, fromPresetList = false): ProviderConfig | undefined {
  const worker = currentWorker();
  if (!worker?.agent) return undefined;
  const agentId = worker.agent.id;
  const stored = providerStore.getProvider(agentId, rId);
  if (!stored) return undefined;
  let next: ProviderConfig;
  if (rId === list.DEFAULT_RID) {
    providerStore.updateProvider(agentId, { ...change, rId });
    next = providerStore.getProvider(agentId, rId)!;
  } else {
    next = list.editedProvider(worker.agent, stored, { ...change, rId }, fromPresetList);
    providerStore.updateProviders(
      agentId,
      listOf(agentId).map((p) => (p.rId === rId ? next : p)),
    );
  }
  if (rId === list.DEFAULT_RID) return next;
  const { workers, updateWorker } = useWorkerStore.getState();
  for (const w of workers)
    if (w.agent?.id === agentId && w.currentProvider?.rId === rId) updateWorker({ id: w.id, currentProvider: next });
  return next;
}

export interface SetProxyArgs {
  schema: string;
  url: string;
  apiKey?: string;
  model: string;
  proxy?: Record<string, string>;
  agentInstanceId: string;
}

// The proxy settings of the agent's own model service: an empty url in the agent's own dialect puts
// the proxy back to its start (the upstream the agent's environment named, else Anthropic's API),
// the agent's own key and the model it asks for passing through unchanged.
export const AGENT_OWN_PROXY = { schema: 'anthropic', url: '', model: '' } as const;

export const QuarnProxyService = {
  async setProxy({ schema, url, apiKey, model, proxy, agentInstanceId }: SetProxyArgs): Promise<void> {
    try {
      await invoke('service_set_proxy_model', {
        models: list.proxyModels(model, proxy),
        schema,
        url,
        apiKey,
        agentInstanceId,
      });
    } catch (error) {
      console.error('[QuarnProxyService] Failed to set the proxy model:', error);
      throw error;
    }
  },
};
