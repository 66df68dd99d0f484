#!/usr/bin/env bash
# Installs what is missing, builds the project three times and runs its
# tests in each:
# - e2e: optimised, as users run it: the programs, the benchmarks (built, to
#   keep them building) and the end-to-end tests, which drive those programs;
# - asan: AddressSanitizer + UndefinedBehaviorSanitizer, every test, and the
#   tests that drive the real Codex CLI once more against the oldest
#   supported release (label "codex-oldest"): the releases differ in what
#   they send, not in how our code is compiled;
# - tsan: ThreadSanitizer, every test against the newest release;
# - windows: the connector cross-built for Windows, its tests under Wine and
#   the .exe paired through the e2e build's relay and phone stand-in
#   (scripts/windows-test.sh), right after the e2e build it reuses.
# The unit tests run under both sanitizers; a third build of them, optimised,
# would add no check that these two lack and cost a third of the time on a
# 2-core machine. `ctest --preset default` runs them optimised.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
source scripts/env.sh
# As many tests at once as this process may use cores (nproc honours an
# affinity mask such as taskset's): more than that starves the tests that
# wait on their peers, and sanitizer builds most of all.
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

for preset in e2e asan tsan; do
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: test"
  if [ "$preset" = tsan ]; then
    ctest --preset "$preset" -LE codex-oldest
  else
    ctest --preset "$preset"
  fi
  if [ "$preset" = e2e ]; then
    PELLIO_LINUX_PRESET=e2e bash scripts/windows-test.sh
  fi
done
