// The hub against the scripted fake agent: the SDK's client plays the desktop program on the real
// sidecar, which installs the fake agent from its shipped archive and starts it as an instance.
import { test } from "node:test";
import assert from "node:assert/strict";
import childProcess from "node:child_process";
import { unlinkSync } from "node:fs";
import path from "node:path";
import { acp, alive, descendants, eventually, initializeAgent, meta, startSidecar } from "./harness.mjs";

const T = { timeout: 90_000 };

async function openSession(t, options = {}) {
  const sidecar = await startSidecar(t, options);
  const init = await initializeAgent(sidecar.connection);
  const id = init._meta["quarn/agentInstanceId"];
  const session = await sidecar.connection.newSession({ cwd: sidecar.home, mcpServers: [], ...meta(id) });
  return { ...sidecar, id, init, session, sessionId: session.sessionId };
}

function prompt(s, text, sessionId = s.sessionId) {
  return s.connection.prompt({ sessionId, prompt: [{ type: "text", text }], ...meta(s.id) });
}

function chunks(s) {
  return s.seen.updates.filter((u) => u.update.sessionUpdate === "agent_message_chunk").map((u) => u.update.content.text);
}

test("the sidecar answers initialize itself, as an agent with no capabilities", T, async (t) => {
  const { connection } = await startSidecar(t);
  const reply = await connection.initialize({ protocolVersion: 1, clientCapabilities: {} });
  assert.deepEqual(reply, {
    protocolVersion: 1,
    agentCapabilities: {
      loadSession: false,
      promptCapabilities: { image: false, audio: false, embeddedContext: false },
      mcpCapabilities: { http: false, sse: false },
    },
    authMethods: [],
  });
  await assert.rejects(connection.initialize({ protocolVersion: 2, clientCapabilities: {} }), (e) => {
    assert.equal(e.code, -32603);
    assert.equal(e.data, "unsupported protocol version (got ProtocolVersion(2) != wanted ProtocolVersion(1))");
    return true;
  });
});

test("initialize, new session and prompt travel through an instance, marked with its id", T, async (t) => {
  const s = await openSession(t);
  assert.match(s.id, /^[0-9a-f]{32}$/);
  assert.deepEqual(s.init._meta, { "quarn/agentInstanceId": s.id });
  assert.equal(s.init.agentCapabilities.loadSession, true);
  assert.deepEqual(s.session._meta, { "quarn/agentInstanceId": s.id, "quarn/env": {} });
  assert.equal(s.session.modes.currentModeId, "ask");

  const reply = await prompt(s, "hello there");
  assert.deepEqual(reply, { stopReason: "end_turn", _meta: { "quarn/agentInstanceId": s.id } });
  assert.deepEqual(chunks(s), ["hello there"]);
  assert.deepEqual(s.seen.updates[0]._meta, { "quarn/agentInstanceId": s.id });

  const info = await s.connection.extMethod("_quarn/get_agent_info", { agentInstanceId: s.id });
  assert.equal(info.agentInstanceId, s.id);
  assert.equal(info.agentCapabilities.promptCapabilities.image, true);
  assert.deepEqual(info.authMethods.map((m) => m.id), ["fake-login"]);

  const env = await s.connection.newSession({ cwd: s.home, mcpServers: [], ...meta(s.id, { "quarn/env": { A: "1" } }) });
  assert.deepEqual(env._meta, { "quarn/agentInstanceId": s.id, "quarn/env": { A: "1" } });
});

