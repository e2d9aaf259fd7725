// Sign-in with the maker's two accounts through the system browser. Each sign-in makes a state
// value (oauth-state.ts) that the callback link must bring back: a link that this window did not
// ask for, or asks twice, or comes after 600 s, signs nobody in. The Tessor code exchange uses
// PKCE instead of a client secret.
import { emit, invoke, listen } from '../../shell/native/bridge';
import { openVault } from '../../shell/native/vault';
import { track } from '../analytics/analytics';
import { innerProviderConnectService } from './api-keys';
import { authStoreService, useQuarnAuthStore, type AuthToken, type AuthUser } from './auth-store';
import { accountEndpoints, requestJson, serviceUrl } from './endpoints';
import { exchangeTessorCode, tessorSignInUrl } from './api-keys';
import { oauthStateService } from './oauth-state';

export type AccountKind = 'korb-auth' | 'tessor-auth';
type AuthListener = (user: AuthUser | null) => void;

const TOKEN = 'korb_auth_token';
const REFRESH = 'korb_refresh_token';
const EXPIRES = 'korb_token_expires_at';

export const openInBrowser = (url: string) => invoke<void>('plugin:opener|open_url', { url });

abstract class AccountService {
  protected initialized = false;
  private listeners = new Set<AuthListener>();
  private listening = false;

  constructor(
    readonly kind: AccountKind,
    private readonly logoutEvent: string,
  ) {}

  onAuthChange(listener: AuthListener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  protected tell(user: AuthUser | null): void {
    for (const l of this.listeners) l(user);
  }

  async init(): Promise<void> {
    if (!this.listening) {
      this.listening = true;
      listen(this.logoutEvent, () => this.tell(null)).catch((error) => console.error(`[${this.kind}] Failed to listen for logout:`, error));
    }
    this.initialized = true;
  }

  // Whether this window started a sign-in of this kind that has not come back yet.
  isPending(): boolean {
    return oauthStateService.hasPending(this.kind);
  }

  protected async signedIn(user: AuthUser, provider: 'korb' | 'tessor'): Promise<void> {
    await authStoreService.saveUserToStore(user);
    this.tell(user);
    track('app_login_success', 'app.profile', 'view', { login_provider: provider }, user.id);
  }

  resetForTests(): void {
    this.initialized = false;
    this.listeners.clear();
    this.listening = false;
  }
}

class KorbAuthService extends AccountService {
  constructor() {
    super('korb-auth', 'korb-auth-logout');
  }

  override async init(): Promise<void> {
    try {
      await openVault();
      await super.init();
    } catch (error) {
      console.error('[korb-auth] Failed to initialise:', error);
    }
  }

  async loginWithKorbAuth(): Promise<string> {
    if (!this.initialized) throw new Error('Korb auth service not initialized');
    const ep = await accountEndpoints();
    const state = oauthStateService.generateState('korb-auth');
    const q = new URLSearchParams({ sso_redirect: `quarn://korb-auth/callback?state=${state}` });
    const url = `${serviceUrl(ep.korbChatUrl, '/auth', 'Korb chat service')}?${q}`;
    await openInBrowser(url);
    // The report names the page, not its query: the state value stays in this window.
    track('app_login_ck', 'app', 'ck', { login_url: url.split('?')[0] });
    return url;
  }

  async handleKorbOAuthCallback(token: string, state: string | null): Promise<AuthUser> {
    if (!oauthStateService.validateState(state, 'korb-auth')) throw new Error('state not valid');
    const ep = await accountEndpoints();
    const reply = await requestJson<{ id?: string; name?: string; email?: string; profile_image_url?: string }>(
      serviceUrl(ep.korbChatUrl, '/api/v1/auths/', 'Korb chat service'),
      { headers: { Authorization: `Bearer ${token}` } },
      'Korb token exchange failed',
    );
    if (!reply.id) throw new Error('Korb token exchange failed: no user');
    const user: AuthUser = { id: String(reply.id), username: reply.name ?? '', email: reply.email ?? '', avatar_url: reply.profile_image_url ?? '', provider: 'korb-auth' };
    try {
      const vault = await openVault();
      await vault.set(TOKEN, token);
      await vault.save();
    } catch (error) {
      console.warn('[korb-auth] The token could not be kept:', error);
    }
    await this.signedIn(user, 'korb');
    return user;
  }

  async getAuthToken(): Promise<AuthToken | null> {
    try {
      const vault = await openVault();
      const access = await vault.get(TOKEN);
      if (!access) return null;
      const refresh = await vault.get(REFRESH);
      const expires = await vault.get(EXPIRES);
      const token: AuthToken = { access_token: access };
      if (refresh) token.refresh_token = refresh;
      if (expires && Number.isFinite(Number(expires))) token.expires_at = Number(expires);
      return token;
    } catch (error) {
      console.error('[korb-auth] Failed to read the token:', error);
      return null;
    }
  }

  async logout(): Promise<void> {
    this.tell(null);
    await authStoreService.clearUserFromStore();
    const vault = await openVault();
    for (const key of [TOKEN, REFRESH, EXPIRES]) await vault.set(key, '');
    await emit('korb-auth-logout', {});
    await vault.save();
  }
}

class TessorAuthService extends AccountService {
  constructor() {
    super('tessor-auth', 'tessor-auth-logout');
  }

  async loginWithTessorAuth(): Promise<string> {
    if (!this.initialized) throw new Error('Tessor auth service not initialized');
    const url = await tessorSignInUrl('tessor-auth', 'quarn://tessor-auth/callback');
    await openInBrowser(url);
    // The report names the page, not its query: the state value stays in this window.
    track('app_login_ck', 'app', 'ck', { login_url: url.split('?')[0] });
    return url;
  }

