#!/usr/bin/env bash
# bench/hub/run.sh BUILD_DIR: session/update throughput and latency, fake agent -> sidecar -> SDK
# client, beside the same agent connected to the client directly, and behind a relay that only copies
# bytes (the cost of a hop on this machine, the sidecar's work left out). Goal: the sidecar keeps at
# least 95% of the direct throughput and adds under 0.1 ms to the median latency.
set -euo pipefail
build="${1:?usage: run.sh BUILD_DIR}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
result="$(node "$here/hub_bench.mjs" "$build/quarn-server/quarn-acp-agent" "${HUB_BENCH_UPDATES:-20000}" \
  "${HUB_BENCH_BURSTS:-10}" "${HUB_BENCH_SAMPLES:-1000}" "$build/bench/hub/hub_byte_relay")"
node -e '
const r = JSON.parse(process.argv[1]);
console.log("session/update, fake agent -> client".padEnd(40) + "direct".padStart(12) + "sidecar".padStart(12));
console.log("updates/s (best burst of " + r.updates_per_burst + ")".padEnd(14) + String(r.direct.updates_per_s).padStart(12) + String(r.sidecar.updates_per_s).padStart(12));
console.log("median latency, ms".padEnd(40) + String(r.direct.median_latency_ms).padStart(12) + String(r.sidecar.median_latency_ms).padStart(12));
console.log("latency 10th/90th percentile, ms".padEnd(40) + (r.direct.latency_p10_ms + "/" + r.direct.latency_p90_ms).padStart(12) + (r.sidecar.latency_p10_ms + "/" + r.sidecar.latency_p90_ms).padStart(12));
console.log("processor time per update, us".padEnd(40) + String(r.direct.cpu_us_per_update).padStart(12) + String(r.sidecar.cpu_us_per_update).padStart(12) + "   (direct: the agent itself; sidecar: quarn-acp-agent alone)");
console.log("throughput kept: " + r.throughput_kept_percent + "% (goal >= 95%), added median latency: " + r.added_median_latency_ms + " ms (goal < 0.1 ms)");
const b = r.byte_relay;
console.log("a relay that only copies bytes, same agent: " + b.updates_per_s + " updates/s, " + b.throughput_kept_percent +
  "% of a direct connection beside it (" + b.direct.updates_per_s + "/s), median latency " + b.median_latency_ms + " ms, " +
  b.added_median_latency_ms + " ms added (direct " + b.direct.median_latency_ms + " ms), " + b.cpu_us_per_update + " us of processor time per update");
' "$result"
