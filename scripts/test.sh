#!/usr/bin/env bash
# Installs what is missing, builds the project three times (optimised, with
# AddressSanitizer + UndefinedBehaviorSanitizer, and with ThreadSanitizer) and
# runs every test in each. The tests that drive the real Codex CLI run against
# the newest supported release in every build, and once more against the
# oldest one (label "codex-oldest") in the optimised build only: the Codex
# versions differ in what they send, not in how our code is compiled.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
source scripts/env.sh
# As many tests at once as this process may use cores (nproc honours an
# affinity mask such as taskset's): more than that starves the tests that
# wait on their peers, and sanitizer builds most of all.
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

for preset in default asan tsan; do
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: test"
  if [ "$preset" = default ]; then
    ctest --preset "$preset"
  else
    ctest --preset "$preset" -LE codex-oldest
  fi
done
