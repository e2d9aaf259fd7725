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
//   - frame gap: the longest gap between two animation frames while the output ran, and how many
//     gaps were over 100 ms;
//   - CPU: what the page's process (WebKitWebProcess: its main thread, which runs the page's
//     script and layout, and all its threads) and the window's process (quarn) used while the
//     output ran, per MB of the file.
// Raw: in the same run, `script` reads the same kind of pty (`script -q -c "cat <file>"`) and
// writes it to /dev/null; its rate is the file's size over its wall time.
//
// With TERMINAL_BENCH_PROFILE=<folder>, the page's script engine samples the page's main thread
// during the first run and its samples are written there as run-1.json (the engine's own JSON:
// stack traces of function names with their source positions); `node profile_summary.mjs
// <folder>/run-1.json` lists where the time went.
//
// The floor: after the runs, xterm.js (the same version, from its package) parses the same bytes
// in the same page in a view of the tab's size that is never opened, so nothing is drawn.
//
// The window draws without compositing, as a user's window does on a software GL renderer (the
// rig's window keeps it for WebDriver otherwise; no screenshots then); TERMINAL_BENCH_COMPOSITING=1
// measures with it. TERMINAL_BENCH_HIDE_ROWS=1: the view's rows are not laid out or painted
// (what the rest costs). TERMINAL_BENCH_DETAIL=1: each run's gaps over 100 ms on stderr.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync, openSync, writeSync, closeSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Rig, makeProject, openProject } from '../../tests/chat/harness.mjs';
import { takeProfile } from '../engine_profile.mjs';

const [buildArg, mbArg, runsArg] = process.argv.slice(2);
const build = path.resolve(buildArg ?? 'build/release');
const MB = Number(mbArg ?? 50);
const RUNS = Number(runsArg ?? 3);
const program = path.join(build, 'quarn', 'quarn');
const profileDir = process.env.TERMINAL_BENCH_PROFILE ? path.resolve(process.env.TERMINAL_BENCH_PROFILE) : null;

