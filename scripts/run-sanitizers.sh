#!/usr/bin/env bash
# The sanitizer runs of `make sanitize`, on the builds of the presets asan and tsan (made first):
# the whole suite under ASan + UBSan, then the threaded modules' unit tests under TSan. The test
# presets set the run-time options: reports go to build/<preset>/sanitizer-reports/ (also those of
# programs the tests start, whose standard error nobody reads), with the suppressions of
# tests/sanitizers/. GCC's UBSan beside ASan writes to standard error whatever log_path says, so the
# harnesses keep a program's standard error there when it holds a report, and CTest's log (the
# test programs' own output) and the logs the end-to-end tests keep are searched as well. Fails
# when a test fails or any report was found, printing the reports.
#   usage: scripts/run-sanitizers.sh [jobs]   (SANITIZE_PRESETS="asan" or "tsan" runs only one)
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${1:-4}
cd "$here"

# The first line of every report: ASan, LSan and TSan head theirs so, UBSan's say "runtime error:".
marks='runtime error: |ERROR: (Address|Leak|Thread|UndefinedBehavior)Sanitizer|WARNING: ThreadSanitizer'

failed=0
for preset in ${SANITIZE_PRESETS:-asan tsan}; do
  reports=build/$preset/sanitizer-reports
  rm -rf "$reports"
  mkdir -p "$reports"
  # Only this run's kept logs are searched.
  rm -rf build/"$preset"/tests/*/*-e2e-output
  start=$SECONDS
  ctest --preset "$preset" -j "$jobs" || failed=1
  echo "run-sanitizers: $preset tests took $((SECONDS - start)) s"
  log=build/$preset/Testing/Temporary/LastTest.log
  if [[ -f $log ]] && grep -qE "$marks" "$log"; then
    failed=1
    echo "===== reports in $log:"
    grep -nE -A40 "$marks" "$log"
    echo "run-sanitizers: $(grep -cE "$marks" "$log") $preset report line(s) in CTest's log" >&2
  fi
  mapfile -t kept < <(grep -rlE "$marks" build/"$preset"/tests --include='*.log' 2>/dev/null)
  for f in "${kept[@]}"; do
    failed=1
    echo "===== reports in $f:"
    grep -nE -A40 "$marks" "$f"
  done
  ((${#kept[@]})) && echo "run-sanitizers: reports in ${#kept[@]} kept $preset log(s)" >&2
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
