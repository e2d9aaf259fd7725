// A loopback stand-in for the maker's account services (both sign-in pages, the code exchange
// with its PKCE check, the user and key look-ups), answering the page's CORS preflights. `hits`
// counts the requests per path.
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';

export async function startFakeAccounts({ appId = 'quarn-test' } = {}) {
  const hits = {};
  const challenges = new Map();
  let codes = 0;
  const server = createServer(async (req, res) => {
    const cors = {
      'access-control-allow-origin': '*',
      'access-control-allow-headers': 'content-type, authorization',
      'access-control-allow-methods': 'GET, POST',
    };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors);
      return res.end();
    }
    let text = '';
    for await (const chunk of req) text += chunk;
    const body = text ? JSON.parse(text) : {};
    const url = new URL(req.url ?? '/', 'http://x');
    hits[url.pathname] = (hits[url.pathname] ?? 0) + 1;
    const json = (status, value) => {
      res.writeHead(status, { 'content-type': 'application/json', ...cors });
      res.end(JSON.stringify(value));
    };
    const auth = req.headers.authorization;
    switch (url.pathname) {
      case '/login': {
        const code = `code-${++codes}`;
        challenges.set(code, url.searchParams.get('code_challenge') ?? '');
        res.writeHead(302, { location: `${url.searchParams.get('redirect')}?authCode=${code}&state=${url.searchParams.get('state')}` });
        return res.end();
      }
      case '/api/auth/tokenByAuthCode': {
        const expected = challenges.get(body.authCode);
        const got = createHash('sha256').update(body.codeVerifier ?? '').digest('base64url');
        if (!expected || expected !== got || body.appId !== appId || 'appSecret' in body) return json(400, { error: 'bad exchange' });
        challenges.delete(body.authCode);
        return json(200, { data: { accessToken: 'tessor-token' } });
      }
      case '/api/biz/customer/getCustomerInfo':
        return auth === 'tessor-token'
          ? json(200, { data: { openId: 'tu1', nickName: 'Tess Tester', email: 'tess@example.org', avatar: '' } })
          : json(401, {});
      case '/api/biz/key/getApiKeyByAuth':
        return auth === 'tessor-token' ? json(200, { data: { apiKey: 'tk', secretKey: 'ts-secret' } }) : json(401, {});
      default:
        return json(404, {});
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  return { base, hits, close: () => new Promise((r) => server.close(r)) };
}
