// The SDK's ClientSideConnection drives our example agent (acp::AgentSideConnection) over pipes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { ClientSideConnection, ndJsonStream } from "@agentclientprotocol/sdk";
import { makeValidator, requireEnv, startProgram } from "./wire.mjs";

test("the SDK client drives our agent", async () => {
  const program = startProgram(requireEnv("QUARN_ACP_EXAMPLE_AGENT"));
  const updates = [];
  const extNotifications = [];
  const permissionAsks = [];
  const client = {
    async sessionUpdate(params) {
      updates.push(params);
    },
    async requestPermission(params) {
      permissionAsks.push(params);
      return { outcome: { outcome: "selected", optionId: params.options[0].optionId } };
    },
    async readTextFile(params) {
      return { content: `file:${params.path}` };
    },
    async extNotification(method, params) {
      extNotifications.push({ method, params });
    },
  };
  const conn = new ClientSideConnection(() => client, ndJsonStream(program.output, program.input));

  const init = await conn.initialize({
    protocolVersion: 1,
    clientCapabilities: { fs: { readTextFile: true, writeTextFile: false }, terminal: false },
  });
  assert.equal(init.protocolVersion, 1);
  assert.equal(init.agentInfo.name, "quarn-example-agent");
  assert.deepEqual(init.authMethods, []);

  // A request answered with an error: code, message and data arrive as the handler gave them.
  await assert.rejects(conn.authenticate({ methodId: "nope" }), (e) => {
    assert.deepEqual(e, { code: -32000, message: "Authentication required", data: { methodId: "nope" } });
    return true;
  });

  const session = await conn.newSession({ cwd: "/tmp", mcpServers: [] });
  assert.equal(session.sessionId, "session-1");
  assert.equal(session.modes.currentModeId, "code");

  // Streamed updates arrive, in order, before the prompt's answer.
  const texts = () => updates.map((u) => u.update.content.text);
  const answer = await conn.prompt({ sessionId: session.sessionId, prompt: [{ type: "text", text: "hello streamed world" }] });
  assert.equal(answer.stopReason, "end_turn");
  assert.deepEqual(texts(), ["hello", "streamed", "world"]);
  assert.ok(updates.every((u) => u.sessionId === "session-1" && u.update.sessionUpdate === "agent_message_chunk"));

  // Our agent's own requests to the SDK client, answered in the middle of a prompt.
  await conn.prompt({ sessionId: session.sessionId, prompt: [{ type: "text", text: "permission" }] });
  assert.equal(permissionAsks.length, 1);
  assert.equal(texts().at(-1), "selected:allow_once");
  await conn.prompt({ sessionId: session.sessionId, prompt: [{ type: "text", text: "read:/etc/hostname" }] });
  assert.equal(texts().at(-1), "file:/etc/hostname");

  // This SDK sends extension names verbatim, so "_quarn/x" on its side is the wire form of our
  // extension "quarn/x"; without the underscore it is a method nobody serves.
  assert.deepEqual(await conn.extMethod("_quarn/x", { a: 1 }), { name: "quarn/x", params: { a: 1 } });
  assert.deepEqual(await conn.extMethod("__quarn/y", {}), { name: "_quarn/y", params: {} });
  await assert.rejects(conn.extMethod("quarn/x", {}), (e) => {
    assert.deepEqual(e, { code: -32601, message: "Method not found", data: "method 'quarn/x' not supported" });
    return true;
  });

  // An extension notification and our agent's answer to it, one underscore added on the way out.
  await conn.extNotification("_quarn/ping", { n: 1 });
  await conn.cancel({ sessionId: session.sessionId });
  await conn.prompt({ sessionId: session.sessionId, prompt: [{ type: "text", text: "status" }] });
  assert.equal(texts().at(-1), "cancels:1");
  assert.deepEqual(extNotifications, [{ method: "_quarn/pong", params: { n: 1 } }]);

  await program.closeInput();
  assert.deepEqual(await program.exited, { code: 0, signal: null });

  const problems = makeValidator()(program.ourLines, program.peerLines, "agent");
  assert.deepEqual(problems, []);
  assert.ok(program.ourLines.length >= 15, `our agent wrote ${program.ourLines.length} lines`);
});