test("requests name an instance that exists, or fail with the hub's errors", T, async (t) => {
  const s = await openSession(t);
  const cases = [
    [() => s.connection.newSession({ cwd: s.home, mcpServers: [] }), -32603, "missing 'meta' field"],
    [() => s.connection.newSession({ cwd: s.home, mcpServers: [], _meta: { x: 1 } }), -32603,
      "invalid 'meta' field, expected quarn/agentInstanceId"],
    [() => prompt({ ...s, id: "abc" }, "hi"), -32603, "agent instance abc not found"],
    [() => s.connection.extMethod("_quarn/session/getMessages", {}), -32601,
      "extension method 'quarn/session/getMessages' not supported"],
    [() => s.connection.extMethod("_quarn/list_agent", {}), -32601, "extension method 'quarn/list_agent' not supported"],
    // Without the underscore it is no extension: the protocol layer refuses it, with a text too.
    [() => s.connection.extMethod("quarn/initialize", {}), -32601, "method 'quarn/initialize' not supported"],
    [() => s.connection.extMethod("_quarn/list_agents", 5), -32603, "failed to parse list agents request"],
    [() => s.connection.extMethod("_quarn/destroy_instance", {}), -32602, "invalid destroy_instance params"],
    [() => initializeAgent(s.connection, "nobody"), -32603, "agent nobody not found, available: "],
  ];
  for (const [call, code, data] of cases) {
    await assert.rejects(call(), (e) => {
      assert.equal(e.code, code, data);
      assert.ok(String(e.data).startsWith(data), `${e.data} vs ${data}`);
      return true;
    });
  }
  // The connection goes on serving.
  assert.equal((await prompt(s, "still here")).stopReason, "end_turn");
});

test("10,000 session updates arrive complete and in order, each with the child's _meta kept", T, async (t) => {
  const s = await openSession(t);
  const n = 10_000;
  const reply = await prompt(s, `burst ${n}`);
  assert.equal(reply.stopReason, "end_turn");
  await eventually(() => s.seen.updates.length >= n, "all updates");
  const texts = chunks(s);
  assert.equal(texts.length, n);
  for (let i = 0; i < n; i++) assert.equal(texts[i], String(i));
  for (const u of s.seen.updates) assert.deepEqual(u._meta, { a: 1, "quarn/agentInstanceId": s.id });
});

test("cancel mid-prompt answers cancelled, and one prompt's cancel signal is not another's", T, async (t) => {
  const s = await openSession(t);
  const first = prompt(s, "wait");
  // A second prompt on the same session neither cancels the first nor is cancelled itself.
  assert.equal((await prompt(s, "second")).stopReason, "end_turn");
  const raced = await Promise.race([first, new Promise((r) => setTimeout(() => r("pending"), 300))]);
  assert.equal(raced, "pending");
  await s.connection.cancel({ sessionId: s.sessionId, ...meta(s.id) });
  assert.deepEqual(await first, { stopReason: "cancelled", _meta: { "quarn/agentInstanceId": s.id } });
  // The child was told, and a cancel with no prompt outstanding is told to it as well.
  await eventually(() => chunks(s).filter((c) => c === "cancel-seen").length === 1, "the first cancel at the child");
  await s.connection.cancel({ sessionId: s.sessionId, ...meta(s.id) });
  await eventually(() => chunks(s).filter((c) => c === "cancel-seen").length === 2, "the second cancel at the child");
  await s.connection.cancel({ sessionId: s.sessionId, ...meta("gone") });  // destroyed instance: moot
  assert.equal((await prompt(s, "after")).stopReason, "end_turn");
});

test("a session/new hanging at the child does not hold up a cancel", T, async (t) => {
  const s = await openSession(t);
  const waiting = prompt(s, "wait");
  const hung = s.connection.newSession({ cwd: path.join(s.home, "hang"), mcpServers: [], ...meta(s.id) });
  hung.catch(() => {});
  await new Promise((r) => setTimeout(r, 200));
  await s.connection.cancel({ sessionId: s.sessionId, ...meta(s.id) });
  assert.equal((await waiting).stopReason, "cancelled");
  await eventually(() => chunks(s).includes("cancel-seen"), "the child to receive session/cancel");
});

test("64 and more queued requests all wait their turn; none is lost", T, async (t) => {
  const s = await openSession(t, { env: { FAKE_AGENT_MODE_DELAY_MS: "10" } });
  const modes = Array.from({ length: 150 }, (_, i) => (i % 2 ? "code" : "ask"));
  const replies = await Promise.all(
    modes.map((modeId) => s.connection.setSessionMode({ sessionId: s.sessionId, modeId, ...meta(s.id) })),
  );
  for (const r of replies) assert.deepEqual(r, { _meta: { "quarn/agentInstanceId": s.id } });
  // The child took them in the order they were sent.
  const seenModes = () => s.seen.updates.filter((u) => u.update.sessionUpdate === "current_mode_update").map((u) => u.update.currentModeId);
  await eventually(() => seenModes().length === modes.length, "every mode update");
  assert.deepEqual(seenModes(), modes);
});

