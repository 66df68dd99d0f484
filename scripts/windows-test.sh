#!/usr/bin/env bash
# Cross-builds the Windows preset (installing MinGW-w64, Wine and the MinGW
# OpenSSL when missing) and runs its tests under Wine, headless, in a Wine
# prefix of the project's own under .tools/wine (made once).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/windows-deps.sh
export WINEPREFIX="$root/.tools/wine" WINEDEBUG=-all DISPLAY=
# No Mono or Gecko prompt: nothing here needs .NET or a browser engine.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "windows-test: making the Wine prefix .tools/wine"
  wineboot --init >/dev/null 2>&1
fi
# One wineserver for the whole run: each test program then starts in well
# under a second instead of booting Wine again. It is stopped on the way out.
wineserver --persistent=60
trap 'wineserver -k 2>/dev/null || true' EXIT

echo "== windows: build"
cmake --preset windows >/dev/null
cmake --build --preset windows
echo "== windows: test"
ctest --preset windows
# The end-to-end check needs the Linux relay and phone stand-in.
if [ -x build/default/bin/pellio-relay ] && [ -x build/default/bin/pellio-phone ]; then
  echo "== windows: end to end under Wine"
  bash scripts/windows-e2e.sh
else
  echo "== windows: end to end skipped (build the default preset first)"
fi
