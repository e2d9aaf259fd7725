// The per-agent provider lists and the rules that edit them. Everything here is plain data in,
// plain data out; `provider-store.ts` applies it to the persisted agent store.
import type { AgentDescriptor } from '../../shell/agents/agents';
import type { ModelEntry, ProviderConfig } from '../../shell/agents/providers';

// Providers that are not the user's own: the agent's default account and the two accounts.
export const DEFAULT_RID = 'default';
export const ACCOUNT_RIDS = ['auth-korb', 'auth-tessor'] as const;
export const isBuiltInRecord = (rId: string) => rId === DEFAULT_RID || (ACCOUNT_RIDS as readonly string[]).includes(rId);

const isPlainObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v) && Object.getPrototypeOf(v) === Object.prototype;

// Nested plain objects merge key by key; lists and other values are replaced by the later value;
// a key present with the value `undefined` clears the earlier one.
export function deepMerge<T>(...parts: unknown[]): T {
  const out: Record<string, unknown> = {};
  for (const part of parts) {
    if (!isPlainObject(part)) continue;
    for (const [key, value] of Object.entries(part)) {
      if (value === undefined) delete out[key];
      else if (isPlainObject(value) && isPlainObject(out[key])) out[key] = deepMerge(out[key], value);
      else if (isPlainObject(value)) out[key] = deepMerge(value);
      else if (Array.isArray(value)) out[key] = value.map((v) => (isPlainObject(v) ? deepMerge(v) : v));
      else out[key] = value;
    }
  }
  return out as T;
}

// Replaces the record with the same rId in place; without one, inserts at `index`.
export function insertProvider(list: ProviderConfig[], provider: ProviderConfig, index = 0): ProviderConfig[] {
  const at = list.findIndex((p) => p.rId === provider.rId);
  const next = list.slice();
  if (at >= 0) next[at] = provider;
  else next.splice(Math.max(0, Math.min(index, next.length)), 0, provider);
  return next;
}

export const addProvider = (list: ProviderConfig[], provider: ProviderConfig) => [...list, provider];

export const deleteProvider = (list: ProviderConfig[], rId: string) => list.filter((p) => p.rId !== rId);

// Merges the given fields into the record with the same rId; an empty list becomes [provider].
export function updateProvider(list: ProviderConfig[], provider: Partial<ProviderConfig> & { rId: string }): ProviderConfig[] {
  if (list.length === 0) return [provider as ProviderConfig];
  return list.map((p) => (p.rId === provider.rId ? deepMerge<ProviderConfig>(p, provider) : p));
}

export const getProvider = (list: ProviderConfig[], rId: string) => list.find((p) => p.rId === rId);

// The models a card shows and the selector offers.
export const providerModels = (p: ProviderConfig): ModelEntry[] => p.editModels ?? p.models ?? [];

// The default record after a new session reported its models (or none).
export function upkeepDefaultProvider(
  list: ProviderConfig[],
  agent: AgentDescriptor,
  partial: Partial<ProviderConfig>,
): ProviderConfig[] {
  const current = getProvider(list, DEFAULT_RID) ?? agent.defaultProvider;
  const models = partial.models && partial.models.length > 0 ? partial.models : agent.defaultProvider.models;
  const merged = deepMerge<ProviderConfig>(current, partial, { rId: DEFAULT_RID, models });
  return insertProvider(list, merged, 0);
}

export function newCustomProvider(): ProviderConfig {
  return { id: crypto.randomUUID(), name: 'Custom Provider', baseUrl: '', apiKey: '', editModels: [], rId: crypto.randomUUID() };
}

// The record a card's change produces. `fromPresetList` tells that the URL was picked from the
// drop-down of the agent's presets rather than typed.
export function editedProvider(
  agent: AgentDescriptor,
  stored: ProviderConfig,
  change: Partial<ProviderConfig>,
  fromPresetList: boolean,
): ProviderConfig {
  if (stored.rId === DEFAULT_RID) return deepMerge<ProviderConfig>(stored, change);
  const baseUrl = change.baseUrl ?? stored.baseUrl;
  const preset = agent.availableProviders.find((p) => p.baseUrl === baseUrl);
  if (fromPresetList && preset) {
    return deepMerge<ProviderConfig>(change, preset, {
      editModels: (preset.models ?? []).map((m) => ({ ...m })),
      rId: change.rId ?? stored.rId,
      apiKey: change.apiKey ?? stored.apiKey,
    });
  }
  const next = deepMerge<ProviderConfig>(stored, change, { name: 'Custom Provider' });
  if (preset) {
    next.name = preset.name;
    if (preset.schema) next.schema = preset.schema;
  }
  return next;
}

// Whether the card offers the OpenAI / Anthropic choice: a typed URL of no preset.
export function offersDialectChoice(agent: AgentDescriptor, baseUrl: string): boolean {
  if (!baseUrl) return false;
  if (agent.availableProviders.some((p) => p.baseUrl === baseUrl)) return false;
  return /^https?:\/\//i.test(baseUrl);
}

// The providers the model selector offers: enabled, with at least one model.
export const offeredProviders = (list: ProviderConfig[]) => list.filter((p) => !p.disabled && providerModels(p).length > 0);

// The `models` map of the model proxy for a selected model and an optional per-model map.
// Without a model, only explicit targets are sent: an empty target would rename every request.
export function proxyModels(model: string, proxy?: Record<string, string>): Record<string, string> {
  if (!proxy) return model ? { '*': model } : {};
  const out: Record<string, string> = {};
  for (const [from, to] of Object.entries(proxy)) if (to || model) out[from] = to || model;
  return out;
}
