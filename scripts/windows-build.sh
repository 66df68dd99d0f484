#!/usr/bin/env bash
# Cross-builds the Windows connector on this Debian machine: installs what is
# missing (MinGW-w64, Wine, and OpenSSL built once for MinGW into .tools/),
# builds the `windows` preset and leaves a stripped copy of the program at
# build/windows/pellio-companion.exe, ready to copy to a Windows 10/11 PC.
set -Eeuo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib/fail.sh"
cd "$root"
bash scripts/setup.sh
bash scripts/windows-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows "$@"
x86_64-w64-mingw32-strip -o build/windows/pellio-companion.exe build/windows/bin/pellio-companion.exe
echo "built build/windows/pellio-companion.exe ($(stat -c %s build/windows/pellio-companion.exe) bytes)"
