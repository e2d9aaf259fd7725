// An agent's round that edits many files, through the real program to the edit review of the page.
//
//   node review_bench.mjs <build dir> [files] [lines] [runs]
//
// The real `quarn` under Xvfb (through WebKitWebDriver) with its real sidecar and change tracking;
// the agent is review_agent.js, shipped to the program as its "claude-code" archive. The project
// holds <files> text files of <lines> lines each; the prompt "touch <files> 50" has the agent edit
// every file (every 50th line changed) as one edit tool call per file. The desktop backs up each
// file's content from before its edit, the page files the backups into the round's snapshot and
// shows the edit summary card; then the card's review button opens the multi-file diff. Measured
// in the page:
//   - summary: from the agent's last update of the round (its "Round done." text reaching the
//     bridge) to the summary card listing every file;
//   - first diff: from the click on the review button to the first file's diff body on screen (the
//     next animation frame after it is in the document), and to every file's diff body;
//   - the longest gap between two animation frames during the round and during the review's
//     opening.
// Every card row and every diff header must count exactly the changed lines.
import { rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { Rig, makeProject, openProject } from '../../tests/chat/harness.mjs';
import { programWithBenchAgent } from '../chat/bench_program.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const [buildArg, filesArg, linesArg, runsArg] = process.argv.slice(2);
const build = path.resolve(buildArg ?? 'build/release');
const FILES = Number(filesArg ?? 500);
const LINES = Number(linesArg ?? 2000);
const RUNS = Number(runsArg ?? 2);
const EVERY = 50;
const CHANGED = Math.ceil(LINES / EVERY);
const P = '[data-testid=chat-panel][data-visible=true]';

const fileName = (i) => `f${String(i).padStart(4, '0')}.txt`;

function fillProject(dir) {
  for (let f = 0; f < FILES; f++) {
    const lines = [];
    for (let l = 0; l < LINES; l++) lines.push(`line ${l} of file ${f}: the quick brown fox jumps over the lazy dog`);
    writeFileSync(path.join(dir, fileName(f)), `${lines.join('\n')}\n`);
  }
}

// Installed before a round: the frame-gap monitor (two phases: the round, then the review) and the
// time the round's last text reaches the bridge.
function installMonitors(sessionId) {
  const b = (window.__reviewBench = {
    cards: document.querySelectorAll('[data-testid=chat-panel][data-visible=true] [data-testid=edit-summary]').length,
    phase: 'round', gaps: { round: 0, review: 0 }, last: 0, running: true, t0: 0, doneAt: 0,
  });
  const frame = (t) => {
    if (b.t0 && b.last) b.gaps[b.phase] = Math.max(b.gaps[b.phase], t - b.last);
    b.last = t;
    if (b.running) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !b.t0) b.t0 = performance.now();
  }, { capture: true });
  return window.__QUARN__.listen('agent-session-update', (e) => {
    const n = e.payload?.response;
    if (n?.sessionId === sessionId && n.update?.sessionUpdate === 'agent_message_chunk' &&
        n.update.content?.text === 'Round done.') b.doneAt = performance.now();
  }).then((unlisten) => {
    b.unlisten = unlisten;
    return true;
  });
}

// Resolves once the round's card lists every file, with its rows.
function awaitCard(files) {
  const b = window.__reviewBench;
  return new Promise((resolve) => {
    const check = () => {
      const cards = document.querySelectorAll('[data-testid=chat-panel][data-visible=true] [data-testid=edit-summary]');
      const card = cards.length > b.cards ? cards[cards.length - 1] : null;
      if (card && Number(card.dataset.fileCount) === files && b.doneAt) {
        const at = performance.now();
        const rows = [...card.querySelectorAll('[data-testid=edit-summary-file]')].map((f) => [Number(f.dataset.additions), Number(f.dataset.deletions)]);
        resolve({ summaryMs: at - b.doneAt, roundMs: at - b.t0, rows });
        return;
      }
      setTimeout(check, 10);
    };
    check();
  });
}

