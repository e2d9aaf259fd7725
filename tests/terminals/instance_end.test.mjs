// The terminals of an agent instance end with the instance: a command still running in one of its
// terminals (`sleep 600`) is gone once the instance is destroyed, and once its agent process dies.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { alive, descendants, eventually, initializeAgent, meta, startSidecar } from "../hub/harness.mjs";
import { agentsDir } from "./fake_agents.mjs";

const T = { timeout: 90_000 };

// Starts `sleep 600` in a terminal of a new instance and leaves it running; its shell's pid.
async function runningCommand(t) {
  const s = await startSidecar(t, { bundled: agentsDir() });
  const init = await initializeAgent(s.connection);
  const id = init._meta["quarn/agentInstanceId"];
  const session = await s.connection.newSession({ cwd: s.home, mcpServers: [], ...meta(id) });
  const marker = path.join(s.home, "pid");
  const script = { command: `echo $$ > ${marker}; sleep 600`, steps: [] };
  const reply = await s.connection.prompt({ sessionId: session.sessionId, prompt: [{ type: "text", text: JSON.stringify(script) }], ...meta(id) });
  assert.equal(reply.stopReason, "end_turn");
  await eventually(() => existsSync(marker) && readFileSync(marker, "utf8").endsWith("\n"), "the command's pid");
  const pid = Number(readFileSync(marker, "utf8"));
  assert.ok(alive(pid));
  return { s, id, pid };
}

function cmdline(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8");
  } catch {
    return "";
  }
}

test("destroying an instance ends the commands running in its terminals", T, async (t) => {
  const { s, id, pid } = await runningCommand(t);
  await s.connection.extMethod("_quarn/destroy_instance", { "quarn/agentInstanceId": id });
  await eventually(() => !alive(pid), "the terminal's command gone");
});

test("an agent process that dies takes the commands of its terminals with it", T, async (t) => {
  const { s, pid } = await runningCommand(t);
  const agent = descendants(s.child.pid).find((p) => alive(p) && cmdline(p).includes("claude-code-acp"));
  assert.ok(agent, "the agent process");
  process.kill(agent, "SIGKILL");
  await eventually(() => !alive(pid), "the terminal's command gone");
  // The sidecar itself goes on.
  assert.equal(s.child.exitCode, null);
});
