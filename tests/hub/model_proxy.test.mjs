// The model proxy end to end: the real sidecar with QUARN_ENABLE_MODEL_PROXY set starts the real
// Claude Code adapter behind its proxy. Without settings the proxy passes the agent's calls to the
// Anthropic endpoint the agent's own environment names; after "_quarn/set_proxy_model" it
// translates them for a scripted OpenAI chat-completions server. Every call is reported to the
// desktop side as "_quarn/model_proxy_event" notifications; destroying the instance closes the
// proxy's port and ends its tasks (the forwarder's end shows that the event channel ended, which
// ends the traffic logger too).
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { alive, claudeCodeEnv, descendants, eventually, initializeAgent, meta, openClaudeSession, shippedAgents, startSidecar } from "./harness.mjs";
import { lastUserTurn, startAnthropicScript } from "./anthropic_script.mjs";
import { lastTurn, startOpenAiScript } from "./openai_script.mjs";

const T = { timeout: 300_000 };
const WRITTEN = "written through the OpenAI upstream\n";
const AGENT_KEY = "sk-ant-test-dummy-0123456789";
const UPSTREAM_KEY = "sk-openai-test-secret-9876543210";
const CREDENTIAL = /auth|key|token|cookie|secret/i;

function anthropicScript(body) {
  const { toolResult } = lastUserTurn(body);
  if (!(body.tools ?? []).length) return { text: "Side answer." };
  if (toolResult) return { text: "Tool done." };
  return { text: "Hello through the proxy." };
}

function openaiScript(body) {
  const { text, toolResult } = lastTurn(body);
  if (!(body.tools ?? []).length) return { text: "Side answer from OpenAI." };
  if (toolResult) {
    const answer = body.messages.at(-1).content;
    if (/BROKEN_WRITE/.test(text)) return { text: `The tool answered: ${typeof answer === "string" ? answer : JSON.stringify(answer)}` };
    return { text: "The file is written by OpenAI." };
  }
  const write = text.match(/WRITE_FILE (\S+)/);
  if (write) return { toolCall: { name: "mcp__acp__Write", arguments: { file_path: write[1], content: WRITTEN } } };
  // A tool call whose arguments are not JSON; the tool's refusal then goes back to the model.
  if (/BROKEN_WRITE/.test(text)) return { toolCall: { name: "mcp__acp__Write", raw: '{"file_path": not json' } };
  // A tool call that some services end with finish reason "stop": the agent runs it all the same.
  const stopped = text.match(/STOP_WRITE (\S+)/);
  if (stopped) return { toolCall: { name: "mcp__acp__Write", arguments: { file_path: stopped[1], content: WRITTEN }, finish: "stop" } };
  return { text: "Plain answer from OpenAI." };
}

const textOf = (updates) =>
  updates
    .filter((u) => u.update.sessionUpdate === "agent_message_chunk" && u.update.content.type === "text")
    .map((u) => u.update.content.text)
    .join("");

// The variable the sidecar handed the agent: read from the adapter's own environment (not from
// its guardian's, a fork of the sidecar that holds the sidecar's environment).
function agentBaseUrl(sidecarPid) {
  const adapters = descendants(sidecarPid).filter((pid) => alive(pid) && cmdline(pid).includes("claude-code-acp"));
  for (const pid of adapters) {
    try {
      const env = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      const entry = env.find((e) => e.startsWith("ANTHROPIC_BASE_URL="));
      if (entry) return entry.slice("ANTHROPIC_BASE_URL=".length);
    } catch {}
  }
  return undefined;
}

function cmdline(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8");
  } catch {
    return "";
  }
}

function connects(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.once("connect", () => (socket.destroy(), resolve(true)));
    socket.once("error", () => resolve(false));
  });
}

