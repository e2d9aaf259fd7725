// Provider records and the built-in presets that the agent descriptors name. The provider lists
// of each agent and their editing belong to the model-provider settings; only the record shape and
// the presets live here.
import { makerHosts } from '../../config/app-config';

export interface ModelEntry {
  modelId: string;
  name: string;
}

export interface ProviderConfig {
  id: string;
  rId: string;
  name: string;
  baseUrl: string;
  apiKeyUrl?: string;
  apiKey?: string;
  defaultModel?: string;
  schema?: 'openai' | 'anthropic';
  models?: ModelEntry[];
  editModels?: ModelEntry[];
  modelProxy?: Record<string, string>;
  disabled?: boolean;
}

const rid = () => crypto.randomUUID();

const ORV_MODELS: ModelEntry[] = [
  { modelId: 'orv-4.7', name: 'ORV-4.7' },
  { modelId: 'orv-4.6', name: 'ORV-4.6' },
  { modelId: 'orv-4.5', name: 'ORV-4.5' },
];

const MAKER_MODEL_PROXY: Record<string, string> = {
  'claude-sonnet-4-5-20250929': '',
  'claude-sonnet-4-20250514': '',
  'claude-opus-4-1-20250805': '',
  'claude-haiku-4-5-20251001': 'orv-4.5-air',
  'claude-3-5-haiku-20241022': 'orv-4.5-air',
};

export const AnthropicProvider: ProviderConfig = {
  id: 'anthropic',
  rId: rid(),
  name: 'Anthropic',
  baseUrl: 'https://api.anthropic.com/v1/messages',
  schema: 'anthropic',
  defaultModel: 'claude-sonnet-4-20250514',
  models: [
    { modelId: 'claude-sonnet-4-20250514', name: 'Claude Sonnet 4' },
    { modelId: 'claude-opus-4-20250514', name: 'Claude Opus 4' },
    { modelId: 'claude-opus-4-1-20250805', name: 'Claude Opus 4.1' },
  ],
  disabled: true,
};

export const TessorProvider: ProviderConfig = {
  id: 'tessor',
  rId: rid(),
  name: 'Tessor',
  // The full chat-completions endpoint: the model proxy keeps a URL that already names it.
  baseUrl: `${makerHosts.tessorApi()}/api/coding/paas/v4/chat/completions`,
  schema: 'openai',
  defaultModel: 'orv-4.6',
  models: ORV_MODELS,
  apiKeyUrl: `${makerHosts.tessorSite()}/usercenter/proj-mgmt/apikeys`,
  modelProxy: MAKER_MODEL_PROXY,
};

export const TessorProviderForCC: ProviderConfig = {
  ...TessorProvider,
  rId: rid(),
  baseUrl: `${makerHosts.tessorApi()}/api/anthropic`,
  schema: 'anthropic',
};

export const KorbProviderForCC: ProviderConfig = {
  id: 'korb',
  rId: rid(),
  name: 'Korb',
  baseUrl: `${makerHosts.korbApi()}/api/anthropic`,
  schema: 'anthropic',
  defaultModel: 'orv-4.6',
  models: ORV_MODELS,
  apiKeyUrl: `${makerHosts.korbSite()}/manage-apikey/apikey-list`,
  modelProxy: MAKER_MODEL_PROXY,
};

export const MoonshotProviderForCC: ProviderConfig = {
  id: 'moonshot',
  rId: rid(),
  name: 'Moonshot',
  baseUrl: 'https://api.moonshot.ai/anthropic',
  schema: 'anthropic',
  defaultModel: 'kimi-k2-turbo-preview',
  models: [{ modelId: 'kimi-k2-turbo-preview', name: 'Kimi K2 Turbo Preview' }],
  apiKeyUrl: 'https://platform.moonshot.ai/console/api-keys',
};

export const OpenRouterProvider: ProviderConfig = {
  id: 'openrouter',
  rId: rid(),
  name: 'OpenRouter',
  baseUrl: 'https://openrouter.ai/api/v1/chat/completions',
  schema: 'openai',
};

export const GeminiProvider: ProviderConfig = {
  id: 'gemini',
  rId: rid(),
  name: 'Gemini',
  baseUrl: '',
  defaultModel: 'gemini-2.5-pro',
  models: [
    { modelId: 'gemini-3', name: 'Gemini 3' },
    { modelId: 'gemini-2.5-pro', name: 'Gemini 2.5 Pro' },
    { modelId: 'gemini-2.0-flash', name: 'Gemini 2.0 Flash' },
  ],
};

export const GoogleAiStudioProvider: ProviderConfig = {
  id: 'google-ai-studio',
  rId: rid(),
  name: 'Google AI Studio',
  baseUrl: '',
  defaultModel: 'gemini-2.5-pro',
  models: [
    { modelId: 'gemini-2.5-pro', name: 'Gemini 2.5 Pro' },
    { modelId: 'gemini-2.0-flash', name: 'Gemini 2.0 Flash' },
  ],
};

export const CodexProvider: ProviderConfig = {
  id: 'codex',
  rId: rid(),
  name: 'Codex',
  // The API root: the model proxy completes it with the chat-completions path.
  baseUrl: 'https://api.openai.com/v1',
  schema: 'openai',
  defaultModel: 'gpt-5',
  models: [
    { modelId: 'gpt-5-codex', name: 'gpt-5-codex' },
    { modelId: 'gpt-5', name: 'gpt-5' },
  ],
};
