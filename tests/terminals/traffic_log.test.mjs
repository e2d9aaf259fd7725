// The debug trace of the desktop connection, read back with jq: one record per message with the
// right sender and kind, and a planted key nowhere in it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { initializeAgent, meta, startSidecar } from "../hub/harness.mjs";
import { agentsDir } from "./fake_agents.mjs";

const PLANTED = "sk-ant-planted-7f3c9e1d2b";

test("with QUARN_DEBUG every message is one masked record", { timeout: 90_000 }, async (t) => {
  const s = await startSidecar(t, { bundled: agentsDir(), env: { QUARN_DEBUG: "1" } });
  const init = await initializeAgent(s.connection);
  const id = init._meta["quarn/agentInstanceId"];
  const session = await s.connection.newSession({
    cwd: s.home,
    mcpServers: [{ name: "stdio-one", command: "/bin/true", args: [], env: [{ name: "MCP_TOKEN", value: PLANTED }] }],
    ...meta(id, { "quarn/env": { ANTHROPIC_API_KEY: PLANTED } }),
  });
  assert.deepEqual(session._meta["quarn/env"], { ANTHROPIC_API_KEY: PLANTED });
  await s.connection
    .extMethod("_quarn/set_proxy_model", { schema: "openai", url: "http://127.0.0.1:9", apiKey: PLANTED, models: {}, ...meta(id) })
    .catch(() => {});
  await s.connection.extNotification("_quarn/nothing", { apiKey: PLANTED });
  await s.close();

  const logs = path.join(s.home, ".quarn", "logs");
  const files = readdirSync(logs).filter((f) => f.endsWith(".jsonl"));
  assert.equal(files.length, 1);
  const file = path.join(logs, files[0]);
  const text = readFileSync(file, "utf8");
  assert.ok(!text.includes(PLANTED), "the planted key is in the trace");
  // jq reads every line as one JSON object and finds the sender and kind on each.
  const pairs = execFileSync("jq", ["-r", '"\\(.sender) \\(.kind) \\(.method // "-")"', file]).toString().trim().split("\n");
  assert.equal(pairs.length, text.trim().split("\n").length);
  for (const p of pairs) assert.match(p, /^(client|agent) (request|response|notification) /);
  assert.ok(pairs.includes("client request _quarn/initialize"));
  assert.ok(pairs.includes("client request session/new"));
  assert.ok(pairs.includes("client request _quarn/set_proxy_model"));
  assert.ok(pairs.includes("client notification _quarn/nothing"));
  const requests = pairs.filter((p) => p.startsWith("client request")).length;
  const responses = pairs.filter((p) => p.startsWith("agent response")).length;
  assert.equal(responses, requests);
  const masked = execFileSync("jq", ["-c", 'select(.method == "_quarn/set_proxy_model") | .params.apiKey', file]).toString().trim();
  assert.equal(masked, '"***"');
});

test("no planted key reaches any file of the logs folder, each file is the owner's only, old starts are pruned", { timeout: 90_000 }, async (t) => {
  const { createServer } = await import("node:http");
  const { mkdirSync, mkdtempSync, statSync, writeFileSync } = await import("node:fs");
  const { tmpdir } = await import("node:os");
  const keys = { env: "sk-env-planted-4a1b", session: "sk-session-planted-9c2d", header: "sk-header-planted-5e7f" };
  const mcp = createServer((req, res) => res.end("{}"));
  await new Promise((resolve) => mcp.listen(0, "127.0.0.1", resolve));
  t.after(() => mcp.close());
  // Seven earlier starts, and a file of someone else's.
  const home = mkdtempSync(path.join(tmpdir(), "quarn-logs-"));
  t.after(() => import("node:fs").then(({ rmSync }) => rmSync(home, { recursive: true, force: true })));
  const logs = path.join(home, ".quarn", "logs");
  mkdirSync(logs, { recursive: true });
  for (let start = 1; start <= 7; start++) {
    writeFileSync(path.join(logs, `${start}.stderr.log`), "old", { mode: 0o600 });
    writeFileSync(path.join(logs, `${start}.jsonl`), "old", { mode: 0o600 });
  }
  writeFileSync(path.join(logs, "mine.txt"), "not a log");

  const s = await startSidecar(t, {
    env: { HOME: home, QUARN_DEBUG: "1", ANTHROPIC_API_KEY: keys.env, OPENAI_API_KEY: keys.env },
  });
  const init = await initializeAgent(s.connection);
  const id = init._meta["quarn/agentInstanceId"];
  const session = await s.connection.newSession({
    cwd: home,
    mcpServers: [{
      type: "http", name: "remote", url: `http://127.0.0.1:${mcp.address().port}/mcp`,
      headers: [{ name: "Authorization", value: `Bearer ${keys.header}` }, { name: "X-Custom", value: keys.header }],
    }],
    ...meta(id, { "quarn/env": { GEMINI_API_KEY: keys.session, ANY_NAME: keys.session } }),
  });
  const reply = await s.connection.prompt({ sessionId: session.sessionId, prompt: [{ type: "text", text: "hello" }], ...meta(id) });
  assert.equal(reply.stopReason, "end_turn");
  assert.equal((await s.close()).code, 0);

  const files = readdirSync(logs);
  assert.ok(files.some((f) => f.endsWith(".jsonl")) && files.some((f) => f.endsWith(".agent-claude-code.stderr.log")));
  for (const f of files.filter((f) => f !== "mine.txt")) {
    assert.equal(statSync(path.join(logs, f)).mode & 0o777, 0o600, `${f} is readable by others`);
    const text = readFileSync(path.join(logs, f), "utf8");
    for (const [where, key] of Object.entries(keys)) assert.ok(!text.includes(key), `the ${where} key is in ${f}`);
  }
  // This start and the four before it keep their files.
  const starts = new Set(files.filter((f) => f !== "mine.txt").map((f) => f.split(/[.-]/)[0]));
  assert.equal(starts.size, 5);
  for (const old of ["1", "2", "3"]) assert.ok(!starts.has(old), `start ${old} was kept`);
  assert.ok(files.includes("mine.txt"));
});
