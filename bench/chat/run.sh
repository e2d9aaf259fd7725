#!/usr/bin/env bash
# bench/chat/run.sh BUILD_DIR: 10,000 streamed chunks from an agent through the real program (its
# sidecar, its agent service, the bridge) into the chat page of the real window under Xvfb. Reports
# chunks per second as rendered in the page, beside the rate at which the chunks reached the page's
# bridge in the same run, and the page's longest main-thread stall while the stream ran. Fails when
# a chunk is missing, doubled or out of order on the page.
set -euo pipefail
build="${1:?usage: run.sh BUILD_DIR}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
for tool in node Xvfb WebKitWebDriver zip; do
  if ! command -v "$tool" >/dev/null; then
    echo "chat benchmark skipped: $tool is missing"
    exit 0
  fi
done
result="$(node "$here/chat_bench.mjs" "$build" "${CHAT_BENCH_CHUNKS:-10000}" "${CHAT_BENCH_RUNS:-3}")"
node -e '
const r = JSON.parse(process.argv[1]);
const row = (name, value) => console.log(name.padEnd(52) + String(value).padStart(12));
row("chunks per stream (runs)", r.chunks + " (" + r.runs + ")");
row("chunks/s rendered in the page (best run)", r.rendered_chunks_per_s);
row("chunks/s delivered to the page bridge (same run)", r.delivered_chunks_per_s);
row("every chunk rendered once and in order", r.rendered_once_in_order ? "yes" : "NO");
row("longest main-thread stall, frame gap, ms", r.longest_frame_gap_ms);
row("longest long task, ms", r.longtask_supported ? r.longest_task_ms : "n/a (no longtask entries)");
console.log("per run (rendered ms / delivered ms / longest frame gap ms): " +
  r.per_run.map((p) => p.rendered_ms + "/" + p.delivered_ms + "/" + p.frame_gap_ms).join(", "));
' "$result"
