// The agents the UI knows, their descriptors and the session environment built from a provider.
import {
  AnthropicProvider,
  CodexProvider,
  GeminiProvider,
  GoogleAiStudioProvider,
  KorbProviderForCC,
  MoonshotProviderForCC,
  OpenRouterProvider,
  TessorProvider,
  TessorProviderForCC,
  type ProviderConfig,
} from './providers';

export const QuarnAgentsEnum = {
  ClaudeCode: 'claude-code',
  GeminiCLI: 'gemini-cli',
  CodeXCLI: 'codex',
} as const;

export type QuarnAgentId = (typeof QuarnAgentsEnum)[keyof typeof QuarnAgentsEnum];

// Reads and writes an agent's own settings files; supplied by the agent-settings area.
export interface AgentSettingsAdapter {
  load(projectPath?: string): Promise<Record<string, unknown>>;
  save(settings: Record<string, unknown>, projectPath?: string): Promise<void>;
}

export interface AgentDescriptor {
  id: QuarnAgentId;
  name: string;
  version: string;
  defaultProvider: ProviderConfig;
  availableProviders: ProviderConfig[];
  loginMethod: string;
  disabled?: boolean;
  adapter?: AgentSettingsAdapter;
}

export const ClaudeCodeAgent: AgentDescriptor = {
  id: QuarnAgentsEnum.ClaudeCode,
  name: 'Claude Code',
  version: '1.0.120',
  defaultProvider: AnthropicProvider,
  availableProviders: [TessorProviderForCC, KorbProviderForCC, MoonshotProviderForCC, OpenRouterProvider],
  loginMethod: '/login',
};

export const GeminiAgent: AgentDescriptor = {
  id: QuarnAgentsEnum.GeminiCLI,
  name: 'Gemini CLI',
  version: '2.0.0',
  defaultProvider: GeminiProvider,
  availableProviders: [GoogleAiStudioProvider, TessorProvider],
  loginMethod: '',
};

export const CodexAgent: AgentDescriptor = {
  id: QuarnAgentsEnum.CodeXCLI,
  name: 'Codex CLI',
  version: '1.5.0',
  defaultProvider: CodexProvider,
  availableProviders: [],
  loginMethod: '',
  // Codex keeps no settings the UI edits.
  adapter: { load: async () => ({}), save: async () => {} },
};

export const QuarnAgents: AgentDescriptor[] = [ClaudeCodeAgent, GeminiAgent, CodexAgent];

const ORDER: Record<QuarnAgentId, number> = { 'claude-code': 1, codex: 2, 'gemini-cli': 3 };

export interface OrderedAgent extends AgentDescriptor {
  order: number;
}

// The descriptor of an agent id with its strip order; an unknown id gets Claude Code.
export function getAgent(id: string): OrderedAgent {
  const found = QuarnAgents.find((a) => a.id === id);
  if (!found) return { ...ClaudeCodeAgent, order: 1 };
  return { ...found, order: ORDER[found.id] };
}

export type SessionEnv = Record<string, string>;

// The environment a session of the agent gets from the chosen provider.
export function getEnv(agentId: string, provider?: ProviderConfig | null): SessionEnv | undefined {
  if (agentId !== QuarnAgentsEnum.ClaudeCode) return undefined;
  const key = provider?.apiKey?.trim();
  return key ? { ANTHROPIC_AUTH_TOKEN: key } : {};
}

interface WorkerLike {
  agent?: { id: string };
  currentProvider?: ProviderConfig;
}

// The session environment of a worker: only a provider of the user's choice (not the agent's
// own default account) contributes one.
export function agentEnvFor(worker: WorkerLike | undefined): SessionEnv | undefined {
  const provider = worker?.currentProvider;
  if (!worker?.agent || !provider || provider.rId === 'default') return undefined;
  return getEnv(worker.agent.id, provider);
}
