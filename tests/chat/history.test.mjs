// Past sessions in the real window: the program's session-listing commands through its bridge,
// and the chat history menu of the worker's header driven as a user does; then reloads of the
// page and the window's close through the window manager, on the same program. The transcript is the
// one the real Claude Code adapter writes while it talks to the scripted Anthropic endpoint.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { parentPid, procFile, processAlive } from '../desktop/harness.mjs';
import { Rig, claudeEnv, makeProject, openProject, panelState, scriptedProgram, thisTurn, untilState } from './harness.mjs';

const PROMPT = 'Tell me about HISTORY lists';
const REPLY = 'History replies, in several words.';
const NOTES = 'notes.txt';
const TODO = [
  { content: 'Read the notes', activeForm: 'Reading the notes' },
  { content: 'Write the answer', activeForm: 'Writing the answer' },
];
// The stored user of the sign-in, as the accounts keep it.
const USER = { id: 'u-ada', username: 'Ada', email: 'ada@example.org', avatar_url: '', provider: 'tessor-auth' };

// The history prompt makes a plan, reads a file under it and completes the plan before it
// answers; every other prompt is answered at once.
function script(body) {
  if (!(body.tools ?? []).length) return { text: 'Side answer.' };
  const { prompt, used } = thisTurn(body);
  if (!prompt.includes('HISTORY')) return { text: 'Short answer.' };
  const todos = (status) => TODO.map((t, i) => ({ ...t, status: status(i) }));
  if (!used.includes('TodoWrite')) return { toolUse: { name: 'TodoWrite', input: { todos: todos((i) => (i === 0 ? 'in_progress' : 'pending')) } } };
  if (!used.includes('Read')) return { toolUse: { name: 'Read', input: { file_path: notesPath } } };
  if (used.filter((n) => n === 'TodoWrite').length < 2) return { toolUse: { name: 'TodoWrite', input: { todos: todos(() => 'completed') } } };
  return { text: REPLY };
}
let notesPath = '';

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

// The page has drawn what it shows now (a picture taken at once may show an older frame).
const drawn = () =>
  rig.waitFor(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => r(true), 300)))), 'a drawn page');

const idle = (s) => s.status === 'available' && s.sessionId !== '' && s.send > 0;

// The agent's process trees of this run: the adapter processes whose parent is not one of them
// (the adapter runs the agent's own program from inside its package).
function agentTrees() {
  const adapters = rig.sandboxPids().filter((pid) => procFile(pid, 'cmdline').includes('claude-code-acp'));
  const roots = adapters.filter((pid) => !adapters.includes(parentPid(pid)));
  return { roots, shown: adapters.map((pid) => `${pid}<-${parentPid(pid)}: ${procFile(pid, 'cmdline').replaceAll('\0', ' ')}`).join('\n') };
}

// What the visible panel shows of the stored conversation: its messages, its tool calls and the
// titles of its tool groups (a group under a plan step carries the step as its title).
const shownConversation = () =>
  rig.value(() => {
    const panel = document.querySelector('[data-testid=chat-panel][data-visible=true]');
    const all = (id) => [...(panel?.querySelectorAll(`[data-testid=${id}]`) ?? [])];
    return {
      users: all('message').filter((m) => m.dataset.role === 'user').map((m) => m.innerText.trim()),
      replies: all('message').filter((m) => m.dataset.role === 'assistant').map((m) => m.innerText.trim()),
      tools: all('tool-call').map((t) => `${t.dataset.kind}:${t.dataset.status}`),
      groups: all('tool-group').map((g) => g.innerText.split('\n')[0].trim()),
      stopped: all('conversation-stopped').length,
    };
  });

async function sendAndWait(text, reply) {
  await rig.type(`${P} [data-testid=composer-input]`, text, 'the composer');
  await rig.click(`${P} [data-testid=send-button]:not([disabled])`, 'the send button');
  return until((x) => idle(x) && x.messages.some((m) => m.role === 'assistant' && m.text.includes(reply)), `the reply to "${text}"`);
}

