// The proxy's server end to end: one model_proxy_server_tool (path in MODEL_PROXY_SERVER_TOOL)
// between the real SDKs and two scripted upstreams on loopback, an Anthropic-shaped one (a small
// recorded Messages stream and a JSON reply) and an OpenAI-shaped one (chunk lists).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import Anthropic from "@anthropic-ai/sdk";
import OpenAI from "openai";

const toolPath = process.env.MODEL_PROXY_SERVER_TOOL;
if (!toolPath) throw new Error("MODEL_PROXY_SERVER_TOOL is not set (run these tests through ctest)");

// ---- Scripted upstreams -------------------------------------------------------------------------

// A server that records every request ({method, url, headers, body}) and answers with `script`.
async function upstream(script) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on("data", (d) => parts.push(d));
    req.on("end", () => {
      const text = Buffer.concat(parts).toString("utf8");
      const entry = { method: req.method, url: req.url, headers: req.headers, text };
      try { entry.body = JSON.parse(text); } catch { entry.body = null; }
      requests.push(entry);
      script(entry, res);
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const port = server.address().port;
  return { requests, port, url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}

function sse(events) {
  return events.map((e) => `event: ${e.type}\ndata: ${JSON.stringify(e)}\n\n`).join("");
}

// A recorded Messages stream (trimmed): text, then a Bash tool call.
function anthropicStream(model) {
  return [
    { type: "message_start", message: { id: "msg_1", type: "message", role: "assistant", model, content: [],
      stop_reason: null, stop_sequence: null, usage: { input_tokens: 12, output_tokens: 1 } } },
    { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } },
    { type: "ping" },
    { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "Running " } },
    { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "it." } },
    { type: "content_block_stop", index: 0 },
    { type: "content_block_start", index: 1, content_block: { type: "tool_use", id: "toolu_1", name: "Bash", input: {} } },
    { type: "content_block_delta", index: 1, delta: { type: "input_json_delta", partial_json: "{\"command\":\"ls\"}" } },
    { type: "content_block_stop", index: 1 },
    { type: "message_delta", delta: { stop_reason: "tool_use", stop_sequence: null }, usage: { output_tokens: 9 } },
    { type: "message_stop" },
  ];
}

function anthropicMessage(model) {
  return { id: "msg_2", type: "message", role: "assistant", model, stop_reason: "tool_use", stop_sequence: null,
    usage: { input_tokens: 3, output_tokens: 4 },
    content: [{ type: "text", text: "Sure." }, { type: "tool_use", id: "toolu_2", name: "Bash", input: { command: "pwd" } }] };
}

// Releases the held streamed replies of the Anthropic upstream (the shutdown test).
let releaseHeld = () => {};

// The Anthropic-shaped upstream. The request's model picks the behaviour:
//   "status-<n>"  answers <n> with an error body;   "cut"  a stream that breaks off;
//   "json-for-stream"  a JSON reply to a streamed request;  "no-stop"  a stream without message_stop;
//   "error-frame"  message_start, then the upstream's error frame (overloaded), and the end;
//   "hold"  a stream whose end waits for releaseHeld();  anything else: the recorded replies.
function anthropicScript(req, res) {
  const model = req.body?.model ?? "";
  const status = /^status-(\d+)$/.exec(model);
  if (status) {
    res.writeHead(Number(status[1]), { "content-type": "application/json", location: "http://127.0.0.1:9/elsewhere" });
    res.end(JSON.stringify({ type: "error", error: { type: "upstream_error", message: `status ${status[1]}` } }));
    return;
  }
  if (model === "latin1-error") {
    res.writeHead(400, { "content-type": "text/plain; charset=ISO-8859-1" });
    res.end(Buffer.from("caf\u00e9 au lait", "latin1"));
    return;
  }
  if (model === "huge") {
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify({ ...anthropicMessage("upstream-model"), padding: "p".repeat(200000) }));
    return;
  }
  if (model === "stall") {
    res.writeHead(200, { "content-type": "text/event-stream" });
    res.write(sse(anthropicStream("upstream-model").slice(0, 2)));
    setTimeout(() => res.socket?.destroy(), 8000).unref();
    return;
  }
  if (!req.body?.stream || model === "json-for-stream") {
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify(anthropicMessage("upstream-model")));
    return;
  }
  const events = anthropicStream("upstream-model");
  res.writeHead(200, { "content-type": "text/event-stream" });
  if (model === "cut") {
    res.write(sse(events.slice(0, 4)));
    setTimeout(() => res.socket.destroy(), 20);
    return;
  }
  if (model === "no-stop") {
    res.end(sse(events.slice(0, -1)));
    return;
  }
  if (model === "error-frame") {
    res.end(sse([events[0], { type: "error", error: { type: "overloaded_error", message: "Overloaded" } }]));
    return;
  }
  if (model === "hold") {
    res.write(sse(events.slice(0, 4)));
    releaseHeld = () => res.end(sse(events.slice(4)));
    return;
  }
  // In small pieces, so the proxy reads frames split across chunks.
  const text = sse(events);
  for (let i = 0; i < text.length; i += 37) res.write(text.slice(i, i + 37));
  res.end();
}