const work = mkdtempSync(path.join(tmpdir(), 'quarn-term-bench-'));
const file = path.join(work, 'big.txt');
{
  // Lines of printable ASCII with a running number, 100 bytes each.
  const fd = openSync(file, 'w');
  const lines = [];
  for (let i = 0; i < 10000; i++) lines.push(`${String(i).padStart(8, '0')} ${'abcdefghijklmnopqrstuvwxyz0123456789'.repeat(3).slice(0, 90)}\n`);
  const block = lines.join('');
  // Whole lines, so that the end marker starts a line of its own.
  const size = Math.floor((MB * 1024 * 1024) / 100) * 100;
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

// CPU time (ms) of a process and of its main thread, from /proc.
function cpuOf(pid) {
  const ticks = (file) => {
    const f = readFileSync(file, 'utf8').split(') ')[1].split(' ');
    return ((Number(f[11]) + Number(f[12])) * 1000) / 100;
  };
  try {
    return { all: ticks(`/proc/${pid}/stat`), main: ticks(`/proc/${pid}/task/${pid}/stat`) };
  } catch {
    return { all: 0, main: 0 };
  }
}

function processesOf(rig) {
  const named = (prefix) =>
    rig.sandboxPids().find((pid) => {
      try {
        return readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith(prefix);
      } catch {
        return false;
      }
    });
  return { page: named('WebKitWebProces'), window: named('quarn\n') };
}

function installMonitors(terminalId, profile, hideRows) {
  // What the page costs without its rows laid out and painted (xterm still makes them).
  if (hideRows) document.querySelector('[data-testid=tab-view]:not([hidden]) .xterm-rows').style.display = 'none';
  const b = (window.__termBench = { running: true, bytes: 0, first: 0, last: 0, gap: 0, prev: 0, longGaps: 0 });
  if (profile && window.__dumpAndClearSamplingProfilerSamples) {
    // What was sampled before (the page's start) goes to a dump of its own, left out.
    window.__dumpAndClearSamplingProfilerSamples();
    window.__enableSamplingProfiler();
  }
  window.__QUARN__.listen(`pty-output-${terminalId}`, ({ payload }) => {
    const now = performance.now();
    if (!b.first) b.first = now;
    b.last = now;
    b.bytes += payload.length;
  }).then((off) => (b.off = off));
  const frame = (t) => {
    if (b.prev && b.first && !b.done) {
      b.gap = Math.max(b.gap, t - b.prev);
      if (t - b.prev > 100) {
        b.longGaps += 1;
        (b.gapsAt ??= []).push([Math.round(b.prev - b.first), Math.round(t - b.prev), b.bytes]);
      }
    }
    b.prev = t;
    if (b.running) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  b.poll = setInterval(() => {
    // textContent, not innerText: the look must not make the page lay itself out.
    const rows = document.querySelector('[data-testid=tab-view]:not([hidden]) .xterm-rows')?.children ?? [];
    if (!b.done && Array.prototype.some.call(rows, (row) => row.textContent.trim() === 'DONE42')) {
      if (hideRows) document.querySelector('[data-testid=tab-view]:not([hidden]) .xterm-rows').style.display = '';
      b.done = performance.now();
      // Elements per row: one per run of cells drawn alike.
      b.spans = Math.max(...Array.prototype.map.call(rows, (row) => row.children.length));
      b.size = { rows: rows.length, cols: Math.max(...Array.prototype.map.call(rows, (row) => row.textContent.length)) };
      b.running = false;
      clearInterval(b.poll);
      if (window.__dumpAndClearSamplingProfilerSamples) {
        window.__dumpAndClearSamplingProfilerSamples();
        window.__disableSamplingProfiler();
      }
    }
  }, 20);
  return true;
}

async function parseFloor(mb, size) {
  const lines = [];
  for (let i = 0; i < 10000; i++) lines.push(`${String(i).padStart(8, '0')} ${'abcdefghijklmnopqrstuvwxyz0123456789'.repeat(3).slice(0, 90)}\r\n`);
  const block = lines.join('');
  const total = Math.floor((mb * 1024 * 1024) / 100) * 101;
  const term = new globalThis.Terminal({ cols: size.cols, rows: size.rows, scrollback: 100 });
  const SLICE = 64 * 1024;
  const WINDOW = 4 * 1024 * 1024;
  const t0 = performance.now();
  await new Promise((resolve) => {
    let written = 0;
    let ahead = 0;
    let at = 0;
    const pump = () => {
      while (written < total && ahead < WINDOW) {
        const n = Math.min(SLICE, block.length - at, total - written);
        const s = block.slice(at, at + n);
        at = (at + n) % block.length;
        written += n;
        ahead += n;
        const last = written >= total;
        term.write(s, () => {
          ahead -= n;
          if (last) resolve();
          else pump();
        });
      }
    };
    pump();
  });
  const ms = performance.now() - t0;
  term.dispose();
  return (total / ms) * 1000;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const runs = [];
const raws = [];
const floors = [];
let size;
let rig;
try {
  // The profile: the page's engine samples once asked to (and only then).
  const env = profileDir ? { JSC_useSamplingProfiler: '1', JSC_exposeProfilersOnGlobalObject: '1' } : {};
  // A window driven by automation keeps compositing (WebDriver's screenshots need it); a user's
  // window on a software GL renderer, as here under Xvfb, draws without it. The run measures the
  // user's case unless TERMINAL_BENCH_COMPOSITING=1.
  if (process.env.TERMINAL_BENCH_COMPOSITING !== '1') env.WEBKIT_DISABLE_COMPOSITING_MODE = '1';
  rig = await Rig.start({ binary: program, name: 'terminal-bench', outDir: work, env });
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
    const profile = profileDir !== null && run === 0;
    const dumpsBefore = new Set(readdirSync('/tmp'));
    await rig.value(installMonitors, id, profile, process.env.TERMINAL_BENCH_HIDE_ROWS === '1');
    const procs = processesOf(rig);
    const page0 = cpuOf(procs.page);
    const window0 = cpuOf(procs.window);
    await rig.type('[data-testid=tab-view]:not([hidden]) .xterm-helper-textarea', `cat ${file}; echo DONE$((6*7))\uE007`, 'the terminal');
    // The end is timed in the page; the driver only asks for it now and then, since each of its
    // scripts costs the page's main thread several milliseconds (asked every 250 ms, a quarter of
    // the thread's samples during the run were the driver's).
    const r = await rig.waitForValue(() => {
      const b = window.__termBench;
      return b.done ? { size: b.size, gapsAt: b.gapsAt, spans: b.spans, bytes: b.bytes, first: b.first, last: b.last, done: b.done, gap: b.gap, longGaps: b.longGaps } : null;
    }, 'the end marker', { ms: 600_000, pause: 2000 });
    const page1 = cpuOf(procs.page);
    const window1 = cpuOf(procs.window);
    if (profile) {
      await sleep(1000);
      const saved = takeProfile(dumpsBefore, path.join(profileDir, 'run-1.json'));
      console.error(saved ? `profile of run 1: ${saved}` : 'no profile was written (is the engine too old?)');
    }
    if (process.env.TERMINAL_BENCH_DETAIL === '1')
      console.error(`run ${run + 1}: ${Math.round(r.done - r.first)} ms; at most ${r.spans} elements in a row; gaps over 100 ms [ms after the first output, ms long, bytes delivered by then]: ${JSON.stringify(r.gapsAt ?? [])}`);
    size = r.size;
    runs.push({
      delivered_bps: r.bytes / ((r.last - r.first) / 1000),
      rendered_bps: bytes / ((r.done - r.first) / 1000),
      frame_gap_ms: r.gap,
      long_gaps: r.longGaps,
      event_bytes: r.bytes,
      // Over the whole run: from the command typed to the marker seen.
      page_main_cpu_ms_per_mb: (page1.main - page0.main) / MB,
      page_cpu_ms_per_mb: (page1.all - page0.all) / MB,
      window_cpu_ms_per_mb: (window1.all - window0.all) / MB,
    });
    // Without compositing the driver answers no screenshot.
    if (process.env.TERMINAL_BENCH_COMPOSITING === '1') await rig.shot(`run-${run + 1}`);
    // Close the tab: its shell ends.
    await rig.value(() => window.__termBench.off?.());
    // The close button shows on hover only: pressed where it is.
    await rig.value(() => document.querySelector('[data-testid=panel-tab][data-tab-type=terminal] .panel-tab-close').click());
    await sleep(500);
  }
  // The floor, in the same page: xterm.js (the same version, from its package) parsing the same
  // bytes (the lines as the terminal device hands them on, "\r\n" at their ends) in a view of
  // the tab's size that was never opened, so nothing is drawn; fed in the slices and at most the
  // window ahead that the tab uses.
  await rig.value(`() => { if (!globalThis.Terminal) { ${readFileSync(new URL('../../web/node_modules/@xterm/xterm/lib/xterm.js', import.meta.url), 'utf8')}\n } return !!globalThis.Terminal; }`);
  for (let run = 0; run < RUNS; run++) floors.push(await rig.value(parseFloor, MB, size));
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
  gaps_over_100_ms_worst_run: Math.max(...runs.map((r) => r.long_gaps)),
  per_run: runs.map((r) => ({
    rendered: mbps(r.rendered_bps),
    delivered: mbps(r.delivered_bps),
    gap_ms: Math.round(r.frame_gap_ms),
    long_gaps: r.long_gaps,
    page_main_cpu_ms_per_mb: Math.round(r.page_main_cpu_ms_per_mb),
    page_cpu_ms_per_mb: Math.round(r.page_cpu_ms_per_mb),
    window_cpu_ms_per_mb: Math.round(r.window_cpu_ms_per_mb),
  })),
  raw_runs: raws.map(mbps),
  view: size,
  xterm_parse_alone_mb_per_s: floors.map(mbps),
}));
if (!process.env.TERMINAL_BENCH_KEEP) rmSync(work, { recursive: true, force: true });
else console.error(`kept ${work}`);
