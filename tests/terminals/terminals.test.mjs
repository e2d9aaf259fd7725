// Agent terminals end to end: a fake agent built on the ACP SDK, behind the real sidecar, issues
// terminal/* requests; the SDK's client plays the desktop program and records the terminal
// notifications that reach it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { alive, eventually, initializeAgent, meta, startSidecar } from "../hub/harness.mjs";
import { agentsDir } from "./fake_agents.mjs";

const T = { timeout: 90_000 };

async function openSession(t) {
  const s = await startSidecar(t, { bundled: agentsDir() });
  const init = await initializeAgent(s.connection);
  const id = init._meta["quarn/agentInstanceId"];
  const session = await s.connection.newSession({ cwd: s.home, mcpServers: [], ...meta(id) });
  return { ...s, id, sessionId: session.sessionId };
}

// Runs one script; the fake agent's step results.
async function run(s, script) {
  const before = s.seen.updates.length;
  const reply = await s.connection.prompt({ sessionId: s.sessionId, prompt: [{ type: "text", text: JSON.stringify(script) }], ...meta(s.id) });
  assert.equal(reply.stopReason, "end_turn");
  const update = s.seen.updates.slice(before).find((u) => u.update.sessionUpdate === "agent_message_chunk");
  return JSON.parse(update.update.content.text);
}

// The SDK client sees wire names: the sidecar's "_quarn/terminal_output" travels with the
// extension underscore added, as "__quarn/terminal_output".
function terminalNotes(s, terminalId) {
  return s.seen.extNotifications.filter((n) => n.params?.terminalId === terminalId);
}

async function exitNote(s, terminalId) {
  return eventually(() => terminalNotes(s, terminalId).find((n) => n.method === "__quarn/terminal_exit"), "terminal exit notification");
}

const realShell = (script) => execFileSync("/bin/sh", ["-c", script]).toString();

