// Streamed chunks from an agent through the real program to the chat page.
//
//   node chat_bench.mjs <build dir> [chunks] [runs]
//
// The real `quarn` under Xvfb (through WebKitWebDriver) with its real sidecar; the agent is
// stream_agent.js, shipped to the program as its "claude-code" archive. The page opens a project,
// the chat makes its session, and the prompt "stream N" is typed into the composer and sent with
// Enter. In the page:
//   - rendered: the time from the Enter key to the moment the last word is in the message body;
//     chunks/s is N over it. Afterwards the words of the body must be exactly w0 .. w<N-1>: every
//     chunk rendered once and in order.
//   - delivered: the same N over the time from Enter to the last agent-session-update event
//     reaching the page's bridge: the limit the road below the page sets in the same run.
//   - stall: the longest gap between two animation frames while the stream runs (and the longest
//     'longtask' entry, where the engine reports them), the number of frames the page drew in the
//     stream and how many of them came over 50 ms after the one before.
//   - CPU: the processor time of the program and its WebKit processes (from /proc), over a fixed
//     window, once with the chat idle and once while a permission question of the agent waits for
//     an answer (the turn is running, nothing changes until the user answers): the window from one
//     second after the question appeared, and the window after that one.
// Then a stored conversation of M messages (default 2,000) is replayed from the chat history menu
// (the agent's session/load sends its messages as fast as the pipe takes them):
//   - messages/s: M over the time from the click on the history item to the moment all M are in
//     the panel's list and the last one is on the page, beside the rate at which the replayed updates reached the bridge;
//   - first paint: from the click to the first frame that shows a replayed message;
//   - the longest frame gap after that first paint, until one second after the last message.
// CHAT_BENCH_JSPROFILE=<folder>: the page's script engine samples the page's main thread during the
// first stream and the first replay, and the samples go to <folder>/stream.json and replay.json (read
// them with bench/terminal/profile_summary.mjs).
// CHAT_BENCH_PROFILE=1 also prints to stderr, per stream and replay, the frame gaps over 50 ms
// (CHAT_BENCH_GAP_FLOOR) (each with the updates that reached the bridge during it, the share of the
// frame before it and of the tasks after that frame, the running animations, and the time that
// parts of the page reported into window.__chatProbe.add(name, ms) took inside it, where a build
// has such marks, and the engine's garbage collections that ended inside it, each with its last
// pause in ms, from the engine's own log), and per second of the CPU windows the threads of the
// window's processes that ran and the page's running animations.
// The program's resource folder is found from its own path, so the run lays out an install-shaped
// tree of hard links of the built programs, whose shipped archive holds the bench agent.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Rig, makeProject, openProject } from '../../tests/chat/harness.mjs';
import { programWithBenchAgent } from '../../tests/chat/agent_program.mjs';
import { takeProfile } from '../engine_profile.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const [buildArg, chunksArg, runsArg] = process.argv.slice(2);
const build = path.resolve(buildArg ?? 'build/release');
const N = Number(chunksArg ?? 10000);
const RUNS = Number(runsArg ?? 3);
const REPLAY = Number(process.env.CHAT_BENCH_REPLAY_MESSAGES ?? 2000);
const REPLAY_RUNS = Number(process.env.CHAT_BENCH_REPLAY_RUNS ?? 2);

