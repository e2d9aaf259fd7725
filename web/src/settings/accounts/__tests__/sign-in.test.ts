// Sign-in and API-key links against a loopback fake of the account services: the browser step
// is played by the test (it follows the opened page's redirect), the link goes through the
// deep-link dispatch as the desktop hands it over.
import { createHash } from 'node:crypto';
import { createServer, type IncomingMessage, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { installFakeNative, type FakeNative } from '../../../test/fake-native';
import { keyValueFile } from '../../../shell/native/kv-store';
import { dispatchDeepLinks } from '../../../shell/app/deep-links';
import { registerAgentsAndAccounts } from '../../agents-and-accounts';
import { initializeAccounts, login, logout, resetAccountsForTests } from '../account-auth';
import { innerProviderConnectService } from '../api-keys';
import { useQuarnAuthStore } from '../auth-store';
import { ACCOUNT_SETTINGS_KEY, resetEndpointsForTests } from '../endpoints';
import { STATE_TTL_MS } from '../oauth-state';

interface Fake {
  server: Server;
  base: string;
  hits: Record<string, number>;
  challenges: Map<string, string>;
}

const body = async (req: IncomingMessage) => {
  let text = '';
  for await (const chunk of req) text += chunk;
  return text ? JSON.parse(text) : {};
};

async function startFake(): Promise<Fake> {
  const fake: Fake = { server: null as unknown as Server, base: '', hits: {}, challenges: new Map() };
  let codes = 0;
  fake.server = createServer(async (req, res) => {
    const url = new URL(req.url ?? '/', 'http://x');
    fake.hits[url.pathname] = (fake.hits[url.pathname] ?? 0) + 1;
    const json = (status: number, value: unknown) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    const auth = req.headers.authorization;
    switch (url.pathname) {
      case '/login': {
        const code = `code-${++codes}`;
        fake.challenges.set(code, url.searchParams.get('code_challenge') ?? '');
        const redirect = url.searchParams.get('redirect')!;
        res.writeHead(302, { location: `${redirect}?authCode=${code}&state=${url.searchParams.get('state')}` });
        return res.end();
      }
      case '/auth': {
        const redirect = url.searchParams.get('sso_redirect')!;
        res.writeHead(302, { location: `${redirect}&token=korb-token` });
        return res.end();
      }
      case '/api/auth/tokenByAuthCode': {
        const b = await body(req);
        const expected = fake.challenges.get(b.authCode);
        const got = createHash('sha256').update(b.codeVerifier ?? '').digest('base64url');
        if (!expected || expected !== got || b.appId !== 'quarn-test' || 'appSecret' in b) return json(400, { error: 'bad exchange' });
        fake.challenges.delete(b.authCode);
        return json(200, { data: { accessToken: 'tessor-token' } });
      }
      case '/api/biz/customer/getCustomerInfo':
        if (auth === 'tessor-token') return json(200, { data: { openId: 'tu1', nickName: 'Tess', email: 't@example.org', avatar: '' } });
        if (auth === 'Bearer req-1')
          return json(200, { data: { organizations: [{ organizationId: 'o1', organizationName: 'x 默认机构', projects: [{ projectId: 'p1', projectName: '默认项目' }] }] } });
        return json(401, {});
      case '/api/biz/key/getApiKeyByAuth':
        return auth === 'tessor-token' ? json(200, { data: { apiKey: 'tk', secretKey: 'ts' } }) : json(401, {});
      case '/api/v1/auths/':
        return auth === 'Bearer korb-token' ? json(200, { id: 'ku1', name: 'Kor', email: 'k@example.org', profile_image_url: '' }) : json(401, {});
      case '/api/auth/korb/login':
        return (await body(req)).token === 'korb-token' ? json(200, { data: { access_token: 'req-1' } }) : json(401, {});
      case '/api/biz/v1/organization/o1/projects/p1/api_keys':
        if (req.method === 'POST') return json(200, { data: { name: 'quarn-api-key', apiKey: 'kk', secretKey: 'ks' } });
        return json(200, { data: [] });
      default:
        return json(404, {});
    }
  });
  await new Promise<void>((r) => fake.server.listen(0, '127.0.0.1', r));
  fake.base = `http://127.0.0.1:${(fake.server.address() as AddressInfo).port}`;
  return fake;
}

// What the browser does with the sign-in page: follow it to the link it sends back.
async function browse(url: string): Promise<string> {
  const r = await fetch(url, { redirect: 'manual' });
  return r.headers.get('location')!;
}

describe('account sign-in', () => {
  let server: Fake;
  let native: FakeNative;
  let opened: string[];

  beforeAll(async () => {
    server = await startFake();
  });
  afterAll(() => new Promise<void>((r) => server.server.close(() => r())));

  beforeEach(async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    server.hits = {};
    native = installFakeNative();
    opened = [];
    native.handlers['plugin:opener|open_url'] = ({ url }) => void opened.push(url as string);
    native.handlers['plugin:event|emit'] = () => null;
    native.handlers['plugin:window|set_focus'] = () => null;
    resetAccountsForTests();
    resetEndpointsForTests();
    innerProviderConnectService.resetForTests();
    useQuarnAuthStore.getState().reset();
    await keyValueFile().set(ACCOUNT_SETTINGS_KEY, {
      korbChatUrl: server.base,
      korbApiUrl: server.base,
      tessorSiteUrl: server.base,
      tessorApiUrl: server.base,
      tessorAppId: 'quarn-test',
    });
    registerAgentsAndAccounts();
    await initializeAccounts();
    await innerProviderConnectService.init();
  });

  const storedKeys = () => JSON.parse(native.vault!.get('apiKeys') ?? '{}');

  it('Tessor: a valid state signs in (PKCE, no secret) and installs the key; a reused state is refused', async () => {
    await login('tessor-auth');
    expect(opened[0]).toMatch(/\/login\?.*code_challenge_method=S256/);
    const link = await browse(opened[0]);
    await dispatchDeepLinks([link]);
    expect(useQuarnAuthStore.getState()).toMatchObject({ isAuthenticated: true, user: { id: 'tu1', provider: 'tessor-auth' } });
    await vi.waitFor(() => expect(storedKeys().tessor).toEqual({ providerId: 'tessor', apiKey: 'tk.ts', isActive: true }));
    const exchanges = server.hits['/api/auth/tokenByAuthCode'];

    await logout('tu1');
    expect(useQuarnAuthStore.getState().isAuthenticated).toBe(false);
    expect(storedKeys().tessor.apiKey).toBe('tk.ts');
    await dispatchDeepLinks([link]);
    expect(useQuarnAuthStore.getState().isAuthenticated).toBe(false);
    expect(server.hits['/api/auth/tokenByAuthCode']).toBe(exchanges);
  });

  it.each([
    ['a forged state', (link: string) => link.replace(/state=[^&]+/, `state=${'A'.repeat(32)}`), 0],
    ['no state', (link: string) => link.replace(/&state=[^&]+/, ''), 0],
    ['an expired state', (link: string) => link, STATE_TTL_MS + 1],
  ])('Tessor: %s is refused before any exchange', async (_n, change, later) => {
    await login('tessor-auth');
    const link = change(await browse(opened[0]));
    if (later) vi.spyOn(Date, 'now').mockReturnValue(Date.now() + later);
    await dispatchDeepLinks([link]);
    expect(useQuarnAuthStore.getState().isAuthenticated).toBe(false);
    expect(server.hits['/api/auth/tokenByAuthCode']).toBeUndefined();
  });

  it('Korb: the callback needs the state of a sign-in started here', async () => {
    await dispatchDeepLinks(['quarn://korb-auth/callback?token=korb-token']);
    expect(useQuarnAuthStore.getState().isAuthenticated).toBe(false);
    expect(server.hits['/api/v1/auths/']).toBeUndefined();
    await login('korb-auth');
    await dispatchDeepLinks([await browse(opened[0])]);
    await vi.waitFor(() => expect(useQuarnAuthStore.getState().user).toMatchObject({ id: 'ku1', provider: 'korb-auth' }));
    expect(useQuarnAuthStore.getState().token).toEqual({ access_token: 'korb-token' });
    expect(native.vault!.get('korb_auth_token')).toBe('korb-token');
    await vi.waitFor(() => expect(storedKeys().korb?.apiKey).toBe('kk.ks'));
  });

  it.each([
    ['declined', false, undefined],
    ['confirmed', true, 'tk.ts'],
  ])('an API-key link is installed only when the user confirms: %s', async (_n, answer, key) => {
    const asked: string[] = [];
    innerProviderConnectService.confirmApiKey = async (p) => {
      asked.push(p);
      return answer;
    };
    // A link nobody asked for is refused without a question.
    await dispatchDeepLinks(['quarn://getapikey/tessor/callback?authCode=x&state=forged']);
    expect(asked).toEqual([]);
    const link = await browse(await innerProviderConnectService.getClickUrl('tessor'));
    await dispatchDeepLinks([link]);
    expect(asked).toEqual(['tessor']);
    expect(storedKeys().tessor?.apiKey).toBe(key);
    expect(useQuarnAuthStore.getState().isAuthenticated).toBe(false);
  });
});
