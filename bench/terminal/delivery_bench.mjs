// What the bridge costs alone, without a terminal: the page emits N events of 256 KiB of text
// (lines of 99 characters) to its own window and waits until all have come back, three times.
// Per round: the wall time, and the CPU per MB of the page's main thread and of the window's
// main thread (from /proc). The page's part includes its own sending of each event (its JSON text
// and the message to the native side), which is the same whatever way the event comes back.
//
//   node delivery_bench.mjs <build dir> [events]
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Rig } from '../../tests/chat/harness.mjs';
const program = path.join(path.resolve(process.argv[2]), 'quarn', 'quarn');
const N = Number(process.argv[3] ?? 200);
const cpu = (pid, tid = pid) => { try { const f = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8').split(') ')[1].split(' '); return (Number(f[11]) + Number(f[12])) * 10; } catch { return 0; } };
const outDir = mkdtempSync(path.join(tmpdir(), 'quarn-delivery-bench-'));
const rig = await Rig.start({ binary: program, name: 'delivery', outDir });
try {
  await rig.waitFor(() => !!window.__QUARN__, 'bridge');
  const named = (p) => rig.sandboxPids().find((pid) => { try { return readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith(p); } catch { return false; } });
  const page = named('WebKitWebProces'), win = named('quarn\n');
  for (const round of [0, 1, 2]) {
    const p0 = cpu(page), w0 = cpu(win);
    const ms = await rig.value(async (n) => {
      const q = window.__QUARN__;
      const text = ('0123456789abcdef'.repeat(6) + 'xyz\r\n').repeat(2600);
      let got = 0;
      const off = await q.listen('bench-echo', (e) => { got += e.payload.length; });
      const t0 = performance.now();
      for (let i = 0; i < n; i++) await q.invoke('plugin:event|emit_to', { target: 'main', event: 'bench-echo', payload: text });
      while (got < n * text.length) await new Promise((r) => setTimeout(r, 5));
      off();
      return performance.now() - t0;
    }, N);
    const mb = (N * 99 * 2600) / 1e6;
    console.log(JSON.stringify({ round, mb: Math.round(mb), ms: Math.round(ms), page_main_ms_per_mb: Math.round((cpu(page) - p0) / mb), window_main_ms_per_mb: Math.round((cpu(win) - w0) / mb) }));
  }
} finally {
  await rig.stop();
  rmSync(outDir, { recursive: true, force: true });
}