// Where the page's time went, for CHAT_BENCH_PROFILE=1: the frame gaps over `floor` ms
// (CHAT_BENCH_GAP_FLOOR, 50 unless given), each with the time the page's instrumented parts
// (window.__chatProbe, where the build has them) took inside it, the updates that reached the
// bridge during it, the animations running and how the gap splits: `render`, the frame before it
// (its callbacks, layout and paint) and `between`, the tasks after that frame; then the parts'
// totals and the frames' sums over the run.
function defineProbe(floor) {
  window.__benchProbe = () => {
    const totals = {};
    let last = {};
    let lastDelivered = 0;
    const gaps = [];
    const frames = { n: 0, render: 0, between: 0, maxRender: 0, maxBetween: 0 };
    // The end of the last frame's own work: a message posted from the frame callback runs once the
    // frame's layout and paint are done.
    let frameStart = 0;
    let frameEnd = 0;
    const channel = new MessageChannel();
    channel.port1.onmessage = () => { frameEnd = performance.now(); };
    window.__chatProbe = {
      add(name, ms) {
        const t = (totals[name] ??= { ms: 0, n: 0, max: 0 });
        t.ms += ms;
        t.n += 1;
        t.max = Math.max(t.max, ms);
      },
    };
    return {
      frame(now, gap, t0, delivered) {
        const render = frameEnd > frameStart ? frameEnd - frameStart : -1;
        const between = frameEnd > frameStart ? now - frameEnd : -1;
        frameStart = now;
        channel.port2.postMessage(0);
        if (render >= 0) {
          frames.n += 1;
          frames.render += render;
          frames.between += between;
          frames.maxRender = Math.max(frames.maxRender, render);
          frames.maxBetween = Math.max(frames.maxBetween, between);
        }
        if (gap > floor) {
          const parts = {};
          for (const [k, v] of Object.entries(totals)) {
            const d = v.ms - (last[k] ?? 0);
            if (d >= 1) parts[k] = Math.round(d);
          }
          const running = document.getAnimations().filter((a) => a.playState === 'running');
          const animations = running.map((a) => `${a.animationName ?? '?'}@${a.effect?.target?.className?.baseVal ?? a.effect?.target?.className ?? '?'}`);
          gaps.push({
            at: Math.round(now - t0), end: Math.round(performance.timeOrigin + now), gap: Math.round(gap), render: Math.round(render), between: Math.round(between),
            events: delivered - lastDelivered, parts, animations,
          });
        }
        last = Object.fromEntries(Object.entries(totals).map(([k, v]) => [k, v.ms]));
        lastDelivered = delivered;
      },
      report() {
        const round = (o) => Object.fromEntries(Object.entries(o).map(([k, v]) => [k, { ms: Math.round(v.ms), n: v.n, max: Math.round(v.max) }]));
        const ms = Object.fromEntries(Object.entries(frames).map(([k, v]) => [k, Math.round(v)]));
        return { totals: round(totals), frames: ms, gaps: gaps.sort((a, b) => b.gap - a.gap).slice(0, 12) };
      },
    };
  };
  return true;
}
const PROFILE = process.env.CHAT_BENCH_PROFILE === '1';
const GAP_FLOOR = Number(process.env.CHAT_BENCH_GAP_FLOOR ?? 50);
const JSPROFILE = process.env.CHAT_BENCH_JSPROFILE ? path.resolve(process.env.CHAT_BENCH_JSPROFILE) : null;

// The engine's collections as logged (JSC_logGC), each with the wall-clock time its line ended.
const collections = [];
function collectGcLog(rig) {
  let pending = '';
  rig.driver.proc.stderr.on('data', (d) => {
    pending += d;
    let i;
    while ((i = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, i);
      pending = pending.slice(i + 1);
      // "[GC<heap>: START M 8478kb => EdenCollection, … p=4.088000ms …]" at the end of a
      // collection's first pause, "[GC<heap>: M … p=9.349000ms …, cycle 20.107000ms END]" at its last.
      if (!line.startsWith('[GC<')) continue;
      const kind = /=> (\w+)Collection/.exec(line)?.[1] ?? (line.endsWith('END]') ? 'end' : null);
      const pauses = [...line.matchAll(/ p=([\d.]+)ms/g)];
      if (kind && pauses.length) collections.push({ end: Date.now(), kind, ms: Number(pauses[pauses.length - 1][1]) });
    }
  });
}

// Each frame gap with the collections that ended inside it or within 5 ms after it.
function withCollections(profile) {
  for (const g of profile.gaps) {
    const inside = collections.filter((c) => c.end >= g.end - g.gap && c.end <= g.end + 5);
    g.gc = inside.map((c) => `${c.kind} ${c.ms.toFixed(1)}`);
  }
  return profile;
}

