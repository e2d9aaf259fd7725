// The chat outlives what happens around it, in the real window with the real Claude Code adapter on
// a scripted Anthropic endpoint: the conversation side collapsed and opened again keeps its
// messages, draft, session and agent process; an agent process killed during a reply is told in
// the chat with its exit code, and one click on New Chat gives a working session.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { lastUserTurn } from '../hub/anthropic_script.mjs';
import { parentPid, procFile, processAlive } from '../desktop/harness.mjs';
import { makeProject, openProject, panelState, scriptedProgram, untilState } from './harness.mjs';

function script(body) {
  const { text } = lastUserTurn(body);
  if (!(body.tools ?? []).length) return { text: 'Side answer.' };
  if (text.includes('HOLD')) return { hold: true };
  const turn = text.match(/TURN (\w+)/)?.[1] ?? 'other';
  return { text: `Answer to turn ${turn}.` };
}

let model;
let rig;
scriptedProgram(script, 'survive', (s) => ({ model, rig } = s));

const P = '[data-testid=chat-panel][data-visible=true]';
const state = () => rig.value(panelState);
const until = (check, what, ms) => untilState(rig, () => state(), check, what, ms);
const idle = (s) => s.status === 'available' && s.sessionId !== '' && s.send > 0;


// The adapter processes of this run that no other adapter process started: one per agent instance.
function agentRoots() {
  const adapters = rig.sandboxPids().filter((pid) => processAlive(pid) && procFile(pid, 'cmdline').includes('claude-code-acp'));
  return adapters.filter((pid) => !adapters.includes(parentPid(pid)));
}

async function type(text) {
  await rig.type(`${P} [data-testid=composer-input]`, text, 'the composer');
}

async function sendTurn(name) {
  await type(`Please answer TURN ${name}`);
  await rig.click(`${P} [data-testid=send-button]:not([disabled])`, 'the send button');
  return until((x) => idle(x) && x.messages.some((m) => m.role === 'assistant' && m.text.includes(`Answer to turn ${name}.`)),
    `the answer to turn ${name}`);
}

// Whether a chat panel is on screen, and how wide (a collapsed side lays nothing out).
const shownChat = () =>
  rig.value(() => {
    const panel = [...document.querySelectorAll('[data-testid=chat-panel]')].find((p) => p.offsetParent !== null);
    return { shown: !!panel, width: panel?.getBoundingClientRect().width ?? 0 };
  });

describe('the chat outlives a collapse and an agent crash', () => {
  it('collapsing the conversation side and opening it again keeps messages, draft, session and agent', async () => {
    await openProject(rig, makeProject(rig, 'survive'), 'survive');
    await rig.click('[data-testid=agent-option][data-agent-id=claude-code]', 'the Claude Code worker');
    await until((x) => x.agentId === 'claude-code' && idle(x), 'a ready Claude Code session');
    await sendTurn('one');
    await sendTurn('two');
    await type('a draft not sent yet');
    const before = await until((x) => x.composer === 'a draft not sent yet', 'the draft in the composer');
    assert.equal(before.messages.length, 4, JSON.stringify(before.messages));
    const agents = agentRoots();
    assert.equal(agents.length, 1, `agent processes: ${agents}`);
    await rig.shot('two-turns-and-a-draft');

    await rig.click('button[aria-label="Toggle Conversation"][aria-pressed=true]', 'Toggle Conversation (to collapse)');
    await untilState(rig, shownChat, (c) => !c.shown, 'the collapsed conversation side', 30_000);
    await rig.shot('conversation-collapsed');

    await rig.click('button[aria-label="Toggle Conversation"][aria-pressed=false]', 'Toggle Conversation (to open)');
    await untilState(rig, shownChat, (c) => c.shown && c.width > 0, 'the opened conversation side', 30_000);
    const after = await until((x) => x.panel && x.status === 'available', 'the chat shown again', 30_000);
    await rig.shot('conversation-opened-again');
    assert.deepEqual(after.messages, before.messages);
    assert.equal(after.sessionId, before.sessionId);
    assert.equal(after.composer, 'a draft not sent yet');
    assert.deepEqual(agentRoots(), agents);

    // The draft goes as the third turn, to the same session and agent process.
    await type(' TURN three');
    await rig.click(`${P} [data-testid=send-button]:not([disabled])`, 'the send button');
    const third = await until((x) => idle(x) && x.messages.some((m) => m.text.includes('Answer to turn three.')), 'the third answer');
    assert.equal(third.sessionId, before.sessionId);
    assert.equal(third.messages.filter((m) => m.role === 'user').length, 3, JSON.stringify(third.messages));
    assert.ok(third.messages.some((m) => m.role === 'user' && m.text.includes('a draft not sent yet TURN three')), JSON.stringify(third.messages));
    assert.deepEqual(agentRoots(), agents);
    await rig.shot('third-turn-answered');
  });

  it('an agent killed during a reply is told in the chat; one click on New Chat gives a working session', async () => {
    // The conversation side is open (also when the test before failed with it collapsed).
    if (!(await shownChat()).shown) await rig.click('button[aria-label="Toggle Conversation"][aria-pressed=false]', 'Toggle Conversation');
    await until((x) => idle(x), 'a ready session');
    const [agent] = agentRoots();
    assert.ok(agent, 'an agent process');
    const before = await state();
    const asked = model.requests.length;
    await type('Please HOLD the line');
    await rig.click(`${P} [data-testid=send-button]:not([disabled])`, 'the send button');
    await until((x) => x.stop > 0 && x.status === 'streaming', 'the running reply');
    for (const deadline = Date.now() + 120_000; !model.requests.slice(asked).some((r) => lastUserTurn(r).text.includes('HOLD'));) {
      assert.ok(Date.now() < deadline, 'the held model call never came');
      await sleep(100);
    }
    process.kill(agent, 'SIGKILL');
    const told = await until((x) => idle(x) && x.messages.some((m) => /The agent stopped \(exit code \d+\)/.test(m.text)),
      'the agent\'s exit in the chat');
    await rig.shot('agent-killed-during-a-reply');
    const exit = told.messages.find((m) => /The agent stopped/.test(m.text));
    // A death by SIGKILL reads as 128 + 9.
    assert.match(exit.text, /exit code 137/);
    // The transcript so far stays: the earlier turns and the prompt that was running.
    assert.deepEqual(told.messages.slice(0, before.messages.length), before.messages);
    assert.ok(told.messages.some((m) => m.role === 'user' && m.text.includes('HOLD the line')), JSON.stringify(told.messages));
    assert.equal(told.stop, 0);

    // One click: the worker is not streaming any more, so New Chat asks nothing first.
    await rig.click('[data-testid=conversation-header] .conversation-header-right .button.small:not([disabled])', 'New Chat');
    const fresh = await until((x) => idle(x) && x.sessionId !== before.sessionId && x.messages.length === 0, 'the new chat');
    assert.equal(await rig.value(() => !!document.querySelector('[aria-label="New Chat Confirmation"]')), false);
    await sendTurn('four');
    const now = await state();
    assert.equal(now.sessionId, fresh.sessionId);
    const roots = agentRoots();
    assert.equal(roots.includes(agent), false, `the killed agent ${agent} is gone: ${roots}`);
    assert.equal(roots.length, 1, `agent processes: ${roots}`);
    await rig.shot('new-chat-answered');
  });
});