function openaiChunk(delta, finish = null) {
  return { id: "chatcmpl-1", object: "chat.completion.chunk", created: 1, model: "gpt-upstream",
    choices: [{ index: 0, delta, finish_reason: finish }] };
}

// The OpenAI-shaped upstream: chunk lists for streams, one completion otherwise. The request's
// model picks the behaviour: "bad-args"  a call of tool Read whose arguments are not JSON ("not
// json", streamed in two pieces); "no-done"  a stream that ends without its "[DONE]" line;
// anything else: a text.
function openaiScript(req, res) {
  const model = req.body?.model ?? "";
  if (req.body?.stream) {
    const chunks = model === "bad-args"
      ? [openaiChunk({ role: "assistant", content: "" }),
        openaiChunk({ tool_calls: [{ index: 0, id: "t1", type: "function", function: { name: "Read", arguments: "not " } }] }),
        openaiChunk({ tool_calls: [{ index: 0, function: { arguments: "json" } }] }), openaiChunk({}, "tool_calls")]
      : [openaiChunk({ role: "assistant", content: "" }), openaiChunk({ content: "Hel" }),
        openaiChunk({ content: "lo" }), openaiChunk({}, "stop"),
        { id: "chatcmpl-1", object: "chat.completion.chunk", created: 1, model: "gpt-upstream", choices: [],
          usage: { prompt_tokens: 5, completion_tokens: 2, total_tokens: 7 } }];
    res.writeHead(200, { "content-type": "text/event-stream" });
    res.end(chunks.map((c) => `data: ${JSON.stringify(c)}\n\n`).join("") + (model === "no-done" ? "" : "data: [DONE]\n\n"));
    return;
  }
  const message = model === "bad-args"
    ? { role: "assistant", content: null, tool_calls: [{ id: "t1", type: "function", function: { name: "Read", arguments: "not json" } }] }
    : { role: "assistant", content: "Hello there" };
  res.writeHead(200, { "content-type": "application/json" });
  res.end(JSON.stringify({ id: "chatcmpl-2", object: "chat.completion", created: 1, model: "gpt-upstream",
    choices: [{ index: 0, finish_reason: model === "bad-args" ? "tool_calls" : "stop", message }],
    usage: { prompt_tokens: 5, completion_tokens: 2, total_tokens: 7 } }));
}

// ---- The proxy ----------------------------------------------------------------------------------

