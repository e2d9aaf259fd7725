// The settings dialog in the real window, end to end: the real program, its sidecar and the real
// Claude Code adapter. Two scripted Anthropic Messages servers run on loopback: the agent's own
// endpoint (its ANTHROPIC_BASE_URL) and the upstream of a custom provider that the user adds in
// the "Models" page; a scripted OpenAI chat-completions server is the upstream of a second one,
// switched off and on again. An MCP server of the MCP SDK serves the probe.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { z } from 'zod';
import { lastUserTurn, startAnthropicScript } from '../hub/anthropic_script.mjs';
import { lastTurn, startOpenAiScript } from '../hub/openai_script.mjs';
import { Rig, claudeEnv, makeProject, openProject, trafficRecords } from '../chat/harness.mjs';

const modules = join(import.meta.dirname, '..', 'node_modules');
const MODEL_ID = 'custom-model-1';
const OPENAI_MODEL = 'openai-model-1';
const OPENAI_KEY = 'sk-openai-e2e';
const AGENT_KEY = claudeEnv('').ANTHROPIC_API_KEY;

function script(body) {
  if (!(body.tools ?? []).length) return { text: 'Side answer.' };
  return { text: `Answered: ${lastUserTurn(body).text.slice(0, 40)}` };
}

// An MCP server of the SDK with one tool, over streamable HTTP without sessions.
async function startProbeServer() {
  const server = http.createServer(async (req, res) => {
    const mcp = new McpServer({ name: 'probe-target', version: '1.0.0' });
    mcp.registerTool('echo_e2e', { description: 'Echoes its text', inputSchema: { text: z.string() } }, async ({ text }) => ({
      content: [{ type: 'text', text }],
    }));
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
    res.on('close', () => {
      transport.close();
      mcp.close();
    });
    await mcp.connect(transport);
    await transport.handleRequest(req, res);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}/mcp`,
    close: () => new Promise((r) => {
      server.closeAllConnections?.();
      server.close(r);
    }),
  };
}

let own;
let upstream;
let openai;
let probe;
let rig;
before(async () => {
  own = await startAnthropicScript(script);
  upstream = await startAnthropicScript(script);
  openai = await startOpenAiScript((body) => ({ text: `OpenAI answered: ${lastTurn(body).text.slice(0, 40)}` }));
  probe = await startProbeServer();
  rig = await Rig.start({ env: claudeEnv(own.url), name: 'settings' });
});
after(async () => {
  try {
    await rig?.stop();
  } finally {
    await own?.close();
    await upstream?.close();
    await openai?.close();
    await probe?.close();
  }
});

const P = '[data-testid=chat-panel][data-visible=true]';
const D = '[data-testid=settings-dialog]';

const traffic = () => trafficRecords(rig);

const newSessions = () => traffic().filter((l) => l.method === 'session/new' && l.kind === 'request');

async function eventually(check, what, ms = 180_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) {
      await rig.shot(`timeout-${what.replace(/\W+/g, '-')}`).catch(() => {});
      throw new Error(`timed out waiting for ${what}`);
    }
    await sleep(200);
  }
}

const sessionId = () =>
  rig.value(() => {
    const s = document.querySelector('[data-testid=chat-panel][data-visible=true] [data-testid=session-status]');
    return s?.dataset.status === 'available' ? s.dataset.sessionId : '';
  });

// Clicks the first element under `scope` whose text is `text`, in the page.
const clickText = (scope, text) =>
  rig.value(
    (s, t) => {
      const el = [...document.querySelectorAll(s)].find((e) => e.textContent.trim() === t);
      if (!el) return false;
      el.click();
      return true;
    },
    scope,
    text,
  );

const prompts = (server, marker) => server.requests.filter((b) => (b.tools ?? []).length && lastUserTurn(b).text.includes(marker));

async function send(text) {
  await rig.type(`${P} [data-testid=composer-input]`, text, 'the composer');
  await rig.click(`${P} [data-testid=send-button]:not([disabled])`, 'the send button');
}

describe('the settings dialog', () => {
  let live;

  it('opens from the chat header at the Models page', async () => {
    await openProject(rig, makeProject(rig, 'demo'), 'demo');
    await rig.click('[data-testid=agent-option][data-agent-id=claude-code]', 'the Claude Code worker');
    live = await eventually(sessionId, 'a ready Claude Code session');
    await rig.click('[data-testid=conversation-header] button[aria-label=Settings]', 'the settings button');
    await rig.waitFor(() => document.querySelector('[data-testid=settings-title]')?.textContent === 'Models', 'the Models page');
    const tabs = await rig.value(() => [...document.querySelectorAll('[data-testid=settings-dialog] [role=tab]')].map((t) => t.textContent));
    assert.deepEqual(tabs.slice(0, 2), ['Models', 'MCP Servers']);
    await rig.shot('settings-models');
  });

  it('a custom provider on a loopback upstream passes the connection test, without re-routing the chat', async () => {
    await rig.click('[data-testid=add-provider]', 'Add Configuration');
    const card = '[data-testid^=provider-card-]:not([data-testid=provider-card-default])';
    await rig.type(`${card} input[aria-label="Provider Base URL"]`, `${upstream.url}\uE007`, 'the base URL');
    await rig.click(`${card} [role=radiogroup] label:nth-child(2) input`, 'the Anthropic dialect');
    await rig.type(`${card} input[aria-label="API Key"]`, 'sk-custom-e2e\uE007', 'the API key');
    assert.ok(await clickText(`${card} button`, 'Add Model'));
    await rig.type(`${card} input[placeholder="Model name"]`, MODEL_ID, 'the model name');
    assert.ok(await clickText(`${card} button`, 'Save'));
    await rig.waitFor(`() => [...document.querySelectorAll('${card} .settings-list-item .name')].some((n) => n.textContent === '${MODEL_ID}')`, 'the model row');
    await rig.shot('custom-provider');
    // The button runs from idle; a run that the 10-second timer cut short on a busy machine is
    // tried again once the card is idle.
    // Every state the test buttons pass through, for the failure message.
    await rig.value(() => {
      window.__testStates = [];
      new MutationObserver((records) => {
        for (const r of records) if (r.target.dataset?.testid === 'provider-test') window.__testStates.push(r.target.dataset.state);
      }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['data-state'] });
      return true;
    });
    let state = '';
    for (let attempt = 0; attempt < 3 && state !== 'connected'; attempt++) {
      await rig.waitFor(`() => document.querySelector('${card} [data-testid=provider-test]')?.dataset.state === 'idle'`, 'an idle test button');
      const from = await rig.value(() => window.__testStates.length);
      await rig.click(`${card} [data-testid=provider-test]`, 'the connection test');
      state = await eventually(
        () => rig.value((n) => {
          const seen = window.__testStates.slice(n);
          return seen.includes('connected') ? 'connected' : seen.includes('error') ? 'error' : '';
        }, from),
        'the outcome of the connection test',
        180_000,
      ).catch(async (e) => {
        throw new Error(`${e.message}; states seen: ${await rig.value(() => window.__testStates)}`);
      });
    }
    assert.equal(state, 'connected', `states seen: ${await rig.value(() => window.__testStates)}`);
    await rig.shot('connection-connected');
    const tested = upstream.requests.filter((b) => (b.tools ?? []).length);
    assert.ok(tested.length > 0, 'the upstream got the test prompt');
    assert.ok(tested.every((b) => b.model === MODEL_ID), `models sent: ${tested.map((b) => b.model)}`);
    assert.equal(upstream.heads.at(-1)['x-api-key'] ?? upstream.heads.at(-1).authorization?.replace(/^Bearer /, ''), 'sk-custom-e2e');

    // The live chat still goes to the agent's own endpoint.
    await rig.click('[data-testid=settings-dialog] button[aria-label=Close]', 'the close button');
    await send('BEFORE ROUTE');
    await eventually(() => prompts(own, 'BEFORE ROUTE').length > 0, 'the prompt at the agent endpoint');
    assert.equal(prompts(upstream, 'BEFORE ROUTE').length, 0);
    assert.equal(await sessionId().then((id) => id || live), live);
  });

  it('choosing the provider\'s model sends the next prompt through the proxy to that upstream', async () => {
    await eventually(sessionId, 'the turn to end');
    await rig.click(`${P} [data-testid=model-selector]`, 'the model selector');
    assert.ok(await eventually(() => clickText('.menu-item', MODEL_ID), 'the custom model in the selector', 20_000));
    await sleep(500);
    await send('AFTER ROUTE');
    const got = await eventually(() => prompts(upstream, 'AFTER ROUTE')[0], 'the prompt at the custom upstream');
    assert.equal(got.model, MODEL_ID);
    assert.equal(prompts(own, 'AFTER ROUTE').length, 0);
    await rig.shot('routed-prompt');
  });

  it('an enabled MCP server reaches the next session/new after the built-in server', async () => {
    await eventually(sessionId, 'the turn to end');
    await rig.click('[data-testid=conversation-header] button[aria-label=Settings]', 'the settings button');
    await rig.click('[data-testid=settings-tab-mcp]', 'the MCP Servers tab');
    await rig.click('[data-testid=add-mcp-server]', 'Add MCP Server');
    const entry = join(modules, '@modelcontextprotocol', 'server-memory', 'dist', 'index.js');
    const config = JSON.stringify({ memory: { command: process.execPath, args: [entry] } });
    await rig.type('[data-testid=mcp-form-text]', config, 'the server form');
    await rig.click('[data-testid=mcp-form-save]:not([disabled])', 'Save');
    await rig.click('[data-testid=mcp-row-mcp-memory] [role=switch]', 'the memory switch');
    await rig.waitFor(() => document.querySelector('[data-testid=mcp-row-mcp-memory]')?.dataset.status === 'connected', 'the memory server checked');
    await rig.shot('settings-mcp');
    await rig.click('[data-testid=settings-dialog] button[aria-label=Close]', 'the close button');
    const before = newSessions().length;
    assert.ok(await clickText('[data-testid=conversation-header] button', 'New Chat'));
    const request = await eventually(() => newSessions()[before], 'the next session/new');
    const servers = request.params?.mcpServers ?? request.message?.params?.mcpServers;
    assert.ok(Array.isArray(servers), JSON.stringify(request).slice(0, 400));
    assert.equal(servers[0].name, 'quarn_internal_tool');
    assert.match(servers[0].url, /^http:\/\/127\.0\.0\.1:\d+\/mcp$/);
    assert.deepEqual(servers[1], { name: 'memory', command: process.execPath, args: [entry], env: [] });
    assert.equal(servers.length, 2);
  });

  it('the probe lists the tools of an MCP SDK server and the row shows it connected', async () => {
    await rig.click('[data-testid=conversation-header] button[aria-label=Settings]', 'the settings button');
    await rig.click('[data-testid=settings-tab-mcp]', 'the MCP Servers tab');
    await rig.click('[data-testid=add-mcp-server]', 'Add MCP Server');
    await rig.type('[data-testid=mcp-form-text]', JSON.stringify({ 'probe-target': { type: 'http', url: probe.url } }), 'the server form');
    await rig.click('[data-testid=mcp-form-save]:not([disabled])', 'Save');
    await rig.click('[data-testid=mcp-row-mcp-probe-target] [role=switch]', 'the probe switch');
    await rig.waitFor(() => document.querySelector('[data-testid=mcp-row-mcp-probe-target]')?.dataset.status === 'connected', 'the probe target connected');
    const result = await rig.value(
      (url) => window.__QUARN__.invoke('test_mcp_http_server', { config: { url, server_type: 'http', session_id: 'e2e' } }),
      probe.url,
    );
    assert.equal(result.success, true, JSON.stringify(result));
    assert.deepEqual(result.tools.map((t) => t.name), ['echo_e2e']);
    await rig.shot('settings-mcp-probe');
  });
});

// Which scripted endpoint got which of our prompts, with which key and model: printed to the test
// log and asserted on.
function requestLog() {
  const rows = [];
  const key = (h) => h['x-api-key'] ?? h.authorization?.replace(/^Bearer /, '') ?? '';
  own.requests.forEach((b, i) => (b.tools ?? []).length && rows.push({ endpoint: 'agent own', prompt: lastUserTurn(b).text, key: key(own.heads[i]), model: b.model }));
  upstream.requests.forEach((b, i) => (b.tools ?? []).length && rows.push({ endpoint: 'custom anthropic', prompt: lastUserTurn(b).text, key: key(upstream.heads[i]), model: b.model }));
  openai.requests.forEach((r) => (r.body.tools ?? []).length && rows.push({ endpoint: 'custom openai', prompt: lastTurn(r.body).text, key: key(r.headers), model: r.body.model }));
  return rows.map((r) => ({ ...r, prompt: r.prompt.slice(-40) }));
}
const sentTo = (marker) => requestLog().filter((r) => r.prompt.includes(marker));

describe('switching a provider off and on again', () => {
  let card = '';
  let rId = '';
  const openModels = async () => {
    await rig.click('[data-testid=conversation-header] button[aria-label=Settings]', 'the settings button');
    await rig.waitFor(() => document.querySelector('[data-testid=settings-title]')?.textContent === 'Models', 'the Models page');
  };
  const closeSettings = () => rig.click('[data-testid=settings-dialog] button[aria-label=Close]', 'the close button');
  // "Add Configuration" on the open Models page: the new card's selector and record id.
  async function addProviderCard() {
    const before = await rig.value(() => [...document.querySelectorAll('[data-testid^=provider-card-]')].map((c) => c.dataset.testid));
    await rig.click('[data-testid=add-provider]', 'Add Configuration');
    const added = await eventually(
      () => rig.value((b) => [...document.querySelectorAll('[data-testid^=provider-card-]')].map((c) => c.dataset.testid).find((t) => !b.includes(t)) ?? '', before),
      'the new card',
    );
    return { card: `[data-testid="${added}"]`, rId: added.replace(/^provider-card-/, '') };
  }
  const selector = () =>
    rig.value((p) => {
      const b = document.querySelector(`${p} [data-testid=model-selector]`);
      return b ? { provider: b.dataset.provider, model: b.dataset.modelId, text: b.textContent.trim() } : null;
    }, P);
  async function chooseOpenAiModel() {
    await eventually(sessionId, 'a ready session');
    await rig.click(`${P} [data-testid=model-selector]`, 'the model selector');
    await rig.click(`[data-testid=model-option][data-provider="${rId}"]`, 'the OpenAI provider\'s model');
    await eventually(async () => (await selector())?.model === OPENAI_MODEL, 'the OpenAI model chosen');
    await sleep(500);
    await eventually(sessionId, 'a ready session');
  }
  async function turn(marker) {
    await send(marker);
    await eventually(() => sentTo(marker).length > 0, `the prompt ${marker} at an endpoint`);
    await eventually(sessionId, 'the turn to end');
    return sentTo(marker);
  }

  it('an OpenAI-compatible provider added and chosen answers a turn, with its key and model', async () => {
    // The probe's test above leaves the dialog open.
    if (await rig.value(() => !!document.querySelector('[data-testid=settings-dialog]'))) await closeSettings();
    await eventually(sessionId, 'a ready session');
    await openModels();
    ({ card, rId } = await addProviderCard());
    await rig.type(`${card} input[aria-label="Provider Base URL"]`, `${openai.url}/v1\uE007`, 'the base URL');
    await rig.click(`${card} [role=radiogroup] label:nth-child(1) input`, 'the OpenAI dialect');
    await rig.type(`${card} input[aria-label="API Key"]`, `${OPENAI_KEY}\uE007`, 'the API key');
    assert.ok(await clickText(`${card} button`, 'Add Model'));
    await rig.type(`${card} input[placeholder="Model name"]`, OPENAI_MODEL, 'the model name');
    assert.ok(await clickText(`${card} button`, 'Save'));
    await rig.waitFor(`() => [...document.querySelectorAll('${card} .settings-list-item .name')].some((n) => n.textContent === '${OPENAI_MODEL}')`, 'the model row');
    await closeSettings();
    await chooseOpenAiModel();
    const got = await turn('OPENAI TURN');
    assert.deepEqual(got.map((r) => [r.endpoint, r.key, r.model]), [['custom openai', OPENAI_KEY, OPENAI_MODEL]]);
  });

  it('switched off, the next prompt reaches the agent\'s own endpoint with the agent\'s own key and model', async () => {
    await openModels();
    // The agent's own service is offered while its record is switched on (the preset comes switched
    // off); a switched-off provider's workers then move to it, the first offered choice.
    const own = '[data-testid=provider-card-default]';
    if (await rig.value((sel) => document.querySelector(`${sel} [role=switch]`)?.getAttribute('aria-checked') === 'false', own))
      await rig.click(`${own} [role=switch][aria-checked=false]`, 'the default record\'s switch');
    await rig.waitFor(`() => document.querySelector('${own} [role=switch]')?.getAttribute('aria-checked') === 'true'`, 'the default record on');
    await rig.click(`${card} [role=switch][aria-checked=true]`, 'the OpenAI provider\'s switch');
    await rig.waitFor(`() => document.querySelector('${card} [role=switch]')?.getAttribute('aria-checked') === 'false'`, 'the switch off');
    const models = await rig.shot('models-after-switch-off');
    await closeSettings();
    const shown = await eventually(async () => {
      const s = await selector();
      return s?.provider === 'default' ? s : null;
    }, 'the selector on the default provider');
    await rig.click(`${P} [data-testid=model-selector]`, 'the model selector');
    await rig.waitFor(() => document.querySelectorAll('[data-testid=model-option]').length > 0, 'the model list');
    const offered = await rig.value(() => [...document.querySelectorAll('[data-testid=model-option]')].map((o) => `${o.dataset.provider}:${o.textContent}`));
    const list = await rig.shot('selector-after-switch-off');
    console.log(`selector after the switch-off: ${JSON.stringify(shown)}; offered: ${JSON.stringify(offered)}; shots: ${models}, ${list}`);
    await rig.click(`${P} [data-testid=model-selector]`, 'the model selector, to close it');
    assert.ok(!offered.includes(`${rId}:${OPENAI_MODEL}`), 'the switched-off provider is not offered');

    const got = await turn('AFTER SWITCH OFF');
    // The model the agent asks for by itself: that of the prompts before any provider was chosen.
    const ownModel = sentTo('BEFORE ROUTE')[0]?.model;
    assert.ok(ownModel && ownModel !== 'default', `the agent's own model: ${ownModel}`);
    assert.deepEqual(got.map((r) => [r.endpoint, r.key, r.model]), [['agent own', AGENT_KEY, ownModel]]);
  });

  it('switched on and chosen again, the OpenAI provider answers', async () => {
    await openModels();
    await rig.click(`${card} [role=switch][aria-checked=false]`, 'the OpenAI provider\'s switch');
    await rig.waitFor(`() => document.querySelector('${card} [role=switch]')?.getAttribute('aria-checked') === 'true'`, 'the switch on');
    await closeSettings();
    await chooseOpenAiModel();
    const got = await turn('SWITCHED ON AGAIN');
    assert.deepEqual(got.map((r) => [r.endpoint, r.key, r.model]), [['custom openai', OPENAI_KEY, OPENAI_MODEL]]);
    const log = requestLog();
    console.log('requests of the scripted endpoints (endpoint, prompt, key, model):');
    for (const r of log) console.log(`  ${r.endpoint.padEnd(16)} ${JSON.stringify(r.prompt).padEnd(44)} ${r.key.padEnd(18)} ${r.model}`);
    // No prompt went anywhere else, and no key to an endpoint it does not belong to.
    for (const r of log) {
      if (r.endpoint === 'agent own') assert.equal(r.key, AGENT_KEY, JSON.stringify(r));
      if (r.endpoint === 'custom openai') assert.equal(r.key, OPENAI_KEY, JSON.stringify(r));
    }
  });

  it('a provider the model proxy refuses is shown on its card and in the chat, and the chat stays where its prompts go', async () => {
    await openModels();
    const { card: refusedCard, rId: refusedRId } = await addProviderCard();
    // An address the proxy's HTTP client cannot call.
    const url = 'ftp://models.invalid/v1';
    await rig.type(`${refusedCard} input[aria-label="Provider Base URL"]`, `${url}\uE007`, 'the base URL');
    assert.ok(await clickText(`${refusedCard} button`, 'Add Model'));
    await rig.type(`${refusedCard} input[placeholder="Model name"]`, 'refused-model', 'the model name');
    assert.ok(await clickText(`${refusedCard} button`, 'Save'));
    await rig.waitFor(`() => [...document.querySelectorAll('${refusedCard} .settings-list-item .name')].some((n) => n.textContent === 'refused-model')`, 'the model row');
    await closeSettings();

    await eventually(sessionId, 'a ready session');
    await rig.click(`${P} [data-testid=model-selector]`, 'the model selector');
    await rig.click(`[data-testid=model-option][data-provider="${refusedRId}"]`, 'the refused provider\'s model');
    const notice = await eventually(
      () => rig.value((p) => document.querySelector(`${p} [data-testid=chat-proxy-refusal]`)?.textContent ?? '', P),
      'the refusal in the chat',
    );
    assert.equal(notice, `Not switched to Custom Provider: unsupported url '${url}': only http and https, with a host. The chat stays on Custom Provider (${OPENAI_MODEL}).`);
    // The selector went back to the provider the proxy holds.
    const shown = await eventually(async () => {
      const s = await selector();
      return s?.provider === rId ? s : null;
    }, 'the selector back on the OpenAI provider');
    assert.equal(shown.model, OPENAI_MODEL);
    // The chat's session that the changed endpoint started anew keeps the notice.
    await eventually(sessionId, 'a ready session');
    assert.equal(await rig.value((p) => document.querySelector(`${p} [data-testid=chat-proxy-refusal]`)?.textContent ?? '', P), notice);
    const chat = await rig.shot('proxy-refusal-chat');
    await openModels();
    await rig.value((c) => (document.querySelector(c)?.scrollIntoView(), true), refusedCard);
    const onCard = await rig.value((c) => document.querySelector(`${c} [data-testid=provider-refusal]`)?.textContent ?? '', refusedCard);
    assert.equal(onCard, `The model proxy did not take these settings: unsupported url '${url}': only http and https, with a host`);
    assert.equal(await rig.value((c) => !!document.querySelector(`${c} [data-testid=provider-refusal]`), card), false);
    const models = await rig.shot('proxy-refusal-card');
    console.log(`refusal shots: ${chat}, ${models}`);
    await closeSettings();

    const got = await turn('AFTER REFUSAL');
    assert.deepEqual(got.map((r) => [r.endpoint, r.key, r.model]), [['custom openai', OPENAI_KEY, OPENAI_MODEL]]);
  });
});
