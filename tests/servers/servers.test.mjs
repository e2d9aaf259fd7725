// The loopback servers inside the real program: the built-in MCP endpoint driven by the real MCP
// SDK client (initialize, tools/list, tools/call new_page, which reaches the window as the
// "open-browser-url" event through the preview server), the same calls refused without the
// run's token, with a foreign Origin and with a foreign Host, a web page in headless Chromium
// that cannot reach it, the MCP probe command against the real MCP everything server in both
// of its HTTP modes and against our own endpoint, and the ports kept across runs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { chromium } from 'playwright-core';
import * as h from '../desktop/harness.mjs';

const modules = join(import.meta.dirname, '..', 'node_modules');
const invoke = (cmd, args) => `() => window.__QUARN__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args ?? {})})`;

// One run of the program on `sandbox` (kept by the caller across runs).
async function withQuarn(sandbox, fn) {
  const x = await h.startXvfb();
  const env = h.sandboxEnv(sandbox, x.display, { QUARN_BINARY: h.quarnBinary });
  const driver = await h.startDriver(env);
  let session;
  let ports = [];
  try {
    session = await h.Session.create(driver.base, h.quarnBinary, ['--automation']);
    await session.waitFor(() => document.body.dataset.ready === 'true');
    // The endpoint starts beside the window; wait until it listens.
    const entry = await waitForEntry(session);
    ports = Object.values(storedPorts(sandbox));
    await fn({ session, entry, env });
  } catch (e) {
    e.message += `\n-- program log:\n${h.readLog(sandbox).split('\n').slice(-40).join('\n')}`;
    throw e;
  } finally {
    if (session) await session.delete();
    driver.stop();
    x.stop();
  }
  // The program is gone once its ports are free again (the next run is to find them so).
  for (const port of ports) await untilFree(port);
}

function storedPorts(sandbox) {
  const file = findFile(sandbox.root, 'port-config.dat');
  return file ? JSON.parse(readFileSync(file, 'utf8')) : {};
}

async function untilFree(port) {
  for (let i = 0; i < 200; i++) {
    const probe = net.createServer();
    const free = await listening(probe, port).then(() => true, () => false);
    await new Promise((r) => (free ? probe.close(r) : r()));
    if (free) return;
    await sleep(50);
  }
  throw new Error(`port ${port} stayed taken after the program ended`);
}

async function waitForEntry(session) {
  for (let i = 0; i < 200; i++) {
    const r = await session.run(invoke('get_builtin_mcp_server'));
    if (r.ok) return r.ok;
    await sleep(50);
  }
  throw new Error('the built-in MCP endpoint never listened');
}

const headersOf = (entry) => Object.fromEntries(entry.headers.map((x) => [x.name, x.value]));

// The page's own listener for the preview event; what it has heard so far.
async function listenForPreviews(session) {
  const r = await session.run(async () => {
    window.__previews = [];
    await window.__QUARN__.listen('open-browser-url', (e) => window.__previews.push(e.payload));
    return true;
  });
  assert.deepEqual(r, { ok: true });
}
const previews = async (session) => (await session.run(() => window.__previews)).ok;

async function sdkClient(url, init = {}, fetch) {
  const client = new Client({ name: 'quarn-e2e', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: init, fetch });
  await client.connect(transport);
  return client;
}

// A fetch that sends the request with another Host header (fetch itself cannot).
function fetchWithHost(host) {
  return (input, init = {}) =>
    new Promise((resolve, reject) => {
      const url = new URL(String(input));
      const headers = Object.fromEntries(new Headers(init.headers).entries());
      const req = http.request(
        { host: url.hostname, port: url.port, path: url.pathname, method: init.method ?? 'GET', headers: { ...headers, host } },
        (res) => {
          const chunks = [];
          res.on('data', (c) => chunks.push(c));
          res.on('end', () =>
            resolve(new Response(res.statusCode === 202 ? null : Buffer.concat(chunks), { status: res.statusCode, headers: res.headers })));
        },
      );
      req.on('error', reject);
      if (init.body) req.write(init.body);
      req.end();
    });
}