test("a refused mode change passes the child's -32000 on when no sign-in is remembered", T, async (t) => {
  const s = await openSession(t);
  await assert.rejects(s.connection.setSessionMode({ sessionId: s.sessionId, modeId: "refuse", ...meta(s.id) }), (e) => {
    assert.equal(e.code, -32000);
    return true;
  });
});

test("permission requests, file writes and reads are relayed with the instance as their only _meta", T, async (t) => {
  let answerPermission;
  const held = new Promise((r) => (answerPermission = r));
  const s = await openSession(t, { hooks: { requestPermission: () => held } });

  const asking = prompt(s, "permission");
  await eventually(() => s.seen.permissions.length === 1, "the permission request");
  assert.deepEqual(s.seen.permissions[0]._meta, { "quarn/agentInstanceId": s.id });
  assert.deepEqual(s.seen.permissions[0].options.map((o) => o.optionId), ["yes", "no"]);
  // While the user thinks, the same instance is served.
  assert.equal((await prompt(s, "meanwhile")).stopReason, "end_turn");
  answerPermission({ outcome: { outcome: "selected", optionId: "no" } });
  assert.equal((await asking).stopReason, "end_turn");
  assert.ok(chunks(s).includes("permission:selected:no"));

  const file = path.join(s.home, "out.txt");
  assert.equal((await prompt(s, `write ${file} some text`)).stopReason, "end_turn");
  assert.equal(s.seen.writes.length, 1);
  assert.equal(s.seen.writes[0].path, file);
  assert.equal(s.seen.writes[0].content, "some text");
  assert.deepEqual(s.seen.writes[0]._meta, { "quarn/agentInstanceId": s.id });

  assert.equal((await prompt(s, `read ${file}`)).stopReason, "end_turn");
  assert.deepEqual(s.seen.reads[0]._meta, { "quarn/agentInstanceId": s.id });
  assert.ok(chunks(s).includes(`read:content of ${file}`));
});

test("the desktop program's error on a file read reaches the child unchanged", T, async (t) => {
  const s = await openSession(t, {
    hooks: { readTextFile: () => { throw new acp.RequestError(-32002, "Resource not found", { path: "x" }); } },
  });
  assert.equal((await prompt(s, "read /nowhere")).stopReason, "end_turn");
  const [reported] = chunks(s).filter((c) => c.startsWith("read-error:"));
  assert.deepEqual(JSON.parse(reported.slice("read-error:".length)), { code: -32002, message: "Resource not found", data: { path: "x" } });
});

test("a child's extension request and notification reach the desktop under the child's names", T, async (t) => {
  const s = await openSession(t);
  assert.equal((await prompt(s, "ext")).stopReason, "end_turn");
  assert.deepEqual(s.seen.extRequests, [{ method: "_fake/ask", params: { q: 1, nested: { x: [1, 2] } } }]);
  await eventually(() => s.seen.extNotifications.some((n) => n.method === "_fake/note"), "the notification");
  assert.ok(chunks(s).includes(`ext:${JSON.stringify({ answered: "_fake/ask" })}`));
});

test("an update right behind a notification that goes through the hub's loop does not overtake it", T, async (t) => {
  const s = await openSession(t);
  const n = 30;
  assert.equal((await prompt(s, `note-then-chunk ${n}`)).stopReason, "end_turn");
  await eventually(() => s.seen.extNotifications.length === n && chunks(s).includes("notes-done"), "the notes and updates");
  const at = (match) => s.seen.arrivals.findIndex(match);
  for (let i = 0; i < n; i++) {
    const note = at((a) => a.note === "_fake/note" && a.params?.i === i);
    const update = at((a) => a.update === `after-note-${i}`);
    assert.ok(note >= 0 && update > note, `note ${i} at ${note}, the update after it at ${update}`);
  }
});

