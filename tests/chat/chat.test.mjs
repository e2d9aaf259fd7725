// The chat in the real window, end to end: the real program, its sidecar and the real Claude Code
// adapter from the shipped archive, with only the Anthropic Messages endpoint scripted on loopback.
// One program runs through the whole file, as one user's sitting.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { lastUserTurn } from '../hub/anthropic_script.mjs';
import { makeProject, openProject, panelState, scriptedProgram, untilState, trafficRecords } from './harness.mjs';

const WRITTEN = 'written by the scripted model\n';
const MARKDOWN = 'Here is **bold text**, some `inline code` and a list:\n\n- first item\n- second item\n';

// The scripted model. Calls without tools are Claude Code's side calls (titles, summaries).
function script(body) {
  const { text, toolResult } = lastUserTurn(body);
  if (!(body.tools ?? []).length) return { text: 'Side answer.' };
  if (toolResult) return { text: 'The file is written.' };
  const write = text.match(/WRITE_FILE (\S+)/);
  // The program leaves file access to the agent (it watches the files instead), so the adapter
  // offers Claude Code's own Write tool.
  if (write) return { toolUse: { name: 'Write', input: { file_path: write[1], content: WRITTEN } } };
  if (text.includes('HOLD')) return { hold: true };
  // Paced, as a model's tokens come.
  if (text.includes('MARKDOWN')) return { text: MARKDOWN, paceMs: 100 };
  return { text: 'Hello from the scripted model, in several words.' };
}

let model;
let rig;
scriptedProgram(script, 'chat', (s) => ({ model, rig } = s));

// Everything below acts on the chat panel of the current worker.
const P = '[data-testid=chat-panel][data-visible=true]';
const ASSISTANT = `${P} [data-testid=message][data-role=assistant]`;

const state = () => rig.value(panelState);

// The sidecar's protocol traffic with the program so far, one record per line.
const traffic = () => trafficRecords(rig);

// Waits until `check` holds for the panel's state.
const until = (check, what, ms) => untilState(rig, () => state(), check, what, ms);

const idle = (s) => s.status === 'available' && s.sessionId !== '' && s.send > 0;

// Keeps, in the page, the texts of the agent_message_chunk events of the panel's session from now on.
function collectChunks(sessionId) {
  window.__chunks = [];
  return window.__QUARN__
    .listen('agent-session-update', (e) => {
      const n = e.payload?.response;
      if (n?.sessionId === sessionId && n.update?.sessionUpdate === 'agent_message_chunk') {
        window.__chunks.push(n.update.content?.text ?? '');
      }
    })
    .then(() => true);
}

// The texts of the agent_message_chunk updates of `sessionId` that the sidecar relayed, in order.
const relayedChunks = (sessionId) =>
  traffic()
    .filter((r) => r.method === 'session/update' && r.sender === 'agent' && r.params?.sessionId === sessionId &&
      r.params?.update?.sessionUpdate === 'agent_message_chunk')
    .map((r) => r.params.update.content?.text ?? '');

async function send(text) {
  await rig.type(`${P} [data-testid=composer-input]`, text, 'the composer');
  await rig.click(`${P} [data-testid=send-button]:not([disabled])`, 'the send button');
}

