// What xterm.js itself costs in the page's engine, without the bridge: the same 100-byte lines as
// terminal_bench.mjs, written into xterm.js views made in the real window's page, timed there.
//
//   node parse_bench.mjs <build dir> [megabytes] [rounds]
//
// Cases (each run `rounds` times, in turns, so that a busy moment of the machine hits all):
//   - headless: a view never opened (no DOM, nothing drawn): xterm's parse of the output alone;
//   - opened: a view opened in a box of the terminal tab's size (93x51 in the bench's window),
//     drawn by xterm's DOM renderer with its default font;
// each with the output written in slices of 16 Ki, 64 Ki and 256 Ki characters. Per case: wall
// ms per MB from the first write to the callback of the last, the longest gap between animation
// frames meanwhile, and the page's main-thread CPU ms per MB (from /proc).
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Rig } from '../../tests/chat/harness.mjs';

const [buildArg, mbArg, roundsArg] = process.argv.slice(2);
const program = path.join(path.resolve(buildArg ?? 'build/release'), 'quarn', 'quarn');
const MB = Number(mbArg ?? 20);
const ROUNDS = Number(roundsArg ?? 3);
const here = path.dirname(new URL(import.meta.url).pathname);
const xtermSource = readFileSync(path.join(here, '../../web/node_modules/@xterm/xterm/lib/xterm.js'), 'utf8');
const cpu = (pid) => {
  try {
    const f = readFileSync(`/proc/${pid}/task/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(f[11]) + Number(f[12])) * 10;
  } catch {
    return 0;
  }
};

const outDir = mkdtempSync(path.join(tmpdir(), 'quarn-parse-bench-'));
const rig = await Rig.start({ binary: program, name: 'parse', outDir });
const results = [];
try {
  const named = (p) => rig.sandboxPids().find((pid) => { try { return readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith(p); } catch { return false; } });
  const page = named('WebKitWebProces');
  // The page's script policy allows no eval; a driver's script is the page's own.
  await rig.value(`() => { if (!globalThis.Terminal) { ${xtermSource}\n } return !!globalThis.Terminal; }`);
  const cases = [];
  for (const opened of [false, true]) for (const slice of [16384, 65536, 262144]) cases.push({ opened, slice });
  for (let round = 0; round < ROUNDS; round++) {
    for (const c of cases) {
      const c0 = cpu(page);
      const r = await rig.value(async (mb, slice, opened) => {
        const lines = [];
        for (let i = 0; i < 10486; i++) lines.push(`${String(i).padStart(8, '0')} ${'abcdefghijklmnopqrstuvwxyz0123456789'.repeat(3).slice(0, 90)}\n`);
        const block = lines.join('').replace(/\n/g, '\r\n');
        const term = new globalThis.Terminal({ cols: 93, rows: 51, scrollback: 100 });
        let box;
        if (opened) {
          box = document.createElement('div');
          box.style.cssText = 'position:fixed;left:0;top:0;width:760px;height:720px;z-index:99999;background:#000';
          document.body.appendChild(box);
          term.open(box);
        }
        let gap = 0;
        let prev = 0;
        let running = true;
        const frame = (t) => {
          if (prev) gap = Math.max(gap, t - prev);
          prev = t;
          if (running) requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
        const t0 = performance.now();
        await new Promise((resolve) => {
          let left = mb;
          // Written as the view takes it: at most 4 MiB ahead of its parse, like the flow control.
          let ahead = 0;
          const pump = () => {
            while (left > 0 && ahead < 4 * 1024 * 1024) {
              left -= 1;
              for (let at = 0; at < block.length; at += slice) {
                const s = block.slice(at, at + slice);
                ahead += s.length;
                const last = left === 0 && at + slice >= block.length;
                term.write(s, () => {
                  ahead -= s.length;
                  if (last) resolve();
                  else pump();
                });
              }
            }
          };
          pump();
        });
        const ms = performance.now() - t0;
        running = false;
        term.dispose();
        box?.remove();
        return { ms, gap };
      }, MB, c.slice, c.opened);
      const mbWritten = (MB * 10486 * 101) / 1e6;
      results.push({ ...c, round, ms_per_mb: r.ms / mbWritten, gap: r.gap, cpu_ms_per_mb: (cpu(page) - c0) / mbWritten });
    }
  }
} finally {
  await rig.stop();
  rmSync(outDir, { recursive: true, force: true });
}
for (const opened of [false, true])
  for (const slice of [16384, 65536, 262144]) {
    const rs = results.filter((r) => r.opened === opened && r.slice === slice);
    const fmt = (k) => rs.map((r) => Math.round(r[k])).join(', ');
    console.log(`${opened ? 'opened  ' : 'headless'} slice ${String(slice / 1024).padStart(3)} Ki: wall ms/MB ${fmt('ms_per_mb')}; main CPU ms/MB ${fmt('cpu_ms_per_mb')}; longest frame gap ms ${fmt('gap')}`);
  }
