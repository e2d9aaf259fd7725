// The MCP server probe of session/new end to end: the SDK's client plays the desktop program
// against the real sidecar, whose fake agent reports the MCP servers that reached it. Behind the
// entries stand the real MCP everything server over streamable HTTP and loopback stubs that answer
// 200, 404 or 500, refuse the connection or never answer.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { eventually, initializeAgent, meta, packFakeClaudeCode, startSidecar } from "../hub/harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, "..", "node_modules");
const T = { timeout: 120_000 };

// The fake agent packed as the shipped "claude-code" archive, with the SDK beside it.
function agentsDir() {
  return packFakeClaudeCode(path.join(here, "fake_mcp_agent", "index.js"), "quarn-mcp-agent-");
}

function listening(server) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(server.address().port));
  });
}

// An HTTP stub answering every request with `status`, recording what it was asked.
async function statusStub(t, status) {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push({ method: req.method, url: req.url, headers: req.headers });
    res.writeHead(status, { "content-type": "text/plain" }).end(`status ${status}`);
  });
  const port = await listening(server);
  t.after(() => new Promise((r) => server.close(r)));
  return { url: `http://127.0.0.1:${port}`, seen };
}

// An HTTP stub that answers by path from `routes` ({path: [status, headers]}), recording the paths.
async function routedStub(t, routes) {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(req.url);
    const [status, headers] = routes[req.url] ?? [404, {}];
    res.writeHead(status, { "content-type": "text/plain", ...headers }).end(`status ${status}`);
  });
  const port = await listening(server);
  t.after(() => new Promise((r) => server.close(r)));
  return { url: `http://127.0.0.1:${port}`, seen };
}

// Accepts connections and never says a word.
async function silentStub(t) {
  const sockets = [];
  const server = net.createServer((socket) => sockets.push(socket));
  const port = await listening(server);
  t.after(() => {
    for (const s of sockets) s.destroy();
    return new Promise((r) => server.close(r));
  });
  return { url: `http://127.0.0.1:${port}`, connections: () => sockets.length };
}

// A loopback port that was free a moment ago and has nobody listening on it.
async function refusedUrl() {
  const server = net.createServer();
  const port = await listening(server);
  await new Promise((r) => server.close(r));
  return `http://127.0.0.1:${port}`;
}

// The real MCP everything server over streamable HTTP on a free port (retried should another
// process take the port first).
async function everythingServer(t) {
  const entry = path.join(modules, "@modelcontextprotocol", "server-everything", "dist", "index.js");
  for (let attempt = 0; ; attempt++) {
    const probe = net.createServer();
    const port = await listening(probe);
    await new Promise((r) => probe.close(r));
    const child = spawn(process.execPath, [entry, "streamableHttp"], {
      env: { PATH: process.env.PATH, PORT: String(port) },
      stdio: ["ignore", "ignore", "pipe"],
    });
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d));
    const exited = new Promise((r) => child.on("exit", r));
    const up = await Promise.race([
      eventually(() => stderr.includes(`listening on port ${port}`), "MCP everything server", 60_000).then(() => true),
      exited.then(() => false),
    ]);
    if (up) {
      t.after(() => {
        child.kill("SIGKILL");
        return exited;
      });
      // One request first, so that the probe meets a server that has loaded all it needs.
      await fetch(`http://127.0.0.1:${port}/`).then((r) => r.arrayBuffer());
      return `http://127.0.0.1:${port}/mcp`;
    }
    if (attempt >= 2) throw new Error(`the MCP everything server did not start: ${stderr}`);
  }
}

async function openInstance(t, env = {}) {
  const s = await startSidecar(t, { bundled: agentsDir(), env });
  const init = await initializeAgent(s.connection);
  return { ...s, id: init._meta["quarn/agentInstanceId"] };
}

// The MCP servers the fake agent received for one session.
async function serversReceived(s, sessionId) {
  const before = s.seen.updates.length;
  const reply = await s.connection.prompt({ sessionId, prompt: [{ type: "text", text: "which servers?" }], ...meta(s.id) });
  assert.equal(reply.stopReason, "end_turn");
  const update = s.seen.updates.slice(before).find((u) => u.update.sessionUpdate === "agent_message_chunk");
  return JSON.parse(update.update.content.text);
}

const httpEntry = (name, url) => ({ type: "http", name, url, headers: [{ name: "Authorization", value: "Bearer planted-secret" }] });