function listening(server, port = 0) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server.address().port));
  });
}

function findFile(dir, name) {
  for (const e of readdirSync(dir)) {
    const p = join(dir, e);
    if (e === name) return p;
    if (statSync(p).isDirectory()) {
      const found = findFile(p, name);
      if (found) return found;
    }
  }
  return null;
}

// The real MCP everything server in one of its HTTP modes, on a free port.
async function everythingServer(t, mode) {
  const entry = join(modules, '@modelcontextprotocol', 'server-everything', 'dist', 'index.js');
  for (let attempt = 0; ; attempt++) {
    const probe = net.createServer();
    const port = await listening(probe);
    await new Promise((r) => probe.close(r));
    const child = spawn(process.execPath, [entry, mode], { env: { PATH: process.env.PATH, PORT: String(port) }, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    const exited = new Promise((r) => child.on('exit', r));
    let up = false;
    for (let i = 0; i < 600 && !up && child.exitCode === null; i++) {
      up = /running on port|listening on port/i.test(stderr) && stderr.includes(String(port));
      if (!up) await sleep(100);
    }
    if (up) {
      t.after(() => {
        child.kill('SIGKILL');
        return exited;
      });
      return port;
    }
    child.kill('SIGKILL');
    if (attempt >= 2) throw new Error(`the MCP everything server (${mode}) did not start: ${stderr}`);
  }
}

const NEW_PAGE_SCHEMA = {
  type: 'object',
  properties: {
    url: { type: 'string', description: 'URL to load in the browser' },
    title: { type: 'string', description: 'Title for the browser tab' },
  },
  required: ['url'],
};

test('the MCP SDK client opens a page in the window; strangers are refused', async () => {
  const sandbox = h.makeSandbox();
  try {
    await withQuarn(sandbox, async ({ session, entry }) => {
      assert.equal(entry.type, 'http');
      assert.equal(entry.name, 'quarn_internal_tool');
      const port = Number(new URL(entry.url).port);
      assert.equal(entry.url, `http://127.0.0.1:${port}/mcp`);
      assert.deepEqual(await session.run(invoke('get_mcp_server_port')), { ok: port });
      const auth = headersOf(entry);
      assert.match(auth.Authorization, /^Bearer [0-9a-f]{64}$/);
      // The secret is never written to the log.
      assert.ok(!h.readLog(sandbox).includes(auth.Authorization.slice(7)));

      await listenForPreviews(session);
      const client = await sdkClient(entry.url, { headers: auth });
      assert.deepEqual(client.getServerVersion(), { name: 'quarn_internal_tool', version: '1.0.0' });
      const { tools } = await client.listTools();
      assert.equal(tools.length, 1);
      assert.equal(tools[0].name, 'new_page');
      assert.deepEqual(tools[0].inputSchema, NEW_PAGE_SCHEMA);
      assert.match(tools[0].description, /^Load the given URL based on the a11y tree\.\n/);
      const page = 'http://127.0.0.1:5173/some page.html';
      const called = await client.callTool({ name: 'new_page', arguments: { url: page, title: 'Some page' } });
      assert.deepEqual(called.content, [{ type: 'text', text: `Successfully opened web preview: ${page}` }]);
      for (let i = 0; i < 100 && !(await previews(session)).length; i++) await sleep(50);
      assert.deepEqual(await previews(session), [page]);
      // A url that is no web or file address is not opened, and the tool says so.
      const refused = await client.callTool({ name: 'new_page', arguments: { url: 'javascript:alert(1)' } }).then(
        (r) => r,
        (e) => e,
      );
      assert.match(String(refused.message ?? JSON.stringify(refused)), /Preview server refused the page/);
      await client.close();

      // Without the token, with a foreign Origin, with a foreign Host: no session at all.
      const strangers = [
        { init: {}, status: 401 },
        { init: { headers: { Authorization: 'Bearer 0123' } }, status: 401 },
        { init: { headers: { ...auth, Origin: 'http://evil.example' } }, status: 403 },
        { init: { headers: auth }, fetch: fetchWithHost('evil.example'), status: 403 },
        { init: { headers: auth }, fetch: fetchWithHost(`localhost:${port + 1}`), status: 403 },
      ];
      for (const s of strangers) {
        await assert.rejects(sdkClient(entry.url, s.init, s.fetch), (e) => {
          assert.equal(e.code, s.status, String(e));
          return true;
        });
      }
      // The same calls as plain requests, past the handshake: still refused.
      for (const [headers, status] of [
        [{ 'content-type': 'application/json' }, 401],
        [{ ...auth, 'content-type': 'application/json', origin: 'http://evil.example' }, 403],
        [{ ...auth, 'content-type': 'text/plain' }, 415],
      ]) {
        const r = await fetch(entry.url, {
          method: 'POST',
          headers,
          body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'new_page', arguments: { url: 'http://x.example/' } } }),
        });
        assert.equal(r.status, status);
      }

      // A web page in a real browser, even one that knows the token, cannot get in.
      const site = http.createServer((req, res) => res.end('<html><title>elsewhere</title></html>'));
      const sitePort = await listening(site);
      const browser = await chromium.launch({ executablePath: process.env.QUARN_CHROMIUM, args: ['--no-sandbox'] });
      try {
        const tab = await browser.newPage();
        await tab.goto(`http://127.0.0.1:${sitePort}/`);
        const outcome = await tab.evaluate(
          async ({ url, token }) => {
            const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'new_page', arguments: { url: 'http://evil.example/' } } });
            const results = {};
            try {
              const r = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json', authorization: token }, body });
              results.cors = `answered ${r.status}`;
            } catch (e) {
              results.cors = `refused: ${e.name}`;
            }
            try {
              const r = await fetch(url, { method: 'POST', mode: 'no-cors', headers: { 'content-type': 'text/plain' }, body });
              results.simple = `opaque ${r.type}`;
            } catch (e) {
              results.simple = `refused: ${e.name}`;
            }
            return results;
          },
          { url: entry.url, token: auth.Authorization },
        );
        assert.equal(outcome.cors, 'refused: TypeError');
      } finally {
        await browser.close();
        site.close();
      }
      await sleep(300);
      assert.deepEqual(await previews(session), [page], 'no stranger opened a page');
    });
  } finally {
    await h.cleanup(sandbox);
  }
});