// Starts the tool; `agentBaseUrl` plays the agent's own ANTHROPIC_BASE_URL.
async function startProxy(agentBaseUrl, env = {}) {
  const child = spawn(toolPath, agentBaseUrl ? [agentBaseUrl] : [], {
    env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => { stderr += d; });
  const events = [];
  const answers = [];
  let waiters = [];
  const notify = () => { for (const w of waiters) w(); waiters = []; };
  const lines = createInterface({ input: child.stdout });
  let head;
  const headSeen = new Promise((resolve) => {
    lines.on("line", (text) => {
      const line = JSON.parse(text);
      if (line.baseUrl) { head = line; resolve(); }
      else if (line.event) events.push(line.event);
      else answers.push(line);
      notify();
    });
  });
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  await headSeen;
  const until = async (predicate) => { while (!predicate()) await new Promise((r) => waiters.push(r)); };
  return {
    ...head, events, answers, child, exited, stderr: () => stderr,
    root: `http://127.0.0.1:${head.port}/${head.secret}`,
    until,
    async configure(config) {
      const count = answers.length;
      child.stdin.write(JSON.stringify(config) + "\n");
      await until(() => answers.length > count);
      return answers[count];
    },
    // The events of one request id, once `n` of them have arrived.
    async eventsOf(id, n) {
      await until(() => events.filter((e) => e.id === id).length >= n);
      return events.filter((e) => e.id === id);
    },
    async stop() {
      child.stdin.end();
      return exited;
    },
  };
}

function anthropicClient(proxy, extra = {}) {
  return new Anthropic({ apiKey: "sk-agent-key", baseURL: proxy.baseUrl, maxRetries: 0, ...extra });
}

const params = { model: "claude-test", max_tokens: 64, messages: [{ role: "user", content: "hi" }] };
// A request with the fields an agent sends besides the model (and one the proxy does not know).
const richParams = {
  model: "claude-test",
  max_tokens: 64,
  system: [{ type: "text", text: "Be brief.", cache_control: { type: "ephemeral" } }],
  messages: [
    { role: "user", content: [{ type: "text", text: "caf\u00e9 \u2713 \u2028 \"quoted\" \\ back" }] },
    { role: "assistant", content: [{ type: "tool_use", id: "toolu_1", name: "read", input: { path: "/a b/ü.txt", lines: [1, 2.5] } }] },
    { role: "user", content: [{ type: "tool_result", tool_use_id: "toolu_1", content: "done", is_error: false }] },
  ],
  tools: [{ name: "read", description: "Reads a file", input_schema: { type: "object", properties: { path: { type: "string" } }, required: ["path"] } }],
  tool_choice: { type: "auto" },
  metadata: { user_id: "user-1" },
  temperature: 0.25,
  top_k: 5,
  stop_sequences: ["\n\nHuman:"],
  unknown_field: { nested: [1, -0.5, null, true, "x"] },
};

// A raw request (any method, target, headers) to the proxy's port.
function raw(port, { method = "POST", path, headers = {}, body = "{}" }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, method, path, headers: { "content-type": "application/json", ...headers } },
      (res) => {
        const parts = [];
        res.on("data", (d) => parts.push(d));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(parts).toString() }));
      });
    req.on("error", reject);
    req.end(body);
  });
}

let anthropicUp;
let openaiUp;
before(async () => {
  anthropicUp = await upstream(anthropicScript);
  openaiUp = await upstream(openaiScript);
});
after(async () => {
  await anthropicUp.close();
  await openaiUp.close();
});

// ---- Tests --------------------------------------------------------------------------------------

