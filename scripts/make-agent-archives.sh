#!/usr/bin/env bash
# Makes the agent archives that the desktop program ships beside the sidecar: for each Node-based
# agent, its pinned npm package installed from the locked tree in scripts/agent-archives/<id>/,
# zipped as <id>.zip (entries under node_modules/), plus one manifest.json naming the versions;
# and the codex-acp release binary of the pinned npm package in scripts/agent-archives/codex-acp/,
# zipped alone (with its exec bit) as codex-acp/codex-acp-<version>-x86_64-unknown-linux-gnu.zip,
# which the desktop program unpacks into ~/.quarn/agents/codex/v<version>/ at start-up.
#
#   make-agent-archives.sh <output folder> <staging folder>
#
# Package install scripts are not run: the shipped tree must be what the registry published, and
# the agents run without them. The output folder is replaced only once every archive is complete.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=${1:?output folder}
staging=${2:?staging folder}
agents=(claude-code gemini-cli)

rm -rf "$staging"
mkdir -p "$staging/out"
manifest_entries=()
for id in "${agents[@]}"; do
  src="$here/agent-archives/$id"
  work="$staging/$id"
  mkdir -p "$work"
  cp "$src/package.json" "$src/package-lock.json" "$work/"
  (cd "$work" && npm ci --omit=dev --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
  package=$(node -e 'const p=require(process.argv[1]); console.log(Object.keys(p.dependencies)[0])' "$work/package.json")
  version=$(node -e 'console.log(require(process.argv[1]).version)' "$work/node_modules/$package/package.json")
  (cd "$work" && zip -q -r -X "$staging/out/$id.zip" node_modules)
  manifest_entries+=("{\"name\":\"$id\",\"package\":\"$package\",\"version\":\"$version\"}")
done
# codex-acp: one binary at the archive's top level.
work="$staging/codex-acp"
mkdir -p "$work/zip" "$staging/out/codex-acp"
cp "$here/agent-archives/codex-acp/package.json" "$here/agent-archives/codex-acp/package-lock.json" "$work/"
(cd "$work" && npm ci --omit=dev --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
codex_pkg="$work/node_modules/@zed-industries/codex-acp-linux-x64"
codex_version=$(node -e 'console.log(require(process.argv[1]).version)' "$codex_pkg/package.json")
install -m 0755 "$codex_pkg/bin/codex-acp" "$work/zip/codex-acp"
(cd "$work/zip" && zip -q -X "$staging/out/codex-acp/codex-acp-$codex_version-x86_64-unknown-linux-gnu.zip" codex-acp)

(IFS=,; printf '{"agents":[%s]}\n' "${manifest_entries[*]}") >"$staging/out/manifest.json"

rm -rf "$out.tmp"
mv "$staging/out" "$out.tmp"
rm -rf "$out"
mv "$out.tmp" "$out"
rm -rf "$staging"
