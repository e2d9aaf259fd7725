// Where the page's main thread spent its time, from a sample dump of the page's script engine
// (terminal_bench.mjs with TERMINAL_BENCH_PROFILE=<folder>):
//
//   node profile_summary.mjs <folder>/run-1.json [rows]
//
// Self: the function a sample was in (native code, such as layout, painting requests, the
// parsing of an event's script or the collector, counted under the script function that called
// it). Inclusive: every sample with the function anywhere on its stack. Shares of all samples.
import { readFileSync } from 'node:fs';

const [file, rowsArg] = process.argv.slice(2);
if (!file) {
  console.error('usage: node profile_summary.mjs <samples.json> [rows]');
  process.exit(2);
}
const rows = Number(rowsArg ?? 30);
const dump = JSON.parse(readFileSync(file, 'utf8'));
// A function by its name and the engine's hash of its code (two functions of one name differ).
const name = (f) => {
  if (f.category === 'Unknown Executable' || f.category === 'Host') return f.name ? `${f.name} [native]` : 'native';
  const hash = String(f.location ?? '').split(':')[0];
  return `${f.name || '(anonymous)'} ${hash}`;
};
const self = new Map();
const inclusive = new Map();
let total = 0;
for (const trace of dump.traces) {
  const frames = trace.frames;
  if (!frames.length) continue;
  total += 1;
  let top = name(frames[0]);
  if (top === 'native') top = `native, called from ${frames[1] ? name(frames[1]) : 'the engine'}`;
  self.set(top, (self.get(top) ?? 0) + 1);
  const seen = new Set();
  for (const f of frames) {
    const n = name(f);
    if (seen.has(n)) continue;
    seen.add(n);
    inclusive.set(n, (inclusive.get(n) ?? 0) + 1);
  }
}
const show = (title, m) => {
  console.log(title);
  for (const [n, c] of [...m].sort((a, b) => b[1] - a[1]).slice(0, rows)) console.log(`${((100 * c) / total).toFixed(1).padStart(6)}%  ${n}`);
};
console.log(`${total} samples of the page's main thread (${dump.interval * 1000} ms apart)`);
show('self:', self);
show('inclusive:', inclusive);