test("an agent killed mid-prompt: the prompt is cancelled and its exit is announced", T, async (t) => {
  const s = await openSession(t);
  const waiting = prompt(s, "wait");
  await new Promise((r) => setTimeout(r, 200));
  const agents = descendants(s.child.pid).filter(alive);
  assert.ok(agents.length >= 1);
  for (const pid of agents) process.kill(pid, "SIGKILL");
  assert.deepEqual(await waiting, { stopReason: "cancelled", _meta: { "quarn/agentInstanceId": s.id } });
  const update = await eventually(
    () => s.seen.extNotifications.find((n) => n.method === "_quarn/agent_instance_update"), "the exit update");
  assert.deepEqual(update.params, { agentInstanceId: s.id, update: { agentInstanceUpdate: "exit", exitCode: 137 } });
  // The instance is gone from the hub.
  await eventually(async () => {
    try {
      await prompt(s, "hello");
      return false;
    } catch (e) {
      return e.data === `agent instance ${s.id} not found`;
    }
  }, "the instance to be gone");
});

test("an agent that exits on its own with code 3 is announced once", T, async (t) => {
  const s = await openSession(t);
  const reply = await prompt(s, "exit 3");
  assert.equal(reply.stopReason, "cancelled");
  const update = await eventually(
    () => s.seen.extNotifications.find((n) => n.method === "_quarn/agent_instance_update"), "the exit update");
  assert.deepEqual(update.params.update, { agentInstanceUpdate: "exit", exitCode: 3 });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(s.seen.extNotifications.filter((n) => n.method === "_quarn/agent_instance_update").length, 1);
});

test("what an agent writes just before it exits is still delivered", T, async (t) => {
  const s = await openSession(t);
  assert.deepEqual(await prompt(s, "last"), { stopReason: "end_turn", _meta: { "quarn/agentInstanceId": s.id } });
  assert.deepEqual(chunks(s), ["last words"]);
  const update = await eventually(
    () => s.seen.extNotifications.find((n) => n.method === "_quarn/agent_instance_update"), "the exit update");
  assert.equal(update.params.update.exitCode, 5);
});

test("destroy_instance ends the agent's whole tree, silently, and answers ok every time", T, async (t) => {
  const s = await openSession(t);
  const waiting = prompt(s, "wait");
  await new Promise((r) => setTimeout(r, 200));
  const before = descendants(s.child.pid).filter(alive);
  assert.ok(before.length >= 1);
  const ok = await s.connection.extMethod("_quarn/destroy_instance", { "quarn/agentInstanceId": s.id });
  assert.deepEqual(ok, { _meta: null, ok: true });
  assert.equal((await waiting).stopReason, "cancelled");
  await eventually(() => descendants(s.child.pid).length === 0, "no process of the agent's tree in /proc");
  for (const pid of before) assert.equal(alive(pid), false);
  assert.deepEqual(await s.connection.extMethod("_quarn/destroy_instance", { "quarn/agentInstanceId": s.id }), ok);
  assert.deepEqual(await s.connection.extMethod("_quarn/destroy_instance", { "quarn/agentInstanceId": "never" }), ok);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(s.seen.extNotifications.filter((n) => n.method === "_quarn/agent_instance_update").length, 0);
  // What was stored at start survives the instance.
  const info = await s.connection.extMethod("_quarn/get_agent_info", { agentInstanceId: s.id });
  assert.equal(info.agentCapabilities.loadSession, true);
  const unknown = await s.connection.extMethod("_quarn/get_agent_info", { agentInstanceId: "nope" });
  assert.deepEqual(unknown.authMethods, []);
  assert.equal(unknown.agentCapabilities.loadSession, false);
});

