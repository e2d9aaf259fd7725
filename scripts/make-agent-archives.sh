#!/usr/bin/env bash
# Makes the agent archives that the desktop program ships beside the sidecar: for each Node-based
# agent, its pinned npm package installed from the locked tree in scripts/agent-archives/<id>/,
# zipped as <id>.zip (entries under node_modules/), plus one manifest.json naming the versions.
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
(IFS=,; printf '{"agents":[%s]}\n' "${manifest_entries[*]}") >"$staging/out/manifest.json"

rm -rf "$out.tmp"
mv "$staging/out" "$out.tmp"
rm -rf "$out"
mv "$out.tmp" "$out"
rm -rf "$staging"
