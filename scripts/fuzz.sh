#!/usr/bin/env bash
# Fuzzes each target of fuzz/ for a bounded time with AFL++ in its classic GCC
# mode (afl-g++ and its fork server; the GCC-plugin mode does not load with
# this g++, and clang cannot compile our std::expected), with AddressSanitizer
# and UndefinedBehaviorSanitizer, then prints what each run found. Run by hand;
# CI replays the committed corpus instead.
#
#   bash scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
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
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0
printf '%-10s %10s %12s %8s %8s %8s\n' target seconds execs/s execs paths crashes
for t in "${targets[@]}"; do
  out="$build/out/$t"
  rm -rf "$out"
  afl-fuzz -i "fuzz/corpus/$t" -o "$out" -V "$seconds" -m none -t 2000 \
    -- "$build/fuzz/fuzz_$t" @@ >"$build/afl-$t.log" 2>&1 || {
    echo "fuzz: afl-fuzz failed for $t; see $build/afl-$t.log" >&2
    continue
  }
  stats="$out/default/fuzzer_stats"
  get() { sed -n "s/^$1 *: *//p" "$stats"; }
  printf '%-10s %10s %12s %8s %8s %8s\n' "$t" "$(get run_time)" "$(get execs_per_sec)" \
    "$(get execs_done)" "$(get corpus_count)" "$(get saved_crashes)"
done
