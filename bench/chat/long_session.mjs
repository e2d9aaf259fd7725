// A long chat session: T turns (default 200) in one session of the real window, and what a turn
// costs the page at its start and at its end.
//
//   node long_session.mjs <build dir> [turns]
//
// The real `quarn` under Xvfb with its real sidecar and the real Claude Code adapter of the build's
// agent archive; only the Anthropic Messages endpoint is scripted (the turns of long_script.mjs: a
// plain Markdown reply, a new file written, an existing file read and edited, by threes); the
// write and the edit each ask the user's permission, which the page's own monitor grants the
// moment its card appears (a click on "allow_once", as a user's). Each prompt is typed into the
// composer and sent with Enter.
//   - time of a turn: from the Enter key to the frame that shows the turn's last reply with the
//     session idle again (and, for a write or edit, the round's summary card). "Turn n" below is,
//     over the 12 turns up to n, the mean of the three kinds' medians (turnTime): a busy machine's
//     stalls fall on single turns.
//   - the same turns without the window, first (agent_alone.mjs): the sidecar and the agent on
//     their own, driven over the protocol. Their growth is the agent's (its requests carry the
//     whole history), and it is part of the session's whatever the page and the program do.
//   - the same turns in the window with a scripted agent, after the session: a fresh window whose
//     "claude-code" archive holds stream_agent.js, which answers each prompt with the updates,
//     permission questions, file writes and last replies the real adapter sends for it (so the page
//     shows the same cards; each round's cards are checked against the Claude Code session's),
//     without a model and with the same work at every turn. Its turn times and processor time per
//     turn are what the program and the page add, and their growth is theirs alone.
//   - where a turn's time goes: from the Enter key to the agent's first request at the model server,
//     from the model's last reply to the frame that shows the turn's end, and for each permission
//     question from the model's tool call to the page's answer (the relay: the page, the program,
//     the sidecar and the agent's handling of the messages); from an answer to the agent's next
//     request (the agent running the tool); and the processor time of each process in the turn.
//   - memory: the private pages (Private_Clean + Private_Dirty, /proc/<pid>/smaps_rollup) of the
//     page's WebKit web process, each taken once the page is idle: the least of three samples a
//     second apart and, after a burst of garbage, of ten more. The growth from turn 20 to the last
//     turn is the trend of those taken at both ends and every 20th turn between them (the median of
//     their pairwise slopes): a single sample can catch the engine before it gave its garbage back. (The two
//     ends' difference and the Pss are reported beside it.)
//   - the static DOM cost of the same messages: the list's markup (outerHTML, inside shallow copies
//     of its ancestors, with the page's style sheets) at turn 20 and at the last turn, each written
//     as the whole document of a fresh window of the program and measured as above, in pairs of
//     windows, one of each copy; its cost is the median of the pairs' differences (staticCost). A
//     cost that stays at or below zero ends the run with an error: there is nothing to set the
//     growth against.
//   - frame work (a diagnostic): the page's own time in a frame that scrolls the list by a pixel and
//     changes a text at its end, at turn 20 and at the last turn.
// Page counts after each measured turn (DOM nodes, mounted messages, list entries, the conversation
// store's sessions) go to stderr with LONG_SESSION_VERBOSE=1, and a picture of the scripted
// session's window after its last turn is kept (its path on stderr).
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { startAnthropicScript } from '../../tests/hub/anthropic_script.mjs';
import { Rig, claudeEnv, makeProject, openProject, trafficRecords } from '../../tests/chat/harness.mjs';
import { programWithBenchAgent } from '../../tests/chat/agent_program.mjs';
import { agentAlone } from './agent_alone.mjs';
import { EDITED_FILE, editOf, lastReply, makeScript, median, turnOf, turnTime, writtenText } from './long_script.mjs';

const [buildArg, turnsArg] = process.argv.slice(2);
const build = path.resolve(buildArg ?? 'build/release');
const TURNS = Number(turnsArg ?? 200);
const EARLY = Math.min(20, TURNS);
// Between turn 20 and the last, the memory is taken every this many turns.
const MEMORY_EVERY = 20;
const VERBOSE = process.env.LONG_SESSION_VERBOSE === '1';
const P = '[data-testid=chat-panel][data-visible=true]';

