#!/usr/bin/env bash
# bench/run.sh BUILD_DIR: runs every benchmark folder's run.sh (bench/*/run.sh) against the build.
set -euo pipefail
build="${1:?usage: bench/run.sh BUILD_DIR (for example build/release)}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
status=0
for script in "$here"/*/run.sh; do
  [ -f "$script" ] || continue
  echo "== $(basename "$(dirname "$script")")"
  bash "$script" "$build" || status=1
done
exit $status