async function scenario() {
  let project;
  let first;
  let transcript;

  await step('a signed-in user is greeted on the welcome page', async () => {
    project = makeProject(rig, 'history');
    notesPath = join(project, NOTES);
    writeFileSync(notesPath, 'The notes of the history test.\n');
    // The accounts keep the signed-in user in their store file; the reload below reads it.
    await rig.value(async (user) => {
      const q = window.__QUARN__;
      const rid = await q.invoke('plugin:store|load', { path: 'quarn-auth-store.dat', options: { autoSave: true } });
      await q.invoke('plugin:store|set', { rid, key: 'user', value: user });
      await q.invoke('plugin:store|save', { rid });
    }, USER);
    await openProject(rig, project, 'history', async () => {
      const greeting = await rig.waitForValue(
        () => document.querySelector('[data-testid=welcome-greeting]')?.textContent?.startsWith('Hello') &&
          document.querySelector('[data-testid=welcome-greeting]').textContent,
        'the greeting of the signed-in user',
      );
      assert.equal(greeting, 'Hello, Ada. Upgrade');
      await drawn();
      // The strip's profile button shows the user's picture (the fallback one: the user has none).
      await rig.shot('welcome-signed-in');
    });
    const avatar = await rig.waitForValue(() => document.querySelector('[data-testid=profile-button] img')?.getAttribute('src'), 'the avatar');
    assert.equal(avatar, '/user-avatar.png');
  });

  await step('a turn with a plan and a tool call leaves its transcript', async () => {
    await rig.click('[data-testid=agent-option][data-agent-id=claude-code]', 'the Claude Code worker');
    const started = (await until((x) => x.agentId === 'claude-code' && idle(x), 'a ready session')).sessionId;
    // A worker may have started its session before the project was open (a busy machine lets the
    // start overtake the switch), and that session's transcript lives under the folder it started
    // in; a new chat is surely the project's.
    await rig.click('[data-testid=conversation-header] .conversation-header-right .button.small', 'New Chat');
    first = (await until((x) => idle(x) && x.sessionId !== started, 'a session of the project')).sessionId;
    // The plan panel above the composer, as drawn once the turn has ended: it fades out.
    await rig.value(() => {
      const seen = (window.__planPanel = { shown: false, fading: null, later: null });
      const look = () => {
        const el = document.querySelector('[data-testid=chat-panel][data-visible=true] [data-testid=plan-panel]');
        if (!el) return;
        if (el.dataset.fading !== 'true') {
          seen.shown = true;
          return;
        }
        if (seen.fading) return;
        const cs = getComputedStyle(el);
        seen.fading = { property: cs.transitionProperty, duration: cs.transitionDuration, pointerEvents: cs.pointerEvents };
        // A few frames on, the panel is on its way out.
        requestAnimationFrame(() => requestAnimationFrame(() => {
          if (el.isConnected) seen.later = Number(getComputedStyle(el).opacity);
        }));
      };
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-fading'] });
      return true;
    });
    await sendAndWait(PROMPT, REPLY);
    const fade = await rig.waitForValue(
      () => !document.querySelector('[data-testid=chat-panel][data-visible=true] [data-testid=plan-panel]') && window.__planPanel,
      'the plan panel gone',
    );
    assert.equal(fade.shown, true, JSON.stringify(fade));
    assert.deepEqual(fade.fading, { property: 'opacity', duration: '0.3s', pointerEvents: 'none' }, JSON.stringify(fade));
    assert.ok(fade.later === null || fade.later < 1, JSON.stringify(fade));
    const live = await shownConversation();
    assert.deepEqual(live.tools, ['read:completed'], JSON.stringify(live));
    assert.deepEqual(live.groups, ['Read the notes'], JSON.stringify(live));
    transcript = join(rig.sandbox.home, '.claude', 'projects', encode(project), `${first}.jsonl`);
    // The adapter writes its transcript on its own schedule, which a busy machine stretches.
    for (let i = 0; i < 1200 && !(existsSync(transcript) && readFileSync(transcript, 'utf8').includes(REPLY)); i++) await sleep(100);
    assert.ok(existsSync(transcript), transcript);
  });

  await step('a toast sits above the composer, clear of its send button', async () => {
    await rig.click('.project-menu .menu-trigger', 'the project menu');
    await rig.click('.project-menu .menu-sub .menu-item', 'Copy Path');
    const place = await rig.waitForValue(() => {
      const toast = document.querySelector('[data-sonner-toast]');
      const form = document.querySelector('[data-testid=chat-panel][data-visible=true] [data-testid=composer]');
      const send = document.querySelector('[data-testid=chat-panel][data-visible=true] [data-testid=send-button]');
      if (!toast || !form || !send || toast.getBoundingClientRect().height === 0) return false;
      const r = (el) => {
        const b = el.getBoundingClientRect();
        return { top: b.top, bottom: b.bottom, left: b.left, right: b.right, text: el.innerText?.trim().slice(0, 40) };
      };
      return { toast: r(toast), form: r(form), send: r(send) };
    }, 'a toast beside the composer');
    await rig.shot('toast-above-composer');
    // The toast may still slide in: its final place is no lower than where it is drawn now plus
    // its own height, so the check waits for it to settle first.
    const settled = await rig.waitForValue(() => {
      const toast = document.querySelector('[data-sonner-toast]');
      return toast && toast.dataset.mounted === 'true' && toast.getBoundingClientRect().bottom;
    }, 'the toast in place');
    assert.ok(settled <= place.form.top, `toast ends at ${settled}, the composer starts at ${place.form.top}: ${JSON.stringify(place)}`);
    assert.ok(settled <= place.send.top, `toast over the send button: ${JSON.stringify(place)}`);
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

  await step('the history menu lists the session and offers no removal', async () => {
    await rig.click('[data-testid=conversation-header] .conversation-header-right .button.small', 'New Chat');
    await until((x) => idle(x) && x.sessionId !== first && x.messages.length === 0, 'a new, empty session');
    await rig.click('[data-testid=chat-history-button]', 'the Chat history button');
    const s = await until((x) => x.items.some((i) => i.sessionId === first), 'the stored session in the menu');
    const item = s.items.find((i) => i.sessionId === first);
    assert.equal(item.title, PROMPT);
    assert.match(item.time, /^(just now|\d+m ago)$/);
    assert.equal(item.held, false);
    // Nothing in the menu but its search field and its rows: no control removes a stored session.
    const controls = await rig.value(() =>
      [...document.querySelectorAll('[data-testid=chat-history-menu] button, [data-testid=chat-history-menu] [role=button]')].map(
        (b) => b.getAttribute('aria-label') ?? b.textContent,
      ),
    );
    assert.deepEqual(controls, []);
    await rig.shot('history-menu');
  });

  // Loading the stored session, then New Chat, then loading it again: each replay ends, shows
  // the plan's step and the completed tool call, and leaves a composer that sends.
  for (const round of ['first', 'second']) {
    await step(`loading the stored session (${round} time) replays it as it was stored`, async () => {
      if (round === 'second') {
        await rig.click('[data-testid=conversation-header] .conversation-header-right .button.small', 'New Chat');
        await until((x) => idle(x) && x.sessionId !== first && x.messages.length === 0, 'a new, empty session');
        await rig.click('[data-testid=chat-history-button]', 'the Chat history button');
        await until((x) => x.items.some((i) => i.sessionId === first), 'the stored session in the menu');
      }
      const before = agentTrees().roots;
      await rig.click(`[data-testid=chat-history-item][data-session-id="${first}"]`, 'the stored session');
      await until(
        (x) => x.sessionId === first && x.messages.some((m) => m.role === 'user' && m.text.includes(PROMPT)) &&
          x.messages.some((m) => m.role === 'assistant' && m.text.includes(REPLY)) && idle(x),
        'the replayed conversation, ready',
      );
      // The replay ended: its tool calls are closed as stored and the plan's step titles their group.
      const conversation = await shownConversation();
      assert.deepEqual(conversation.users, [PROMPT], JSON.stringify(conversation));
      assert.deepEqual(conversation.tools, ['read:completed'], JSON.stringify(conversation));
      assert.deepEqual(conversation.groups, ['Read the notes'], JSON.stringify(conversation));
      assert.equal(conversation.stopped, 0, JSON.stringify(conversation));
      await rig.shot(`history-loaded-${round}`);
      // The load reused the worker's instance: no adapter process tree was added.
      const after = agentTrees();
      assert.deepEqual(after.roots, before, `adapter processes:\n${after.shown}`);
    });
  }

  await step('the composer sends in the loaded session', async () => {
    await sendAndWait('After the second load', 'Short answer.');
  });

  await step('the stored session\'s file is still there', async () => {
    assert.ok(existsSync(transcript), transcript);
  });
}

// Three reloads of the page, a turn after each: the agent process trees never outnumber those of
// the one open project before the first reload.
async function reloads() {
  const before = agentTrees();
  assert.ok(before.roots.length >= 1, before.shown);
  for (let n = 1; n <= 3; n++) {
    await step(`reload ${n}`, async () => {
      await rig.value(() => {
        window.__quarnBeforeReload = true;
        location.reload();
      });
      await rig.waitFor(() => !window.__quarnBeforeReload && document.querySelector('[data-testid=workspace]')?.dataset.welcome === 'off', 'the reloaded workspace');
      await until((x) => x.agentId === 'claude-code' && idle(x), 'a ready session after the reload');
      await sendAndWait(`A prompt after reload ${n}`, 'Short answer.');
      // The old page's instances end as the new page commits; their processes take a moment to go.
      let now = agentTrees();
      for (let i = 0; i < 100 && now.roots.length > before.roots.length; i++) {
        await sleep(100);
        now = agentTrees();
      }
      console.log(`[history e2e] agent process trees after reload ${n}: ${now.roots.length} (before the first: ${before.roots.length})`);
      assert.ok(now.roots.length <= before.roots.length, `after reload ${n}:\n${now.shown}\nbefore:\n${before.shown}`);
    });
  }
}

// The window closed through the window manager with reports on: "app_terminate" reaches the
// collector named on the "Usage Reports" page before the program exits, and the program exits.
async function closeThroughTheWindowManager() {
  const reports = [];
  let exitedAt = 0;
  // The page posts from its own origin, so the collector answers the browser's preflight.
  const collector = createServer((req, res) => {
    let text = '';
    req.on('data', (c) => (text += c));
    req.on('end', () => {
      res.setHeader('access-control-allow-origin', '*');
      if (req.method === 'OPTIONS') {
        res.writeHead(204, { 'access-control-allow-methods': 'POST', 'access-control-allow-headers': 'content-type' });
        res.end();
        return;
      }
      if (req.url === '/api/v1/event/report') reports.push({ name: JSON.parse(text).element_name, at: Date.now(), beforeExit: exitedAt === 0 });
      res.end('{}');
    });
  });
  await new Promise((r) => collector.listen(0, '127.0.0.1', r));
  try {
    const url = `http://127.0.0.1:${collector.address().port}`;
    await step('reports are turned on with the local collector', async () => {
      await rig.click('[data-testid=conversation-header] [aria-label=Settings]', 'Settings');
      await rig.click('[data-testid=settings-tab-usage-reports]', 'Usage Reports');
      await rig.click('[data-testid=usage-reports-switch][aria-checked=false]', 'the reports switch');
      // The address is taken when the field is left (Tab).
      await rig.type('[data-testid=usage-reports-collector]', `${url}\uE004`, 'the collector address');
      await rig.waitFor(() => document.querySelector('[data-testid=usage-reports-switch]')?.getAttribute('aria-checked') === 'true', 'reports on');
      await drawn();
      await rig.shot('usage-reports');
    });
    await step('closing through the window manager', async () => {
      // The job forker and the guardian of the sidecar's job are forks of the program, with its
      // command line, but names of their own.
      const program = rig.sandboxPids().filter(
        (pid) =>
          procFile(pid, 'cmdline').split('\0')[0] === rig.binary &&
          !['quarn-guardian', 'quarn-jobs'].includes(procFile(pid, 'comm').trim()));
      assert.equal(program.length, 1, `the program's processes: ${program}`);
      const asked = Date.now();
      const close = spawnSync(process.env.QUARN_X11_KEYS, ['close', 'quarn'], { env: rig.env, encoding: 'utf8' });
      assert.equal(close.status, 0, close.stderr);
      for (let i = 0; i < 400 && processAlive(program[0]); i++) await sleep(25);
      exitedAt = Date.now();
      assert.equal(processAlive(program[0]), false, 'the program still runs');
      console.log(`[history e2e] the program exited ${exitedAt - asked} ms after the close request`);
      const terminate = reports.filter((r) => r.name === 'app_terminate');
      assert.equal(terminate.length, 1, JSON.stringify(reports));
      assert.equal(terminate[0].beforeExit, true);
      // The clean-up of the last window takes 300 ms and the service's shutdown; the page's report
      // waits at most 1 s beside it.
      assert.ok(exitedAt - asked < 5000, `exit took ${exitedAt - asked} ms`);
    });
  } finally {
    collector.closeAllConnections();
    await new Promise((r) => collector.close(r));
  }
}

describe('past sessions in the window', () => {
  it('lists a stored conversation and replays it, twice, without removing it', async () => {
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

  it('a reload of the page leaves no agent processes behind', async () => {
    await reloads();
  });

  it('the window closed through the window manager reports its end before the program exits', async () => {
    await closeThroughTheWindowManager();
  });
});