// Starts (true) or ends (false) the page's sampling; what was sampled before a start is dumped
// apart and left out.
function sampling(on) {
  if (!window.__dumpAndClearSamplingProfilerSamples) return false;
  window.__dumpAndClearSamplingProfilerSamples();
  if (on) window.__enableSamplingProfiler();
  else window.__disableSamplingProfiler();
  return true;
}

// Runs `fn` with the page sampled when `name` is given and samples are asked for, the samples
// going to <JSPROFILE>/<name>.json.
async function sampled(rig, name, fn) {
  if (!JSPROFILE || !name) return fn();
  const before = new Set(readdirSync('/tmp'));
  await rig.value(sampling, true);
  try {
    return await fn();
  } finally {
    await rig.value(sampling, false);
    await new Promise((r) => setTimeout(r, 1000));
    const saved = takeProfile(before, path.join(JSPROFILE, `${name}.json`));
    console.error(saved ? `samples: ${saved}` : 'no samples were written (is the engine too old?)');
  }
}

// Installed in the page before a stream: the frame-gap monitor, the long-task observer and the
// counter of the session's chunks at the bridge. Resolves once the monitors run.
function installMonitors(sessionId) {
  const assistants = '[data-testid=chat-panel][data-visible=true] [data-testid=message][data-role=assistant]';
  const b = (window.__chatBench = {
    before: document.querySelectorAll(assistants).length,
    t0: 0, maxGap: 0, lastFrame: 0, longest: 0, longtask: false, delivered: 0, lastDelivered: 0, running: true, frames: 0, slow: 0,
  });
  const probe = window.__benchProbe();
  b.probe = probe;
  const frame = (t) => {
    if (b.t0 && b.lastFrame) {
      b.maxGap = Math.max(b.maxGap, t - b.lastFrame);
      b.frames += 1;
      if (t - b.lastFrame > 50) b.slow += 1;
      probe.frame(performance.now(), t - b.lastFrame, b.t0, b.delivered);
    }
    b.lastFrame = t;
    if (b.running) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  if ((PerformanceObserver.supportedEntryTypes ?? []).includes('longtask')) {
    b.longtask = true;
    b.observer = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (b.t0) b.longest = Math.max(b.longest, e.duration);
    });
    b.observer.observe({ type: 'longtask' });
  }
  // The start is the Enter key that sends the prompt.
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !b.t0) b.t0 = performance.now();
  }, { capture: true });
  return window.__QUARN__.listen('agent-session-update', (e) => {
    const n = e.payload?.response;
    if (n?.sessionId === sessionId && n.update?.sessionUpdate === 'agent_message_chunk') {
      b.delivered += 1;
      b.lastDelivered = performance.now();
    }
  }).then((unlisten) => {
    b.unlisten = unlisten;
    return true;
  });
}

// Resolves once the last assistant message shows the word w<n-1>, with the timings and the words
// of that message.
function awaitRendered(n) {
  const b = window.__chatBench;
  const last = `w${n - 1}`;
  const text = () => {
    const messages = document.querySelectorAll('[data-testid=chat-panel][data-visible=true] [data-testid=message][data-role=assistant]');
    // Only a reply that came after the monitors were installed counts.
    const m = messages.length > b.before ? messages[messages.length - 1] : null;
    if (!m) return '';
    return [...m.querySelectorAll('[data-testid=markdown]')].map((e) => e.textContent).join(' ').trim();
  };
  return new Promise((resolve) => {
    // The look runs every 20 ms on the page's main thread while the stream runs: it only asks
    // whether the text ends with the last word, and splits the text into words once, at the end
    // (a split per look cost the page more, the longer the message grew).
    const check = () => {
      const t = text();
      if (t.endsWith(last) && (t.length === last.length || /\s/.test(t[t.length - last.length - 1]))) {
        const rendered = performance.now();
        const w = t.split(/\s+/);
        b.running = false;
        b.observer?.disconnect();
        b.unlisten?.();
        // The counter may lag the page's own rendering by nothing but the last events.
        const inOrder = w.length === n && w.every((x, i) => x === `w${i}`);
        const firstBad = inOrder ? -1 : w.findIndex((x, i) => x !== `w${i}`);
        resolve({
          renderedMs: rendered - b.t0,
          deliveredMs: b.lastDelivered - b.t0,
          delivered: b.delivered,
          words: w.length,
          inOrder,
          firstBad,
          maxFrameGapMs: b.maxGap,
          frames: b.frames,
          slowFrames: b.slow,
          longtask: b.longtask,
          longestTaskMs: b.longest,
          profile: b.probe.report(),
        });
        return;
      }
      setTimeout(check, 20);
    };
    check();
  });
}

