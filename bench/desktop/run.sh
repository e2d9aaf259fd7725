#!/usr/bin/env bash
# Cold start to first paint of `quarn` beside a bare WebKitGTK window loading the same page.
set -euo pipefail
B="${1:?usage: run.sh BUILD_DIR}"
exec "$B"/bench/desktop/quarn_cold_start_bench --quarn="$B"/bench/desktop/quarn_bench_program \
  --bare="$B"/bench/desktop/quarn_bench_bare_window