// What the scripted model server saw of each turn, by turn number (see makeScript).
const served = new Map();

// Installed once: the Enter key of each prompt starts that turn's clock.
function installClock() {
  window.__long = { t0: 0, wall0: 0, clicks: [] };
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    window.__long.t0 = performance.now();
    window.__long.wall0 = Date.now();
    window.__long.clicks = [];
  }, { capture: true });
  return true;
}

// Resolves once the turn is over on the page: its last reply shown, the session idle and, for a
// write or edit, one more summary card than before; grants each permission question on the way.
// The check runs every 5 ms, so it looks only at the newest round of the list and at elements it
// found before (while they are on the page): a walk over the whole document per check would grow
// with the history and take the page's own time from the turn it measures.
function awaitTurn(done, cardsBefore, wantCard, waitMs) {
  const P = '[data-testid=chat-panel][data-visible=true]';
  const called = performance.now();
  const held = {};
  const find = (name, css) => {
    if (!held[name]?.isConnected) held[name] = document.querySelector(css);
    return held[name];
  };
  return new Promise((resolve) => {
    const check = () => {
      const column = find('column', `${P} [data-testid=conversation-list] .conversation-column`);
      const round = column?.lastElementChild;
      const allow = round?.querySelector('[data-testid=permission-card] [data-testid=permission-option][data-kind=allow_once]');
      if (allow && !allow.dataset.benchClicked) {
        allow.dataset.benchClicked = '1';
        window.__long.clicks.push(Date.now());
        allow.click();
      }
      const status = find('status', `${P} [data-testid=session-status]`)?.dataset.status;
      const replies = round?.querySelectorAll('[data-testid=message][data-role=assistant]') ?? [];
      const last = replies[replies.length - 1];
      const card = !wantCard || !!round?.querySelector('[data-testid=edit-summary]');
      if (status === 'available' && last?.textContent.includes(done) && card &&
          !find('composer', `${P} [data-testid=composer]`)?.querySelector('[data-testid=stop-button]')) {
        // The frame that shows it.
        requestAnimationFrame(() => {
          const { t0, wall0, clicks } = window.__long;
          const ms = performance.now() - t0;
          // What the round shows, after the clock: its tool calls, permission cards and summary.
          const tools = [...round.querySelectorAll('[data-testid=tool-call]')]
            .map((t) => `${t.dataset.kind}:${t.dataset.status}${t.querySelector('[data-testid=diff-counts]')?.textContent ?? ''}`);
          const view = `${tools.join(' ')} | ${round.querySelectorAll('[data-testid=permission-card]').length} permission cards | ` +
            (round.querySelector('[data-testid=edit-summary]')?.textContent ?? 'no summary');
          resolve({ ms, cards: cardsBefore + (wantCard ? 1 : 0), enterAt: wall0, paintAt: Date.now(), clicks, view });
        });
        return;
      }
      if (performance.now() - called > waitMs) {
        // What the page shows of the turn so far, for the report of a turn that does not end.
        const shown = {
          status,
          lastReply: last?.textContent.slice(-120),
          summaryCard: !!round?.querySelector('[data-testid=edit-summary]'),
          permissionCard: !!round?.querySelector('[data-testid=permission-card]'),
          stopButton: !!find('composer', `${P} [data-testid=composer]`)?.querySelector('[data-testid=stop-button]'),
          toolCalls: [...(round?.querySelectorAll('[data-testid=tool-call]') ?? [])].map((t) => t.dataset.status ?? t.textContent.slice(0, 60)),
        };
        resolve({ pending: true, shown });
        return;
      }
      setTimeout(check, 5);
    };
    check();
  });
}

// What the page holds, for the verbose log.
function pageCounts() {
  const P = '[data-testid=chat-panel][data-visible=true]';
  return {
    nodes: document.getElementsByTagName('*').length,
    messages: document.querySelectorAll(`${P} [data-testid=message]`).length,
    entries: Number(document.querySelector(`${P} [data-testid=conversation-list]`)?.dataset.entryCount),
    cards: document.querySelectorAll(`${P} [data-testid=edit-summary]`).length,
  };
}

