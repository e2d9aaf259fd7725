#!/usr/bin/env bash
# bench/tracking/run.sh BUILD_DIR: both watchers' start on a generated workspace beside `cp -r` of it,
# and the time from an edit (a completed tool call; a shell change) to its backup.
set -euo pipefail
build="${1:?usage: run.sh BUILD_DIR}"
"$build/bench/tracking/tracking_bench" files "${TRACKING_BENCH_FILES:-20000}" \
  kb "${TRACKING_BENCH_KB:-15}" rounds "${TRACKING_BENCH_ROUNDS:-3}" edits "${TRACKING_BENCH_EDITS:-50}"
