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
//     next animation frame after it is in the document), and to the last file's diff body once the
//     view is scrolled to it (the view draws the bodies of the files near its visible part);
//   - the longest gap between two animation frames during the round and during the review's
//     opening (from the click on: a gap the click falls into counts from the click for the review,
//     up to it for the round); and that gap the click fell into, whole.
// Every card row and every diff header must count exactly the changed lines.
//
// REVIEW_BENCH_PROFILE=<folder>: the page's engine samples while each run's review opens, and the
// dumps are saved as <folder>/run-<n>.json (read them with bench/terminal/profile_summary.mjs).
// REVIEW_BENCH_DETAIL=1: each run's frame gaps over 50 ms while the review opens, on stderr.
// REVIEW_BENCH_COMPOSITING=1: the window composites, as automation has it (see below).
import { readdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Rig } from '../../tests/chat/harness.mjs';
import { programWithBenchAgent } from '../../tests/chat/agent_program.mjs';
import { EVERY, editRound, openEditProject } from '../../tests/chat/edit_round.mjs';
import { takeProfile } from '../engine_profile.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const [buildArg, filesArg, linesArg, runsArg] = process.argv.slice(2);
const build = path.resolve(buildArg ?? 'build/release');
const FILES = Number(filesArg ?? 500);
const LINES = Number(linesArg ?? 2000);
const RUNS = Number(runsArg ?? 2);
const CHANGED = Math.ceil(LINES / EVERY);
const profileDir = process.env.REVIEW_BENCH_PROFILE ? path.resolve(process.env.REVIEW_BENCH_PROFILE) : null;

const { root, program } = programWithBenchAgent(build, path.join(here, '..', '..', 'tests', 'chat', 'edit_agent.js'), 'bench-review-');
let rig;
try {
  const env = profileDir ? { JSC_useSamplingProfiler: '1', JSC_exposeProfilersOnGlobalObject: '1' } : {};
  // A window driven by automation keeps compositing (WebDriver's screenshots need it); a user's
  // window on a software GL renderer, as here under Xvfb, draws without it. The run measures the
  // user's case unless REVIEW_BENCH_COMPOSITING=1.
  if (process.env.REVIEW_BENCH_COMPOSITING !== '1') env.WEBKIT_DISABLE_COMPOSITING_MODE = '1';
  rig = await Rig.start({ binary: program, name: 'review-bench', outDir: root, env });
  await openEditProject(rig, FILES, LINES);
  const runs = [];
  for (let i = 0; i < RUNS; i++) {
    const profile = profileDir !== null;
    const dumpsBefore = new Set(readdirSync('/tmp'));
    const r = await editRound(rig, FILES, LINES, 1_800_000, { profile });
    if (profile) {
      await new Promise((done) => setTimeout(done, 1000));
      const saved = takeProfile(dumpsBefore, path.join(profileDir, `run-${i + 1}.json`));
      console.error(saved ? `profile of run ${i + 1}: ${saved}` : 'no profile was written (is the engine too old?)');
    }
    if (process.env.REVIEW_BENCH_DETAIL === '1')
      console.error(`run ${i + 1}: gaps over 50 ms while the review opens [ms after the click, ms long]: ${JSON.stringify(r.longGaps)}`);
    runs.push(r);
  }
  const mid = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  console.log(JSON.stringify({
    files: FILES, lines: LINES, changed_lines_per_file: CHANGED, runs: RUNS,
    summary_ms: Math.round(mid(runs.map((r) => r.summaryMs))),
    first_diff_ms: Math.round(mid(runs.map((r) => r.firstDiffMs))),
    last_diff_ms: Math.round(mid(runs.map((r) => r.lastDiffMs))),
    bodies_drawn: Math.max(...runs.map((r) => r.bodies)),
    longest_gap_round_ms: Math.round(Math.max(...runs.map((r) => r.gaps.round))),
    longest_gap_review_ms: Math.round(Math.max(...runs.map((r) => r.gaps.review))),
    longest_gap_click_ms: Math.round(Math.max(...runs.map((r) => r.gaps.click))),
    per_run: runs.map((r) => ({ round_ms: Math.round(r.roundMs), summary_ms: Math.round(r.summaryMs),
      first_diff_ms: Math.round(r.firstDiffMs), last_diff_ms: Math.round(r.lastDiffMs),
      gap_round_ms: Math.round(r.gaps.round), gap_review_ms: Math.round(r.gaps.review), gap_click_ms: Math.round(r.gaps.click) })),
  }));
} finally {
  await rig?.stop({ keepLog: false });
  rmSync(root, { recursive: true, force: true });
}
