// The long session's turns without the window: the build's sidecar and the real Claude Code
// adapter of its agent archive, driven over the Agent Client Protocol by a client of the npm SDK
// that answers every permission question at once; the same scripted Anthropic endpoint, reached
// through the sidecar's model proxy as in the desktop program. What a turn costs there at turn 20
// and at the last turn is the part of the session's growth that the agent (and the sidecar) bring
// whatever the page does.
//
//   node agent_alone.mjs <build dir> [turns]     prints one JSON line
import { pathToFileURL } from 'node:url';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { EDITED_FILE, makeScript, turnOf, turnTime } from './long_script.mjs';
import { startAnthropicScript } from '../../tests/hub/anthropic_script.mjs';

// Answers each turn's time from the prompt to its answer, ms, and its parts: from the prompt to the
// agent's first model request, and from the last model reply to the answer.
export async function agentAlone(build, turns) {
  process.env.QUARN_ACP_AGENT = path.join(build, 'quarn-server', 'quarn-acp-agent');
  process.env.QUARN_SHIPPED_AGENTS = path.join(build, 'resources', 'agents');
  // The desktop program starts Claude Code behind the sidecar's model proxy.
  process.env.QUARN_ENABLE_MODEL_PROXY = '1';
  const { claudeCodeEnv, initializeAgent, meta, shippedAgents, startSidecar } = await import('../../tests/hub/harness.mjs');
  const served = new Map();
  const model = await startAnthropicScript(makeScript(served));
  const cleanups = [];
  const t = { after: (fn) => cleanups.push(fn) };
  try {
    const sidecar = await startSidecar(t, { bundled: shippedAgents, env: claudeCodeEnv(model.url) });
    // As the desktop program asks for an agent: the agent reads and writes the files itself, and
    // the sidecar watches the project for the changes.
    const init = await initializeAgent(sidecar.connection, 'claude-code', {
      clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
      _meta: { 'quarn/agentId': 'claude-code', 'quarn/useFileWatcher': true },
    });
    const id = init._meta['quarn/agentInstanceId'];
    const project = path.join(sidecar.home, 'project');
    mkdirSync(project);
    for (let f = 0; f <= turns; f++) writeFileSync(path.join(project, `e${f}.txt`), EDITED_FILE);
    const session = await sidecar.connection.newSession({ cwd: project, mcpServers: [], ...meta(id) });
    const prompt = (text) => sidecar.connection.prompt({ sessionId: session.sessionId, prompt: [{ type: 'text', text }], ...meta(id) });
    const times = [];
    const parts = [];
    let permissions = 0;
    for (let i = 1; i <= turns; i++) {
      const { prompt: text } = turnOf(i, project);
      const t0 = Date.now();
      await prompt(text);
      const t1 = Date.now();
      const requests = served.get(i) ?? [];
      times.push(t1 - t0);
      parts.push({ to_model: requests.length ? requests[0] - t0 : NaN, from_model: requests.length ? t1 - requests[requests.length - 1] : NaN });
      permissions += sidecar.seen.permissions.length;
      // What the client saw of the turn is not kept.
      for (const list of Object.values(sidecar.seen)) list.length = 0;
    }
    // Every write and edit was asked for and done, as in the window.
    const changed = Array.from({ length: turns }, (_, k) => k + 1).filter((i) => turnOf(i, project).kind !== 'PLAIN');
    const done = changed.filter((i) => (turnOf(i, project).kind === 'WRITE' ? existsSync(path.join(project, `w${i}.txt`)) : readFileSync(path.join(project, `e${i}.txt`), 'utf8').includes(`(turn ${i})`)));
    if (permissions !== changed.length || done.length !== changed.length) {
      throw new Error(`${changed.length} writes and edits: ${permissions} permission questions, ${done.length} files changed`);
    }
    return { times, parts };
  } finally {
    for (const fn of cleanups.reverse()) await fn();
    await model.close();
  }
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const [buildArg, turnsArg] = process.argv.slice(2);
  const turns = Number(turnsArg ?? 200);
  const early = Math.min(20, turns);
  const { times, parts } = await agentAlone(path.resolve(buildArg ?? 'build/release'), turns);
  const at = (values, n) => Math.round(turnTime(values, n));
  console.log(JSON.stringify({
    turns,
    turn_early_ms: at(times, early),
    turn_late_ms: at(times, turns),
    time_ratio: Math.round((turnTime(times, turns) / turnTime(times, early)) * 100) / 100,
    to_model_ms: [at(parts.map((p) => p.to_model), early), at(parts.map((p) => p.to_model), turns)],
    from_model_ms: [at(parts.map((p) => p.from_model), early), at(parts.map((p) => p.from_model), turns)],
  }));
}
