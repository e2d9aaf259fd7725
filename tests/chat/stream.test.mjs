// A fast stream through the real program, with an agent of our own (bench/chat/stream_agent.js)
// in place of the Claude Code adapter: thousands of answer pieces sent as fast as the pipe takes
// them, with a thought and a tool call between them now and then. The pieces that wait for the page
// together reach it joined into fewer, longer ones; every text arrives once and in order, and what
// came between the pieces keeps its place.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Rig, makeProject, openProject, quarnBinary } from './harness.mjs';
import { programWithBenchAgent } from './agent_program.mjs';

const N = 3000;
const P = '[data-testid=chat-panel][data-visible=true]';

// What the agent sends for "mixed N", as runs: consecutive texts of one kind as one text, a tool
// call as its own run.
function expectedRuns(n) {
  const runs = [];
  const add = (kind, text) => {
    const last = runs[runs.length - 1];
    if (last && last.kind === kind && kind !== 'tool_call') last.text += text;
    else runs.push({ kind, text });
  };
  for (let i = 0; i < n; i++) {
    add('agent_message_chunk', `w${i} `);
    if (i % 1000 !== 500) continue;
    add('agent_thought_chunk', `t${i} `);
    add('tool_call', `tc-${i}`);
  }
  return runs;
}

describe('a fast stream of answer pieces', () => {
  it('reaches the page in fewer events with every text once, in order, around what came between', async () => {
    const build = path.dirname(path.dirname(quarnBinary));
    const { program } = programWithBenchAgent(build, path.join(import.meta.dirname, '..', '..', 'bench', 'chat', 'stream_agent.js'), 'stream-e2e-');
    let rig;
    try {
      rig = await Rig.start({ binary: program, name: 'stream' });
      const project = makeProject(rig, 'stream');
      await openProject(rig, project, 'stream');
      const sessionId = await rig.waitFor(() => {
        const s = document.querySelector('[data-testid=chat-panel][data-visible=true] [data-testid=session-status]');
        return s?.dataset.status === 'available' && s.dataset.sessionId;
      }, 'an idle chat session', { ms: 300_000 });
      await rig.value(async (id) => {
        const seen = (window.__streamSeen = []);
        await window.__QUARN__.listen('agent-session-update', (e) => {
          const r = e.payload?.response;
          if (r?.sessionId !== id) return;
          const u = r.update;
          seen.push({ kind: u.sessionUpdate, text: u.sessionUpdate === 'tool_call' ? u.toolCallId : u.content?.text });
        });
        return true;
      }, sessionId);
      await rig.type(`${P} [data-testid=composer-input]`, `mixed ${N}\uE007`, 'the composer');
      // The last word on the page, and the session idle again.
      await rig.waitFor(`() => {
        const s = document.querySelector(${JSON.stringify(`${P} [data-testid=session-status]`)});
        const words = document.querySelector(${JSON.stringify(`${P} [data-testid=conversation-list]`)})?.textContent ?? '';
        return s?.dataset.status === 'available' && words.includes(${JSON.stringify(`w${N - 1}`)});
      }`, 'the whole answer on the page', { ms: 120_000 });
      const seen = await rig.value(() => window.__streamSeen);
      const runs = [];
      for (const { kind, text } of seen) {
        const last = runs[runs.length - 1];
        if (last && last.kind === kind && kind !== 'tool_call') last.text += text;
        else runs.push({ kind, text });
      }
      assert.deepEqual(runs, expectedRuns(N));
      const pieces = seen.filter((s) => s.kind === 'agent_message_chunk').length;
      assert.ok(pieces < N, `${pieces} answer events for ${N} pieces: none were joined`);
      await rig.shot('streamed');
    } finally {
      await rig?.stop();
    }
  });
});
