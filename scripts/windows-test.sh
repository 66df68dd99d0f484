#!/usr/bin/env bash
# Cross-builds the Windows preset (installing MinGW-w64, Wine and the MinGW
# libraries when missing) and runs its tests under Wine, headless, in a Wine
# prefix of the project's own under .tools/wine (made once); then the
# end-to-end check against the Linux relay and phone stand-in, which it
# builds too. Needs no input; works from a fresh clone.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=${PELLIO_JOBS:-$(nproc)}
bash scripts/setup.sh
bash scripts/windows-deps.sh
source scripts/env.sh
export WINEPREFIX="$root/.tools/wine" WINEDEBUG=-all DISPLAY=
# No Mono or Gecko prompt: nothing here needs .NET or a browser engine.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "windows-test: making the Wine prefix .tools/wine"
  wineboot --init >/dev/null 2>&1
fi
# One wineserver for the whole run: each test program then starts in well
# under a second instead of booting Wine again. It is stopped on the way out.
# Its output goes nowhere, or it would hold a caller's pipe open.
wineserver --persistent=60 </dev/null >/dev/null 2>&1
trap 'wineserver -k 2>/dev/null || true' EXIT

echo "== windows: build"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
echo "== windows: test"
ctest --preset windows
echo "== windows: end to end under Wine"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target pellio-relay pellio-phone pellio-companion
bash scripts/windows-e2e.sh
