#!/usr/bin/env bash
# bench/terminal/run.sh BUILD_DIR: `cat` of a 50 MB text file in a terminal tab of the real window
# under Xvfb. Reports the bytes per second that reach xterm.js (rendered up to the end marker)
# beside a raw read of a pty of the same kind by `script` in the same run, the rate at which the
# output reached the page's bridge, and the longest gap between animation frames meanwhile.
# Goal: at least half the raw rate, no frame gap over 100 ms. Beside them, the floor: xterm.js
# parsing the same bytes in the same page with nothing drawn. The window draws without
# compositing, as a user's window on a software GL renderer does (TERMINAL_BENCH_COMPOSITING=1:
# with it); see terminal_bench.mjs for the other switches.
set -euo pipefail
build="${1:?usage: run.sh BUILD_DIR}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
for tool in node Xvfb WebKitWebDriver script; do
  if ! command -v "$tool" >/dev/null; then
    echo "terminal benchmark skipped: $tool is missing"
    exit 0
  fi
done
result="$(node "$here/terminal_bench.mjs" "$build" "${TERMINAL_BENCH_MB:-50}" "${TERMINAL_BENCH_RUNS:-3}")"
node -e '
const r = JSON.parse(process.argv[1]);
const row = (name, value) => console.log(name.padEnd(56) + String(value).padStart(12));
row("file size, MB (runs)", r.file_mb + " (" + r.runs + ")");
row("raw pty read by script, MB/s (median)", r.raw_script_mb_per_s);
row("reaching xterm.js in the terminal tab, MB/s (best run)", r.rendered_mb_per_s_best);
row("delivered to the page bridge, MB/s (same run)", r.delivered_mb_per_s_same_run);
row("terminal tab over raw", r.rendered_over_raw);
row("longest frame gap while it ran, ms (worst run)", r.longest_frame_gap_ms_worst_run);
row("frame gaps over 100 ms (worst run)", r.gaps_over_100_ms_worst_run);
console.log("per run (rendered / delivered MB/s / longest gap ms / gaps over 100 ms / page main thread, page, window CPU ms per MB):");
for (const p of r.per_run) console.log("  " + [p.rendered, p.delivered, p.gap_ms, p.long_gaps, p.page_main_cpu_ms_per_mb, p.page_cpu_ms_per_mb, p.window_cpu_ms_per_mb].join(" / "));
console.log("raw runs MB/s: " + r.raw_runs.join(", "));
console.log("xterm.js parsing the same bytes alone in the same page, nothing drawn (" + r.view.cols + "x" + r.view.rows + "), MB/s: " + r.xterm_parse_alone_mb_per_s.join(", "));
' "$result"
