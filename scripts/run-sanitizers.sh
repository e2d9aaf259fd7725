#!/usr/bin/env bash
# The sanitizer runs of `make sanitize`, on the builds of the presets asan and tsan (made first):
# the whole suite under ASan + UBSan, then the threaded modules' unit tests under TSan. The test
# presets set the run-time options: reports go to build/<preset>/sanitizer-reports/ (also those of
# programs the tests start, whose standard error nobody reads), with the suppressions of
# tests/sanitizers/. Fails when a test fails or any report was written, printing the reports.
#   usage: scripts/run-sanitizers.sh [jobs]
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${1:-4}
cd "$here"

failed=0
for preset in asan tsan; do
  reports=build/$preset/sanitizer-reports
  rm -rf "$reports"
  mkdir -p "$reports"
  start=$SECONDS
  ctest --preset "$preset" -j "$jobs" || failed=1
  echo "run-sanitizers: $preset tests took $((SECONDS - start)) s"
  shopt -s nullglob
  found=("$reports"/*)
  shopt -u nullglob
  if ((${#found[@]})); then
    failed=1
    for f in "${found[@]}"; do
      echo "===== $f"
      cat "$f"
    done
    echo "run-sanitizers: ${#found[@]} $preset report(s) in $reports" >&2
  fi
done
exit $failed
