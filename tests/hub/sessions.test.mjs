// The session methods of the hub over the wire: past sessions of the three agents listed from the
// files in the sidecar's home folder, a Claude Code transcript loaded, sessions removed, modes read
// and two requests passed to the session's agent. The Claude Code transcript is the one the real
// adapter writes while it talks to the scripted Anthropic server; the Gemini CLI chats file lies in
// the folder named by sha256sum of the project path; the Codex rollout is a small file in Codex's
// documented line format (the Codex CLI needs its own model service, which is not run here).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { eventually, initializeAgent, meta, shippedAgents, startSidecar } from "./harness.mjs";
import { startAnthropicScript } from "./anthropic_script.mjs";

const T = { timeout: 240_000 };
const PROMPT = "Please say hello to the history list.";

function script(body) {
  if (!(body.tools ?? []).length) return { text: "Side answer." };
  return { text: "Hello from the scripted model." };
}

const encode = (p) => p.replace(/[^A-Za-z0-9]/g, "-");
const sha256 = (text) => execFileSync("sha256sum", { input: text }).toString().split(" ")[0];

function writeGemini(home, project) {
  const chats = path.join(home, ".gemini", "tmp", sha256(project), "chats");
  mkdirSync(chats, { recursive: true });
  const file = path.join(chats, "session-2025-01-02T10-00-gem1.json");
  writeFileSync(file, JSON.stringify({
    sessionId: "gem-1",
    messages: [
      { type: "user", content: "<thinking>plan</thinking> Gemini, list the files", timestamp: "2025-01-02T10:00:00Z" },
      { type: "gemini", content: "Here they are.", model: "gemini-2.5-pro", tokens: { total: 2000 } },
    ],
  }));
  return file;
}

function writeCodex(home, project) {
  const dir = path.join(home, ".codex", "sessions", "2025", "01", "03");
  mkdirSync(dir, { recursive: true });
  const file = path.join(dir, "rollout-2025-01-03T09-00-00-cdx1.jsonl");
  const lines = [
    { timestamp: "2025-01-03T09:00:00Z", type: "session_meta", payload: { id: "codex-1", cwd: project } },
    { timestamp: "2025-01-03T09:00:01Z", type: "turn_context", payload: { model: "gpt-5-codex" } },
    { timestamp: "2025-01-03T09:00:02Z", type: "response_item", payload: { type: "message", role: "user",
      content: [{ type: "input_text", text: "<environment_context>cwd</environment_context>" },
        { type: "input_text", text: "Codex, fix the build" }] } },
    { timestamp: "2025-01-03T09:00:02Z", type: "event_msg", payload: { type: "user_message", message: "Codex, fix the build" } },
    { timestamp: "2025-01-03T09:00:05Z", type: "event_msg", payload: { type: "agent_message", message: "Fixed." } },
    { timestamp: "2025-01-03T09:00:06Z", type: "event_msg",
      payload: { type: "token_count", info: { total_token_usage: { total_tokens: 1200 } } } },
  ];
  writeFileSync(file, lines.map((l) => JSON.stringify(l)).join("\n") + "\n");
  return file;
}

// The sidecar with the real adapter; one prompt makes it write its transcript.
async function withClaudeTranscript(t) {
  const model = await startAnthropicScript(script);
  t.after(() => model.close());
  const s = await startSidecar(t, {
    bundled: shippedAgents,
    env: {
      ANTHROPIC_BASE_URL: model.url, ANTHROPIC_API_KEY: "sk-ant-test-dummy", IS_SANDBOX: "1",
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1", DISABLE_AUTOUPDATER: "1", DISABLE_TELEMETRY: "1",
    },
  });
  const init = await initializeAgent(s.connection);
  const id = init._meta["quarn/agentInstanceId"];
  const project = path.join(s.home, "work", "my.app");
  mkdirSync(project, { recursive: true });
  const session = await s.connection.newSession({ cwd: project, mcpServers: [], ...meta(id) });
  const reply = await s.connection.prompt({ sessionId: session.sessionId, prompt: [{ type: "text", text: PROMPT }], ...meta(id) });
  assert.equal(reply.stopReason, "end_turn");
  const folder = path.join(s.home, ".claude", "projects", encode(project));
  const transcript = path.join(folder, `${session.sessionId}.jsonl`);
  await eventually(() => existsSync(transcript), `the adapter's transcript ${transcript}`);
  await eventually(() => readFileSync(transcript, "utf8").includes("Hello from the scripted model."), "the answer in it");
  return { ...s, id, project, session, folder, transcript };
}

const list = (s, params) => s.connection.extMethod("_quarn/list_sessions_for_project", params);

