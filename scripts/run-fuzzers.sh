#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build (`make fuzz`): each from a working corpus seeded with
# fuzz/corpus/<name>/, for FUZZ_RUNS executions (default 10^7) or at most FUZZ_SECONDS (default: no
# limit), at most FUZZ_JOBS targets at once (default 3, one core each). Logs, working corpora and whatever a target finds (crash-*, leak-*,
# timeout-*, oom-* inputs) go under <build>/fuzz-runs/<name>/. Ends with one line per target
# (executions, seconds, findings) and fails when anything was found. FUZZ_TARGETS (names without
# _fuzz, separated by blanks) runs only those. FUZZ_TIMEOUT (default 10) is the wall-clock seconds one
# input may take before it counts as a hang: at the lowest priority on a machine loaded far beyond
# its cores an input of a fraction of a second can take longer than that.
#   usage: scripts/run-fuzzers.sh [build/fuzz]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$here/build/fuzz}" && pwd)
runs=${FUZZ_RUNS:-10000000}
jobs=${FUZZ_JOBS:-3}
seconds=${FUZZ_SECONDS:-0}
timeout=${FUZZ_TIMEOUT:-10}
out=$build/fuzz-runs

mapfile -t targets < <(cd "$build/fuzz" && find . -maxdepth 1 -name '*_fuzz' -type f -perm -u+x -printf '%f\n' | sort -r)
if [ -n "${FUZZ_TARGETS:-}" ]; then
  wanted=()
  for name in $FUZZ_TARGETS; do
    [ -x "$build/fuzz/${name}_fuzz" ] || { echo "run-fuzzers: no target ${name}_fuzz in $build/fuzz" >&2; exit 1; }
    wanted+=("${name}_fuzz")
  done
  targets=("${wanted[@]}")
fi
((${#targets[@]})) || { echo "run-fuzzers: no fuzz targets in $build/fuzz" >&2; exit 1; }

run_one() {
  local target=$1 name=${1%_fuzz}
  local dir=$out/$name
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/findings"
  local seeds=()
  [ -d "$here/fuzz/corpus/$name" ] && seeds=("$here/fuzz/corpus/$name")
  local dict=()
  [ -f "$here/fuzz/$name.dict" ] && dict=("-dict=$here/fuzz/$name.dict")
  local start=$SECONDS status=0
  "$build/fuzz/$target" -runs="$runs" -max_total_time="$seconds" -max_len=4096 -timeout="$timeout" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/findings/" "${dict[@]}" "$dir/corpus" "${seeds[@]}" >"$dir/log" 2>&1 || status=$?
  echo "$status $((SECONDS - start))" >"$dir/outcome"
}
export -f run_one
export build out runs seconds timeout here
# Reports name our functions and lines.
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)}

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

failed=0
# A slow unit (slow-unit-*: one input that took over 10 s) is listed, not a finding: on a loaded
# machine a starved process writes them for inputs that take a fraction of a second alone. A real
# hang is a timeout-* past FUZZ_TIMEOUT.
printf '%-16s %14s %9s %9s %11s\n' target executions seconds findings slow-units
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  dir=$out/$name
  read -r status seconds <"$dir/outcome"
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  findings=$(find "$dir/findings" -type f ! -name 'slow-unit-*' | wc -l)
  slow=$(find "$dir/findings" -type f -name 'slow-unit-*' | wc -l)
  printf '%-16s %14s %9s %9s %11s\n' "$name" "${executions:-?}" "$seconds" "$findings" "$slow"
  if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
    failed=1
    echo "run-fuzzers: $name failed (exit $status); see $dir/log and $dir/findings/" >&2
  fi
done
exit $failed