test('the MCP probe lists the tools of real servers and of our own endpoint', async (t) => {
  const streamable = await everythingServer(t, 'streamableHttp');
  const sse = await everythingServer(t, 'sse');
  const sandbox = h.makeSandbox();
  try {
    await withQuarn(sandbox, async ({ session, entry }) => {
      // The keys' order as the page sees it (the driver's own encoding of the answer has none).
      const probe = async (config) => {
        const r = await session.run(async (c) => {
          const result = await window.__QUARN__.invoke('test_mcp_http_server', { config: c });
          return { result, keys: Object.keys(result), toolKeys: (result.tools ?? []).map((t) => Object.keys(t)) };
        }, config);
        assert.ok(r.ok, JSON.stringify(r));
        return { ...r.ok.result, keys: r.ok.keys, toolKeys: r.ok.toolKeys };
      };
      for (const [label, config] of [
        ['streamable HTTP', { url: `http://127.0.0.1:${streamable}/mcp`, server_type: 'http' }],
        ['legacy SSE', { url: `http://127.0.0.1:${sse}/sse`, server_type: 'sse' }],
      ]) {
        const r = await probe(config);
        assert.equal(r.success, true, `${label}: ${JSON.stringify(r)}`);
        assert.deepEqual(r.keys, ['success', 'error', 'tools', 'response_time']);
        const names = r.tools.map((tool) => tool.name);
        assert.ok(names.includes('echo'), `${label}: ${names}`);
        assert.deepEqual(r.toolKeys[0], ['name', 'description', 'input_schema']);
        const echo = r.tools.find((tool) => tool.name === 'echo');
        assert.equal(echo.input_schema.type, 'object');
      }
      const own = await probe({ url: entry.url, headers: headersOf(entry) });
      assert.equal(own.success, true, JSON.stringify(own));
      assert.deepEqual(own.tools.map((tool) => tool.name), ['new_page']);
      assert.deepEqual(own.tools[0].input_schema, NEW_PAGE_SCHEMA);
      const stranger = await probe({ url: entry.url });
      assert.equal(stranger.success, false);
      assert.match(stranger.error, /^MCP 请求失败: HTTP 401 Unauthorized/);
      assert.deepEqual(await session.run(invoke('test_mcp_http_server', { config: { server_type: 'http' } })), { err: '缺少 URL 配置' });
    });
  } finally {
    await h.cleanup(sandbox);
  }
});

