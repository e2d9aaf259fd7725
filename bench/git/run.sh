#!/usr/bin/env bash
# bench/git/run.sh BUILD_DIR: history pages and status on a generated repository beside git.
set -euo pipefail
build="${1:?usage: run.sh BUILD_DIR}"
"$build/bench/git/git_bench" commits "${GIT_BENCH_COMMITS:-50000}" files "${GIT_BENCH_FILES:-20000}" \
  changed "${GIT_BENCH_CHANGED:-1000}" rounds "${GIT_BENCH_ROUNDS:-3}" page "${GIT_BENCH_PAGE:-100}" \
  limit "${GIT_BENCH_LIMIT:-100}"
