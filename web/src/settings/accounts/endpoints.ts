// Where the maker's account services answer, and the client id of this application there. They
// are settings: the build's defaults (web/.env), overridden by the "account-settings" entry of
// the key-value store (a test points them at a loopback server this way). No client secret
// exists: the platform's code exchange uses PKCE.
import { keyValueFile } from '../../shell/native/kv-store';
import { makerHosts } from '../../config/app-config';

export interface AccountEndpoints {
  // Korb chat service: the sign-in page "/auth" and the user lookup "/api/v1/auths/".
  korbChatUrl: string;
  // Korb API service: key management.
  korbApiUrl: string;
  // Tessor platform: the sign-in page "/login".
  tessorSiteUrl: string;
  // Tessor platform API: the code exchange, the customer and key lookups.
  tessorApiUrl: string;
  tessorAppId: string;
}

export const ACCOUNT_SETTINGS_KEY = 'account-settings';

const trim = (u: string) => u.replace(/\/+$/, '');

export function defaultEndpoints(): AccountEndpoints {
  return {
    korbChatUrl: makerHosts.korbSite(),
    korbApiUrl: makerHosts.korbApi(),
    tessorSiteUrl: makerHosts.tessorSite(),
    tessorApiUrl: makerHosts.tessorApi(),
    tessorAppId: import.meta.env.VITE_TESSOR_APP_ID ?? 'quarn',
  };
}

let current: AccountEndpoints | null = null;

export async function accountEndpoints(): Promise<AccountEndpoints> {
  if (current) return current;
  const out = defaultEndpoints();
  try {
    const stored = await keyValueFile().get<Partial<AccountEndpoints>>(ACCOUNT_SETTINGS_KEY);
    if (stored && typeof stored === 'object')
      for (const key of Object.keys(out) as (keyof AccountEndpoints)[])
        if (typeof stored[key] === 'string' && stored[key]) out[key] = stored[key] as string;
  } catch (error) {
    console.warn('[Accounts] Failed to read the account settings:', error);
  }
  for (const key of Object.keys(out) as (keyof AccountEndpoints)[]) out[key] = trim(out[key]);
  current = out;
  return out;
}

export function resetEndpointsForTests(): void {
  current = null;
}

// An absolute http(s) address of a service, or an error naming the missing setting.
export function serviceUrl(base: string, path: string, what: string): string {
  if (!/^https?:\/\//.test(base)) throw new Error(`The address of the ${what} is not set`);
  return `${base}${path}`;
}

const TIMEOUT_MS = 15_000;

// One JSON request; a reply that is not a success fails with its status.
export async function requestJson<T = Record<string, unknown>>(
  url: string,
  init: { method?: string; headers?: Record<string, string>; body?: unknown } = {},
  failure = 'Request failed',
): Promise<T> {
  const response = await fetch(url, {
    method: init.method ?? 'GET',
    headers: { 'Content-Type': 'application/json', ...(init.headers ?? {}) },
    body: init.body === undefined ? undefined : JSON.stringify(init.body),
    signal: AbortSignal.timeout(TIMEOUT_MS),
  });
  if (!response.ok) throw new Error(`${failure}: ${response.status} ${response.statusText}`);
  return (await response.json()) as T;
}
