#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, test and run the
# project: Debian packages, and the two Codex CLI versions the connector is
# tested against into .tools/ (never a global install). Idempotent and quiet;
# prints only what it installs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The newest release, which users install, goes to .tools/codex (first on
# PATH, see env.sh); the oldest one still supported sits beside it.
codex_newest=0.177.3
codex_oldest=0.169.0
packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-json1.81-dev libssl-dev libqrcodegen-dev libzip-dev
  libexpat1-dev libstb-dev libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm python3 python3-cryptography zbar-tools tmux nginx-light wrk procps iproute2
)

source "$root/scripts/lib/packages.sh"
missing_packages "${packages[@]}"
# The machine may ship its own node and npm; only Debian's are installed when
# neither is on PATH.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/#nodejs/}")
  missing=("${missing[@]/#npm/}")
fi
# nginx from another package satisfies the benchmark baseline too.
if command -v nginx >/dev/null 2>&1; then missing=("${missing[@]/#nginx-light/}"); fi
missing=($(printf '%s\n' "${missing[@]}" | grep -v '^$' || true))
install_packages setup "${missing[@]}"

install_codex() {  # VERSION FOLDER
  local version=$1 dir=$2
  if ! "$dir/node_modules/.bin/codex" --version 2>/dev/null | grep -q " $version\$"; then
    echo "setup: installing @openai/codex@$version into ${dir#"$root/"}"
    mkdir -p "$dir"
    npm install --silent --no-audit --no-fund --prefix "$dir" "@openai/codex@$version" >/dev/null
  fi
}
install_codex "$codex_newest" "$root/.tools/codex"
install_codex "$codex_oldest" "$root/.tools/codex-$codex_oldest"