  async handleTessorOAuthCallback(authCode: string | null, state: string | null): Promise<{ user: AuthUser; token: string }> {
    if (!authCode) throw new Error('invalid url');
    if (!state) throw new Error('state is vide');
    const entry = oauthStateService.take(state, 'tessor-auth');
    if (!entry) throw new Error('state not valid');
    const token = await exchangeTessorCode(authCode, entry.codeVerifier);
    const ep = await accountEndpoints();
    const info = await requestJson<{ data?: { openId?: string; email?: string; nickName?: string; customerName?: string; avatar?: string } }>(
      serviceUrl(ep.tessorApiUrl, '/api/biz/customer/getCustomerInfo', 'Tessor platform API'),
      { headers: { Authorization: token } },
      'Tessor customer lookup failed',
    );
    const d = info.data ?? {};
    if (!d.openId) throw new Error('Tessor customer lookup gave no user');
    const user: AuthUser = { id: d.openId, email: d.email ?? '', username: d.nickName || d.customerName || '', avatar_url: d.avatar ?? '', provider: 'tessor-auth' };
    await this.signedIn(user, 'tessor');
    return { user, token };
  }

  async logout(): Promise<void> {
    this.tell(null);
    await authStoreService.clearUserFromStore();
    await emit('tessor-auth-logout', {});
  }
}

export const korbAuthService = new KorbAuthService();
export const tessorAuthService = new TessorAuthService();

// Deep-link entries: true when the user is now signed in. Failures are logged, never shown.
export async function handleKorbCallback(token: string, state: string | null): Promise<boolean> {
  try {
    await korbAuthService.handleKorbOAuthCallback(token, state);
  } catch (error) {
    console.error('[korb-auth] Sign-in failed:', error);
    return false;
  }
  innerProviderConnectService.getKorbApiKey(token, true).catch((error) => console.error('[korb-auth] Failed to get the API key:', error));
  return true;
}

export async function handleTessorCallback(authCode: string, state: string | null): Promise<boolean> {
  let token: string;
  try {
    token = (await tessorAuthService.handleTessorOAuthCallback(authCode, state)).token;
  } catch (error) {
    console.error('[tessor-auth] Sign-in failed:', error);
    return false;
  }
  innerProviderConnectService.getTessorApiKey(token).catch((error) => console.error('[tessor-auth] Failed to get the API key:', error));
  return true;
}

// The account store follows both services; the stored user is signed in at start.
let hooked = false;
export async function initializeAccounts(): Promise<void> {
  const store = useQuarnAuthStore.getState();
  store.set({ isLoading: true });
  try {
    authStoreService.initStore();
    await Promise.all([korbAuthService.init(), tessorAuthService.init()]);
    if (!hooked) {
      hooked = true;
      korbAuthService.onAuthChange(async (user) => {
        if (user) useQuarnAuthStore.getState().set({ user, isAuthenticated: true, token: await korbAuthService.getAuthToken() });
        else useQuarnAuthStore.getState().set({ user: null, isAuthenticated: false, token: null });
      });
      tessorAuthService.onAuthChange((user) => {
        if (user) useQuarnAuthStore.getState().set({ user, isAuthenticated: true, token: null });
        else useQuarnAuthStore.getState().set({ user: null, isAuthenticated: false, token: null });
      });
    }
    const user = await authStoreService.getUserFromStore();
    if (user) {
      const token = user.provider === 'korb-auth' ? await korbAuthService.getAuthToken() : null;
      useQuarnAuthStore.getState().set({ user, isAuthenticated: true, token });
    }
  } catch (error) {
    useQuarnAuthStore.getState().set({ error: error instanceof Error && error.message ? error.message : 'Initialization failed' });
  } finally {
    useQuarnAuthStore.getState().set({ isLoading: false });
  }
}

// "Upgrade" on the welcome page: the subscription page of the user's account provider.
export async function openSubscriptionPage(user: { provider?: string }): Promise<void> {
  try {
    const ep = await accountEndpoints();
    const url =
      user.provider === 'korb-auth'
        ? serviceUrl(ep.korbChatUrl, '/subscription', 'Korb chat service')
        : serviceUrl(ep.tessorSiteUrl, '/subscription', 'Tessor platform');
    await openInBrowser(url);
  } catch (error) {
    console.error('[Accounts] Failed to open the subscription page:', error);
  }
}

export async function login(kind: AccountKind): Promise<void> {
  try {
    if (kind === 'korb-auth') await korbAuthService.loginWithKorbAuth();
    else await tessorAuthService.loginWithTessorAuth();
  } catch (error) {
    const provider = kind === 'korb-auth' ? 'Korb' : 'Tessor';
    useQuarnAuthStore.getState().set({ error: error instanceof Error && error.message ? error.message : `${provider} login failed` });
    throw error;
  }
}

export async function logout(userId: string): Promise<void> {
  const user = useQuarnAuthStore.getState().user ?? authStoreService.getUser();
  try {
    if (user?.provider === 'korb-auth') await korbAuthService.logout();
    else if (user?.provider === 'tessor-auth') await tessorAuthService.logout();
    useQuarnAuthStore.getState().reset();
    track('app_user_logout', 'app.profile', 'ck', {}, userId);
  } catch (error) {
    useQuarnAuthStore.getState().set({ error: error instanceof Error && error.message ? error.message : 'Logout failed' });
    throw error;
  }
}

export function resetAccountsForTests(): void {
  hooked = false;
  korbAuthService.resetForTests();
  tessorAuthService.resetForTests();
  authStoreService.resetForTests();
}
