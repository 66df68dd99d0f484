#!/usr/bin/env bash
# Installs what is missing, builds the project three times (optimised, with
# AddressSanitizer + UndefinedBehaviorSanitizer, and with ThreadSanitizer) and
# runs every test in each.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
source scripts/env.sh

for preset in default asan tsan; do
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: test"
  ctest --preset "$preset"
done