test("pass-through to the agent's own upstream: headers, credentials, override, Bash rename, both forms", async () => {
  const proxy = await startProxy(`${anthropicUp.url}/v1`);
  try {
    const client = anthropicClient(proxy, { defaultHeaders: { "anthropic-beta": "beta-a,beta-b" } });
    const from = anthropicUp.requests.length;
    const message = await client.messages.create(params);
    assert.equal(message.model, "claude-test");
    assert.deepEqual(message.content[1], { type: "tool_use", id: "toolu_2", name: "mcp__acp__Bash", input: { command: "pwd" } });
    const streamed = await client.messages.stream(params).finalMessage();
    assert.equal(streamed.model, "claude-test");
    assert.equal(streamed.content[0].text, "Running it.");
    assert.equal(streamed.content[1].name, "mcp__acp__Bash");
    assert.deepEqual(streamed.content[1].input, { command: "ls" });

    const [plain, stream] = anthropicUp.requests.slice(from);
    for (const r of [plain, stream]) {
      assert.equal(r.url, "/v1/messages");  // the base URL's /v1 is not doubled
      assert.match(r.headers["anthropic-version"], /^\d{4}-\d{2}-\d{2}$/);  // the SDK's own
      assert.equal(r.headers["anthropic-beta"], "beta-a,beta-b");
      // The agent's own upstream gets the agent's own credential, as the SDK sent it.
      assert.ok(r.headers["x-api-key"] === "sk-agent-key" || r.headers.authorization === "Bearer sk-agent-key",
        JSON.stringify(r.headers));
      assert.equal(r.headers["user-agent"], "Quarn/unknown");
      assert.equal(r.headers["x-title"], "Quarn");
      assert.ok(r.headers["http-referer"]);
      assert.equal(r.body.model, "claude-test");
    }
    assert.equal(stream.body.stream, true);

    // Without a model of ours the agent's body goes upstream as the agent wrote it, byte for byte:
    // its key order, spaces and escapes (what a re-written body would change).
    const text = '{ "messages": [{"role": "user", "content": "caf\\u00e9 \\/"}], "model": "claude-test",\n  "max_tokens": 64 }';
    const asWritten = await raw(proxy.port, { path: `/${proxy.secret}/anthropic/v1/messages`,
      headers: { host: `127.0.0.1:${proxy.port}`, "x-api-key": "sk-agent-key" }, body: text });
    assert.equal(asWritten.status, 200, asWritten.text);
    assert.equal(anthropicUp.requests.at(-1).text, text);

    // Four events per call, in order, credentials masked. The events travel on their own, so the
    // second call's may still be on their way when its reply has arrived.
    await proxy.eventsOf(1, 4);
    const ids = [...new Set(proxy.events.map((e) => e.id))];
    assert.deepEqual(ids.slice(0, 2), [0, 1]);
    const events = await proxy.eventsOf(0, 4);
    assert.deepEqual(events.map((e) => e.type), ["request", "upstream_request", "upstream_response", "response"]);
    assert.equal(events[0].path, "/anthropic/v1/messages");
    assert.equal(events[1].path, "/v1/messages");
    const credentialsOf = (e) => e.headers.filter(([n]) => n === "x-api-key" || n === "authorization").map(([, v]) => v);
    assert.ok(credentialsOf(events[0]).length > 0);
    assert.ok(credentialsOf(events[1]).length > 0);
    for (const e of events) for (const v of credentialsOf(e)) assert.equal(v, "[masked]");
    // Header names as a header map holds them, in lower case, the ones the proxy adds too.
    for (const e of events) for (const [n] of e.headers) assert.equal(n, n.toLowerCase(), `${e.type}: ${n}`);
    assert.ok(events[1].headers.some(([n, v]) => n === "user-agent" && v === "Quarn/unknown"));
    assert.ok(!JSON.stringify(proxy.events).includes("sk-agent-key"));
    assert.ok(!JSON.stringify(proxy.events).includes(proxy.secret));
    assert.match(proxy.stderr(), /REQ\(0\) to ROUTER: HTTP POST \/anthropic\/v1\/messages/);
  } finally {
    await proxy.stop();
  }
});

