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
//     'longtask' entry, where the engine reports them).
// The program's resource folder is found from its own path, so the run lays out an install-shaped
// tree of hard links of the built programs, whose shipped archive holds the bench agent.
import { rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Rig, makeProject, openProject } from '../../tests/chat/harness.mjs';
import { programWithBenchAgent } from '../../tests/chat/agent_program.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const [buildArg, chunksArg, runsArg] = process.argv.slice(2);
const build = path.resolve(buildArg ?? 'build/release');
const N = Number(chunksArg ?? 10000);
const RUNS = Number(runsArg ?? 3);

// Installed in the page before a stream: the frame-gap monitor, the long-task observer and the
// counter of the session's chunks at the bridge. Resolves once the monitors run.
function installMonitors(sessionId) {
  const assistants = '[data-testid=chat-panel][data-visible=true] [data-testid=message][data-role=assistant]';
  const b = (window.__chatBench = {
    before: document.querySelectorAll(assistants).length,
    t0: 0, maxGap: 0, lastFrame: 0, longest: 0, longtask: false, delivered: 0, lastDelivered: 0, running: true,
  });
  const frame = (t) => {
    if (b.t0 && b.lastFrame) b.maxGap = Math.max(b.maxGap, t - b.lastFrame);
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
  const words = () => {
    const messages = document.querySelectorAll('[data-testid=chat-panel][data-visible=true] [data-testid=message][data-role=assistant]');
    // Only a reply that came after the monitors were installed counts.
    const m = messages.length > b.before ? messages[messages.length - 1] : null;
    if (!m) return [];
    return [...m.querySelectorAll('[data-testid=markdown]')].map((e) => e.textContent).join(' ').trim().split(/\s+/);
  };
  return new Promise((resolve) => {
    const check = () => {
      const w = words();
      if (w[w.length - 1] === last) {
        const rendered = performance.now();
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
          longtask: b.longtask,
          longestTaskMs: b.longest,
        });
        return;
      }
      setTimeout(check, 20);
    };
    check();
  });
}

async function streamOnce(rig, n) {
  const sessionId = await rig.waitFor(
    () => {
      const s = document.querySelector('[data-testid=chat-panel][data-visible=true] [data-testid=session-status]');
      return s?.dataset.status === 'available' && s.dataset.sessionId;
    },
    'an idle chat session',
    { ms: 300_000 },
  );
  await rig.value(installMonitors, sessionId);
  await rig.type('[data-testid=chat-panel][data-visible=true] [data-testid=composer-input]', `stream ${n}\uE007`, 'the composer');
  return rig.value(awaitRendered, n);
}

const { root, program } = programWithBenchAgent(build, path.join(here, 'stream_agent.js'), 'bench-chat-');
let rig;
try {
  rig = await Rig.start({ binary: program, name: 'chat-bench', outDir: root });
  const project = makeProject(rig, 'bench');
  await openProject(rig, project, 'bench');
  await streamOnce(rig, 200);  // warm-up: the agent is installed and started, the page has run once
  const runs = [];
  for (let i = 0; i < RUNS; i++) {
    const r = await streamOnce(rig, N);
    if (!r.inOrder) {
      throw new Error(`run ${i + 1}: ${r.words} words rendered for ${N} chunks, first wrong word at ${r.firstBad}`);
    }
    runs.push(r);
  }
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
    per_run: runs.map((r) => ({ rendered_ms: Math.round(r.renderedMs), delivered_ms: Math.round(r.deliveredMs),
      frame_gap_ms: Math.round(r.maxFrameGapMs) })),
  }));
} finally {
  await rig?.stop({ keepLog: false });
  rmSync(root, { recursive: true, force: true });
}
