// Which provider and model a worker uses: what the model selector offers, the first choice of a
// worker without a model, and where a worker goes when its provider is switched off, removed or
// loses the selected model. Plain data in, plain data out.
import type { AgentDescriptor } from '../../shell/agents/agents';
import type { ModelEntry, ProviderConfig } from '../../shell/agents/providers';
import type { WorkerRecord } from '../../shell/stores/worker-store';
import { DEFAULT_RID, getProvider, offeredProviders, providerModels } from './provider-list';

export interface ProviderGroup {
  provider: ProviderConfig;
  models: ModelEntry[];
}

// What the model selector offers: the providers that are switched on and hold models, the
// default record included (switched off, it leaves the selector as any other does). List order.
export function offeredGroups(list: ProviderConfig[]): ProviderGroup[] {
  return offeredProviders(list).map((provider) => ({ provider, models: providerModels(provider) }));
}

export interface ModelChoice {
  provider: ProviderConfig;
  model?: ModelEntry;
}

// The first model of the first offered provider. On the default record the model the session
// already runs is taken when it is offered there, so the choice does not switch the agent.
export function firstChoice(list: ProviderConfig[], sessionModelId?: string): ModelChoice | undefined {
  const first = offeredGroups(list)[0];
  if (!first) return undefined;
  const running = first.provider.rId === DEFAULT_RID ? first.models.find((m) => m.modelId === sessionModelId) : undefined;
  return { provider: first.provider, model: running ?? first.models[0] };
}

// The agent's own model service when nothing else is left.
export function defaultChoice(agent: AgentDescriptor, list: ProviderConfig[]): ModelChoice {
  const provider = getProvider(list, DEFAULT_RID) ?? { ...agent.defaultProvider, rId: DEFAULT_RID };
  return { provider, model: providerModels(provider)[0] };
}

// The worker's provider and model after its agent's provider list changed, or nothing when they
// still stand: a provider of the user's that is switched off, removed or without models gives way
// to the first offered choice (else the default record), and so does a selected model that its
// provider no longer lists. A worker on the default record stays there while the record is
// switched on (its models follow the session); switched off, the worker takes the first offered
// choice, else keeps the record without a model.
export function reconciledChoice(list: ProviderConfig[], worker: WorkerRecord): ModelChoice | undefined {
  const current = worker.currentProvider;
  if (!current || worker.agent.id === 'gemini-cli') return undefined;
  if (current.rId === DEFAULT_RID) {
    const record = getProvider(list, DEFAULT_RID);
    if (!record?.disabled) return undefined;
    const other = firstChoice(list);
    if (other) return other;
    return worker.currentModel ? { provider: record } : undefined;
  }
  const stored = offeredGroups(list).find((g) => g.provider.rId === current.rId);
  if (stored && (!worker.currentModel || stored.models.some((m) => m.modelId === worker.currentModel!.modelId))) return undefined;
  return firstChoice(list) ?? defaultChoice(worker.agent, list);
}