// CPU of the window's processes: the program and WebKit's web and network processes.
const TICKS = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;
const CPU_WINDOW_MS = Number(process.env.CHAT_BENCH_CPU_WINDOW_MS ?? 10000);

function windowTicks(rig) {
  let ticks = 0;
  for (const pid of rig.sandboxPids()) {
    try {
      const comm = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      if (comm !== 'quarn' && !comm.startsWith('WebKit')) continue;
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      // Fields after the command's closing parenthesis; utime and stime are the 14th and 15th.
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // gone
    }
  }
  return ticks;
}

// Per thread of the window's processes: "pid/comm:thread" -> ticks, for CHAT_BENCH_PROFILE=1.
function threadTicks(rig) {
  const out = {};
  for (const pid of rig.sandboxPids()) {
    try {
      const comm = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      if (comm !== 'quarn' && !comm.startsWith('WebKit')) continue;
      for (const tid of readdirSync(`/proc/${pid}/task`)) {
        const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        const key = `${comm}:${name}`;
        out[key] = (out[key] ?? 0) + Number(fields[11]) + Number(fields[12]);
      }
    } catch {
      // gone
    }
  }
  return out;
}

// Percent of one core the window's processes used over CPU_WINDOW_MS.
async function cpuPercent(rig, label = '') {
  const t0 = performance.now();
  const c0 = windowTicks(rig);
  if (PROFILE) {
    // Each second, the threads that ran in it.
    let before = threadTicks(rig);
    for (let s = 0; s < CPU_WINDOW_MS / 1000; s++) {
      await new Promise((r) => setTimeout(r, 1000));
      const now = threadTicks(rig);
      const busy = Object.entries(now).map(([k, v]) => [k, v - (before[k] ?? 0)]).filter(([, d]) => d > 0).sort((a, b) => b[1] - a[1]);
      const moving = await rig.value(() => document.getAnimations().filter((a) => a.playState === 'running').map((a) => `${a.animationName ?? a.transitionProperty ?? '?'}@${a.effect?.target?.className?.baseVal ?? a.effect?.target?.className ?? '?'}`));
      console.error(`cpu ${label} +${s + 1}s: ${busy.map(([k, d]) => `${k}=${d}`).join(' ')} | running: ${moving.join(', ')}`);
      before = now;
    }
  } else {
    await new Promise((r) => setTimeout(r, CPU_WINDOW_MS));
  }
  const c1 = windowTicks(rig);
  const seconds = (performance.now() - t0) / 1000;
  return Math.round(((c1 - c0) / TICKS / seconds) * 1000) / 10;
}

// CPU with the chat idle, then while the agent's permission question waits; answers it after.
async function cpuWhileWaiting(rig) {
  const P = '[data-testid=chat-panel][data-visible=true]';
  await new Promise((r) => setTimeout(r, 3000));
  const idle = await cpuPercent(rig, 'idle');
  await rig.type(`${P} [data-testid=composer-input]`, 'ask\uE007', 'the composer');
  await rig.element(`${P} [data-testid=permission-card] [data-testid=permission-option][data-option-id=allow]`, 'the permission question');
  // The card's own entrance settles first.
  await new Promise((r) => setTimeout(r, 1000));
  const waiting = await cpuPercent(rig, 'waiting');
  // And the window after it: the page settles for some seconds after the question came.
  const settled = await cpuPercent(rig, 'settled');
  await rig.click(`${P} [data-testid=permission-option][data-option-id=allow]`, 'Allow');
  await rig.waitFor(
    () => [...document.querySelectorAll('[data-testid=chat-panel][data-visible=true] [data-testid=message][data-role=assistant]')].some((m) => m.textContent.includes('answered')),
    'the end of the asking turn',
    { ms: 60_000 },
  );
  return { idle, waiting, settled };
}