// The page's own work in a frame that scrolls the list by a pixel and changes a text at its end (as a
// streamed reply does): the time from the frame's callbacks to the end of its layout and paint
// (a message posted from the callback runs once they are done), mean of 20 frames, ms; and the
// time of a forced layout after such a change.
function frameWork() {
  const list = document.querySelector('[data-testid=chat-panel][data-visible=true] [data-testid=conversation-list]');
  const end = list.querySelector('.content-end');
  const note = document.createElement('span');
  end.append(note);
  const t = performance.now();
  note.textContent = 'x';
  void list.scrollHeight;
  const layout = performance.now() - t;
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    let n = 0;
    let start = 0;
    let total = 0;
    channel.port1.onmessage = () => {
      total += performance.now() - start;
      if (++n === 20) {
        note.remove();
        resolve({ frame: Math.round((total / n) * 100) / 100, layout: Math.round(layout * 100) / 100 });
        return;
      }
      requestAnimationFrame(tick);
    };
    const tick = () => {
      start = performance.now();
      list.scrollTop += n % 2 ? 1 : -1;
      note.textContent = `x${n}`;
      channel.port2.postMessage(0);
    };
    requestAnimationFrame(tick);
  });
}

// With `all`, the list scrolled up until it has mounted every round of the chat (it lets the rounds
// above the view go while the user stays at the bottom, and mounts them again as the user scrolls
// up); else back at the bottom.
function mountEveryRound(all) {
  const list = document.querySelector('[data-testid=chat-panel][data-visible=true] [data-testid=conversation-list]');
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  return (async () => {
    if (!all) {
      list.scrollTop = list.scrollHeight;
      await frame();
      return true;
    }
    for (let step = 0; Number(list.dataset.roundsAbove) > 0; step++) {
      if (step > 1000) throw new Error(`${list.dataset.roundsAbove} rounds do not mount`);
      list.scrollTop = 0;
      await frame();
    }
    return true;
  })();
}

// The list's markup inside shallow copies of its ancestors, with the page's style sheets: a static
// copy of what the chat shows.
function staticCopy() {
  const list = document.querySelector('[data-testid=chat-panel][data-visible=true] [data-testid=conversation-list]');
  let html = list.outerHTML;
  for (let el = list.parentElement; el && el !== document.documentElement; el = el.parentElement) {
    const shell = el.cloneNode(false);
    shell.innerHTML = '@@';
    html = shell.outerHTML.replace('@@', html);
  }
  const css = [];
  for (const sheet of document.styleSheets) {
    try {
      for (const rule of sheet.cssRules) css.push(rule.cssText);
    } catch {
      // not readable
    }
  }
  const root = document.documentElement.cloneNode(false);
  root.innerHTML = '<head></head>@@';
  return { html: root.outerHTML.replace('@@', html), css: css.join('\n') };
}

// The page replaced by a static document.
function writeStatic(html, css) {
  document.open();
  document.write(html.replace('<head></head>', `<head><style>${css.replace(/<\/style/gi, '<\\/style')}</style></head>`));
  document.close();
  return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(document.getElementsByTagName('*').length))));
}

// The memory of the window's WebKit web process, kB: its private pages (Private_Clean +
// Private_Dirty, what the process holds of its own), its Pss and its Rss. The Pss counts a share of
// every library page the process maps, and that share changes with the number of other processes
// on the machine that map the same libraries (other WebKit windows, other runs); the private
// pages do not depend on them.
function webProcessMemory(rig) {
  for (const pid of rig.sandboxPids()) {
    try {
      if (!readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitWebProces')) continue;
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? NaN);
      return { pid, private: field('Private_Clean') + field('Private_Dirty'), pss: field('Pss'), rss: field('Rss') };
    } catch {
      // gone
    }
  }
  throw new Error('no WebKit web process of the window');
}

// Garbage for the engine's collector: a burst of short-lived objects makes it collect (a page
// cannot ask for a collection itself, and an idle live page kept tens of MB of garbage past a
// minute).
function churn() {
  let keep = 0;
  for (let r = 0; r < 20; r++) {
    const junk = [];
    for (let i = 0; i < 100_000; i++) junk.push({ i, s: `x${i}` });
    keep += junk.length;
  }
  return keep > 0;
}

