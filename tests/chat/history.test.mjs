// Past sessions in the real window: the program's session-listing commands through its bridge,
// and the chat history menu of the worker's header driven as a user does. The transcript is the
// one the real Claude Code adapter writes while it talks to the scripted Anthropic endpoint.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Rig, claudeEnv, makeProject, openProject, panelState, scriptedProgram, untilState } from './harness.mjs';

const PROMPT = 'Tell me about HISTORY lists';
const REPLY = 'History replies, in several words.';

function script(body) {
  if (!(body.tools ?? []).length) return { text: 'Side answer.' };
  return { text: REPLY };
}

let model;
let rig;
const setup = scriptedProgram(script, 'history', (s) => ({ model, rig } = s));

const P = '[data-testid=chat-panel][data-visible=true]';
const encode = (p) => p.replace(/[^A-Za-z0-9]/g, '-');

// Waits until `check` holds for the panel's state.
const until = (check, what, ms) => untilState(rig, () => rig.value(panelState), check, what, ms);

// Under WebDriver the desktop program sometimes dies of a segfault inside WebKitGTK's JavaScript
// engine (in the engine's own release of its idle context, or in the automation's inspector); its
// WebDriver session is then gone. The scenario then runs once more on a new program, from the
// start; a second death, and every other failure, fails the test.
function programDied(error) {
  return /page crash or hang|invalid session id|"unknown error"/.test(String(error?.message ?? error));
}

async function step(name, body) {
  try {
    await body();
  } catch (error) {
    if (error && typeof error === 'object' && 'message' in error) error.message = `${name}: ${error.message}`;
    throw error;
  }
}

const idle = (s) => s.status === 'available' && s.sessionId !== '' && s.send > 0;