test("a command's output and exit code, as a real shell prints them, and notifications in order", T, async (t) => {
  const s = await openSession(t);
  const script = 'printf "a\\nb\\n"; exit 3';
  const [created, waited, output] = await run(s, { command: "sh", args: ["-c", script], steps: ["wait", "output"] });
  assert.match(created.terminalId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual({ exitCode: waited.exitCode, signal: waited.signal ?? null }, { exitCode: 3, signal: null });
  let shellOut = "";
  try {
    realShell(script);
  } catch (e) {
    shellOut = e.stdout.toString();
  }
  assert.equal(output.output, shellOut);
  assert.equal(output.truncated, false);
  assert.equal(output.exitStatus.exitCode, 3);

  await exitNote(s, created.terminalId);
  const notes = terminalNotes(s, created.terminalId);
  const last = notes.at(-1);
  assert.equal(last.method, "__quarn/terminal_exit");
  assert.equal(last.params.exitCode, 3);
  assert.equal(last.params.signal, null);
  const outputs = notes.slice(0, -1);
  assert.ok(outputs.every((n) => n.method === "__quarn/terminal_output"));
  assert.equal(outputs.map((n) => n.params.chunk).join(""), shellOut);
  const stamps = notes.map((n) => n.params.timestamp);
  assert.deepEqual(stamps, [...stamps].sort((a, b) => a - b));
});

test("kill ends sleep 600 and its children; the terminal stays readable until release", T, async (t) => {
  const s = await openSession(t);
  const marker = path.join(s.home, "children");
  const [created, killed, waited, output, killedAgain, released, after] = await run(s, {
    command: `sleep 600 & echo $! > ${marker}; sleep 600`,
    steps: ["sleep:300", "kill", "wait", "output", "kill", "release", "output-after-release"],
  });
  assert.deepEqual(killed, { step: "kill" });
  assert.equal(waited.signal, "9");
  assert.equal(waited.exitCode ?? null, null);
  assert.equal(output.exitStatus.signal, "9");
  assert.deepEqual(killedAgain, { step: "kill" });
  assert.deepEqual(released, { step: "release" });
  assert.equal(after.error.code, -32603);
  assert.equal(after.error.data, "Terminal not found");
  const child = Number(readFileSync(marker, "utf8"));
  await eventually(() => !alive(child), "background child gone");
  // Re-parented to the sidecar (a child subreaper) when the shell died, it is reaped there too: no
  // zombie stays behind until the sidecar exits.
  await eventually(() => !existsSync(`/proc/${child}`), "background child reaped");
  const note = await exitNote(s, created.terminalId);
  assert.equal(note.params.signal, "9");
});

test("a child the command detached into a session of its own is reaped when it ends", T, async (t) => {
  const s = await openSession(t);
  const marker = path.join(s.home, "detached");
  const [, waited] = await run(s, { command: `setsid sh -c 'echo $$ > ${marker}; exec sleep 1' & until [ -s ${marker} ]; do sleep 0.05; done`, steps: ["wait"] });
  assert.equal(waited.exitCode, 0);
  const child = Number(readFileSync(marker, "utf8"));
  // Its shell is gone, so it was re-parented to the sidecar (a child subreaper), outside the
  // command's process group; once it ends, no zombie of it stays behind.
  const parent = (() => {
    try {
      const stat = readFileSync(`/proc/${child}/stat`, "utf8");
      return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
    } catch {
      return null;  // already ended and reaped
    }
  })();
  if (parent !== null) assert.equal(parent, s.child.pid);
  await eventually(() => !existsSync(`/proc/${child}`), "the detached child reaped");
});

test("release ends a command that is still running", T, async (t) => {
  const s = await openSession(t);
  const marker = path.join(s.home, "pid");
  const [created] = await run(s, { command: `echo $$ > ${marker}; sleep 600`, steps: ["sleep:300", "release"] });
  const pid = Number(readFileSync(marker, "utf8"));
  await eventually(() => !alive(pid), "released command gone");
  const note = await exitNote(s, created.terminalId);
  assert.equal(note.params.signal, "9");
});

test("an output limit keeps the end, cut before a multi-byte character", T, async (t) => {
  const s = await openSession(t);
  // "é" (2 bytes), nine "a" and a line break: 12 bytes; a limit of 11 falls inside the "é".
  const [, , output] = await run(s, { command: "printf", args: ["éaaaaaaaaa\\n"], outputByteLimit: 11, steps: ["wait", "output"] });
  assert.equal(output.output, "aaaaaaaaa\n");
  assert.equal(output.truncated, true);
  const [, , whole] = await run(s, { command: "printf", args: ["éaaaaaaaaa\\n"], outputByteLimit: 12, steps: ["wait", "output"] });
  assert.equal(whole.output, "éaaaaaaaaa\n");
  assert.equal(whole.truncated, false);
});

test("environment defaults, a child's own value and the session's folder as the default cwd", T, async (t) => {
  const s = await openSession(t);
  const [, , output] = await run(s, {
    command: 'printf "%s|%s|%s|%s\\n" "$PAGER" "$GIT_PAGER" "$GIT_TERMINAL_PROMPT" "$(pwd)"',
    env: [{ name: "PAGER", value: "less" }],
    steps: ["wait", "output"],
  });
  assert.equal(output.output, `less|cat|0|${s.home}\n`);
  const [, , elsewhere] = await run(s, { command: "pwd", cwd: "/tmp", steps: ["wait", "output"] });
  assert.equal(elsewhere.output, "/tmp\n");
});

test("requests for an unknown terminal", T, async (t) => {
  const s = await openSession(t);
  const [, released, after, afterWait] = await run(s, { command: "true", steps: ["wait", "release", "output-after-release", "wait"] }).then(
    (r) => [r[0], r[2], r[3], r[4]],
  );
  assert.deepEqual(released, { step: "release" });
  assert.equal(after.error.data, "Terminal not found");
  assert.equal(afterWait.error.data, "Terminal not found");
});