async function streamOnce(rig, n, sampleAs) {
  const sessionId = await rig.waitFor(
    () => {
      const s = document.querySelector('[data-testid=chat-panel][data-visible=true] [data-testid=session-status]');
      return s?.dataset.status === 'available' && s.dataset.sessionId;
    },
    'an idle chat session',
    { ms: 300_000 },
  );
  await rig.value(defineProbe, GAP_FLOOR);
  await rig.value(installMonitors, sessionId);
  const threads = PROFILE ? threadTicks(rig) : {};
  const r = await sampled(rig, sampleAs, async () => {
    await rig.type('[data-testid=chat-panel][data-visible=true] [data-testid=composer-input]', `stream ${n}\uE007`, 'the composer');
    return rig.value(awaitRendered, n);
  });
  if (PROFILE) {
    console.error(`stream ${n}: ${JSON.stringify(withCollections(r.profile))}`);
    // Processor time per thread of the window's processes from the prompt's send to its last word.
    const now = threadTicks(rig);
    const busy = Object.entries(now).map(([k, v]) => [k, v - (threads[k] ?? 0)]).filter(([, d]) => d > 0).sort((a, b) => b[1] - a[1]);
    console.error(`threads during stream ${n} (${Math.round(r.renderedMs)} ms), ticks of ${1000 / TICKS} ms: ${busy.map(([k, d]) => `${k}=${d}`).join(' ')}`);
  }
  return r;
}

