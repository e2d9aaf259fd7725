// API keys of the account providers ("korb", "tessor"): kept in the vault record "apiKeys", shared
// with the other windows by "api-key-sync". A key can arrive by the user's sign-in or by an
// API-key link ("quarn://getapikey/..."); a key from a link is installed only after the user
// confirms it, and only when the link answers a request this window made.
import { emit, listen } from '../../shell/native/bridge';
import { openVault } from '../../shell/native/vault';
import { accountEndpoints, requestJson, serviceUrl } from './endpoints';
import { oauthStateService, pkcePair, type StateTag } from './oauth-state';

export type AccountProviderId = 'korb' | 'tessor';

export interface InnerProviderApiKey {
  providerId: AccountProviderId;
  apiKey: string;
  isActive: boolean;
}

export interface ApiKeysState {
  apiKeys: Partial<Record<AccountProviderId, InnerProviderApiKey>>;
}

type Listener = (state: ApiKeysState) => void;

const RECORD = 'apiKeys';
const SYNC_EVENT = 'api-key-sync';
export const KORB_KEY_NAME = 'quarn-api-key';
const DEFAULT_ORGANIZATION = '默认机构';
const DEFAULT_PROJECT = '默认项目';

interface Data<T> {
  data?: T;
}

const query = (url: string) => new URLSearchParams(url.includes('?') ? url.slice(url.indexOf('?') + 1) : '');

// Asks the user whether to install a key that arrived by link; the accounts area shows the
// question (see confirm-key.tsx), tests answer it directly.
export type ConfirmApiKey = (provider: AccountProviderId) => Promise<boolean>;

export class InnerProviderConnectService {
  private state: ApiKeysState = { apiKeys: {} };
  private listeners = new Set<Listener>();
  private initialized = false;
  confirmApiKey: ConfirmApiKey = async () => false;

  async init(): Promise<void> {
    if (this.initialized) return;
    try {
      const vault = await openVault();
      const text = await vault.get(RECORD);
      const parsed = text ? (JSON.parse(text) as ApiKeysState['apiKeys']) : {};
      this.state = { apiKeys: parsed && typeof parsed === 'object' ? parsed : {} };
    } catch (error) {
      console.error('[ApiKeys] Failed to load the API keys:', error);
      this.state = { apiKeys: {} };
    }
    this.initialized = true;
    this.notify();
    listen<{ state?: ApiKeysState }>(SYNC_EVENT, ({ payload }) => {
      if (payload?.state?.apiKeys) {
        this.state = { apiKeys: payload.state.apiKeys };
        this.notify();
      }
    }).catch((error) => console.error('[ApiKeys] Failed to listen for key changes:', error));
  }

  getState(): ApiKeysState {
    return this.state;
  }

  getApiKey(provider: AccountProviderId): InnerProviderApiKey | undefined {
    return this.state.apiKeys[provider];
  }

  onApiKeyChange(listener: Listener): () => void {
    this.listeners.add(listener);
    if (this.initialized) listener(this.state);
    return () => this.listeners.delete(listener);
  }

  private notify(): void {
    for (const l of this.listeners) l(this.state);
  }

  async saveApiKey(providerId: AccountProviderId, apiKey: string, isActive = true): Promise<void> {
    const apiKeys = { ...this.state.apiKeys, [providerId]: { providerId, apiKey, isActive } };
    try {
      const vault = await openVault();
      await vault.set(RECORD, JSON.stringify(apiKeys));
      await vault.save();
    } catch (error) {
      console.error('[ApiKeys] Failed to save the API key:', error);
      throw error;
    }
    this.state = { apiKeys };
    this.notify();
    emit(SYNC_EVENT, { state: { apiKeys } }).catch((error) => console.error('[ApiKeys] Failed to share the keys:', error));
  }

  // The sign-in page that sends an API key back by link.
  async getClickUrl(provider: AccountProviderId): Promise<string> {
    const ep = await accountEndpoints();
    if (provider === 'tessor') return tessorSignInUrl('tessor-api-key', 'quarn://getapikey/tessor/callback');
    const state = oauthStateService.generateState('korb-api-key');
    const q = new URLSearchParams({ sso_redirect: `quarn://getapikey/korb/callback?state=${state}` });
    return `${serviceUrl(ep.korbChatUrl, '/auth', 'Korb chat service')}?${q}`;
  }

  // An API-key link: checked against this window's pending request, fetched, confirmed, saved.
  async handleDeepLink(url: string): Promise<boolean> {
    const params = query(url);
    let provider: AccountProviderId;
    let key: string;
    if (url.startsWith('quarn://getapikey/tessor/callback')) {
      const entry = oauthStateService.take(params.get('state'), 'tessor-api-key');
      if (!entry) throw new Error('invalid state');
      const code = params.get('authCode');
      if (!code) throw new Error('invalid url');
      provider = 'tessor';
      key = await fetchTessorApiKey(await exchangeTessorCode(code, entry.codeVerifier));
    } else if (url.startsWith('quarn://getapikey/korb/callback')) {
      if (!oauthStateService.take(params.get('state'), 'korb-api-key')) throw new Error('invalid state');
      const token = params.get('token');
      if (!token) throw new Error('invalid url');
      provider = 'korb';
      key = await fetchKorbApiKey(token);
    } else {
      throw new Error('invalid url');
    }
    if (!(await this.confirmApiKey(provider))) {
      console.info('[ApiKeys] The user declined the key from the link');
      return false;
    }
    await this.saveApiKey(provider, key, true);
    return true;
  }

