#!/usr/bin/env bash
# bench/acp/run.sh BUILD_DIR: our acp pair and the SDK pair, same workload, side by side.
#
# Our pair runs its rounds once before the SDK pair and once after it, and its medians are taken
# over both: its rounds take about two seconds in all where the SDK pair's take half a minute, so
# a stretch of a few seconds in which the shared machine is busy would otherwise fall on all of
# ours and on few of the SDK pair's, whose median then leaves it out.
set -euo pipefail
build="${1:?usage: run.sh BUILD_DIR}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
args=(requests "${ACP_BENCH_REQUESTS:-20000}" notifications "${ACP_BENCH_NOTIFICATIONS:-200000}" rounds "${ACP_BENCH_ROUNDS:-5}")

before="$("$build/bench/acp/acp_bench" "${args[@]}")"
if command -v node >/dev/null && [ -d "$here/../../tests/node_modules/@agentclientprotocol/sdk" ]; then
  sdk="$(node "$here/sdk_pair.mjs" "${args[@]}")"
else
  sdk='{"pair":"sdk (not available)","requests_per_s":0,"notifications_per_s":0}'
fi
after="$("$build/bench/acp/acp_bench" "${args[@]}")"

node -e '
const [before, after, sdk] = process.argv.slice(1).map((s) => JSON.parse(s));
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const ours = {
  pair: before.pair,
  requests_per_s: median([...before.request_rates, ...after.request_rates]),
  notifications_per_s: median([...before.notification_rates, ...after.notification_rates]),
};
const ratio = (a, b) => (b > 0 ? (a / b).toFixed(1) + "x" : "-");
const row = (name, key) => console.log(name.padEnd(28) + String(ours[key]).padStart(14) + String(sdk[key]).padStart(14) + ratio(ours[key], sdk[key]).padStart(10));
console.log("acp over a pipe pair".padEnd(28) + ours.pair.padStart(14) + sdk.pair.padStart(14) + "ratio".padStart(10));
row("sequential requests/s", "requests_per_s");
row("notifications/s", "notifications_per_s");
console.log("ours per round, before / after the sdk pair: notifications/s " + before.notification_rates.join(" ") + " / " + after.notification_rates.join(" "));
console.log("raw blocking pipe round trips/s (no protocol, same machine, same run): " + before.raw_round_trips_per_s);
' "$before" "$after" "$sdk"