// Installed in the page before a replay: the click on the history item starts the clock; a frame
// loop notes the first frame that shows a replayed message and the longest gap between frames
// after it; the bridge counts the session's updates.
function installReplayMonitors(sessionId) {
  const P = '[data-testid=chat-panel][data-visible=true]';
  const b = (window.__replayBench = {
    t0: 0, firstPaint: 0, maxGap: 0, lastFrame: 0, delivered: 0, lastDelivered: 0, done: 0, running: true,
  });
  document.addEventListener('click', (e) => {
    if (!b.t0 && e.target instanceof Element && e.target.closest(`[data-testid=chat-history-item][data-session-id="${sessionId}"]`)) b.t0 = performance.now();
  }, { capture: true });
  // The clock of the click, not the frame's own time stamp (which need not share its origin).
  const probe = window.__benchProbe();
  b.probe = probe;
  const frame = () => {
    const t = performance.now();
    if (b.t0 && !b.firstPaint && document.querySelector(`${P} [data-testid=message][data-role=user]`)?.textContent?.includes(' What does step ')) {
      b.firstPaint = t;
      // The probe splits the gap after this frame too, and counts the updates from here on.
      probe.frame(t, 0, b.t0, b.delivered);
    } else if (b.firstPaint && b.lastFrame) {
      b.maxGap = Math.max(b.maxGap, t - b.lastFrame);
      probe.frame(t, t - b.lastFrame, b.t0, b.delivered);
    }
    b.lastFrame = t;
    if (b.done && t - b.done > 1000) b.running = false;
    if (b.running) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  return window.__QUARN__.listen('agent-session-update', (e) => {
    if (e.payload?.response?.sessionId !== sessionId) return;
    b.delivered += 1;
    b.lastDelivered = performance.now();
  }).then((unlisten) => {
    b.unlisten = unlisten;
    return true;
  });
}

// Resolves once the last replayed message is in the list and the frame loop has run a second
// after it, with the timings.
function awaitReplayed(m) {
  const b = window.__replayBench;
  const P = '[data-testid=chat-panel][data-visible=true]';
  const lastWord = `r${m - 1}`;
  return new Promise((resolve) => {
    const check = () => {
      if (!b.done) {
        // Every message is in the list (the list mounts the newest rounds of a replay and older
        // ones as the user scrolls up), and the last one is on the page.
        const list = document.querySelector(`${P} [data-testid=conversation-list]`);
        const messages = document.querySelectorAll(`${P} [data-testid=message]`);
        const last = messages[messages.length - 1];
        if (Number(list?.dataset.entryCount) === m && last?.textContent?.includes(lastWord)) b.done = performance.now();
      }
      if (b.done && !b.running) {
        b.unlisten?.();
        resolve({
          renderedMs: b.done - b.t0,
          deliveredMs: b.lastDelivered - b.t0,
          delivered: b.delivered,
          firstPaintMs: b.firstPaint - b.t0,
          maxFrameGapMs: b.maxGap,
          entries: Number(document.querySelector(`${P} [data-testid=conversation-list]`)?.dataset.entryCount),
          mounted: document.querySelectorAll(`${P} [data-testid=message]`).length,
          profile: b.probe.report(),
        });
        return;
      }
      setTimeout(check, 20);
    };
    check();
  });
}

// The sidecar lists a project's stored sessions from the agent's transcript folder.
const encode = (p) => p.replace(/[^A-Za-z0-9]/g, '-');

const P = '[data-testid=chat-panel][data-visible=true]';
const currentSession = (rig) =>
  rig.waitFor(
    () => {
      const s = document.querySelector('[data-testid=chat-panel][data-visible=true] [data-testid=session-status]');
      return s?.dataset.status === 'available' && s.dataset.sessionId;
    },
    'an idle chat session',
    { ms: 300_000 },
  );

// The history menu lists the stored sessions its worker has held: the program is told (as the
// adapter tells it) that the worker's session is the stored one, then a new chat leaves it.
async function replayOnce(rig, project, m, tag, sampleAs) {
  const sessionId = `replay-${m}-${tag}`;
  const held = await currentSession(rig);
  await rig.value((sid, claudeSessionId) => window.__QUARN__.emit('claude-session-init', { sessionId: sid, claudeSessionId }).then(() => true), held, sessionId);
  await rig.click('[data-testid=conversation-header] .conversation-header-right .button.small', 'New Chat');
  await rig.waitFor(`() => {
    const s = document.querySelector('${P} [data-testid=session-status]');
    return s?.dataset.status === 'available' && !!s.dataset.sessionId && s.dataset.sessionId !== ${JSON.stringify(held)};
  }`, 'a new chat', { ms: 120_000 });
  const dir = path.join(rig.sandbox.home, '.claude', 'projects', encode(project));
  mkdirSync(dir, { recursive: true });
  const line = { type: 'user', message: { role: 'user', content: `replay ${tag}` }, timestamp: new Date().toISOString() };
  writeFileSync(path.join(dir, `${sessionId}.jsonl`), `${JSON.stringify(line)}\n`);
  await rig.value(defineProbe, GAP_FLOOR);
  await rig.value(installReplayMonitors, sessionId);
  await rig.click('[data-testid=chat-history-button]', 'the Chat history button');
  const r = await sampled(rig, sampleAs, async () => {
    await rig.click(`[data-testid=chat-history-item][data-session-id="${sessionId}"]`, 'the stored session');
    return rig.value(awaitReplayed, m);
  });
  if (PROFILE) console.error(`replay ${m}: ${JSON.stringify(withCollections(r.profile))}`);
  if (r.entries !== m) throw new Error(`replay ${tag}: ${r.entries} entries in the list for ${m} replayed`);
  return r;
}

const { root, program } = programWithBenchAgent(build, path.join(here, 'stream_agent.js'), 'bench-chat-');
let rig;
try {
  // A window driven by automation keeps compositing (WebDriver's screenshots need it); a user's
  // window on a software GL renderer, as here under Xvfb, draws without it. The run measures the
  // user's case unless CHAT_BENCH_COMPOSITING=1.
  const env = process.env.CHAT_BENCH_COMPOSITING === '1' ? {} : { WEBKIT_DISABLE_COMPOSITING_MODE: '1' };
  // The page's engine samples only once asked to (and only then).
  if (JSPROFILE) Object.assign(env, { JSC_useSamplingProfiler: '1', JSC_exposeProfilersOnGlobalObject: '1' });
  // The engine logs each collection on its standard error, which reaches the driver's.
  if (PROFILE) env.JSC_logGC = '1';
  rig = await Rig.start({ binary: program, env, name: 'chat-bench', outDir: root });
  if (PROFILE) collectGcLog(rig);
  const project = makeProject(rig, 'bench');
  await openProject(rig, project, 'bench');
  await streamOnce(rig, 200);  // warm-up: the agent is installed and started, the page has run once
  // CPU first, on the settled page: the streams below leave work behind them for a while.
  const cpu = await cpuWhileWaiting(rig);
  const runs = [];
  for (let i = 0; i < RUNS; i++) {
    const r = await streamOnce(rig, N, i === 0 ? 'stream' : null);
    if (!r.inOrder) {
      throw new Error(`run ${i + 1}: ${r.words} words rendered for ${N} chunks, first wrong word at ${r.firstBad}`);
    }
    runs.push(r);
  }
  const replays = [];
  for (let i = 0; i < REPLAY_RUNS; i++) replays.push(await replayOnce(rig, project, REPLAY, `r${i + 1}`, i === 0 ? 'replay' : null));
  const bestReplay = replays.reduce((a, r) => (r.renderedMs < a.renderedMs ? r : a));
  const best = runs.reduce((a, r) => (r.renderedMs < a.renderedMs ? r : a));
  const rate = (ms) => Math.round(N / (ms / 1000));
  console.log(JSON.stringify({
    chunks: N,
    runs: RUNS,
    rendered_chunks_per_s: rate(best.renderedMs),
    delivered_chunks_per_s: rate(best.deliveredMs),
    rendered_once_in_order: runs.every((r) => r.inOrder),
    longest_frame_gap_ms: Math.round(Math.max(...runs.map((r) => r.maxFrameGapMs))),
    longtask_supported: best.longtask,
    longest_task_ms: best.longtask ? Math.round(Math.max(...runs.map((r) => r.longestTaskMs))) : null,
    cpu_window_ms: CPU_WINDOW_MS,
    cpu_idle_percent: cpu.idle,
    cpu_waiting_percent: cpu.waiting,
    cpu_waiting_settled_percent: cpu.settled,
    replay_messages: REPLAY,
    replay_runs: REPLAY_RUNS,
    replay_rendered_messages_per_s: Math.round(REPLAY / (bestReplay.renderedMs / 1000)),
    replay_delivered_updates_per_s: Math.round(bestReplay.delivered / (bestReplay.deliveredMs / 1000)),
    replay_first_paint_ms: Math.round(bestReplay.firstPaintMs),
    replay_mounted_messages: bestReplay.mounted,
    replay_longest_frame_gap_ms: Math.round(Math.max(...replays.map((r) => r.maxFrameGapMs))),
    replay_per_run: replays.map((r) => ({ rendered_ms: Math.round(r.renderedMs), delivered_ms: Math.round(r.deliveredMs),
      first_paint_ms: Math.round(r.firstPaintMs), frame_gap_ms: Math.round(r.maxFrameGapMs) })),
    per_run: runs.map((r) => ({ rendered_ms: Math.round(r.renderedMs), delivered_ms: Math.round(r.deliveredMs),
      frame_gap_ms: Math.round(r.maxFrameGapMs), frames: r.frames, frames_over_50_ms: r.slowFrames })),
  }));
} finally {
  await rig?.stop({ keepLog: false });
  rmSync(root, { recursive: true, force: true });
}
