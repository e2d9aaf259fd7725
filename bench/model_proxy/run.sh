#!/usr/bin/env bash
# bench/model_proxy/run.sh BUILD_DIR: the translations against a plain parse-and-dump of the same bytes.
set -euo pipefail
build="${1:?usage: run.sh BUILD_DIR}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$build/bench/model_proxy/model_proxy_bench" "$here/claude_code_request.json" \
  chunks "${MODEL_PROXY_BENCH_CHUNKS:-20000}" rounds "${MODEL_PROXY_BENCH_ROUNDS:-7}"