test("a child asking for sign-in leaves an addressable instance: the -32000 names it", T, async (t) => {
  const sidecar = await startSidecar(t, { env: { FAKE_AGENT_SIGN_IN: "1" } });
  let instanceId;
  await assert.rejects(initializeAgent(sidecar.connection), (e) => {
    assert.equal(e.code, -32000);
    assert.equal(e.message, "Authentication required");
    assert.equal(e.data.details, "Agent requires OAuth authentication");
    assert.equal(e.data.oauth_url, "https://example.invalid/oauth?x=1");
    // The agent by its name, the instance that waits to be signed in by its id, keys in byte order.
    assert.deepEqual(Object.keys(e.data), ["agent_id", "agent_instance_id", "details", "oauth_url"]);
    assert.equal(e.data.agent_id, "claude-code");
    assert.match(e.data.agent_instance_id, /^[0-9a-f]{32}$/);
    instanceId = e.data.agent_instance_id;
    return true;
  });
  const info = await sidecar.connection.extMethod("_quarn/get_agent_info", { agentInstanceId: instanceId });
  assert.deepEqual(info.authMethods, []);
  assert.ok(descendants(sidecar.child.pid).filter(alive).length >= 1);
  await sidecar.connection.extMethod("_quarn/destroy_instance", { "quarn/agentInstanceId": instanceId });
  await eventually(() => descendants(sidecar.child.pid).length === 0, "the signed-out agent to be gone");
});

test("a damaged installation is removed, installed again, and the desktop is asked to retry", T, async (t) => {
  const { existsSync, writeFileSync } = await import("node:fs");
  const sidecar = await startSidecar(t, { env: { FAKE_AGENT_MISSING_MODULE: "1" } });
  const installed = path.join(sidecar.home, ".quarn", "agents", "claude-code");
  await assert.rejects(initializeAgent(sidecar.connection), (e) => {
    assert.equal(e.code, -32603);
    assert.equal(e.data, "Agent 'claude-code' installation was corrupted and has been reinstalled. Please try initializing again.");
    return true;
  });
  assert.ok(existsSync(path.join(installed, "node_modules", "@zed-industries", "claude-code-acp", "dist", "index.js")));
  await eventually(() => descendants(sidecar.child.pid).length === 0, "the damaged agent to be gone");
  // A stray file of the damaged install did not survive the reinstall.
  writeFileSync(path.join(installed, "stray"), "x");
  await assert.rejects(initializeAgent(sidecar.connection));
  assert.equal(existsSync(path.join(installed, "stray")), false);
});

// A tree that cannot be removed, as when another program holds it: every file and folder of it
// immutable for root, read-only folders for another user. Returns the way back, or nothing when
// this machine lets the tree's file "probe" be removed all the same.
function lockTree(dir) {
  const { execFileSync } = childProcess;
  const lock = process.getuid?.() === 0 ? ["chattr", ["-R", "+i", dir]] : ["chmod", ["-R", "a-w", dir]];
  const unlock = process.getuid?.() === 0 ? ["chattr", ["-R", "-i", dir]] : ["chmod", ["-R", "u+w", dir]];
  try {
    execFileSync(lock[0], lock[1], { stdio: "ignore" });
  } catch {
    return undefined;
  }
  const back = () => execFileSync(unlock[0], unlock[1], { stdio: "ignore" });
  const probe = path.join(dir, "probe");
  try {
    unlinkSync(probe);
  } catch {
    return back;  // the tree stays: the lock holds
  }
  back();
  return undefined;
}

test("a damaged installation that cannot be removed is not reported reinstalled unless it was", T, async (t) => {
  const { existsSync, readdirSync, writeFileSync } = await import("node:fs");
  const sidecar = await startSidecar(t, { env: { FAKE_AGENT_MISSING_MODULE: "1" } });
  const agents = path.join(sidecar.home, ".quarn", "agents");
  const installed = path.join(agents, "claude-code");
  const reinstalled = "Agent 'claude-code' installation was corrupted and has been reinstalled. Please try initializing again.";
  await assert.rejects(initializeAgent(sidecar.connection), (e) => e.data === reinstalled);
  await eventually(() => descendants(sidecar.child.pid).length === 0, "the damaged agent to be gone");
  writeFileSync(path.join(installed, "left-behind"), "x");
  writeFileSync(path.join(installed, "probe"), "x");
  const unlock = lockTree(installed);
  if (!unlock) {
    t.skip("this machine removes a locked tree all the same");
    return;
  }
  let answer;
  try {
    await assert.rejects(initializeAgent(sidecar.connection), (e) => {
      answer = e;
      return true;
    });
  } finally {
    unlock();
    const { execFileSync } = childProcess;
    execFileSync("chmod", ["-R", "u+w", agents], { stdio: "ignore" });
  }
  assert.equal(answer.code, -32603);
  if (answer.data === reinstalled) {
    // The locked tree was set aside whole and a fresh one unpacked in its place.
    assert.equal(existsSync(path.join(installed, "left-behind")), false);
    assert.ok(existsSync(path.join(installed, "node_modules", "@zed-industries", "claude-code-acp", "dist", "index.js")));
  } else {
    // It could not even be set aside: the answer is that failure, and the tree is as it was.
    assert.match(String(answer.data), /^replace installation at .*: set aside /);
    assert.ok(existsSync(path.join(installed, "left-behind")));
  }
  assert.ok(readdirSync(agents).includes("claude-code"));
});

