#!/usr/bin/env bash
# bench/model_proxy_server/run.sh BUILD_DIR: Anthropic -> OpenAI streamed calls (200 deltas each)
# through our model proxy, through the npm router users run for this job
# (@musistudio/claude-code-router 1.0.73) and straight to the same scripted upstream, at concurrency
# 1 and 8; then streams paced at 200 deltas per second: the added time at the median, and the
# proxy's resident memory over rounds of 256 concurrent streams; the paced calls' request and reply
# paths come from stamps of the load and the upstream (steady clock, one machine), and so does each
# call's way through without the upstream's own span (its pacing timer is late by 0.1-0.5 ms, by a
# different amount on every call, on either road: noise in the difference of the medians); a relay
# that only copies bytes to the paced upstream shows what the hop alone costs. Goals: at least
# 5x the router's calls per second at concurrency 8, under 1 ms added at the median at concurrency
# 1, memory flat.
set -euo pipefail
build="${1:?usage: run.sh BUILD_DIR}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
[ -d "$here/node_modules/@musistudio/claude-code-router" ] || (cd "$here" && npm ci --no-audit --no-fund --silent)
result="$(node "$here/bench.mjs" "$build/bench/model_proxy_server/proxy_server_bench" \
  "$build/model-proxy/model_proxy_server_tool")"
node -e '
const r = JSON.parse(process.argv[1]);
const row = (name, m) => console.log(`${name.padEnd(32)} c=1 ${String(m.c1.calls_per_s).padStart(7)} calls/s, median ${m.c1.median_ms.toFixed(3)} ms   c=8 ${String(m.c8.calls_per_s).padStart(7)} calls/s, median ${m.c8.median_ms.toFixed(3)} ms`);
console.log(`${r.deltas_per_call} deltas per call, ${r.turns} turns of ${r.seconds_per_figure} s per figure (the middle one shown), ${r.cores} cores`);
row("direct to the upstream (alone)", r.direct);
row("through our proxy", r.ours);
row("through the npm router", r.router);
const fail = ["direct", "ours", "router"].flatMap((k) => [r[k].c1.failures, r[k].c8.failures]).reduce((a, b) => a + b, 0);
console.log(`failed calls: ${fail}`);
console.log(`ours / router at c=8: ${(r.ours.c8.calls_per_s / r.router.c8.calls_per_s).toFixed(1)}x (goal >= 5x)`);
console.log(`added at the median, c=1: ${(r.ours.c1.median_ms - r.direct.c1.median_ms).toFixed(3)} ms back to back, ` +
  `${(r.paced_ours_c1.median_ms - r.paced_direct_c1.median_ms).toFixed(3)} ms paced at 200 deltas/s (goal < 1 ms; ` +
  `turns: ${r.paced_added_ms.map((x) => x.toFixed(3)).join(", ")} ms; ${r.paced_ours_c1.calls} calls in the middle one)`);
const p = r.paced_paths;
console.log(`paced calls, middle turn, medians: request path ${p.ours.request_ms.toFixed(3)} ms ` +
  `(direct ${p.direct.request_ms.toFixed(3)}), reply path ${p.ours.reply_ms.toFixed(3)} ms (direct ${p.direct.reply_ms.toFixed(3)}), ` +
  `the upstream alone ${p.ours.upstream_ms.toFixed(3)} ms (direct ${p.direct.upstream_ms.toFixed(3)})`);
console.log(`paced calls, request and reply path of each call together, medians: ours ${p.ours.through_ms.toFixed(3)} ms, ` +
  `direct ${p.direct.through_ms.toFixed(3)} ms; added per turn, the upstream left out: ` +
  `${r.paced_through_added_ms.map((x) => x.toFixed(3)).join(", ")} ms`);
console.log(`a relay that only copies bytes, same upstream, paced: added at the median ` +
  `${r.paced_relay_added_ms.map((x) => x.toFixed(3)).join(", ")} ms; request and reply path together, the upstream left out: ` +
  `${r.paced_relay_through_added_ms.map((x) => x.toFixed(3)).join(", ")} ms (the same turns)`);
const m = r.memory_ours;
console.log(`proxy resident memory: ${m.before_kib} KiB before; per round of 256 streams peak/after (0.5 s later): ` +
  m.rounds.map((x) => `${x.peak_kib}/${x.after_kib}`).join(", ") + " KiB" +
  (m.rounds.some((x) => x.failures) ? " (with failed calls)" : ""));
' "$result"
