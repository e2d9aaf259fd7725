// The main road with the real Claude Code adapter: the sidecar installs it from the build's shipped
// archive and starts it; its model calls go to a scripted Anthropic Messages server on loopback.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { alive, claudeCodeEnv, descendants, eventually, meta, openClaudeSession, shippedAgents, startSidecar } from "./harness.mjs";
import { lastUserTurn, startAnthropicScript } from "./anthropic_script.mjs";

const T = { timeout: 240_000 };
const WRITTEN = "written by the scripted model\n";

function script(body) {
  const { text, toolResult } = lastUserTurn(body);
  if (!(body.tools ?? []).length) return { text: "Side answer." };  // titles and other side calls
  if (toolResult) return { text: "The file is written." };
  const write = text.match(/WRITE_FILE (\S+)/);
  if (write) return { toolUse: { name: "mcp__acp__Write", input: { file_path: write[1], content: WRITTEN } } };
  if (text.includes("HOLD")) return { hold: true };
  return { text: "Hello from the scripted model, in several words." };
}

async function claudeSession(t, hooks = {}) {
  const model = await startAnthropicScript(script);
  t.after(() => model.close());
  const sidecar = await startSidecar(t, {
    bundled: shippedAgents,
    hooks,
    env: claudeCodeEnv(model.url),
  });
  const { init, id, project, session, prompt } = await openClaudeSession(sidecar);
  return { ...sidecar, model, id, init, project, session, prompt };
}

const textOf = (s) =>
  s.seen.updates
    .filter((u) => u.update.sessionUpdate === "agent_message_chunk" && u.update.content.type === "text")
    .map((u) => u.update.content.text)
    .join("");

test("claude-code: a prompt streams the scripted reply as updates marked with the instance", T, async (t) => {
  const s = await claudeSession(t);
  assert.match(s.id, /^[0-9a-f]{32}$/);
  assert.deepEqual(Object.keys(s.init._meta), ["quarn/agentInstanceId"]);
  assert.ok(s.session.sessionId);
  const reply = await s.prompt("Say hello, please.");
  assert.deepEqual(reply, { stopReason: "end_turn", _meta: { "quarn/agentInstanceId": s.id } });
  assert.equal(textOf(s), "Hello from the scripted model, in several words.");
  const chunks = s.seen.updates.filter((u) => u.update.sessionUpdate === "agent_message_chunk");
  assert.ok(chunks.length > 1, "streamed in several chunks");
  for (const u of s.seen.updates) assert.equal(u._meta["quarn/agentInstanceId"], s.id);
  assert.ok(s.model.requests.some((r) => r.stream), "the model was called with streaming");
});

test("claude-code: a tool use asks permission and writes through the desktop side", T, async (t) => {
  const s = await claudeSession(t);
  const file = path.join(s.project, "hello.txt");
  const reply = await s.prompt(`Please WRITE_FILE ${file}`);
  assert.equal(reply.stopReason, "end_turn");
  assert.equal(s.seen.permissions.length, 1);
  assert.deepEqual(s.seen.permissions[0]._meta, { "quarn/agentInstanceId": s.id });
  assert.equal(s.seen.permissions[0].toolCall.rawInput.file_path, file);
  assert.equal(s.seen.writes.length, 1);
  assert.equal(s.seen.writes[0].path, file);
  assert.equal(s.seen.writes[0].content, WRITTEN);
  assert.deepEqual(s.seen.writes[0]._meta, { "quarn/agentInstanceId": s.id });
  // The agent got the tool's result back and finished its turn with the scripted text.
  assert.ok(s.model.requests.some((r) => lastUserTurn(r).toolResult));
  assert.ok(textOf(s).endsWith("The file is written."));
  assert.ok(s.seen.updates.some((u) => u.update.sessionUpdate === "tool_call"));
});

test("claude-code: a rejected permission reaches the agent, and nothing is written", T, async (t) => {
  const s = await claudeSession(t, { requestPermission: () => ({ outcome: { outcome: "selected", optionId: "reject" } }) });
  const reply = await s.prompt(`Please WRITE_FILE ${path.join(s.project, "no.txt")}`);
  assert.equal(s.seen.permissions.length, 1);
  assert.equal(s.seen.writes.length, 0);
  assert.ok(["end_turn", "cancelled"].includes(reply.stopReason), reply.stopReason);
});

test("claude-code: cancel mid-prompt answers cancelled", T, async (t) => {
  const s = await claudeSession(t);
  const holding = s.prompt("HOLD the line");
  await eventually(() => s.model.requests.some((r) => lastUserTurn(r).text.includes("HOLD")), "the held model call");
  await s.connection.cancel({ sessionId: s.session.sessionId, ...meta(s.id) });
  assert.deepEqual(await holding, { stopReason: "cancelled", _meta: { "quarn/agentInstanceId": s.id } });
});

test("claude-code: kill -9 of the agent mid-prompt answers cancelled and announces the exit", T, async (t) => {
  const s = await claudeSession(t);
  const holding = s.prompt("HOLD on");
  await eventually(() => s.model.requests.some((r) => lastUserTurn(r).text.includes("HOLD")), "the held model call");
  // The sidecar's job forker (its direct child) forks the agent's guardian; the adapter is the
  // guardian's child.
  const tree = descendants(s.child.pid).filter(alive);
  const guardians = tree.filter((pid) => nameOf(pid) === "quarn-guardian" && parentOf(parentOf(pid)) === s.child.pid);
  assert.equal(guardians.length, 1, `one guardian, found ${guardians}`);
  const adapter = tree.filter((pid) => parentOf(pid) === guardians[0]);
  assert.equal(adapter.length, 1, `one agent process, found ${adapter}`);
  process.kill(adapter[0], "SIGKILL");
  assert.deepEqual(await holding, { stopReason: "cancelled", _meta: { "quarn/agentInstanceId": s.id } });
  const update = await eventually(
    () => s.seen.extNotifications.find((n) => n.method === "_quarn/agent_instance_update"), "the exit update");
  assert.deepEqual(update.params, { agentInstanceId: s.id, update: { agentInstanceUpdate: "exit", exitCode: 137 } });
});

test("claude-code: destroy_instance leaves no process of the agent's tree", T, async (t) => {
  const s = await claudeSession(t);
  assert.equal((await s.prompt("Say hello")).stopReason, "end_turn");
  const tree = descendants(s.child.pid).filter(alive);
  assert.ok(tree.length >= 2, `the adapter and the Claude Code CLI under it: ${tree}`);
  const ok = await s.connection.extMethod("_quarn/destroy_instance", { "quarn/agentInstanceId": s.id });
  assert.deepEqual(ok, { _meta: null, ok: true });
  await eventually(() => descendants(s.child.pid).length === 0, "no process of the tree in /proc");
  for (const pid of tree) assert.equal(alive(pid), false, `pid ${pid}`);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(s.seen.extNotifications.filter((n) => n.method === "_quarn/agent_instance_update").length, 0);
});

function parentOf(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
}

function nameOf(pid) {
  return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
}

for (const signal of ["SIGTERM", "SIGKILL"]) {
  test(`claude-code: the sidecar ended by ${signal} takes the agent's whole tree with it`, T, async (t) => {
    const s = await claudeSession(t);
    assert.equal((await s.prompt("Say hello")).stopReason, "end_turn");
    const tree = descendants(s.child.pid).filter(alive);
    assert.ok(tree.length >= 1);
    s.child.kill(signal);
    await s.exited;
    for (const pid of tree) await eventually(() => !alive(pid), `process ${pid} of the agent's tree to end`);
  });
}