test("list_agents describes the five registered agents", T, async (t) => {
  const { connection } = await startSidecar(t);
  const { agents } = await connection.extMethod("_quarn/list_agents", {});
  assert.deepEqual(agents.map((a) => a.id).sort(), ["auggie", "claude-code", "codex", "gemini-cli", "opencode"]);
  for (const a of agents) assert.equal(a.kind, "node_package_agent");
  const byId = Object.fromEntries(agents.map((a) => [a.id, a.nodePackage]));
  assert.equal(byId["claude-code"].package, "@zed-industries/claude-code-acp");
  assert.equal(byId.codex.entrypoint, "");
  assert.match(byId.codex.package, /^@[^/]+\/[^/]+$/);
});

test("closing the sidecar's input ends it with code 0 and no agent survives", T, async (t) => {
  const s = await openSession(t);
  const waiting = prompt(s, "wait");
  waiting.catch(() => {});
  await new Promise((r) => setTimeout(r, 200));
  const agents = descendants(s.child.pid).filter(alive);
  assert.ok(agents.length >= 1);
  assert.deepEqual(await s.close(), { code: 0, signal: null });
  for (const pid of agents) await eventually(() => !alive(pid), `agent ${pid} to end`);
});

test("with the debug flag the protocol traffic is logged, one line per message", T, async (t) => {
  const s = await openSession(t, { env: { QUARN_DEBUG: "1" } });
  await prompt(s, "logged");
  // Updates that the instance writes itself are traced and logged as those the hub's loop relays.
  await prompt(s, "burst 20");
  await eventually(() => s.seen.updates.length >= 21, "all updates");
  await s.close();
  const { readdirSync, readFileSync } = await import("node:fs");
  const logs = path.join(s.home, ".quarn", "logs");
  const jsonl = readdirSync(logs).find((f) => f.endsWith(".jsonl"));
  const lines = readFileSync(path.join(logs, jsonl), "utf8").trim().split("\n").map((l) => JSON.parse(l));
  assert.deepEqual(lines[0].sender, "client");
  assert.deepEqual(lines[0].kind, "request");
  assert.equal(lines[0].method, "_quarn/initialize");
  const traced = lines.filter((l) => l.sender === "agent" && l.kind === "notification" && l.method === "session/update");
  assert.deepEqual(traced.map((l) => l.params.update.content.text), chunks(s));
  assert.equal(chunks(s).length, 21);
  const own = readdirSync(logs).find((f) => /^\d+\.stderr\.log$/.test(f));
  assert.ok(own, "the sidecar's own log");
  const log = readFileSync(path.join(logs, own), "utf8");
  const count = (text) => log.split(text).length - 1;
  assert.equal(count("[AgentMessage::SessionNotification] Forwarding to tarvel"), s.seen.updates.length);
  assert.equal(count("[AgentMessage::SessionNotification] Response from tarvel"), s.seen.updates.length);
  assert.equal(count("Received response from tarvel for session_notification"), s.seen.updates.length);
  // Each update's records in the relay's order (its arrival's before its write, its outcome's after it).
  const kinds = [
    ["called", "[ClientMux::session_notification] Called for instance"],
    ["exists", "exists, processing notification"],
    ["received", "📥 AgentMessage handler: Received message"],
    ["forwarding", "[AgentMessage::SessionNotification] Forwarding to tarvel"],
    ["response", "[AgentMessage::SessionNotification] Response from tarvel"],
    ["answered", "Received response from tarvel for session_notification"],
  ];
  const records = log.split("\n").map((l) => kinds.find(([, text]) => l.includes(text))?.[0]).filter(Boolean);
  // The hub's loop logs "received" for every kind of message it relays; an update's comes right
  // before its "forwarding".
  const updates = records.filter((k, i) => k !== "received" || records[i + 1] === "forwarding");
  assert.equal(updates.length, 6 * s.seen.updates.length);
  for (let i = 0; i < updates.length; i += 6) {
    assert.deepEqual(updates.slice(i, i + 6), kinds.map(([k]) => k), `records of update ${i / 6}`);
  }
  assert.ok(readdirSync(logs).some((f) => f.endsWith(".agent-claude-code.stderr.log")));
});

