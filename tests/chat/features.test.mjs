// The chat's composer and tool-call view in the real window, end to end: the real program, its
// sidecar and the real Claude Code adapter, with only the Anthropic Messages endpoint scripted on
// loopback. A command the agent runs shows its output while it runs; a sent message edited in
// place reaches the model as the edited prompt, in place of the old round; a worker of another
// agent opened beside it leaves the Claude Code session as it was, and a Codex worker (the real
// codex-acp on a scripted Responses endpoint) holds a session of its own beside it.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { lastUserTurn } from '../hub/anthropic_script.mjs';
import { makeProject, openProject, panelState, scriptedProgram, untilState } from './harness.mjs';
import { codexHomeFor, lastUserInput, startResponsesScript } from './responses_script.mjs';

const TICKS = 'for i in 1 2 3 4 5 6 7 8; do echo tick-$i; sleep 1; done';

// The scripted model. Calls without tools are Claude Code's side calls (titles, summaries).
function script(body) {
  const { text, toolResult } = lastUserTurn(body);
  const tools = (body.tools ?? []).map((t) => t.name);
  if (!tools.length) return { text: 'Side answer.' };
  if (toolResult) return { text: 'The command is done.' };
  if (text.includes('RUN_TICKS')) {
    // With the program's terminals the adapter offers its own Bash tool, which runs the command in
    // a terminal of the sidecar.
    const bash = tools.find((n) => n.endsWith('__Bash')) ?? 'Bash';
    return { toolUse: { name: bash, input: { command: TICKS, description: 'Count ticks', timeout: 60_000 } } };
  }
  if (text.includes('EDITED')) return { text: 'Reply to the edited prompt.' };
  return { text: 'Reply to the first prompt.' };
}

let model;
let rig;
scriptedProgram(script, 'features', (s) => ({ model, rig } = s));

const P = '[data-testid=chat-panel][data-visible=true]';

const state = () => rig.value(panelState);

// Waits until `check` holds for the panel's state.
const until = (check, what, ms) => untilState(rig, () => state(), check, what, ms);

const idle = (s) => s.status === 'available' && s.sessionId !== '' && s.send > 0;

async function send(text) {
  await rig.type(`${P} [data-testid=composer-input]`, text, 'the composer');
  await rig.click(`${P} [data-testid=send-button]:not([disabled])`, 'the send button');
}

// The user turns of the model calls with tools (the conversation's own calls) from `from` on.
const promptsSince = (from) =>
  model.requests.slice(from).filter((r) => (r.tools ?? []).length > 0).map((r) => lastUserTurn(r).text);

