#!/usr/bin/env bash
# Fuzzes each target of fuzz/ for a bounded time with AFL++ in its classic GCC
# mode (afl-g++ and its fork server; the GCC-plugin mode does not load with
# this g++, and clang cannot compile our std::expected), with AddressSanitizer
# and UndefinedBehaviorSanitizer, then prints what each run found. Run by hand;
# CI replays the committed corpus instead.
#
# The classic mode has no deferred fork server nor persistent mode: afl-g++
# defines __AFL_INIT and __AFL_LOOP, but its runtime lacks what they call
# (__afl_manual_init, __afl_persistent_loop), so a target using them does
# not link. Each input runs in a fresh fork of the target instead.
#
#   bash scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#
# FUZZ_JOBS: the build's parallel jobs (default: every core); FUZZ_PARALLEL:
# how many targets are fuzzed at once (default 1), each on one core of the
# caller's affinity (run it under taskset on a shared machine).
#
# Findings stay in build/fuzz/out/<target>/ (crashes/, hangs/, queue/); a
# crash becomes a file in fuzz/corpus/<target>/ once its fault is fixed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=($(sed -n 's/^pellio_fuzz(\([a-z_]*\) .*/\1/p' fuzz/CMakeLists.txt))
fi

bash scripts/setup.sh
if ! command -v afl-fuzz >/dev/null 2>&1; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  echo "fuzz: installing afl++"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends afl++ >/dev/null
fi
source scripts/env.sh

build=build/fuzz
export AFL_USE_ASAN=1 AFL_USE_UBSAN=1 AFL_QUIET=1
CC=afl-gcc CXX=afl-g++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLIO_PCH=OFF \
  -DPELLIO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"

# AFL_NO_AFFINITY: the caller's affinity holds; afl-fuzz would otherwise
# pick a core of its own, maybe one that others are using.
export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0
fuzz_one() {
  local t=$1 out="$build/out/$1"
  rm -rf "$out"
  afl-fuzz -i "fuzz/corpus/$t" -o "$out" -V "$seconds" -m none -t 2000 \
    -- "$build/fuzz/fuzz_$t" @@ >"$build/afl-$t.log" 2>&1 ||
    echo "fuzz: afl-fuzz failed for $t; see $build/afl-$t.log" >&2
}
mkdir -p "$build/out"
parallel=${FUZZ_PARALLEL:-1}
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
wait

printf '%-10s %10s %12s %8s %8s %8s\n' target seconds execs/s execs paths crashes
for t in "${targets[@]}"; do
  stats="$build/out/$t/default/fuzzer_stats"
  [ -f "$stats" ] || continue
  get() { sed -n "s/^$1 *: *//p" "$stats"; }
  printf '%-10s %10s %12s %8s %8s %8s\n' "$t" "$(get run_time)" "$(get execs_per_sec)" \
    "$(get execs_done)" "$(get corpus_count)" "$(get saved_crashes)"
done