test("a start-up that outlives the sidecar's deadline fails, and its agent does not run on", T, async (t) => {
  const sidecar = await startSidecar(t, { env: { FAKE_AGENT_SILENT_INIT: "1", QUARN_INSTANCE_START_TIMEOUT_MS: "3000" } });
  await assert.rejects(initializeAgent(sidecar.connection), (e) => {
    assert.equal(e.code, -32603);
    assert.equal(e.message, "Internal error");
    assert.equal(e.data, "agent claude-code did not start within 3 seconds");
    return true;
  });
  await eventually(() => descendants(sidecar.child.pid).length === 0, "the silent agent to be gone");
  // The sidecar goes on serving.
  const { agents } = await sidecar.connection.extMethod("_quarn/list_agents", {});
  assert.equal(agents.length, 5);
});

test("the answer to session/new reaches the desktop before what the agent sends after it", T, async (t) => {
  const sidecar = await startSidecar(t);
  // The sidecar's output as it came, line by line.
  let out = "";
  sidecar.child.stdout.on("data", (d) => (out += d));
  const init = await initializeAgent(sidecar.connection);
  const id = init._meta["quarn/agentInstanceId"];
  const cwd = path.join(sidecar.home, "announce");
  const created = await Promise.all(Array.from({ length: 40 }, () => sidecar.connection.newSession({ cwd, mcpServers: [], ...meta(id) })));
  await Promise.all(created.slice(0, 10).map((c) =>
    sidecar.connection.loadSession({ sessionId: c.sessionId, cwd, mcpServers: [], ...meta(id) })));
  const inits = () => sidecar.seen.extNotifications.filter((n) => n.method === "_quarn/claude_session_init");
  await eventually(() => inits().length === 50, "every claude_session_init");
  assert.deepEqual(inits()[0].params, { sessionId: "fake-session-1", claudeSessionId: "claude-fake-session-1", cwd });

  const lines = out.trim().split("\n").map((l) => JSON.parse(l));
  const answeredAt = new Map();
  lines.forEach((m, i) => {
    if (m.result?.sessionId) answeredAt.set(m.result.sessionId, i);
  });
  const early = [];
  lines.forEach((m, i) => {
    const session = m.params?.sessionId;
    if (!m.method || !session) return;
    if (!(answeredAt.get(session) < i)) early.push(`${m.method} ${session}`);
  });
  assert.equal(answeredAt.size, 40);
  assert.deepEqual(early, []);
});

test("authenticate and session/set_model reach the agent and come back marked with the instance", T, async (t) => {
  const s = await openSession(t);
  const auth = await s.connection.authenticate({ methodId: "fake-login", ...meta(s.id) });
  assert.deepEqual(auth, { _meta: { "quarn/agentInstanceId": s.id } });
  const model = await s.connection.unstable_setSessionModel({ sessionId: s.sessionId, modelId: "fast", ...meta(s.id) });
  assert.deepEqual(model, { _meta: { "quarn/agentInstanceId": s.id } });
  await eventually(() => chunks(s).includes("model:fast"), "the model update");
  // A refusal without a remembered sign-in passes the child's -32000 on.
  await assert.rejects(s.connection.unstable_setSessionModel({ sessionId: s.sessionId, modelId: "refuse", ...meta(s.id) }),
    (e) => e.code === -32000);
  await assert.rejects(s.connection.authenticate({ methodId: "fake-login", ...meta("nobody") }), (e) => {
    assert.equal(e.code, -32603);
    assert.equal(e.data, "agent instance nobody not found");
    return true;
  });
});