describe('composer and tool calls in the window', () => {
  it('opening a project and picking Claude Code gives a ready session', async () => {
    const project = makeProject(rig, 'features');
    await openProject(rig, project, 'features');
    await rig.shot('project-open');
    await rig.click('[data-testid=agent-option][data-agent-id=claude-code]', 'the Claude Code worker');
    await until((x) => x.agentId === 'claude-code' && idle(x), 'a ready Claude Code session');
  });

  it('a command the agent runs shows its output while it runs', async () => {
    await send('Please RUN_TICKS now');
    const asked = await until((x) => x.permissionCards.length === 1, 'the permission card of the command');
    assert.ok(asked.toolCalls.some((t) => t.kind === 'execute'), JSON.stringify(asked.toolCalls));
    await rig.click(`${P} [data-testid=permission-option][data-kind=allow_once]`, 'the Allow option');
    await until((x) => x.terminals.some((t) => t.running === 'true'), 'the command waiting for its output', 60_000);
    // Output that arrives while the command still runs: a few ticks, not yet the last one.
    const live = await until(
      (x) => x.terminals.some((t) => t.running === 'true' && t.text.includes('tick-2')),
      'the live output of the command',
      60_000,
    );
    const shown = live.terminals.find((t) => t.running === 'true');
    assert.match(shown.text, /^> for i in/);
    assert.ok(!shown.text.includes('tick-8'), shown.text);
    await rig.shot('command-live-output');
    const done = await until((x) => idle(x) && x.messages.some((m) => m.text.includes('The command is done.')), 'the end of the command turn');
    assert.equal(done.toolCalls.find((t) => t.kind === 'execute')?.status, 'completed', JSON.stringify(done.toolCalls));
    await rig.shot('command-done');
  });

  it('editing a sent message sends the edited prompt in place of the old round', async () => {
    await send('The FIRST prompt');
    await until((x) => idle(x) && x.messages.some((m) => m.text.includes('Reply to the first prompt.')), 'the first reply');
    const before = model.requests.length;
    const users = (await state()).messages.filter((m) => m.role === 'user').length;
    // The actions show on hover; the click goes to the last user message's Edit action.
    await rig.value((sel) => {
      const all = [...document.querySelectorAll(sel)];
      all[all.length - 1].querySelector('[data-testid=message-edit]').click();
      return true;
    }, `${P} [data-testid=message][data-role=user]`);
    const form = await rig.value(() => {
      const box = document.querySelector('[data-testid=message-edit-input]');
      return box ? { value: box.value, placeholder: box.placeholder } : null;
    });
    assert.deepEqual(form, { value: 'The FIRST prompt', placeholder: 'Edit your message...' });
    await rig.shot('edit-form');
    await rig.value(() => {
      const box = document.querySelector('[data-testid=message-edit-input]');
      const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
      set.call(box, '');
      box.dispatchEvent(new Event('input', { bubbles: true }));
      return true;
    });
    await rig.type('[data-testid=message-edit-input]', 'The EDITED prompt', 'the edit form');
    await rig.click('[data-testid=message-edit-send]', 'the edit form send button');
    const s = await until(
      (x) => idle(x) && x.messages.some((m) => m.text.includes('Reply to the edited prompt.')),
      'the reply to the edited prompt',
    );
    assert.ok(promptsSince(before).some((t) => t.includes('The EDITED prompt')), JSON.stringify(promptsSince(before)));
    assert.ok(!promptsSince(before).some((t) => t.includes('The FIRST prompt')), JSON.stringify(promptsSince(before)));
    const userTexts = s.messages.filter((m) => m.role === 'user').map((m) => m.text);
    assert.equal(userTexts.length, users, JSON.stringify(userTexts));
    assert.ok(userTexts[userTexts.length - 1].includes('The EDITED prompt'), JSON.stringify(userTexts));
    assert.ok(!s.messages.some((m) => m.text.includes('Reply to the first prompt.')), JSON.stringify(s.messages));
    await rig.shot('edited-prompt-answered');
  });

  it('a worker of another agent beside the Claude one leaves the Claude session as it was', async () => {
    const claude = await state();
    const claudeSession = () =>
      rig.value(() => document.querySelector('[data-testid=chat-panel][data-agent-id=claude-code] [data-testid=session-status]')?.dataset.sessionId ?? '');
    await rig.click('[data-testid=agent-option][data-agent-id=gemini-cli]', 'the Gemini CLI worker');
    // No Gemini CLI runs here: its start ends one way or another, in its own panel.
    const gemini = await until((x) => x.agentId === 'gemini-cli' && x.status !== null && x.status !== 'pending', 'the Gemini CLI panel settling');
    assert.notEqual(gemini.sessionId, claude.sessionId);
    assert.equal(gemini.messages.length, 0);
    assert.equal(await claudeSession(), claude.sessionId);
    await rig.shot('second-worker');
    await rig.click('[data-testid=agent-option][data-agent-id=claude-code]', 'the Claude Code worker');
    const back = await until((x) => x.agentId === 'claude-code' && idle(x), 'the Claude Code panel again');
    assert.equal(back.sessionId, claude.sessionId);
    assert.deepEqual(back.messages, claude.messages);
    const before = model.requests.length;
    await send('Still the FIRST session?');
    const s = await until((x) => idle(x) && x.messages.length === claude.messages.length + 2, 'the reply in the kept session');
    assert.equal(s.sessionId, claude.sessionId);
    assert.ok(promptsSince(before).some((t) => t.includes('Still the FIRST session?')));
    await rig.shot('claude-session-kept');
  });

  it('a Codex worker beside the Claude one holds its own session and model; the Claude session stays', async () => {
    const codexModel = await startResponsesScript((body) => ({
      text: lastUserInput(body).includes('CODEX_PROMPT') ? 'Codex answers here.' : 'Codex side answer.',
    }));
    try {
      // Signed in by an API key, with the scripted endpoint as its model provider.
      codexHomeFor(rig.sandbox.home, codexModel.url);
      const sessionOf = (agent) =>
        rig.value(
          (a) => document.querySelector(`[data-testid=chat-panel][data-agent-id=${a}] [data-testid=session-status]`)?.dataset.sessionId ?? '',
          agent,
        );
      const claude = await state();
      assert.equal(claude.agentId, 'claude-code');
      await rig.click('[data-testid=agent-option][data-agent-id=codex]', 'the Codex CLI worker');
      const codex = await until((x) => x.agentId === 'codex' && idle(x), 'a ready Codex session', 180_000);
      assert.notEqual(codex.sessionId, claude.sessionId);
      assert.equal(await sessionOf('claude-code'), claude.sessionId);
      const claudeCalls = model.requests.length;
      await send('Hello CODEX_PROMPT');
      const answered = await until(
        (x) => x.agentId === 'codex' && idle(x) && x.messages.some((m) => m.role === 'assistant' && m.text.includes('Codex answers here.')),
        'the Codex reply',
        180_000,
      );
      assert.equal(answered.sessionId, codex.sessionId);
      assert.ok(codexModel.requests.some((r) => lastUserInput(r).includes('Hello CODEX_PROMPT')), 'the Codex model got the prompt');
      assert.ok(!promptsSince(claudeCalls).some((t) => t.includes('CODEX_PROMPT')), JSON.stringify(promptsSince(claudeCalls)));
      await rig.shot('codex-session');
      await rig.click('[data-testid=agent-option][data-agent-id=claude-code]', 'the Claude Code worker');
      const back = await until((x) => x.agentId === 'claude-code' && idle(x), 'the Claude Code panel again');
      assert.equal(back.sessionId, claude.sessionId);
      assert.deepEqual(back.messages, claude.messages);
      assert.equal(await sessionOf('codex'), codex.sessionId);
    } finally {
      await codexModel.close();
    }
  });
});