async function proxiedClaude(t) {
  const anthropic = await startAnthropicScript(anthropicScript);
  t.after(() => anthropic.close());
  const sidecar = await startSidecar(t, {
    bundled: shippedAgents,
    env: { QUARN_ENABLE_MODEL_PROXY: "1", QUARN_DEBUG: "1", ...claudeCodeEnv(anthropic.url, AGENT_KEY) },
  });
  const { init, id, project, session, prompt } = await openClaudeSession(sidecar);
  const baseUrl = await eventually(() => agentBaseUrl(sidecar.child.pid), "the agent's ANTHROPIC_BASE_URL");
  // The sidecar names it "_quarn/model_proxy_event"; like every extension notification it travels
  // with one more leading underscore.
  const events = () => sidecar.seen.extNotifications.filter((n) => n.method === "__quarn/model_proxy_event");
  const setModel = (params) => sidecar.connection.extMethod("_quarn/set_proxy_model", { ...meta(id), ...params });
  return { ...sidecar, anthropic, id, project, session, prompt, baseUrl, events, setModel };
}

// The calls the notifications report, by id, each with its events' types in arrival order.
function callsOf(notifications) {
  const calls = new Map();
  for (const n of notifications) {
    const list = calls.get(n.params.event.id) ?? [];
    list.push(n.params.event);
    calls.set(n.params.event.id, list);
  }
  return calls;
}

// What every notification must be: tagged with the instance, no credential or secret in the clear.
function checkNotifications(s, secrets) {
  const all = s.events();
  assert.ok(all.length > 0, "notifications arrived");
  for (const n of all) {
    assert.deepEqual(Object.keys(n.params).sort(), ["_meta", "event"]);
    assert.deepEqual(n.params._meta, { "quarn/agentInstanceId": s.id });
    for (const [name, value] of n.params.event.headers) {
      if (CREDENTIAL.test(name)) for (const secret of secrets) assert.ok(!value.includes(secret), `${name} masked`);
    }
  }
  const text = JSON.stringify(all);
  for (const secret of secrets) assert.ok(!text.includes(secret), "no secret in any notification");
}

test("model proxy: unset, it passes the agent's calls to the endpoint of the agent's own environment", T, async (t) => {
  const s = await proxiedClaude(t);
  const url = new URL(s.baseUrl);
  assert.equal(url.protocol, "http:");
  assert.equal(url.hostname, "127.0.0.1");
  assert.notEqual(url.origin, new URL(s.anthropic.url).origin, "the agent talks to the proxy, not the endpoint");
  // The proxy's address holds a secret path segment before the Anthropic route.
  const [secret, route, ...rest] = url.pathname.split("/").filter(Boolean);
  assert.deepEqual([route, rest.length], ["anthropic", 0]);
  assert.match(secret, /^[A-Za-z0-9_-]{32,}$/);
  // Without the secret the proxy has no routes at all.
  const bare = await fetch(`${url.origin}/anthropic/v1/messages`, { method: "POST", body: "{}" });
  assert.equal(bare.status, 404);

  const reply = await s.prompt("Say hello, please.");
  assert.equal(reply.stopReason, "end_turn");
  assert.equal(textOf(s.seen.updates), "Hello through the proxy.");
  assert.ok(s.anthropic.requests.some((r) => r.stream), "the scripted endpoint got the agent's streamed call");
  // The upstream is the one the agent's environment named, so the agent's own key went along.
  assert.ok(s.anthropic.heads.some((h) => h["x-api-key"] === AGENT_KEY || h.authorization === `Bearer ${AGENT_KEY}`));

  await eventually(() => [...callsOf(s.events()).values()].some((c) => c.length === 4), "one call's four events");
  for (const [id, events] of callsOf(s.events())) {
    if (events.length < 4) continue;
    assert.deepEqual(events.map((e) => e.type), ["request", "upstream_request", "upstream_response", "response"], `call ${id}`);
    assert.equal(events[0].path, "/anthropic/v1/messages");
    assert.equal(events[1].path, "/v1/messages");
  }
  const request = s.events().find((n) => n.params.event.type === "request" && n.params.event.path === "/anthropic/v1/messages");
  assert.ok(request.params.event.headers.some(([name]) => name === "x-api-key" || name === "authorization"),
    "the agent's credential header is reported, masked");
  checkNotifications(s, [AGENT_KEY, secret]);
  assert.ok(!s.stderr().includes(secret), "the proxy's secret is in no log line");
});

