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
