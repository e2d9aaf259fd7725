#!/usr/bin/env bash
# Installs what building, running and testing Quarn needs on Debian 12: Debian packages with
# apt-get and the npm packages of web/ and tests/ with npm ci. Safe to run again: it installs only
# what is missing and says nothing when everything is already there. `install-deps.sh fuzz` adds
# the compiler of the fuzz build (make fuzz): clang 19, the first Debian 12 clang whose C++23 mode
# takes libstdc++ 12's std::expected, with its libFuzzer and sanitizer run-times.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

debian_packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libcurl4-openssl-dev libspdlog-dev libfmt-dev
  libgit2-dev libsodium-dev libarchive-dev libbrotli-dev libre2-dev libvterm-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libegl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm zip
  xvfb xauth webkit2gtk-driver openbox libxtst-dev x11-utils dpkg-dev
  inotify-tools xclip chromium
  minisign p7zip-full librsvg2-bin
)
if [ "${1:-}" = fuzz ]; then
  debian_packages=(clang-19 libclang-rt-19-dev)
fi

missing=()
for p in "${debian_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
# node and npm may come from another source than Debian's packages; accept any working pair.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do
    case "$p" in nodejs|npm) ;; *) filtered+=("$p") ;; esac
  done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

[ "${1:-}" = fuzz ] && exit 0

# npm packages: one lock file per folder, installed only when the lock changed since last time.
for dir in tests tests/sidecar tests/model_proxy web; do
  [ -f "$here/$dir/package-lock.json" ] || continue
  stamp="$here/$dir/node_modules/.install-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$here/$dir/package-lock.json" "$stamp"; then
    echo "install-deps: npm ci in $dir/"
    (cd "$here/$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$here/$dir/package-lock.json" "$stamp"
  fi
done
