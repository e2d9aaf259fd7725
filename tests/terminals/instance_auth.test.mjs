// quarn/authenticate and quarn/set_authenticate_method against the real sidecar and a fake agent.
import { test } from "node:test";
import assert from "node:assert/strict";
import { initializeAgent, startSidecar } from "../hub/harness.mjs";
import { agentsDir } from "./fake_agents.mjs";

async function rejection(promise) {
  try {
    await promise;
  } catch (e) {
    return { code: e.code, data: e.data };
  }
  assert.fail("the call succeeded");
}

test("authenticate signs an instance in, or passes the child's refusal on", { timeout: 90_000 }, async (t) => {
  const s = await startSidecar(t, { bundled: agentsDir() });
  const init = await initializeAgent(s.connection);
  const id = init._meta["quarn/agentInstanceId"];
  const c = s.connection;
  assert.deepEqual(await c.extMethod("_quarn/authenticate", { agentInstanceId: id, methodId: "login" }), { _meta: null, ok: true });
  assert.deepEqual(await rejection(c.extMethod("_quarn/authenticate", { agentInstanceId: id, methodId: "refuse" })), {
    code: -32000,
    data: undefined,
  });
  const missing = "0".repeat(32);
  assert.deepEqual(await rejection(c.extMethod("_quarn/authenticate", { agentInstanceId: missing, methodId: "login" })), {
    code: -32603,
    data: `agent instance ${missing} not found`,
  });
  assert.deepEqual(await rejection(c.extMethod("_quarn/authenticate", { agentInstanceId: 7, methodId: "login" })), {
    code: -32602,
    data: "missing agentInstanceId",
  });
  assert.deepEqual(await rejection(c.extMethod("_quarn/authenticate", { agentInstanceId: id })), {
    code: -32602,
    data: "missing methodId",
  });
  assert.deepEqual(
    await c.extMethod("_quarn/set_authenticate_method", { agentInstanceId: missing, request: { methodId: "login" } }),
    { _meta: null, ok: true },
  );
  assert.equal((await rejection(c.extMethod("_quarn/set_authenticate_method", { request: {} }))).code, -32602);
});
