#!/usr/bin/env bash
# bench/review/run.sh BUILD_DIR: an agent's round that edits 500 files of 2,000 lines each, through
# the real program (its sidecar, its change tracking, the bridge) into the edit review of the real
# window under Xvfb. Reports the time from the round's end to the summary card, from the review
# button to the first painted diff and to the last file's diff (scrolled to), and the longest frame gaps of the
# page during the round and while the review opens (from the click; the gap the click fell into is also
# printed whole). Fails when a file's counts are wrong. The window draws as a user's does on this
# machine's renderer (without compositing on a software GL renderer) unless REVIEW_BENCH_COMPOSITING=1.
set -euo pipefail
build="${1:?usage: run.sh BUILD_DIR}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
for tool in node Xvfb WebKitWebDriver zip; do
  if ! command -v "$tool" >/dev/null; then
    echo "review benchmark skipped: $tool is missing"
    exit 0
  fi
done
result="$(node "$here/review_bench.mjs" "$build" "${REVIEW_BENCH_FILES:-500}" "${REVIEW_BENCH_LINES:-2000}" "${REVIEW_BENCH_RUNS:-2}")"
node -e '
const r = JSON.parse(process.argv[1]);
const row = (name, value) => console.log(name.padEnd(56) + String(value).padStart(10));
row("files x lines (changed lines per file), runs", r.files + " x " + r.lines + " (" + r.changed_lines_per_file + "), " + r.runs);
row("round end to the summary card, ms (median)", r.summary_ms);
row("review button to the first painted diff, ms (median)", r.first_diff_ms);
row("review button to the last diff, scrolled to, ms (median)", r.last_diff_ms);
row("diff bodies drawn before that scroll (most)", r.bodies_drawn);
row("longest frame gap during the round, ms", r.longest_gap_round_ms);
row("longest frame gap while the review opens, ms", r.longest_gap_review_ms);
row("the frame gap the click fell into, whole, ms (longest)", r.longest_gap_click_ms);
console.log("per run (round / summary / first diff / last diff / gap round / gap review / gap at the click, ms): " +
  r.per_run.map((p) => [p.round_ms, p.summary_ms, p.first_diff_ms, p.last_diff_ms, p.gap_round_ms, p.gap_review_ms, p.gap_click_ms].join("/")).join(", "));
' "$result"