async function scenario() {
  let project;
  let first;
  let transcript;

  await step('a conversation with the real adapter leaves its transcript', async () => {
    project = makeProject(rig, 'history');
    await openProject(rig, project, 'history');
    await rig.click('[data-testid=agent-option][data-agent-id=claude-code]', 'the Claude Code worker');
    const started = (await until((x) => x.agentId === 'claude-code' && idle(x), 'a ready session')).sessionId;
    // A worker may have started its session before the project was open (a busy machine lets the
    // start overtake the switch), and that session's transcript lives under the folder it started
    // in; a new chat is surely the project's.
    await rig.click('[data-testid=conversation-header] .conversation-header-right .button.small', 'New Chat');
    first = (await until((x) => idle(x) && x.sessionId !== started, 'a session of the project')).sessionId;
    await rig.type(`${P} [data-testid=composer-input]`, PROMPT, 'the composer');
    await rig.click(`${P} [data-testid=send-button]:not([disabled])`, 'the send button');
    await until((x) => idle(x) && x.messages.some((m) => m.role === 'assistant' && m.text.includes(REPLY)), 'the reply');
    transcript = join(rig.sandbox.home, '.claude', 'projects', encode(project), `${first}.jsonl`);
    // The adapter writes its transcript on its own schedule, which a busy machine stretches.
    for (let i = 0; i < 1200 && !(existsSync(transcript) && readFileSync(transcript, 'utf8').includes(REPLY)); i++) await sleep(100);
    assert.ok(existsSync(transcript), transcript);
  });

  await step('the listing commands pass the sidecar\'s answers through', async () => {
    const got = await rig.value(async (projectPath, projectId, sessionId) => {
      const q = window.__QUARN__;
      const mine = await q.invoke('service_list_sessions_for_project', { projectPath, agentType: 'claude-code' });
      const every = await q.invoke('service_list_sessions_for_project', { projectPath });
      const none = await q.invoke('service_list_sessions_for_project', { projectPath, agentType: 'no-such-agent' });
      const all = await q.invoke('service_list_sessions_all');
      const history = await q.invoke('service_claude_load_session_history', { sessionId, projectId });
      const missing = await q.invoke('service_claude_load_session_history', { sessionId: 'nope', projectId }).catch((e) => String(e));
      return { mine, every, none, all, history, missing };
    }, project, encode(project), first);
    const entry = got.mine.find((e) => e.session_id === first);
    assert.ok(entry, JSON.stringify(got.mine));
    assert.equal(entry.file_path, transcript);
    assert.equal(entry.project_path, encode(project));
    assert.equal(entry.first_message, PROMPT);
    assert.equal(entry.agent_type, 'claude-code');
    assert.ok(got.every.some((e) => e.session_id === first));
    assert.deepEqual(got.none, []);
    assert.ok(got.all.some((e) => e.session_id === first));
    const jq = execFileSync('jq', ['-c', '-S', '.'], { input: readFileSync(transcript) }).toString().trim().split('\n');
    // The same values in file order (the page's objects need not keep the wire's key order).
    assert.deepEqual(got.history, jq.map((l) => JSON.parse(l)));
    assert.match(got.missing, new RegExp(`Session file not found: nope \\(project: ${encode(project)}\\)`));
  });

  await step('the history menu lists the session with its title and time', async () => {
    await rig.click('[data-testid=conversation-header] .conversation-header-right .button.small', 'New Chat');
    await until((x) => idle(x) && x.sessionId !== first && x.messages.length === 0, 'a new, empty session');
    await rig.click('[data-testid=chat-history-button]', 'the Chat history button');
    const s = await until((x) => x.items.some((i) => i.sessionId === first), 'the stored session in the menu');
    const item = s.items.find((i) => i.sessionId === first);
    assert.equal(item.title, PROMPT);
    assert.match(item.time, /^(just now|\d+m ago)$/);
    assert.equal(item.held, false);
    await rig.shot('history-menu');
  });

  await step('choosing it replays the conversation into the panel on the same instance', async () => {
    // The adapter runs the agent's own program from inside its package, so only the processes
    // whose parent is not one of them are counted. (The page the rig started with may have left an
    // instance behind when the project was opened by a reload; the load must add none.)
    const adapterRoots = () => {
      const adapters = rig.sandboxPids().filter((pid) => {
        try {
          return readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('claude-code-acp');
        } catch {
          return false;
        }
      });
      const parent = (pid) => {
        try {
          return Number(readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '').split(' ')[1]);
        } catch {
          return 0;
        }
      };
      const show = (pid) => {
        try {
          return `${pid}<-${parent(pid)}: ${readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ')}`;
        } catch {
          return `${pid}: gone`;
        }
      };
      return { roots: adapters.filter((pid) => !adapters.includes(parent(pid))), shown: adapters.map(show).join('\n') };
    };
    const before = adapterRoots().roots;
    await rig.click(`[data-testid=chat-history-item][data-session-id="${first}"]`, 'the stored session');
    const s = await until(
      (x) => x.sessionId === first && x.messages.some((m) => m.role === 'user' && m.text.includes(PROMPT)) &&
        x.messages.some((m) => m.role === 'assistant' && m.text.includes(REPLY)),
      'the replayed conversation',
    );
    assert.equal(s.messages.filter((m) => m.role === 'user').length, 1, JSON.stringify(s.messages));
    await until(idle, 'the loaded session ready');
    await rig.shot('history-loaded');
    // The load reused the worker's instance: no adapter process tree was added.
    const after = adapterRoots();
    assert.deepEqual(after.roots, before, `adapter processes:\n${after.shown}`);
  });

  await step('the bin removes the stored session and its file', async () => {
    await rig.click('[data-testid=chat-history-button]', 'the Chat history button');
    const s = await until((x) => x.items.some((i) => i.sessionId === first), 'the menu again');
    assert.equal(s.items.find((i) => i.sessionId === first).held, true);
    await rig.click(`[data-testid=chat-history-item][data-session-id="${first}"] [data-testid=chat-history-remove]`, 'Remove');
    await until((x) => !x.items.some((i) => i.sessionId === first), 'the item gone');
    assert.equal(existsSync(transcript), false);
    await rig.shot('history-removed');
  });
}

describe('past sessions in the window', () => {
  it('lists, replays and removes a stored conversation', async () => {
    try {
      await scenario();
    } catch (error) {
      if (!programDied(error)) throw error;
      console.error(`[history e2e] the desktop program died (${error.message}); the scenario runs again on a new program`);
      await rig.stop().catch(() => {});
      rig = await Rig.start({ env: claudeEnv(model.url), name: 'history-again' });
      setup.rig = rig;
      await scenario();
    }
  });
});