test("configured upstreams: the agent's key stays home, the configured key and the override go out", async () => {
  const proxy = await startProxy(undefined);
  try {
    // Another Anthropic-shaped upstream without a key: no credentials at all.
    assert.deepEqual(await proxy.configure({ schema: "anthropic", url: anthropicUp.url, models: {} }), { configured: true });
    const client = anthropicClient(proxy);
    let from = anthropicUp.requests.length;
    await client.messages.create(params);
    let r = anthropicUp.requests[from];
    assert.equal(r.headers["x-api-key"], undefined);
    assert.equal(r.headers.authorization, undefined);

    // With a key and an override.
    await proxy.configure({ schema: "Anthropic", url: `${anthropicUp.url}/`, apiKey: "sk-configured", models: { "*": "override-model" } });
    from = anthropicUp.requests.length;
    const message = await client.messages.create(params);
    r = anthropicUp.requests[from];
    assert.equal(r.headers["x-api-key"], "sk-configured");
    assert.equal(r.headers.authorization, "Bearer sk-configured");
    assert.equal(r.body.model, "override-model");
    assert.equal(message.model, "claude-test");
    // The override changes the model and nothing else of the body: every other field, nested
    // values and text escapes included, reaches the upstream as the agent sent it.
    from = anthropicUp.requests.length;
    await client.messages.create(richParams);
    assert.deepEqual({ ...anthropicUp.requests[from].body, model: richParams.model }, richParams);
    assert.equal(anthropicUp.requests[from].body.model, "override-model");

    // A map of per-model targets: the request's model first, then "*".
    await proxy.configure({ schema: "anthropic", url: anthropicUp.url, apiKey: "k", models: { "claude-test": "mapped", "*": "star" } });
    from = anthropicUp.requests.length;
    await client.messages.create(params);
    await client.messages.create({ ...richParams, model: "claude-other" });
    assert.deepEqual(anthropicUp.requests.slice(from).map((x) => x.body.model), ["mapped", "star"]);
    assert.deepEqual({ ...anthropicUp.requests[from + 1].body, model: "claude-other" }, { ...richParams, model: "claude-other" });

    // Translation for an OpenAI-shaped upstream, both forms.
    await proxy.configure({ schema: "openai", url: `${openaiUp.url}/v1`, apiKey: "sk-openai", models: { "*": "gpt-big" } });
    from = openaiUp.requests.length;
    const translated = await client.messages.create(params);
    assert.deepEqual(translated.content, [{ type: "text", text: "Hello there" }]);
    const streamed = await client.messages.stream(params).finalMessage();
    assert.equal(streamed.model, "claude-test");
    assert.deepEqual(streamed.content, [{ type: "text", text: "Hello" }]);
    for (const up of openaiUp.requests.slice(from)) {
      assert.equal(up.url, "/v1/chat/completions");
      assert.equal(up.headers.authorization, "Bearer sk-openai");
      assert.equal(up.body.model, "gpt-big");
      assert.equal(up.headers["x-api-key"], undefined);
    }

    // Tool-call arguments that are not JSON, in a whole reply and in a stream: the tool gets an
    // empty input (its own check then tells the model), the reply does not fail.
    await proxy.configure({ schema: "openai", url: `${openaiUp.url}/v1`, apiKey: "sk-openai" });
    const badArgs = { ...params, model: "bad-args" };
    for (const got of [await client.messages.create(badArgs), await client.messages.stream(badArgs).finalMessage()]) {
      assert.deepEqual(got.content, [{ type: "tool_use", id: "t1", name: "Read", input: {} }]);
      assert.equal(got.stop_reason, "tool_use");
    }

    // Settings the proxy refuses, and the dialect it stores without a translation for it: every
    // call is then refused before anything goes upstream.
    assert.deepEqual(await proxy.configure({ schema: "openai", url: "ftp://me:pw@x" }), { error: "invalid url 'ftp://***@x'" });
    assert.deepEqual(await proxy.configure({ schema: "google", url: openaiUp.url }), { configured: true });
    from = openaiUp.requests.length;
    await assert.rejects(client.messages.create(params), (e) => {
      assert.ok(e instanceof Anthropic.NotFoundError, String(e));
      assert.equal(e.error.error.type, "not_found");
      assert.equal(e.error.error.message, "unsupported translation from anthropic to google");
      return true;
    });
    assert.equal(openaiUp.requests.length, from);
  } finally {
    await proxy.stop();
  }
});