// The settled memory of the web process: the least of three samples a second apart and, after a
// burst of garbage and a pause, of ten more (the engine gives freed pages back on timers of its
// own).
async function settledMemory(rig) {
  let best;
  const sample = async (n) => {
    for (let i = 0; i < n; i++) {
      await sleep(1000);
      const m = webProcessMemory(rig);
      if (!best || m.private < best.private) best = m;
    }
  };
  // Before the burst too: the burst's own garbage is at times still held ten seconds later
  // (hundreds of MB in a sample otherwise a few MB from its neighbours).
  await sample(3);
  await rig.value(churn);
  await sleep(2000);
  await sample(10);
  return best;
}

// The growth per turn through points (turn, kB): the median of the slopes between every two points
// (Theil-Sen), which a few samples taken while the engine still held its garbage do not move.
function slope(points) {
  const slopes = [];
  for (let a = 0; a < points.length; a++) {
    for (let b = a + 1; b < points.length; b++) slopes.push((points[b][1] - points[a][1]) / (points[b][0] - points[a][0]));
  }
  return median(slopes);
}

// Processor time of each process of the run so far, ms, summed by command name (the program, its
// sidecar, the WebKit processes, the agent's processes).
function processorTime(rig) {
  const by = {};
  for (const pid of rig.sandboxPids()) {
    try {
      const comm = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      by[comm] = (by[comm] ?? 0) + ((Number(fields[11]) + Number(fields[12])) * 1000) / TICKS_PER_S;
    } catch {
      // gone
    }
  }
  return by;
}
const TICKS_PER_S = 100;

// The program gets the JavaScript engine's settings of this run's environment (JSC_*, such as
// JSC_forceRAMSize, which moves when the web process's collector runs), beside the sandbox's own.
const engineEnv = Object.fromEntries(Object.entries(process.env).filter(([k]) => k.startsWith('JSC_')));
const env = (extra = {}) => ({ WEBKIT_DISABLE_COMPOSITING_MODE: '1', ...engineEnv, ...extra });
const outDir = mkdtempSync(path.join(tmpdir(), 'long-session-'));

// The build tree's `quarn` finds its sidecar and agents in the resource folder beside it in every
// build type.
const binary = path.join(build, 'quarn', 'quarn');
const here = path.dirname(fileURLToPath(import.meta.url));

// The TURNS turns in the rig's ready session of `project`, each typed into the composer and sent
// with Enter and awaited on the page: each turn's time, what its round shows (awaitTurn) and each
// process's processor time in it. `after(i, kind, r, cpu)` runs after turn i, off its clock.
async function runTurns(rig, project, after) {
  await rig.value(installClock);
  const times = [];
  const views = [];
  const cpu = [];
  let cards = 0;
  for (let i = 1; i <= TURNS; i++) {
    const { kind, prompt, done } = turnOf(i, project);
    await rig.waitFor(() => !!document.querySelector('[data-testid=chat-panel][data-visible=true] [data-testid=send-button]'), 'the send button');
    const cpuBefore = processorTime(rig);
    await rig.type(`${P} [data-testid=composer-input]`, `${prompt}\uE007`, 'the composer');
    let r;
    const deadline = Date.now() + 180_000;
    do {
      r = await rig.value(awaitTurn, done, cards, kind !== 'PLAIN', 30_000);
      if (Date.now() > deadline) throw new Error(`turn ${i} (${kind}) did not end: ${JSON.stringify(r.shown)} ${JSON.stringify(await rig.value(pageCounts))}`);
    } while (r.pending);
    cards = r.cards;
    times.push(r.ms);
    views.push(r.view);
    const cpuAfter = processorTime(rig);
    cpu.push(Object.fromEntries(Object.entries(cpuAfter).map(([name, ms]) => [name, ms - (cpuBefore[name] ?? 0)])));
    await after(i, kind, r, cpu[i - 1]);
  }
  return { times, views, cpu };
}

// Opens `project` in the rig's window and waits for its Claude Code worker's session.
async function openSession(rig, project) {
  await openProject(rig, project, 'long');
  await rig.click('[data-testid=agent-option][data-agent-id=claude-code]', 'the Claude Code worker');
  await rig.waitFor(() => {
    const s = document.querySelector('[data-testid=chat-panel][data-visible=true] [data-testid=session-status]');
    return s?.dataset.status === 'available' && !!s.dataset.sessionId;
  }, 'a ready Claude Code session', { ms: 300_000 });
}