test("sessions: the three stores listed per project and all together, newest first", T, async (t) => {
  const s = await withClaudeTranscript(t);
  const gemini = writeGemini(s.home, s.project);
  const codex = writeCodex(s.home, s.project);
  const other = path.join(s.home, ".codex", "sessions", "rollout-other-x2.jsonl");
  writeFileSync(other, JSON.stringify({ type: "session_meta", payload: { id: "other", cwd: "/somewhere/else" } }) + "\n");
  utimesSync(gemini, 1_800_000_000, 1_800_000_000);
  utimesSync(codex, 1_700_000_000, 1_700_000_000);

  const all = await list(s, { projectPath: s.project });
  assert.deepEqual(all.sessions.map((e) => e.agent_type), ["gemini-cli", "claude-code", "codex"]);
  const [g, c, x] = all.sessions;

  // Claude Code: the folder is the encoded path, the id the file name, the first message the prompt.
  assert.equal(c.file_path, s.transcript);
  assert.equal(c.file_name, `${s.session.sessionId}.jsonl`);
  assert.equal(c.project_path, encode(s.project));
  // The home is a fresh folder "quarn-hub-XXXXXX" in the temporary folder, wherever that is (the
  // encoded path holds letters, digits and "-" only, none of them special in a pattern).
  const homes = encode(path.join(tmpdir(), "quarn-hub-"));
  assert.match(c.project_path, new RegExp(`^${homes}[A-Za-z0-9]+-work-my-app$`));
  assert.equal(c.session_id, s.session.sessionId);
  assert.equal(c.first_message, PROMPT);
  assert.ok(c.message_count >= 2, `user and assistant lines: ${c.message_count}`);
  assert.equal(c.file_size, readFileSync(s.transcript).length);
  assert.deepEqual(c.tags, ["claude-code"]);
  assert.deepEqual(Object.keys(c).slice(0, 5), ["file_path", "file_name", "file_size", "last_modified", "agent_type"]);

  assert.deepEqual(g, {
    file_path: gemini, file_name: path.basename(gemini), file_size: readFileSync(gemini).length,
    last_modified: "1800000000", agent_type: "gemini-cli", project_path: s.project, session_id: "gem-1",
    message_count: 2, estimated_cost: 2000 * 1e-6, model: "gemini-2.5-pro",
    first_message: "Gemini, list the files", message_timestamp: "2025-01-02T10:00:00Z", tags: ["gemini-cli"],
  });
  assert.deepEqual(x, {
    file_path: codex, file_name: path.basename(codex), file_size: readFileSync(codex).length,
    last_modified: "1700000000", agent_type: "codex", project_path: s.project, session_id: "codex-1",
    message_count: 2, estimated_cost: 1200 * 1.5e-5, model: "gpt-5-codex",
    first_message: "Codex, fix the build", message_timestamp: "2025-01-03T09:00:02Z", tags: ["codex"],
  });

  for (const [agentType, expected] of [["claude-code", c], ["gemini-cli", g], ["codex", x]]) {
    assert.deepEqual((await list(s, { projectPath: s.project, agentType })).sessions, [expected], agentType);
  }
  assert.deepEqual(await list(s, { projectPath: s.project, agentType: "Codex" }), { sessions: [] });
  assert.deepEqual(await list(s, { projectPath: s.project, agentType: null }), all);

  // Every project: the other project's rollout too; the Gemini entry without its project.
  const everything = await s.connection.extMethod("_quarn/list_sessions_all", {});
  const keys = everything.sessions.map((e) => `${e.agent_type}:${e.session_id}`).sort();
  assert.deepEqual(keys, ["claude-code:" + s.session.sessionId, "codex:codex-1", "codex:other", "gemini-cli:gem-1"].sort());
  assert.equal(everything.sessions.find((e) => e.agent_type === "gemini-cli").project_path, undefined);
  const stamps = everything.sessions.map((e) => e.last_modified);
  assert.deepEqual(stamps, [...stamps].sort().reverse());

  await assert.rejects(list(s, { agentType: "codex" }), (e) => e.code === -32602 && e.data === "invalid params");
});

test("sessions: a transcript loads as its lines, the same values jq reads", T, async (t) => {
  const s = await withClaudeTranscript(t);
  const { messages } = await s.connection.extMethod("_quarn/claude_load_session_history", {
    sessionId: s.session.sessionId, projectId: encode(s.project),
  });
  const jq = execFileSync("jq", ["-c", "-S", "."], { input: readFileSync(s.transcript) }).toString().trim().split("\n");
  assert.equal(messages.length, jq.length);
  // Same values, and each object's keys in sorted order.
  assert.deepEqual(messages.map((m) => JSON.stringify(m)), jq.map((l) => JSON.stringify(JSON.parse(l))));
  assert.ok(messages.some((m) => m.message?.role === "user" && JSON.stringify(m.message.content).includes(PROMPT)));

  const refused = [
    [{ sessionId: "nope", projectId: encode(s.project) }, `Session file not found: nope (project: ${encode(s.project)})`],
    [{ sessionId: s.session.sessionId, projectId: s.project }, null],  // a raw path is not one folder name
    [{ sessionId: `../${encode(s.project)}/${s.session.sessionId}`, projectId: "x" }, null],
  ];
  for (const [params, text] of refused) {
    await assert.rejects(s.connection.extMethod("_quarn/claude_load_session_history", params), (e) => {
      assert.equal(e.code, -32603);
      if (text) assert.equal(e.data, text);
      else assert.match(e.data, /^Invalid (project|session) id/);
      return true;
    });
  }
});