test("model proxy: set_proxy_model translates for an OpenAI upstream; failures leave it; destroy closes it", T, async (t) => {
  const s = await proxiedClaude(t);
  const openai = await startOpenAiScript(openaiScript);
  // A base URL that already ends in /v1, as the web UI's presets hold them.
  const openaiUrl = `${openai.url}/v1`;
  t.after(() => openai.close());
  const secret = new URL(s.baseUrl).pathname.split("/").filter(Boolean)[0];
  const port = Number(new URL(s.baseUrl).port);

  assert.deepEqual(await s.setModel({ schema: "OpenAI", url: openaiUrl, apiKey: UPSTREAM_KEY,
    models: { "claude-x": "ignored", "*": "gpt-scripted" } }), {});
  const before = s.anthropic.requests.length;
  const file = path.join(s.project, "hello.txt");
  const reply = await s.prompt(`Please WRITE_FILE ${file}`);
  assert.equal(reply.stopReason, "end_turn");
  assert.equal(s.seen.writes.length, 1);
  assert.equal(s.seen.writes[0].path, file);
  assert.equal(s.seen.writes[0].content, WRITTEN);
  assert.ok(s.seen.updates.some((u) => u.update.sessionUpdate === "tool_call"));
  assert.ok(textOf(s.seen.updates).endsWith("The file is written by OpenAI."), textOf(s.seen.updates));
  const chunks = s.seen.updates.filter((u) => u.update.sessionUpdate === "agent_message_chunk");
  assert.ok(chunks.length >= 1);

  assert.equal(s.anthropic.requests.length, before, "nothing went to the old upstream");
  const main = openai.requests.filter((r) => (r.body.tools ?? []).length > 0);
  assert.ok(main.length >= 2, `${main.length} main-loop calls`);
  assert.ok(main.some((r) => r.body.messages.at(-1).role === "tool"), "the tool's result went back upstream");
  for (const r of openai.requests) {
    assert.equal(r.path, "/v1/chat/completions", "the base URL's /v1 is not doubled");
    assert.equal(r.body.model, "gpt-scripted");
    assert.equal(r.headers.authorization, `Bearer ${UPSTREAM_KEY}`);
    assert.ok(!JSON.stringify(r.headers).includes(AGENT_KEY), "the agent's own key stays with its own endpoint");
  }

  // Each call the upstream saw is reported by its four events, in order.
  await eventually(() => [...callsOf(s.events()).values()].filter((c) => c.length === 4).length >= openai.requests.length,
    "four events for every upstream call");
  const full = [...callsOf(s.events()).values()].filter((c) => c.some((e) => e.type === "upstream_request" && e.path === "/v1/chat/completions"));
  assert.equal(full.length, openai.requests.length);
  for (const events of full) {
    assert.deepEqual(events.map((e) => e.type), ["request", "upstream_request", "upstream_response", "response"]);
    assert.deepEqual([events[0].method, events[0].path, events[0].error], ["POST", "/anthropic/v1/messages", null]);
    assert.deepEqual([events[2].status, events[3].status], [200, 200]);
    assert.ok(events[1].headers.some(([name]) => name === "authorization"), "the upstream's key is reported, masked");
  }
  checkNotifications(s, [AGENT_KEY, UPSTREAM_KEY, secret]);

  // Refusals: each leaves the OpenAI settings in force.
  const refusals = [
    [{ schema: "azure", url: openaiUrl }, "unknown schema 'azure'"],
    [{ schema: " openai", url: openaiUrl }, "unknown schema ' openai'"],
    [{ schema: "openai", url: "not a url" }, "invalid url 'not a url'"],
    [{ schema: "azure", url: "not a url" }, "unknown schema 'azure'"],
    [{ schema: "openai", url: "ftp://user:hunter2@models.example/v1" },
      "unsupported url 'ftp://***@models.example/v1': only http and https, with a host"],
    [{ schema: "openai", url: "file:///etc/passwd" },
      "unsupported url 'file:///etc/passwd': only http and https, with a host"],
  ];
  for (const [params, data] of refusals) {
    await assert.rejects(s.setModel(params), (e) => e.code === -32602 && e.data === data, JSON.stringify(params));
  }
  await assert.rejects(
    s.connection.extMethod("_quarn/set_proxy_model", { ...meta("f".repeat(32)), schema: "openai", url: openaiUrl }),
    (e) => e.code === -32603 && e.data === `agent instance not found: ${"f".repeat(32)}`);
  const calls = openai.requests.length;
  assert.equal((await s.prompt("Anything else?")).stopReason, "end_turn");
  assert.ok(openai.requests.length > calls, "still the OpenAI upstream");
  assert.equal(s.anthropic.requests.length, before);

  // Tool-call arguments that are not JSON reach the tool as an empty input: its refusal goes back
  // to the model, which answers, and the turn ends well.
  const broken = openai.requests.length;
  assert.equal((await s.prompt("Please BROKEN_WRITE now")).stopReason, "end_turn");
  const after = openai.requests.slice(broken).filter((r) => (r.body.tools ?? []).length > 0);
  assert.equal(after.length, 2, "one call for the tool, one with its answer");
  const toolAnswer = after[1].body.messages.at(-1);
  assert.equal(toolAnswer.role, "tool");
  assert.match(JSON.stringify(toolAnswer.content), /file_path/);
  assert.ok(textOf(s.seen.updates).includes("The tool answered: "), textOf(s.seen.updates));
  assert.equal(s.seen.writes.length, 1, "nothing was written");

  // A tool call that the service ends with finish reason "stop" is run all the same.
  const stopFile = path.join(s.project, "stopped.txt");
  assert.equal((await s.prompt(`Please STOP_WRITE ${stopFile}`)).stopReason, "end_turn");
  assert.deepEqual(s.seen.writes.slice(1).map((w) => [w.path, w.content]), [[stopFile, WRITTEN]]);

  // Plain http to a model server on the user's own network, and the dialect without a translation,
  // are taken.
  for (const params of [{ schema: "openai", url: "http://192.0.2.7:11434/v1" }, { schema: "Google", url: "https://generativelanguage.example" }]) {
    assert.deepEqual(await s.setModel(params), {}, JSON.stringify(params));
  }

  // Destroying the instance closes the port and ends the proxy's server and both event tasks.
  assert.equal(await connects(port), true);
  assert.deepEqual(await s.connection.extMethod("_quarn/destroy_instance", { "quarn/agentInstanceId": s.id }),
    { _meta: null, ok: true });
  await eventually(async () => !(await connects(port)), "the proxy's port to close");
  await eventually(() => s.stderr().includes(`Model proxy server exited successfully (agent-instance-id=${s.id})`),
    "the server task's end");
  await eventually(() => s.stderr().includes(`Model proxy event forwarder ended (agent-instance-id=${s.id})`),
    "the forwarder's end");
  assert.ok(!s.stderr().includes(UPSTREAM_KEY) && !s.stderr().includes(secret), "no secret in the log");
});

test("model proxy: an instance started without the variable has no proxy", T, async (t) => {
  const sidecar = await startSidecar(t, { env: { QUARN_DEBUG: "1", QUARN_ENABLE_MODEL_PROXY: undefined } });
  const init = await initializeAgent(sidecar.connection);
  const id = init._meta["quarn/agentInstanceId"];
  await assert.rejects(
    sidecar.connection.extMethod("_quarn/set_proxy_model", { ...meta(id), schema: "openai", url: "https://x.example" }),
    (e) => e.code === -32603 && e.data === "agent instance does not have a proxy");
  assert.ok(sidecar.stderr().includes("Model proxy not enabled for agent 'claude-code'"));
});