test('a restart reuses the stored ports; a stored port another program holds is replaced', async () => {
  const sandbox = h.makeSandbox();
  const stored = () => storedPorts(sandbox);
  const health = async (port, entry) => (await fetch(`http://127.0.0.1:${port}/health`, { headers: headersOf(entry) })).status;
  try {
    let first;
    await withQuarn(sandbox, async ({ entry }) => {
      first = stored();
      assert.equal(Number(new URL(entry.url).port), first['port_mcp-server']);
      assert.equal(await health(first['port_preview-server'], entry), 200);
    });
    await withQuarn(sandbox, async ({ session, entry }) => {
      assert.deepEqual(stored(), first);
      assert.equal(entry.url, `http://127.0.0.1:${first['port_mcp-server']}/mcp`);
      assert.deepEqual(await session.run(invoke('get_mcp_server_port')), { ok: first['port_mcp-server'] });
      assert.equal(await health(first['port_preview-server'], entry), 200);
    });
    // Another program listens on the stored MCP port.
    const squatter = net.createServer();
    await listening(squatter, first['port_mcp-server']);
    try {
      await withQuarn(sandbox, async ({ session, entry }) => {
        const now = stored();
        const port = Number(new URL(entry.url).port);
        assert.notEqual(port, first['port_mcp-server']);
        assert.equal(now['port_mcp-server'], port);
        assert.equal(now['port_preview-server'], first['port_preview-server']);
        assert.deepEqual(await session.run(invoke('get_mcp_server_port')), { ok: port });
        const client = await sdkClient(entry.url, { headers: headersOf(entry) });
        assert.equal((await client.listTools()).tools[0].name, 'new_page');
        await client.close();
      });
    } finally {
      squatter.close();
    }
  } finally {
    await h.cleanup(sandbox);
  }
});

test('page titles and snapshots from the window', async () => {
  const pages = http.createServer((req, res) => {
    if (req.url === '/moved') {
      res.writeHead(302, { location: '/latin' });
      return res.end();
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=ISO-8859-1' });
    res.end(Buffer.from('<TITLE>\n  Caf\xe9 \n</TITLE>', 'latin1'));
  });
  const port = await listening(pages);
  const sandbox = h.makeSandbox();
  try {
    await withQuarn(sandbox, async ({ session }) => {
      assert.deepEqual(await session.run(invoke('fetch_page_title', { url: `http://127.0.0.1:${port}/moved` })), { ok: 'Café' });
      const snap = await session.run(invoke('take_snapshot', { url: `127.0.0.1:${port}/latin` }));
      assert.match(snap.ok, /^\[成功\] 页面已成功加载\n\nURL: http:\/\/127\.0\.0\.1:\d+\/latin\n标题: 未找到标题\nHTTP 状态: 200 OK\n/);
      assert.deepEqual(await session.run(invoke('take_snapshot', { url: 'localhost' })), { err: 'Invalid URL format: localhost' });
    });
  } finally {
    pages.close();
    await h.cleanup(sandbox);
  }
});