test("OpenAI pass-through with the openai SDK: the stream's [DONE] line ends it and is not passed on", async () => {
  const proxy = await startProxy(undefined);
  try {
    await proxy.configure({ schema: "openai", url: openaiUp.url, apiKey: "sk-o" });
    const client = new OpenAI({ apiKey: "sk-agent", baseURL: `${proxy.root}/openai/v1`, maxRetries: 0 });
    const completion = await client.chat.completions.create({ model: "asked-model", messages: [{ role: "user", content: "hi" }] });
    assert.equal(completion.model, "asked-model");
    assert.equal(completion.choices[0].message.content, "Hello there");
    const stream = await client.chat.completions.create({ model: "asked-model", stream: true, messages: [{ role: "user", content: "hi" }] });
    let text = "";
    for await (const chunk of stream) {
      assert.equal(chunk.model, "asked-model");
      text += chunk.choices[0]?.delta?.content ?? "";
    }
    assert.equal(text, "Hello");
    // With the upstream's "[DONE]" and without it (the override names the script's stream without
    // it): the same frames, and no "[DONE]".
    const bodies = [];
    for (const models of [undefined, { "*": "no-done" }]) {
      await proxy.configure({ schema: "openai", url: openaiUp.url, apiKey: "sk-o", models });
      const body = await raw(proxy.port, { path: `/${proxy.secret}/openai/v1/chat/completions`,
        headers: { host: `127.0.0.1:${proxy.port}` }, body: JSON.stringify({ model: "m", stream: true, messages: [] }) });
      assert.equal(body.status, 200);
      assert.ok(!body.text.includes("[DONE]"), body.text);
      assert.ok(body.text.endsWith("\n\n") && body.text.includes('"completion_tokens":2'), body.text);
      bodies.push(body.text);
    }
    assert.equal(bodies[0], bodies[1]);
    const ended = await client.chat.completions.create({ model: "asked-model", stream: true, messages: [{ role: "user", content: "hi" }] });
    let again = "";
    for await (const chunk of ended) again += chunk.choices[0]?.delta?.content ?? "";
    assert.equal(again, "Hello");
    assert.equal(openaiUp.requests.at(-1).body.model, "no-done");
    assert.equal(openaiUp.requests.at(-1).headers.authorization, "Bearer sk-o");
  } finally {
    await proxy.stop();
  }
});

test("upstream statuses become the SDK's error classes, retried as x-should-retry says, 429 included", async () => {
  const proxy = await startProxy(anthropicUp.url);
  try {
    const cases = [
      [401, Anthropic.AuthenticationError, false],
      [403, Anthropic.PermissionDeniedError, false],
      [404, Anthropic.NotFoundError, false],
      [429, Anthropic.RateLimitError, true],
      [500, Anthropic.InternalServerError, true],
    ];
    for (const [status, kind, retried] of cases) {
      const client = anthropicClient(proxy, { maxRetries: 1 });
      const from = anthropicUp.requests.length;
      await assert.rejects(client.messages.create({ ...params, model: `status-${status}` }), (e) => {
        assert.ok(e instanceof kind, `${status}: ${e.constructor.name}`);
        assert.equal(e.status, status);
        assert.match(e.message, new RegExp(`HTTP ${status} `));
        return true;
      });
      assert.equal(anthropicUp.requests.length - from, retried ? 2 : 1, `calls for ${status}`);
    }
    // An error body is read in the character set its reply declares.
    const latin1 = await raw(proxy.port, { path: `/${proxy.secret}/anthropic/v1/messages`,
      headers: { host: `127.0.0.1:${proxy.port}` }, body: JSON.stringify({ ...params, model: "latin1-error" }) });
    assert.equal(latin1.status, 400);
    assert.equal(JSON.parse(latin1.text).error.message, "HTTP 400 Bad Request: caf\u00e9 au lait");
    await proxy.until(() => proxy.events.some((e) => e.type === "upstream_response" && e.status === 400));
    const event = proxy.events.findLast((e) => e.type === "upstream_response" && e.status === 400);
    assert.equal(event.error, "upstream: HTTP 400 Bad Request: caf\u00e9 au lait");
  } finally {
    await proxy.stop();
  }
});