// A project folder with the files the edit turns change.
function longProject(rig) {
  const project = makeProject(rig, 'long');
  for (let f = 0; f <= TURNS; f++) writeFileSync(path.join(project, `e${f}.txt`), EDITED_FILE);
  return project;
}

async function session() {
  const model = await startAnthropicScript(makeScript(served));
  const rig = await Rig.start({ binary, env: env(claudeEnv(model.url)), name: 'long-session', outDir });
  try {
    const project = longProject(rig);
    await openSession(rig, project);
    const parts = [];
    const marks = {};
    const memory = [];
    const run = await runTurns(rig, project, async (i, kind, r, cpu) => {
      parts.push(breakdown(r, served.get(i) ?? []));
      if (i === EARLY || i === TURNS) {
        const mark = { memory: await settledMemory(rig), counts: await rig.value(pageCounts), work: await rig.value(frameWork) };
        // The copy holds every round of the chat, also those the list let go above the view.
        await rig.value(mountEveryRound, true);
        marks[i] = { ...mark, copy: await rig.value(staticCopy) };
        await rig.value(mountEveryRound, false);
        memory.push([i, marks[i].memory.private]);
        if (VERBOSE) console.error(`turn ${i}: ${Math.round(r.ms)} ms, ${JSON.stringify(marks[i].memory)} ${JSON.stringify(marks[i].counts)}`);
      } else if (i > EARLY && (i - EARLY) % MEMORY_EVERY === 0) {
        memory.push([i, (await settledMemory(rig)).private]);
      }
      if (VERBOSE) console.error(`turn ${i} ${kind}: ${Math.round(r.ms)} ms ${JSON.stringify(webProcessMemory(rig))} ${JSON.stringify({ ...parts[i - 1], cpu })}`);
      if (i === EARLY || i === TURNS) {
        // measured above
      } else if (VERBOSE && i % 10 === 0) {
        console.error(`turn ${i}: ${Math.round(r.ms)} ms ${JSON.stringify(await rig.value(pageCounts))} pss ${webProcessMemory(rig).pss} kB, frame ${JSON.stringify(await rig.value(frameWork))}`);
      }
    });
    return { ...run, parts, marks, memory };
  } finally {
    await rig.stop({ keepLog: false });
    await model.close();
  }
}

// The same turns in a fresh window with the scripted agent as its Claude Code (stream_agent.js in
// the program's "claude-code" archive): no model server, no marks between the turns. Each round must
// show what the same round of the Claude Code session (`claudeViews`) showed, and at the end the
// agent's last replies (as the sidecar relayed them) and the files it changed must be the scripted
// model's. With LONG_SESSION_VERBOSE=1 the window after its last turn is saved as a picture.
async function scriptedSession(claudeViews) {
  const { root, program } = programWithBenchAgent(build, path.join(here, 'stream_agent.js'), 'long-session-');
  // The picture is kept, in a folder of its own.
  const pictures = VERBOSE ? mkdtempSync(path.join(tmpdir(), 'long-session-pictures-')) : outDir;
  const rig = await Rig.start({ binary: program, env: env(), name: 'long-session-scripted', outDir: pictures });
  try {
    const project = longProject(rig);
    await openSession(rig, project);
    const run = await runTurns(rig, project, async (i, kind, r, cpu) => {
      if (r.view !== claudeViews[i - 1]) throw new Error(`scripted turn ${i} (${kind}) shows "${r.view}", with Claude Code "${claudeViews[i - 1]}"`);
      if (VERBOSE) console.error(`scripted turn ${i} ${kind}: ${Math.round(r.ms)} ms ${JSON.stringify(cpu)}`);
    });
    if (VERBOSE) {
      // A window that draws without compositing may never answer a screenshot (see the harness).
      const picture = await Promise.race([rig.shot('scripted-end'), sleep(15_000).then(() => 'none (no screenshot in 15 s)')]);
      console.error(`the scripted session's window after its last turn: ${picture}`);
    }
    await checkScripted(rig, project);
    return run;
  } finally {
    await rig.stop({ keepLog: false });
    rmSync(root, { recursive: true, force: true });
  }
}