  // The Korb key for a signed-in token: a stored one unless `force`, else fetched and saved.
  async getKorbApiKey(token: string, force = false): Promise<string> {
    const stored = this.state.apiKeys.korb;
    if (!force && stored?.apiKey) return stored.apiKey;
    const key = await fetchKorbApiKey(token);
    await this.saveApiKey('korb', key, true);
    return key;
  }

  async getTessorApiKey(token: string): Promise<string> {
    const key = await fetchTessorApiKey(token);
    await this.saveApiKey('tessor', key, true);
    return key;
  }

  resetForTests(): void {
    this.state = { apiKeys: {} };
    this.listeners.clear();
    this.initialized = false;
    this.confirmApiKey = async () => false;
  }
}

interface KeyRecord {
  name?: string;
  apiKey?: string;
  secretKey?: string;
}

const joinKey = (k: KeyRecord | undefined) => {
  if (!k?.apiKey || !k.secretKey) throw new Error('The key service gave no key');
  return `${k.apiKey}.${k.secretKey}`;
};

// Korb: the account token buys a request token, which finds the default project and its key
// (made when missing).
export async function fetchKorbApiKey(token: string): Promise<string> {
  const ep = await accountEndpoints();
  const base = serviceUrl(ep.korbApiUrl, '', 'Korb API service');
  const login = await requestJson<Data<{ access_token?: string }>>(`${base}/api/auth/korb/login`, { method: 'POST', body: { token } }, 'Korb login failed');
  const requestToken = login.data?.access_token;
  if (!requestToken) throw new Error('Korb login gave no request token');
  const headers = { Authorization: `Bearer ${requestToken}` };
  type Org = { organizationId?: string; organizationName?: string; projects?: { projectId?: string; projectName?: string }[] };
  const info = await requestJson<Data<{ organizations?: Org[] }>>(`${base}/api/biz/customer/getCustomerInfo`, { headers }, 'Korb customer lookup failed');
  const orgs = info.data?.organizations ?? [];
  const org = orgs.find((o) => o.organizationName?.includes(DEFAULT_ORGANIZATION)) ?? orgs[0];
  const projects = org?.projects ?? [];
  const project = projects.find((p) => p.projectName?.includes(DEFAULT_PROJECT)) ?? projects[0];
  if (!org?.organizationId || !project?.projectId) throw new Error('Korb account has no project');
  const keysUrl = `${base}/api/biz/v1/organization/${encodeURIComponent(org.organizationId)}/projects/${encodeURIComponent(project.projectId)}/api_keys`;
  const keys = await requestJson<Data<KeyRecord[]>>(keysUrl, { headers }, 'Korb key lookup failed');
  const existing = (keys.data ?? []).find((k) => k.name === KORB_KEY_NAME);
  if (existing) return joinKey(existing);
  const created = await requestJson<Data<KeyRecord>>(keysUrl, { method: 'POST', headers, body: { name: KORB_KEY_NAME } }, 'Korb key creation failed');
  return joinKey(created.data);
}

// Tessor: the authorization code and its PKCE verifier give the access token.
// The Tessor platform's sign-in page for one flow: an authorization code with PKCE, the verifier
// kept with the state value of this window, the code sent back to `redirect`.
export async function tessorSignInUrl(flow: StateTag, redirect: string): Promise<string> {
  const ep = await accountEndpoints();
  const { verifier, challenge } = await pkcePair();
  const state = oauthStateService.generateState(flow, verifier);
  const q = new URLSearchParams({
    redirect,
    appId: ep.tessorAppId,
    state,
    code_challenge: challenge,
    code_challenge_method: 'S256',
  });
  return `${serviceUrl(ep.tessorSiteUrl, '/login', 'Tessor platform')}?${q}`;
}

export async function exchangeTessorCode(authCode: string, codeVerifier: string | undefined): Promise<string> {
  if (!codeVerifier) throw new Error('state not valid');
  const ep = await accountEndpoints();
  const reply = await requestJson<Data<{ accessToken?: string }>>(
    serviceUrl(ep.tessorApiUrl, '/api/auth/tokenByAuthCode', 'Tessor platform API'),
    { method: 'POST', body: { appId: ep.tessorAppId, authCode, codeVerifier } },
    'Tessor token exchange failed',
  );
  const token = reply.data?.accessToken;
  if (!token) throw new Error('Tessor token exchange gave no token');
  return token;
}

export async function fetchTessorApiKey(token: string): Promise<string> {
  const ep = await accountEndpoints();
  const reply = await requestJson<Data<KeyRecord>>(
    serviceUrl(ep.tessorApiUrl, '/api/biz/key/getApiKeyByAuth', 'Tessor platform API'),
    { headers: { Authorization: token } },
    'Tessor key lookup failed',
  );
  return joinKey(reply.data);
}

export const innerProviderConnectService = new InnerProviderConnectService();