describe('the chat in the window', () => {
  let project;
  let sessionId;

  it('opening a project and picking Claude Code gives a ready session', async () => {
    project = makeProject(rig, 'demo');
    await openProject(rig, project, 'demo');
    await rig.click('[data-testid=agent-option][data-agent-id=claude-code]', 'the Claude Code worker');
    const s = await until((x) => x.agentId === 'claude-code' && idle(x), 'a ready Claude Code session');
    sessionId = s.sessionId;
    assert.equal(s.messages.length, 0);
    assert.equal(s.mode, 'default');
    await rig.shot('session-ready');
  });

  it('a prompt streams its reply, which is shown as Markdown', async () => {
    await rig.value(collectChunks, sessionId);
    await send('Answer in MARKDOWN please');
    const s = await until(
      (x) => idle(x) && x.messages.some((m) => m.role === 'assistant' && m.text.includes('second item')),
      'the Markdown reply',
    );
    assert.equal(s.sessionId, sessionId);
    assert.ok(s.messages.some((m) => m.role === 'user' && m.text.includes('Answer in MARKDOWN please')), JSON.stringify(s));
    // A block may show its text for a frame or two before it renders (the page spreads mounting
    // work over frames).
    const readMarkdown = () => rig.value((sel) => {
      const m = [...document.querySelectorAll(sel)].pop();
      const body = m.querySelector('[data-testid=markdown]');
      return {
        strong: [...body.querySelectorAll('strong')].map((e) => e.textContent),
        code: [...body.querySelectorAll('code')].map((e) => e.textContent),
        items: [...body.querySelectorAll('li')].map((e) => e.textContent.trim()),
        raw: body.textContent.includes('**'),
      };
    }, ASSISTANT);
    const md = await untilState(rig, readMarkdown, (m) => !m.raw && m.items.length >= 2, 'the reply rendered as Markdown', 30_000);
    assert.deepEqual(md, { strong: ['bold text'], code: ['inline code'], items: ['first item', 'second item'], raw: false });
    // The agent streamed the reply in pieces. The sidecar's model proxy hands it the upstream's
    // stream whole once that has ended, so the pieces come close together, and the program joins
    // the pieces that wait for the page together: the page gets the reply in one piece or more,
    // whole, once and in order.
    const relayed = await untilState(rig, async () => relayedChunks(sessionId), (c) => c.join('') === MARKDOWN,
      'the reply in the traffic log', 10_000);
    assert.ok(relayed.filter(Boolean).length > 1, `the agent sent the reply in ${relayed.length} piece(s)`);
    assert.equal((await rig.value(() => window.__chunks)).join(''), MARKDOWN);
    await rig.shot('markdown-reply');
  });

  it('a tool use shows its tool-call card and permission card; allowing it writes the file', async () => {
    const file = join(project, 'hello.txt');
    await send(`Please WRITE_FILE ${file}`);
    const asked = await until((x) => x.permissionCards.length === 1 && x.toolCalls.length >= 1, 'the permission card');
    assert.deepEqual(asked.options.map((o) => o.kind).sort(), ['allow_always', 'allow_once', 'reject_once']);
    const call = asked.toolCalls.find((t) => t.id === asked.permissionCards[0]);
    assert.ok(call, `a tool-call card for ${asked.permissionCards[0]}: ${JSON.stringify(asked.toolCalls)}`);
    assert.equal(existsSync(file), false, 'nothing is written before the answer');
    await rig.shot('tool-call-waiting-for-permission');
    await rig.click(`${P} [data-testid=permission-option][data-kind=allow_once]`, 'the Allow option');
    const done = await until(
      (x) => idle(x) && x.permissionCards.length === 0 && x.messages.some((m) => m.text.includes('The file is written.')),
      'the end of the tool turn',
    );
    assert.equal(readFileSync(file, 'utf8'), WRITTEN);
    assert.equal(done.toolCalls.find((t) => t.id === call.id)?.status, 'completed', JSON.stringify(done.toolCalls));
    await rig.shot('tool-call-completed-file-written');
  });

  it('a second prompt is stopped mid-turn', async () => {
    const before = model.requests.length;
    await send('HOLD the line');
    await until((x) => x.stop > 0, 'the stop button');
    const deadline = Date.now() + 120_000;
    while (!model.requests.slice(before).some((r) => lastUserTurn(r).text.includes('HOLD'))) {
      assert.ok(Date.now() < deadline, 'the held model call never came');
      await sleep(100);
    }
    await rig.shot('turn-running');
    await rig.click(`${P} [data-testid=stop-button]`, 'the stop button');
    const s = await until((x) => x.stopped > 0 && idle(x), 'the stopped turn');
    assert.equal(s.stop, 0);
    await rig.shot('turn-stopped');
  });

  it('the mode selector switches the agent to Accept Edits', async () => {
    await rig.click(`${P} [data-testid=mode-selector]`, 'the mode selector');
    await rig.waitFor(
      () => document.querySelectorAll('[data-testid=mode-option]').length > 1,
      'the list of modes',
    );
    const offered = await rig.value(() =>
      [...document.querySelectorAll('[data-testid=mode-option]')].map((o) => o.dataset.modeId));
    assert.ok(offered.includes('default') && offered.includes('acceptEdits'), JSON.stringify(offered));
    await rig.shot('mode-list');
    await rig.click('[data-testid=mode-option][data-mode-id=acceptEdits]', 'the Accept Edits mode');
    const s = await until((x) => x.mode === 'acceptEdits', 'the selector showing Accept Edits');
    assert.match(s.modeName, /Accept Edits/);
    // The switch reached the agent, for this session, and the agent took it: the sidecar's
    // traffic log holds the request and the agent's answer.
    const answer = () => {
      const lines = traffic();
      const ask = lines.find((l) => l.method === 'session/set_mode' && l.params?.modeId === 'acceptEdits');
      if (!ask) return null;
      assert.equal(ask.params.sessionId, sessionId);
      return lines.find((l) => l.kind === 'response' && l.id === ask.id && l.sender === 'agent') ?? null;
    };
    let answered;
    for (const deadline = Date.now() + 60_000; !(answered = answer()); await sleep(100)) {
      assert.ok(Date.now() < deadline, 'the agent never answered the mode switch');
    }
    assert.ok(answered.result?.Ok, JSON.stringify(answered));
    await rig.shot('mode-switched');
  });
});