// The scripted agent keeps copies of the scripted model's texts: its last reply of each turn (the
// joined text pieces it sent after the turn's prompt, in the sidecar's traffic log) and the files
// it wrote and edited must be the model's.
async function checkScripted(rig, project) {
  // The sidecar writes the log on a thread of its own, which may be a moment behind the page.
  let traffic = trafficRecords(rig);
  for (let k = 0; k < 50 && traffic.filter((r) => r.result?.Ok?.stopReason).length < TURNS; k++) {
    await sleep(100);
    traffic = trafficRecords(rig);
  }
  const replies = new Map();
  let prompt;
  for (const r of traffic) {
    if (r.method === 'session/prompt') {
      prompt = r.params.prompt.map((b) => b.text).join('');
      replies.set(prompt, '');
    } else if (prompt && r.method === 'session/update' && r.params.update?.sessionUpdate === 'agent_message_chunk') {
      replies.set(prompt, replies.get(prompt) + r.params.update.content.text);
    }
  }
  for (let i = 1; i <= TURNS; i++) {
    const { kind, prompt: text } = turnOf(i, project);
    const reply = replies.get(text);
    if (reply !== lastReply(i)) throw new Error(`scripted turn ${i} (${kind}) replied ${JSON.stringify(reply)}, the model ${JSON.stringify(lastReply(i))}`);
    if (kind === 'PLAIN') continue;
    const { old_string: from, new_string: to } = editOf(i);
    const [file, want] = kind === 'WRITE' ? [`w${i}.txt`, writtenText(i)] : [`e${i}.txt`, EDITED_FILE.replace(from, to)];
    const at = path.join(project, file);
    if (!existsSync(at) || readFileSync(at, 'utf8') !== want) throw new Error(`scripted turn ${i} (${kind}) left ${file} otherwise than the model's`);
  }
}

// A turn's time split between the sides, ms: from the Enter key to the agent's first request at the
// model server (the prompt through the page, the program, the sidecar and the agent); from the
// model's last reply to the frame showing it (the reply through the agent, the sidecar, the
// program and the page); in between, for each tool call, from the model's tool call to the page's
// answer to its permission question, and from that answer to the agent's next request (the tool
// run by the agent).
function breakdown(r, requests) {
  const part = {
    to_model: requests.length ? requests[0] - r.enterAt : NaN,
    from_model: requests.length ? r.paintAt - requests[requests.length - 1] : NaN,
    to_answer: 0,
    answer_to_model: 0,
  };
  // Each answer belongs to the last request before it (a Read asks no question).
  for (const click of r.clicks) {
    const k = requests.findLastIndex((at) => at <= click);
    if (k < 0 || k + 1 >= requests.length) continue;
    part.to_answer += click - requests[k];
    part.answer_to_model += requests[k + 1] - click;
  }
  return part;
}

// The memory of a fresh window whose document is the static copy. (One window for both copies
// does not serve: the second document took the first one's memory back and measured less.)
async function staticMemory(copy) {
  const rig = await Rig.start({ binary, env: env(), name: 'long-session-static', outDir });
  try {
    await sleep(2000);
    const nodes = await rig.value(writeStatic, copy.html, copy.css);
    return { ...(await settledMemory(rig)), nodes };
  } finally {
    await rig.stop({ keepLog: false });
  }
}

// The static DOM cost of the list between the copies at turn 20 and at the last turn, kB: the median
// of the differences of pairs of fresh windows (one of each copy; which goes first alternates, so
// that a drift of the machine falls on both sides alike). Each window's own memory moves by some MB
// from one start to the next: the pairs go on past the first five while the median is not above
// zero, up to eleven, and a cost still not above zero is an error, not a figure.
const MIN_PAIRS = 5;
const MAX_PAIRS = 11;
async function staticCost(earlyCopy, lateCopy) {
  const pairs = [];
  const nodes = {};
  const cost = () => median(pairs.map((p) => p.late - p.early));
  while (pairs.length < MIN_PAIRS || (cost() <= 0 && pairs.length < MAX_PAIRS)) {
    const pair = {};
    for (const which of pairs.length % 2 ? ['late', 'early'] : ['early', 'late']) {
      const m = await staticMemory(which === 'early' ? earlyCopy : lateCopy);
      pair[which] = m.private;
      nodes[which] = m.nodes;
    }
    pairs.push(pair);
  }
  if (cost() <= 0) {
    const shown = pairs.map((p) => `${p.early}/${p.late}`).join(' ');
    throw new Error(`the static DOM cost is not above zero after ${pairs.length} pairs of windows (turn ${EARLY}/turn ${TURNS}, kB: ${shown})`);
  }
  return { cost: cost(), pairs, nodes };
}

