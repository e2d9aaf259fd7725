// Our example client (acp::ClientSideConnection) drives an SDK AgentSideConnection over pipes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { AgentSideConnection, RequestError, ndJsonStream } from "@agentclientprotocol/sdk";
import { makeValidator, requireEnv, startProgram } from "./wire.mjs";

test("our client drives the SDK agent", async () => {
  const program = startProgram(requireEnv("QUARN_ACP_EXAMPLE_CLIENT"));
  const seen = { cancels: [], extMethods: [], asked: {} };
  let conn;
  const agent = {
    async initialize(params) {
      seen.initialize = params;
      return { protocolVersion: 1, agentCapabilities: { loadSession: false }, authMethods: [{ id: "login", name: "Log in" }] };
    },
    async authenticate() {
      throw RequestError.authRequired({ hint: "sign in first" });
    },
    async newSession(params) {
      seen.newSession = params;
      return { sessionId: "sdk-1", modes: { currentModeId: "ask", availableModes: [{ id: "ask", name: "Ask" }] } };
    },
    async prompt(params) {
      for (const text of ["one", "two", "three"]) {
        await conn.sessionUpdate({
          sessionId: params.sessionId,
          update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
        });
      }
      seen.asked.permission = await conn.requestPermission({
        sessionId: params.sessionId,
        toolCall: { toolCallId: "t1", title: "Edit", kind: "edit" },
        options: [{ optionId: "ok", name: "Allow", kind: "allow_once" }, { optionId: "no", name: "Deny", kind: "reject_once" }],
      });
      seen.asked.file = await conn.readTextFile({ sessionId: params.sessionId, path: "/srv/a.txt" });
      seen.asked.ext = await conn.extMethod("_quarn/ask", { q: 1 });
      await conn.extNotification("_quarn/hello", { from: "sdk" });
      return { stopReason: "end_turn" };
    },
    async cancel(params) {
      seen.cancels.push(params);
    },
    async extMethod(method, params) {
      seen.extMethods.push({ method, params });
      return { method, params };
    },
  };
  conn = new AgentSideConnection(() => agent, ndJsonStream(program.output, program.input));
  await conn.closed;  // our client closes the connection at the end of its script
  assert.deepEqual(await program.exited, { code: 0, signal: null });

  const report = program.stderrLines.map((l) => JSON.parse(l));
  const steps = Object.fromEntries(report.filter((r) => r.step).map((r) => [r.step, r]));
  const events = report.filter((r) => r.event);

  assert.equal(seen.initialize.protocolVersion, 1);
  assert.equal(seen.initialize.clientInfo.name, "quarn-example-client");
  assert.equal(steps.initialize.result.authMethods[0].id, "login");

  assert.deepEqual(steps.authenticate.error, { code: -32000, message: "Authentication required", data: { hint: "sign in first" } });

  assert.deepEqual(seen.newSession, { cwd: "/tmp", mcpServers: [] });
  assert.equal(steps.new_session.result.sessionId, "sdk-1");

  // The streamed updates and the agent's own requests all reached our client before the answer.
  assert.equal(steps.prompt.result.stopReason, "end_turn");
  const updates = events.filter((e) => e.event === "session_update").map((e) => e.update.content.text);
  assert.deepEqual(updates, ["one", "two", "three"]);
  assert.deepEqual(seen.asked.permission, { outcome: { outcome: "selected", optionId: "ok" } });
  assert.deepEqual(seen.asked.file, { content: "content of /srv/a.txt" });
  // The SDK puts "_quarn/ask" on the wire as it stands; our side takes exactly one underscore off.
  assert.deepEqual(seen.asked.ext, { name: "quarn/ask" });
  assert.ok(events.some((e) => e.event === "ext_notification" && e.name === "quarn/hello" && e.params.from === "sdk"));
  const promptIndex = report.indexOf(steps.prompt);
  assert.ok(report.findIndex((r) => r.event === "ext_notification") < promptIndex);

  // Our extension "quarn/x" goes out as "_quarn/x"; the SDK hands its handler the wire name.
  assert.deepEqual(seen.extMethods, [{ method: "_quarn/x", params: { a: 1 } }]);
  assert.deepEqual(steps.ext_method.result, { method: "_quarn/x", params: { a: 1 } });

  // A method the SDK agent does not serve comes back as its -32601 error, data included.
  assert.equal(steps.unknown_method.error.code, -32601);
  assert.deepEqual(steps.unknown_method.error.data, { method: "session/list" });

  assert.equal(steps.cancel.sent, true);
  assert.deepEqual(seen.cancels, [{ sessionId: "sdk-1" }]);

  const problems = makeValidator()(program.ourLines, program.peerLines, "client");
  assert.deepEqual(problems, []);
  assert.ok(program.ourLines.length >= 10, `our client wrote ${program.ourLines.length} lines`);
});
