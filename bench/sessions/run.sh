#!/usr/bin/env bash
# bench/sessions/run.sh BUILD_DIR: listing past sessions through the sidecar (5,000 Claude Code
# transcripts, 300 Codex rollouts, 300 Gemini CLI chats) beside cat of the same bytes. Goal: the
# all-projects listing within 2x of the raw read, and other requests answered while it lists.
set -euo pipefail
build="${1:?usage: run.sh BUILD_DIR}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
result="$(node "$here/sessions_bench.mjs" "$build/quarn-server/quarn-acp-agent" "${SESSIONS_BENCH_CLAUDE:-5000}" \
  "${SESSIONS_BENCH_CODEX:-300}" "${SESSIONS_BENCH_GEMINI:-300}")"
node -e '
const r = JSON.parse(process.argv[1]);
console.log(`${r.files} files, ${r.mib} MiB`);
console.log(`cat of every file:            ${r.cat_s} s`);
console.log(`quarn/list_sessions_all:      ${r.list_all_s} s (${r.list_all_entries} entries), ${r.ratio_all_to_cat}x cat (goal <= 2x)`);
console.log(`list_sessions_for_project:    ${r.list_project_s} s (${r.list_project_entries} entries)`);
console.log(`other requests answered while listing: ${r.answered_during_listing}, worst wait ${r.worst_wait_ms} ms`);
' "$result"
