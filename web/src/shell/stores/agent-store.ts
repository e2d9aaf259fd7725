// The agents the sidecar offers, and each agent's provider list. Only the provider lists are
// persisted, and their API keys go to the vault.
import { createPeristStore, whenHydrated, type SecretFields } from './persist';
import { AgentService } from '../native/agent-service';
import { QuarnAgents, type AgentDescriptor } from '../agents/agents';
import type { ProviderConfig } from '../agents/providers';

export type ProvidersMap = Record<string, ProviderConfig[]>;

interface AgentState {
  agents: AgentDescriptor[];
  // True until the first `loadAgents` has answered (the page shows its loading mark meanwhile, not
  // a workspace that would be replaced by it a moment later), and while a later one runs.
  loading: boolean;
  providersMap: ProvidersMap;
  loadAgents: () => Promise<void>;
  setProvidersMap: (map: ProvidersMap) => void;
}

type PersistedAgents = Pick<AgentState, 'providersMap'>;

export const AGENT_STORE = 'agent-storage';

export const providerApiKeyRecord = (agentId: string, rId: string) => `${AGENT_STORE}/${agentId}/${rId}/apiKey`;

export const agentSecrets: SecretFields<PersistedAgents> = {
  split(state) {
    const secrets: Record<string, string> = {};
    const providersMap: ProvidersMap = {};
    for (const [agentId, list] of Object.entries(state.providersMap ?? {})) {
      providersMap[agentId] = list.map((p) => {
        if (p.apiKey === undefined) return p;
        const { apiKey, ...rest } = p;
        if (apiKey) secrets[providerApiKeyRecord(agentId, p.rId)] = apiKey;
        return rest;
      });
    }
    return { state: { ...state, providersMap }, secrets };
  },
  async join(state, read) {
    const providersMap: ProvidersMap = {};
    for (const [agentId, list] of Object.entries(state.providersMap ?? {})) {
      providersMap[agentId] = await Promise.all(
        list.map(async (p) => {
          const apiKey = await read(providerApiKeyRecord(agentId, p.rId));
          return apiKey ? { ...p, apiKey } : p;
        }),
      );
    }
    return { ...state, providersMap };
  },
};

export const initialProvidersMap = (): ProvidersMap => ({ 'claude-code': [], 'gemini-cli': [], codex: [] });

export const useAgentStore = createPeristStore<AgentState, PersistedAgents>(
  AGENT_STORE,
  (set) => ({
    agents: [],
    loading: true,
    providersMap: initialProvidersMap(),
    loadAgents: async () => {
      // A change before the stored copy has loaded would write the defaults over it (the empty
      // provider lists, and the vault's keys emptied with them).
      await whenHydrated(useAgentStore);
      set({ loading: true });
      try {
        const ids = await AgentService.listAgents();
        set({ agents: QuarnAgents.filter((a) => ids.includes(a.id)) });
      } finally {
        set({ loading: false });
      }
    },
    setProvidersMap: (providersMap) => set({ providersMap }),
  }),
  {
    partialize: (s) => ({ providersMap: s.providersMap }),
    secrets: agentSecrets,
  },
);
