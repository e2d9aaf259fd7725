// `cat` of a big text file in a terminal tab of the real window, beside a raw read of a pty.
//
//   node terminal_bench.mjs <build dir> [megabytes] [runs]
//
// The real `quarn` under Xvfb (through WebKitWebDriver) opens a temp project, the title bar's
// "Terminal" button opens a terminal tab, and `cat <file>; echo DONE$((6*7))` is typed into it.
// In the page:
//   - delivered: the bytes of "pty-output-<id>" events reaching the page's bridge, over the time
//     from the first to the last of them;
//   - rendered: the file's size over the time from the first output byte until xterm.js shows the
//     end marker "DONE42" (it has parsed everything before it);
//   - frame gap: the longest gap between two animation frames while the output ran.
// Raw: in the same run, `script` reads the same kind of pty (`script -q -c "cat <file>"`) and
// writes it to /dev/null; its rate is the file's size over its wall time.
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, openSync, writeSync, closeSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Rig, makeProject, openProject } from '../../tests/chat/harness.mjs';

const [buildArg, mbArg, runsArg] = process.argv.slice(2);
const build = path.resolve(buildArg ?? 'build/release');
const MB = Number(mbArg ?? 50);
const RUNS = Number(runsArg ?? 3);
const program = path.join(build, 'quarn', 'quarn');

const work = mkdtempSync(path.join(tmpdir(), 'quarn-term-bench-'));
const file = path.join(work, 'big.txt');
{
  // Lines of printable ASCII with a running number, 100 bytes each.
  const fd = openSync(file, 'w');
  const lines = [];
  for (let i = 0; i < 10000; i++) lines.push(`${String(i).padStart(8, '0')} ${'abcdefghijklmnopqrstuvwxyz0123456789'.repeat(3).slice(0, 90)}\n`);
  const block = lines.join('');
  const size = MB * 1024 * 1024;
  for (let written = 0; written < size; written += block.length) writeSync(fd, block.slice(0, Math.min(block.length, size - written)));
  closeSync(fd);
}
const bytes = statSync(file).size;

function rawRate() {
  const t0 = process.hrtime.bigint();
  const r = spawnSync('script', ['-q', '-e', '-c', `cat ${file}`, '/dev/null'], { stdio: ['ignore', 'ignore', 'inherit'] });
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  if (r.status !== 0) throw new Error(`script failed: ${r.status}`);
  return bytes / s;
}

function installMonitors(terminalId) {
  const b = (window.__termBench = { running: true, bytes: 0, first: 0, last: 0, gap: 0, prev: 0 });
  window.__QUARN__.listen(`pty-output-${terminalId}`, ({ payload }) => {
    const now = performance.now();
    if (!b.first) b.first = now;
    b.last = now;
    b.bytes += payload.length;
  }).then((off) => (b.off = off));
  const frame = (t) => {
    if (b.prev && b.first && !b.done) b.gap = Math.max(b.gap, t - b.prev);
    b.prev = t;
    if (b.running) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  b.poll = setInterval(() => {
    const rows = document.querySelector('[data-testid=tab-view]:not([hidden]) .xterm-rows')?.innerText ?? '';
    if (/^DONE42\s*$/m.test(rows) && !b.done) {
      b.done = performance.now();
      b.running = false;
      clearInterval(b.poll);
    }
  }, 20);
  return true;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const runs = [];
const raws = [];
let rig;
try {
  rig = await Rig.start({ binary: program, name: 'terminal-bench', outDir: work });
  const project = makeProject(rig, 'bench');
  await openProject(rig, project, 'bench');
  for (let run = 0; run < RUNS; run++) {
    raws.push(rawRate());
    await rig.click('[data-testid=open-terminal]', 'the Terminal button');
    const id = await rig.waitForValue(
      () => {
        const t = document.querySelector('[data-testid=tab-view]:not([hidden]) [data-testid=pty-terminal]');
        return t && t.querySelector('.xterm-helper-textarea') && t.dataset.terminalId;
      },
      'the terminal',
    );
    await sleep(1500);  // the shell's start-up and prompt
    await rig.value(installMonitors, id);
    await rig.type('[data-testid=tab-view]:not([hidden]) .xterm-helper-textarea', `cat ${file}; echo DONE$((6*7))\uE007`, 'the terminal');
    const r = await rig.waitForValue(() => {
      const b = window.__termBench;
      return b.done ? { bytes: b.bytes, first: b.first, last: b.last, done: b.done, gap: b.gap } : null;
    }, 'the end marker', { ms: 600_000, pause: 250 });
    runs.push({
      delivered_bps: r.bytes / ((r.last - r.first) / 1000),
      rendered_bps: bytes / ((r.done - r.first) / 1000),
      frame_gap_ms: r.gap,
      event_bytes: r.bytes,
    });
    await rig.shot(`run-${run + 1}`);
    // Close the tab: its shell ends.
    await rig.value(() => window.__termBench.off?.());
    // The close button shows on hover only: pressed where it is.
    await rig.value(() => document.querySelector('[data-testid=panel-tab][data-tab-type=terminal] .panel-tab-close').click());
    await sleep(500);
  }
} finally {
  await rig?.stop({ keepLog: true });
}
raws.push(rawRate());

const mbps = (x) => Math.round((x / 1e6) * 10) / 10;
const best = runs.reduce((a, b) => (b.rendered_bps > a.rendered_bps ? b : a));
const raw = [...raws].sort((a, b) => a - b)[Math.floor(raws.length / 2)];
console.log(JSON.stringify({
  file_mb: MB,
  runs: RUNS,
  raw_script_mb_per_s: mbps(raw),
  rendered_mb_per_s_best: mbps(best.rendered_bps),
  delivered_mb_per_s_same_run: mbps(best.delivered_bps),
  rendered_over_raw: Math.round((best.rendered_bps / raw) * 100) / 100,
  longest_frame_gap_ms_worst_run: Math.round(Math.max(...runs.map((r) => r.frame_gap_ms))),
  per_run: runs.map((r) => ({ rendered: mbps(r.rendered_bps), delivered: mbps(r.delivered_bps), gap_ms: Math.round(r.frame_gap_ms) })),
  raw_runs: raws.map(mbps),
}));
rmSync(work, { recursive: true, force: true });
