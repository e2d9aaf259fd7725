// The road below the chat, from the page: the real program's bridge, its agent service and sidecar,
// and the real Claude Code adapter from the shipped archive, with only the Anthropic Messages
// endpoint scripted on loopback. This is what the chat views stand on; chat.test.mjs drives them.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { lastUserTurn } from '../hub/anthropic_script.mjs';
import { makeProject, scriptedProgram } from './harness.mjs';

// The scripted model. Calls without tools are Claude Code's side calls (titles, summaries).
function script(body) {
  if (!(body.tools ?? []).length) return { text: 'Side answer.' };
  return { text: 'Hello through the bridge, in several words.' };
}

let model;
let rig;
scriptedProgram(script, 'bridge', (s) => ({ model, rig } = s));

describe('the real Claude Code adapter through the bridge', () => {
  it('the adapter answers through the bridge: initialize, new session, a streamed prompt', async () => {
    const project = makeProject(rig, 'bridge');
    const result = await rig.value(async (projectPath) => {
      const q = window.__QUARN__;
      const updates = [];
      const unlisten = await q.listen('agent-session-update', (e) => updates.push(e.payload));
      // A sidecar that found the agent's installation damaged reinstalls it and asks for one more try.
      const init = await q.invoke('service_initialize_agent', { agentId: 'claude-code' }).catch((e) => {
        if (!String(e).includes('Please try initializing again')) throw e;
        return q.invoke('service_initialize_agent', { agentId: 'claude-code' });
      });
      const instance = init._meta['quarn/agentInstanceId'];
      const session = await q.invoke('service_new_session', {
        agentInstanceId: instance, agentId: 'claude-code', projectPath, mcpServers: [], env: {},
      });
      const reply = await q.invoke('service_prompt', {
        agentInstanceId: instance, sessionId: session.sessionId, prompt: [{ type: 'text', text: 'Say BRIDGE' }],
      });
      // Updates are events: the last ones may still be on their way when the prompt answers.
      const said = () => updates
        .filter((u) => u.response.sessionId === session.sessionId && u.response.update.sessionUpdate === 'agent_message_chunk')
        .map((u) => u.response.update.content.text).join('');
      for (let i = 0; i < 400 && !said().endsWith('words.'); i++) await new Promise((r) => setTimeout(r, 50));
      unlisten();
      await q.invoke('service_destroy_instance', { agentInstanceId: instance });
      return { init, instance, sessionId: session.sessionId, modes: session.modes, reply, updates };
    }, project);
    assert.match(result.instance, /^[0-9a-f]{32}$/);
    assert.ok(result.init.protocolVersion >= 1, JSON.stringify(result.init));
    assert.ok(result.sessionId);
    assert.ok(result.modes.availableModes.length > 1, 'the adapter offers modes');
    const mine = result.updates.filter((u) => u.response.sessionId === result.sessionId);
    // The updates of the prompt turn name their agent. (An update the adapter sends right after
    // its new-session answer may beat the service's record of the session and name "service".)
    const turn = mine.filter((u) => u.response.update.sessionUpdate === 'agent_message_chunk');
    assert.deepEqual([...new Set(turn.map((u) => u.agentId))], ['claude-code']);
    const text = turn.map((u) => u.response.update.content.text).join('');
    // The adapter streams the reply in several pieces; pieces that wait for the page together reach
    // it joined (stream.test.mjs), so the page may see fewer of them, but never a text out of order.
    assert.equal(text, 'Hello through the bridge, in several words.');
    assert.ok(model.requests.some((r) => r.stream && lastUserTurn(r).text.includes('BRIDGE')));
    await rig.shot('bridge-checked-welcome-page');
  });
});