test("an upstream's error frame reaches the SDK with the upstream's error type and message", async () => {
  const proxy = await startProxy(anthropicUp.url);
  try {
    const client = anthropicClient(proxy);
    await assert.rejects(client.messages.stream({ ...params, model: "error-frame" }).finalMessage(), (e) => {
      assert.ok(e instanceof Anthropic.APIError, String(e));
      assert.equal(e.type, "overloaded_error");
      assert.deepEqual(e.error, { type: "error", error: { type: "overloaded_error", message: "Overloaded" } });
      return true;
    });
    // The reply: both frames, as the upstream sent them (the message's model rewritten).
    const got = await raw(proxy.port, { path: `/${proxy.secret}/anthropic/v1/messages`,
      headers: { host: `127.0.0.1:${proxy.port}` }, body: JSON.stringify({ ...params, model: "error-frame", stream: true }) });
    assert.equal(got.status, 200);
    assert.equal(got.headers["content-type"], "text/event-stream");
    const frames = got.text.split("\n\n").filter(Boolean);
    assert.equal(frames.length, 2, got.text);
    assert.match(frames[0], /^event: message_start\ndata: \{.*"model":"error-frame"/);
    assert.equal(frames[1], 'event: error\ndata: {"error":{"message":"Overloaded","type":"overloaded_error"},"type":"error"}');
  } finally {
    await proxy.stop();
  }
});

test("broken upstream streams are errors, never an empty success", async () => {
  const proxy = await startProxy(anthropicUp.url);
  try {
    const client = anthropicClient(proxy);
    for (const model of ["cut", "no-stop", "json-for-stream"]) {
      await assert.rejects(client.messages.stream({ ...params, model }).finalMessage(), (e) => {
        assert.ok(e instanceof Anthropic.InternalServerError, `${model}: ${e}`);
        return true;
      }, model);
    }
    // The refused upstream connection.
    await proxy.configure({ schema: "anthropic", url: "http://127.0.0.1:9" });
    await assert.rejects(client.messages.create(params), (e) => e.status === 500 && /libcurl/.test(e.message));
  } finally {
    await proxy.stop();
  }
});

test("limits: read-idle timeout, reply and request body caps, no redirects", async () => {
  const proxy = await startProxy(anthropicUp.url, { QUARN_MODEL_PROXY_READ_TIMEOUT_MS: "1000",
    QUARN_MODEL_PROXY_MAX_UPSTREAM_BYTES: "100000", QUARN_MODEL_PROXY_MAX_REQUEST_BYTES: "20000" });
  try {
    const client = anthropicClient(proxy);
    await assert.rejects(client.messages.stream({ ...params, model: "stall" }).finalMessage(),
      (e) => e instanceof Anthropic.InternalServerError && /parse sse: no data from the server for 1000 ms/.test(e.message));
    await assert.rejects(client.messages.create({ ...params, model: "huge" }),
      (e) => e.status === 500 && /exceeds 100000 bytes/.test(e.message));
    await assert.rejects(client.messages.create({ ...params, messages: [{ role: "user", content: "x".repeat(30000) }] }),
      (e) => e instanceof Anthropic.BadRequestError && /body limit exceeded/.test(e.message));
    const from = anthropicUp.requests.length;
    const moved = await raw(proxy.port, { path: `/${proxy.secret}/anthropic/v1/messages`,
      headers: { host: `127.0.0.1:${proxy.port}` }, body: JSON.stringify({ ...params, model: "status-302" }) });
    assert.equal(moved.status, 302);
    assert.match(JSON.parse(moved.text).error.message, /^HTTP 302 Found: /);
    assert.equal(anthropicUp.requests.length - from, 1, "the redirect was not followed");
  } finally {
    await proxy.stop();
  }
});

test("only the agent gets in: secret, route, Host and Origin", async () => {
  const proxy = await startProxy(anthropicUp.url);
  try {
    const own = { host: `127.0.0.1:${proxy.port}` };
    const body = JSON.stringify(params);
    // The secret with its last digit changed (to another digit, whatever it was).
    const wrong = proxy.secret.slice(0, -1) + (proxy.secret.endsWith("0") ? "1" : "0");
    const cases = [
      [{ method: "GET", path: `/${proxy.secret}/anthropic/v1/messages`, headers: own, body: "" }, 404, "unknown endpoint"],
      [{ path: `/${proxy.secret}/anthropic/v1/messages/`, headers: own }, 404, "unknown endpoint"],
      [{ path: `/anthropic/v1/messages`, headers: own }, 404, "unknown endpoint"],
      [{ path: `/${wrong}/anthropic/v1/messages`, headers: own }, 404, "unknown endpoint"],
      [{ path: `/${proxy.secret}x/anthropic/v1/messages`, headers: own }, 404, "unknown endpoint"],
      [{ path: `/${proxy.secret}/anthropic/v1/messages`, headers: { host: `evil.example:${proxy.port}` } }, 403, "unexpected host"],
      [{ path: `/${proxy.secret}/anthropic/v1/messages`, headers: { host: `127.0.0.1:1` } }, 403, "unexpected host"],
      [{ path: `/${proxy.secret}/anthropic/v1/messages`, headers: { ...own, origin: "https://evil.example" } }, 403, "requests from web pages"],
      [{ path: `/${proxy.secret}/anthropic/v1/messages`, headers: own, body: "{not json" }, 400, "deserialize: "],
    ];
    const from = anthropicUp.requests.length;
    for (const [req, status, message] of cases) {
      const got = await raw(proxy.port, { body, ...req }).catch((e) => { throw new Error(`${req.path} ${JSON.stringify(req.headers)}: ${e}`); });
      assert.equal(got.status, status, `${req.method ?? "POST"} ${req.path}`);
      assert.equal(got.headers["x-should-retry"], "false");
      assert.ok(JSON.parse(got.text).error.message.includes(message), got.text);
    }
    assert.equal(anthropicUp.requests.length, from, "nothing reached the upstream");
    // Refused before the proxy: no event, no request id. The GET is the first request it saw.
    const first = await proxy.eventsOf(0, 1);
    assert.deepEqual(first.map((e) => [e.type, e.method, e.path, e.error]),
      [["request", "GET", "/anthropic/v1/messages", "unknown endpoint"]]);
    assert.ok(proxy.events.every((e) => e.id <= 2), "the refused requests took no id");
    // With a query string the route still holds, and the query is not passed on.
    const ok = await raw(proxy.port, { path: `/${proxy.secret}/anthropic/v1/messages?beta=true`, headers: own, body });
    assert.equal(ok.status, 200);
    assert.equal(anthropicUp.requests.at(-1).url, "/v1/messages");
    // A request without anthropic-version goes out with the default one.
    assert.equal(anthropicUp.requests.at(-1).headers["anthropic-version"], "2023-06-01");
  } finally {
    await proxy.stop();
  }
});

test("shutdown lets the call in flight finish, then closes the port and ends the events", async () => {
  const proxy = await startProxy(anthropicUp.url);
  const client = anthropicClient(proxy);
  const from = anthropicUp.requests.length;
  const inFlight = client.messages.stream({ ...params, model: "hold" }).finalMessage();
  while (anthropicUp.requests.length === from) await new Promise((r) => setTimeout(r, 10));
  // A new config reaches later calls only: the call in flight keeps the snapshot it took.
  await proxy.configure({ schema: "openai", url: openaiUp.url });
  const later = await client.messages.create(params);
  assert.deepEqual(later.content, [{ type: "text", text: "Hello there" }]);
  proxy.child.stdin.write(JSON.stringify({ shutdown: true }) + "\n");
  // The port stops accepting while the call is still open.
  for (;;) {
    const refused = await new Promise((resolve) => {
      const s = net.connect(proxy.port, "127.0.0.1");
      s.on("connect", () => { s.destroy(); resolve(false); });
      s.on("error", () => resolve(true));
    });
    if (refused) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  releaseHeld();
  const message = await inFlight;
  assert.equal(message.content[1].name, "mcp__acp__Bash");
  assert.equal(await proxy.exited, 0);
  assert.ok(proxy.answers.some((a) => a.serverExited));
  assert.ok(proxy.answers.some((a) => a.eventsEnded));
  assert.match(proxy.stderr(), /Model proxy server exited successfully \(agent-instance-id=/);
});

test("the shutdown deadline aborts a call that does not finish", async () => {
  const proxy = await startProxy(anthropicUp.url, { QUARN_MODEL_PROXY_SHUTDOWN_DEADLINE_MS: "200" });
  const client = anthropicClient(proxy);
  const from = anthropicUp.requests.length;
  const inFlight = client.messages.stream({ ...params, model: "hold" }).finalMessage();
  while (anthropicUp.requests.length === from) await new Promise((r) => setTimeout(r, 10));
  proxy.child.stdin.end();
  await assert.rejects(inFlight);
  assert.equal(await proxy.exited, 0);
  releaseHeld();
});