// Clicks the newest card's review button and resolves once every file's diff is in the document.
function openReview(files) {
  const b = window.__reviewBench;
  b.phase = 'review';
  b.gaps.review = 0;
  const all = document.querySelectorAll('[data-testid=chat-panel][data-visible=true] [data-testid=edit-summary-review]');
  const clicked = performance.now();
  all[all.length - 1].click();
  return new Promise((resolve) => {
    let first = 0;
    const check = () => {
      const view = document.querySelector('[data-testid=multi-diff][data-file-count]');
      const bodies = view ? view.querySelectorAll('[data-testid=multi-diff-file] [data-testid=diff-body]').length : 0;
      if (bodies > 0 && !first) requestAnimationFrame(() => { first = performance.now(); });
      if (first && bodies === files) {
        const done = performance.now();
        b.running = false;
        b.unlisten?.();
        const heads = [...view.querySelectorAll('[data-testid=multi-diff-file]')].map((f) => [Number(f.dataset.additions), Number(f.dataset.deletions)]);
        resolve({ firstDiffMs: first - clicked, allDiffsMs: done - clicked, gaps: b.gaps, heads });
        return;
      }
      setTimeout(check, 5);
    };
    check();
  });
}

async function roundOnce(rig) {
  const sessionId = await rig.waitFor(
    () => {
      const s = document.querySelector('[data-testid=chat-panel][data-visible=true] [data-testid=session-status]');
      return s?.dataset.status === 'available' && s.dataset.sessionId;
    },
    'an idle chat session',
    { ms: 300_000 },
  );
  await rig.value(installMonitors, sessionId);
  await rig.type(`${P} [data-testid=composer-input]`, `touch ${FILES} ${EVERY}\uE007`, 'the composer');
  const card = await rig.value(awaitCard, FILES);
  const review = await rig.value(openReview, FILES);
  const wrong = (rows) => rows.filter(([a, d]) => a !== CHANGED || d !== CHANGED).length;
  if (card.rows.length !== FILES || wrong(card.rows) || review.heads.length !== FILES || wrong(review.heads)) {
    throw new Error(`counts: ${card.rows.length} card rows (${wrong(card.rows)} wrong), ${review.heads.length} diff heads ` +
      `(${wrong(review.heads)} wrong); each file should count +${CHANGED} -${CHANGED}`);
  }
  // Close the review tab again, so the next round opens a fresh one.
  await rig.value(() => {
    for (const b of document.querySelectorAll('[data-testid=review-tab] button[aria-label^=Close]')) b.click();
    return true;
  });
  return { ...card, ...review };
}

const { root, program } = programWithBenchAgent(build, path.join(here, 'review_agent.js'), 'bench-review-');
let rig;
try {
  rig = await Rig.start({ binary: program, name: 'review-bench', outDir: root });
  const project = makeProject(rig, 'bench');
  fillProject(project);
  await openProject(rig, project, 'bench');
  // The session's watch copies the project first and ignores what happens in its first moments.
  await sleep(3000);
  const runs = [];
  for (let i = 0; i < RUNS; i++) {
    runs.push(await roundOnce(rig));
  }
  const mid = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  console.log(JSON.stringify({
    files: FILES, lines: LINES, changed_lines_per_file: CHANGED, runs: RUNS,
    summary_ms: Math.round(mid(runs.map((r) => r.summaryMs))),
    first_diff_ms: Math.round(mid(runs.map((r) => r.firstDiffMs))),
    all_diffs_ms: Math.round(mid(runs.map((r) => r.allDiffsMs))),
    longest_gap_round_ms: Math.round(Math.max(...runs.map((r) => r.gaps.round))),
    longest_gap_review_ms: Math.round(Math.max(...runs.map((r) => r.gaps.review))),
    per_run: runs.map((r) => ({ round_ms: Math.round(r.roundMs), summary_ms: Math.round(r.summaryMs),
      first_diff_ms: Math.round(r.firstDiffMs), all_diffs_ms: Math.round(r.allDiffsMs),
      gap_round_ms: Math.round(r.gaps.round), gap_review_ms: Math.round(r.gaps.review) })),
  }));
} finally {
  await rig?.stop({ keepLog: false });
  rmSync(root, { recursive: true, force: true });
}