try {
  const alone = await agentAlone(build, TURNS);
  const { times, views, cpu, parts, marks, memory } = await session();
  const scripted = await scriptedSession(views);
  const statics = await staticCost(marks[EARLY].copy, marks[TURNS].copy);
  const at = (values, n) => Math.round(turnTime(values, n));
  const ratio = (values) => Math.round((turnTime(values, TURNS) / turnTime(values, EARLY)) * 100) / 100;
  // Each part of the breakdown at turn 20 and at the last turn (over the same windows).
  const split = (pick) => [at(parts.map(pick), EARLY), at(parts.map(pick), TURNS)];
  // Each process's processor time per turn, by command name, at turn 20 and at the last turn.
  const perTurn = (turns) => {
    const names = [...new Set(turns.flatMap((c) => Object.keys(c)))].sort();
    return Object.fromEntries(names.map((n) => [n, [at(turns.map((c) => c[n] ?? 0), EARLY), at(turns.map((c) => c[n] ?? 0), TURNS)]]));
  };
  const ours = (p) => p.to_model + p.from_model + p.to_answer;
  const mb = (kb) => Math.round(kb / 102.4) / 10;
  // The growth from turn 20 to the last turn: the trend of the samples.
  const live = slope(memory) * (TURNS - EARLY);
  const ends = marks[TURNS].memory.private - marks[EARLY].memory.private;
  const dom = statics.cost;
  console.log(JSON.stringify({
    turns: TURNS,
    early: EARLY,
    turn_early_ms: at(times, EARLY),
    turn_late_ms: at(times, TURNS),
    time_ratio: ratio(times),
    alone_turn_ms: [at(alone.times, EARLY), at(alone.times, TURNS)],
    alone_time_ratio: ratio(alone.times),
    alone_to_model_ms: [at(alone.parts.map((p) => p.to_model), EARLY), at(alone.parts.map((p) => p.to_model), TURNS)],
    scripted_turn_ms: [at(scripted.times, EARLY), at(scripted.times, TURNS)],
    scripted_time_ratio: ratio(scripted.times),
    scripted_cpu_per_turn_ms: perTurn(scripted.cpu),
    private_early_mb: mb(marks[EARLY].memory.private),
    private_late_mb: mb(marks[TURNS].memory.private),
    pss_early_mb: mb(marks[EARLY].memory.pss),
    pss_late_mb: mb(marks[TURNS].memory.pss),
    live_growth_mb: mb(live),
    end_to_end_growth_mb: mb(ends),
    memory_samples_mb: memory.sort((a, b) => a[0] - b[0]).map(([i, kb]) => `${i}:${mb(kb)}`).join(' '),
    static_early_mb: mb(median(statics.pairs.map((p) => p.early))),
    static_late_mb: mb(median(statics.pairs.map((p) => p.late))),
    static_dom_mb: mb(dom),
    static_pairs: statics.pairs.length,
    static_samples_mb: statics.pairs.map((p) => `${mb(p.early)}/${mb(p.late)}`).join(' '),
    memory_ratio: Math.round((live / dom) * 100) / 100,
    to_model_ms: split((p) => p.to_model),
    from_model_ms: split((p) => p.from_model),
    to_answer_ms: split((p) => p.to_answer),
    answer_to_model_ms: split((p) => p.answer_to_model),
    relay_ms: split(ours),
    cpu_per_turn_ms: perTurn(cpu),
    frame_work_early_ms: marks[EARLY].work.frame,
    frame_work_late_ms: marks[TURNS].work.frame,
    nodes_early: marks[EARLY].counts.nodes,
    nodes_late: marks[TURNS].counts.nodes,
    static_nodes_early: statics.nodes.early,
    static_nodes_late: statics.nodes.late,
    every_10th_turn_ms: times.filter((_, i) => (i + 1) % 10 === 0).map(Math.round),
    scripted_every_10th_turn_ms: scripted.times.filter((_, i) => (i + 1) % 10 === 0).map(Math.round),
  }));
} finally {
  rmSync(outDir, { recursive: true, force: true });
}