test("sessions: removing the real adapter's session deletes its transcript, once", T, async (t) => {
  const s = await withClaudeTranscript(t);
  const keep = path.join(s.folder, "unrelated.jsonl");
  writeFileSync(keep, "{}\n");
  assert.ok(!s.seen.extNotifications.some((n) => n.method === "_quarn/claude_session_init"), "the adapter announces nothing");
  const first = await s.connection.extMethod("_quarn/session/remove", { sessionId: s.session.sessionId });
  assert.deepEqual(first, { success: true, claudeSessionId: s.session.sessionId });
  assert.equal(existsSync(s.transcript), false);
  assert.deepEqual(readdirSync(s.folder), ["unrelated.jsonl"]);
  const second = await s.connection.extMethod("_quarn/session/remove", { sessionId: s.session.sessionId });
  assert.deepEqual(second, { success: false, claudeSessionId: s.session.sessionId });
  assert.deepEqual(await s.connection.extMethod("_quarn/session/remove", { sessionId: "never-made" }), { success: false });
});

test("sessions: removal by the announced mapping, modes and the forwarded requests (scripted agent)", T, async (t) => {
  const s = await startSidecar(t);
  const init = await initializeAgent(s.connection);
  const id = init._meta["quarn/agentInstanceId"];
  const project = path.join(s.home, "proj");
  mkdirSync(project);
  const session = await s.connection.newSession({ cwd: project, mcpServers: [], ...meta(id) });
  const prompt = (text) => s.connection.prompt({ sessionId: session.sessionId, prompt: [{ type: "text", text }], ...meta(id) });

  assert.deepEqual(await s.connection.extMethod("_quarn/get_session_modes", { sessionId: session.sessionId }), {
    modes: { currentModeId: "ask", availableModes: [{ id: "ask", name: "Ask" }, { id: "code", name: "Code" }] },
  });
  assert.deepEqual(await s.connection.extMethod("_quarn/get_session_modes", { sessionId: "unknown" }), {});

  const file = path.join(s.home, ".claude", "projects", encode(project), "claude-abc.jsonl");
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, JSON.stringify({ type: "user", message: { role: "user", content: "hi" } }) + "\n");
  // The scripted agent is installed as claude-code: before it announces a mapping, its session id
  // is taken as the Claude Code one, and there is no such transcript.
  const unmapped = { success: false, claudeSessionId: session.sessionId };
  assert.deepEqual(await s.connection.extMethod("_quarn/session/remove", { sessionId: session.sessionId }), unmapped);
  assert.equal((await prompt(`claude-init claude-abc ${project}`)).stopReason, "end_turn");
  await eventually(() => s.seen.extNotifications.some((n) => n.method === "_quarn/claude_session_init"), "the announcement");
  assert.deepEqual(await s.connection.extMethod("_quarn/session/remove", { sessionId: session.sessionId }),
    { success: true, claudeSessionId: "claude-abc" });
  assert.equal(existsSync(file), false);
  // The mapping went with the file: the session id alone names no transcript.
  assert.deepEqual(await s.connection.extMethod("_quarn/session/remove", { sessionId: session.sessionId }), unmapped);

  for (const name of ["revertToMessage", "updateMcpServers"]) {
    const params = { sessionId: session.sessionId, conversationIndex: 3, nested: { a: [1, 2] } };
    assert.deepEqual(await s.connection.extMethod(`_quarn/session/${name}`, params),
      { method: `_quarn/session/${name}`, params });
    await assert.rejects(s.connection.extMethod(`_quarn/session/${name}`, { sessionId: "ghost" }),
      (e) => e.code === -32603 && e.data === "no agent instance found for session ghost");
    await assert.rejects(s.connection.extMethod(`_quarn/session/${name}`, { conversationIndex: 1 }),
      (e) => e.code === -32602 && e.data === "missing sessionId");
  }
  await s.connection.extMethod("_quarn/destroy_instance", { "quarn/agentInstanceId": id });
  await assert.rejects(s.connection.extMethod("_quarn/session/revertToMessage", { sessionId: session.sessionId }),
    (e) => e.code === -32603 && e.data === `agent instance ${id} not found`);
});