test("only the MCP servers that answer reach the agent, in the order of the request, each one left out named in a warning", T, async (t) => {
  const everything = await everythingServer(t);
  const ok = await statusStub(t, 200);
  const missing = await statusStub(t, 404);
  const broken = await statusStub(t, 500);
  const silent = await silentStub(t);
  const refused = await refusedUrl();
  const entries = [
    { name: "local", command: "/no/such/mcp-server", args: ["--flag"], env: [{ name: "TOKEN", value: "x" }] },
    httpEntry("everything", everything),
    httpEntry("broken", `${broken.url}/mcp`),
    httpEntry("ok", `${ok.url}/deep/path/mcp?session=planted-query`),
    httpEntry("refused", `${refused}/mcp`),
    { type: "sse", name: "events", url: `${refused}/sse`, headers: [] },
    httpEntry("silent", `${silent.url}/mcp`),
    httpEntry("not-a-url", "definitely not a url"),
    httpEntry("missing", `${missing.url}/mcp`),
    httpEntry("everything", everything),
  ];
  const s = await openInstance(t, { QUARN_DEBUG: "1" });
  const session = await s.connection.newSession({ cwd: s.home, mcpServers: entries, ...meta(s.id) });
  const received = await serversReceived(s, session.sessionId);
  assert.deepEqual(received, [entries[0], entries[1], entries[3], entries[5], entries[8], entries[9]]);

  // The probes ask for "/" without the query, and send none of the entry's headers.
  for (const stub of [ok, missing, broken]) {
    assert.equal(stub.seen.length, 1);
    assert.equal(stub.seen[0].method, "GET");
    assert.equal(stub.seen[0].url, "/");
    assert.equal(stub.seen[0].headers.authorization, undefined);
  }
  assert.equal(silent.connections(), 1);

  // Every dropped server is named in a warning, with the reason.
  const warnings = s.stderr().split("\n").filter((l) => l.includes("left out of the new session"));
  for (const [name, why] of [["broken", "status 500"], ["refused", "the request failed"], ["silent", "no answer within 5000 ms"], ["not-a-url", "does not parse"]]) {
    assert.ok(warnings.some((l) => l.includes(`MCP server ${name} left out`) && l.includes(why)), `${name}: ${warnings.join("\n")}`);
  }
  assert.equal(warnings.length, 4, warnings.join("\n"));
  assert.ok(!s.stderr().includes("planted-secret"));
});

test("an empty list reaches the agent empty, and so does a list of servers that are all down", T, async (t) => {
  const s = await openInstance(t);
  const session = await s.connection.newSession({ cwd: s.home, mcpServers: [], ...meta(s.id) });
  assert.deepEqual(await serversReceived(s, session.sessionId), []);
  const refused = await refusedUrl();
  const dead = [httpEntry("down", `${refused}/mcp`)];
  const again = await s.connection.newSession({ cwd: s.home, mcpServers: dead, ...meta(s.id) });
  assert.deepEqual(await serversReceived(s, again.sessionId), []);
});

test("a redirect of \"/\" is followed and the page it leads to decides", T, async (t) => {
  const live = await routedStub(t, { "/": [302, { location: "/live" }], "/live": [200, {}] });
  const broken = await routedStub(t, { "/": [302, { location: "/broken" }], "/broken": [500, {}] });
  const ftp = await routedStub(t, { "/": [301, { location: "ftp://127.0.0.1:21/" }] });
  const loop = await routedStub(t, { "/": [302, { location: "/again" }], "/again": [302, { location: "/" }] });
  const entries = [
    httpEntry("to-a-live-page", `${live.url}/mcp`),
    httpEntry("to-a-500", `${broken.url}/mcp`),
    httpEntry("to-another-scheme", `${ftp.url}/mcp`),
    httpEntry("in-a-loop", `${loop.url}/mcp`),
  ];
  const s = await openInstance(t, { QUARN_DEBUG: "1" });
  const session = await s.connection.newSession({ cwd: s.home, mcpServers: entries, ...meta(s.id) });
  assert.deepEqual(await serversReceived(s, session.sessionId), [entries[0]]);
  assert.deepEqual(live.seen, ["/", "/live"]);
  assert.deepEqual(broken.seen, ["/", "/broken"]);
  assert.deepEqual(ftp.seen, ["/"]);
  // A loop is given up after a few rounds, not followed for ever.
  assert.ok(loop.seen.length > 2 && loop.seen.length <= 12, JSON.stringify(loop.seen));
  const warnings = s.stderr().split("\n").filter((l) => l.includes("left out of the new session"));
  for (const [name, why] of [["to-a-500", "status 500"], ["to-another-scheme", "the request failed"], ["in-a-loop", "the request failed"]]) {
    assert.ok(warnings.some((l) => l.includes(`MCP server ${name} left out`) && l.includes(why)), `${name}: ${warnings.join("\n")}`);
  }
});
