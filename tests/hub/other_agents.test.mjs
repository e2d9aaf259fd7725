// The real Gemini CLI (from the build's shipped archive) and codex-acp (the release binary, placed
// for local mode) through the sidecar, as far as they go offline: they start and answer
// initialize under a new instance id, then ask for sign-in (-32000, passed through unchanged) while
// their instance stays addressable, until destroy_instance ends their whole process tree.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, copyFileSync, mkdirSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { alive, descendants, eventually, initializeAgent, meta, shippedAgents, startSidecar } from "./harness.mjs";

const require = createRequire(import.meta.url);
const codexBinary = path.join(
  path.dirname(require.resolve("../sidecar/node_modules/@zed-industries/codex-acp-linux-x64/package.json")), "bin", "codex-acp");

const agents = {
  "gemini-cli": { env: {}, authMethod: "gemini-api-key", place() {} },
  codex: {
    env: { USE_LOCAL_CODEX: "1" },
    authMethod: "codex-api-key",
    place(home) {
      const dir = path.join(home, ".quarn", "agents", "codex", "v0.16.0");
      mkdirSync(dir, { recursive: true });
      copyFileSync(codexBinary, path.join(dir, "codex-acp"));
      chmodSync(path.join(dir, "codex-acp"), 0o755);
    },
  },
};

for (const [agentId, setup] of Object.entries(agents)) {
  test(`${agentId}: initialize gives an instance; its sign-in request leaves the instance addressable`, { timeout: 180_000 }, async (t) => {
    const s = await startSidecar(t, { bundled: shippedAgents, env: setup.env });
    setup.place(s.home);
    const init = await initializeAgent(s.connection, agentId);
    const id = init._meta["quarn/agentInstanceId"];
    assert.match(id, /^[0-9a-f]{32}$/);
    assert.deepEqual(Object.keys(init._meta), ["quarn/agentInstanceId"]);
    assert.ok(init.authMethods.some((m) => m.id === setup.authMethod), JSON.stringify(init.authMethods));

    const project = path.join(s.home, "project");
    mkdirSync(project);
    await assert.rejects(s.connection.newSession({ cwd: project, mcpServers: [], ...meta(id) }), (e) => {
      assert.equal(e.code, -32000);
      return true;
    });
    const info = await s.connection.extMethod("_quarn/get_agent_info", { agentInstanceId: id });
    assert.deepEqual(info.authMethods.map((m) => m.id), init.authMethods.map((m) => m.id));

    const tree = descendants(s.child.pid).filter(alive);
    assert.ok(tree.length >= 1);
    assert.deepEqual(await s.connection.extMethod("_quarn/destroy_instance", { "quarn/agentInstanceId": id }),
      { _meta: null, ok: true });
    await eventually(() => descendants(s.child.pid).length === 0, "no process of the agent's tree");
  });
}
