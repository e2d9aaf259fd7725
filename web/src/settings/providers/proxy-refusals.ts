// What the model proxy refused to take, for the page to show: on the provider's card (while the
// card still holds the settings that were refused) and in the chat of the worker that chose it
// (until the user dismisses it or the proxy takes a later choice of that worker). The proxy sync
// (`proxy-sync.ts`) writes it; the worker itself stays on what the proxy holds.
import { create } from 'zustand';
import type { ProviderConfig } from '../../shell/agents/providers';
import { errorText } from '../../chat/model/text';

export interface ProxyRefusal {
  agentId: string;
  providerRId: string;
  providerName: string;
  // The provider's settings that were refused: a card whose settings changed since shows nothing.
  baseUrl: string;
  schema: string;
  message: string;
}

interface ProxyRefusalState {
  // By `${agentId}/${rId}` of the provider, and by worker id.
  byProvider: Record<string, ProxyRefusal>;
  byWorker: Record<string, ProxyRefusal>;
  refuse: (workerId: string, refusal: ProxyRefusal) => void;
  // The proxy took this provider's settings (for any worker).
  taken: (agentId: string, providerRId: string) => void;
  dismiss: (workerId: string) => void;
}

const providerKey = (agentId: string, rId: string) => `${agentId}/${rId}`;

const without = <T>(map: Record<string, T>, key: string): Record<string, T> => {
  if (!(key in map)) return map;
  const next = { ...map };
  delete next[key];
  return next;
};

export const useProxyRefusals = create<ProxyRefusalState>((set) => ({
  byProvider: {},
  byWorker: {},
  refuse: (workerId, refusal) =>
    set((s) => ({
      byProvider: { ...s.byProvider, [providerKey(refusal.agentId, refusal.providerRId)]: refusal },
      byWorker: { ...s.byWorker, [workerId]: refusal },
    })),
  taken: (agentId, providerRId) => set((s) => ({ byProvider: without(s.byProvider, providerKey(agentId, providerRId)) })),
  dismiss: (workerId) => set((s) => ({ byWorker: without(s.byWorker, workerId) })),
}));

export const refusalSettings = (provider: ProviderConfig) => ({ baseUrl: provider.baseUrl, schema: provider.schema ?? 'openai' });

// The refusal a card shows: one of its provider's current settings.
export function cardRefusal(agentId: string, provider: ProviderConfig, byProvider: Record<string, ProxyRefusal>): ProxyRefusal | undefined {
  const refusal = byProvider[providerKey(agentId, provider.rId)];
  if (!refusal) return undefined;
  const now = refusalSettings(provider);
  return refusal.baseUrl === now.baseUrl && refusal.schema === now.schema ? refusal : undefined;
}

// The sidecar's reason as the user reads it: a protocol error comes as its message and its data,
// `Invalid params: "unknown schema 'x'"`, and the data alone says it.
export function refusalText(error: unknown): string {
  const text = errorText(error);
  const data = /^[A-Za-z][A-Za-z ]*: ("(?:[^"\\]|\\.)*")$/.exec(text)?.[1];
  if (data) {
    try {
      return JSON.parse(data) as string;
    } catch {
      return text;
    }
  }
  return text || 'the model proxy refused the settings';
}
