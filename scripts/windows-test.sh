#!/usr/bin/env bash
# Cross-builds the Windows preset (installing MinGW-w64, Wine and the MinGW
# libraries when missing) and runs its tests under Wine, headless, in a Wine
# prefix of the project's own under .tools/wine (made once); then the
# end-to-end check against the Linux relay and phone stand-in, which it
# builds too. Needs no input; works from a fresh clone.
set -Eeuo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
source scripts/lib/fail.sh
jobs=${PELLIO_JOBS:-$(nproc)}
bash scripts/setup.sh
bash scripts/windows-deps.sh
source scripts/env.sh
export WINEPREFIX="$root/.tools/wine" WINEDEBUG=-all DISPLAY=
# No Mono or Gecko prompt: nothing here needs .NET or a browser engine.
export WINEDLLOVERRIDES="mscoree,mshtml="
# make_prefix: makes the Wine prefix headless (no display, no input, no
# dialog), in a folder of its own that takes the final name only when Wine
# has written it out, so an interrupted run never leaves half a prefix that
# the next one would take for done.
make_prefix() {
  local part="$WINEPREFIX.part" log="$root/.tools/wine-prefix.log"
  echo "windows-test: making the Wine prefix .tools/wine"
  rm -rf "$part"
  # The registry is written when the prefix's own wineserver ends: wait for
  # that before looking at it.
  if ! WINEPREFIX="$part" timeout "$prefix_limit_s" sh -c 'wineboot --init && wineserver -w' \
    </dev/null >"$log" 2>&1; then
    tail -n 30 "$log" >&2 || true
    echo "windows-test: wineboot --init failed or took over ${prefix_limit_s} s (log: .tools/wine-prefix.log)" >&2
    WINEPREFIX="$part" wineserver -k 2>/dev/null || true
    return 1
  fi
  if [ ! -f "$part/system.reg" ] || [ ! -d "$part/drive_c/windows/system32" ]; then
    tail -n 30 "$log" >&2 || true
    echo "windows-test: wineboot ended but left no complete prefix in .tools/wine.part" >&2
    return 1
  fi
  rm -rf "$WINEPREFIX"
  mv "$part" "$WINEPREFIX"
  rm -f "$log"
}
# A safety net far beyond the 15-20 s a new prefix takes.
prefix_limit_s=600
if [ ! -f "$WINEPREFIX/system.reg" ]; then make_prefix; fi
# One wineserver for the whole run: each test program then starts in well
# under a second instead of booting Wine again. It is stopped on the way out.
# Its output goes nowhere, or it would hold a caller's pipe open.
wineserver --persistent=60 </dev/null >/dev/null 2>&1 || {
  echo "windows-test: could not start the wineserver for .tools/wine" >&2
  exit 1
}
trap 'wineserver -k 2>/dev/null || true' EXIT

echo "== windows: build"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
echo "== windows: test"
ctest --preset windows
echo "== windows: end to end under Wine"
# The Linux side from the preset PELLIO_LINUX_PRESET (default unless set):
# CI names the e2e build it has made already, so nothing is built twice.
linux_preset=${PELLIO_LINUX_PRESET:-default}
cmake --preset "$linux_preset" >/dev/null
cmake --build --preset "$linux_preset" -j "$jobs" --target pellio-relay pellio-phone pellio-companion
bash scripts/windows-e2e.sh
