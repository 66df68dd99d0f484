#!/usr/bin/env bash
# The demo script scripts/run.sh, run in a copy of the project whose setup,
# build and programs are stand-ins: what it builds, its help, the pairing
# hint, one demo at a time, and its exit status after Ctrl+C, which must be
# the connector's own.
#
# Usage: run_script_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
# Generous bound for one event on a loaded machine; never a measure of speed.
event_limit_s=60

work=$(mktemp -d)
trap 'if [ -n "${demo_pgid:-}" ]; then kill -- -"$demo_pgid" 2>/dev/null; fi; rm -rf "$work"' EXIT
tree="$work/tree"
fake="$work/fakebin"
mkdir -p "$tree/scripts" "$tree/build/default/bin" "$fake"
cp "$source_dir/scripts/run.sh" "$tree/scripts/run.sh"
# The stand-in relay answers at once; the limit only guards against a hang
# on a loaded machine.
export PELLIO_RELAY_START_LIMIT_S=120
printf '#!/usr/bin/env bash\nexit 0\n' >"$tree/scripts/setup.sh"
printf 'export PATH="%s:$PATH"\n' "$fake" >"$tree/scripts/env.sh"
# cmake records how it was called.
cat >"$fake/cmake" <<EOF
#!/usr/bin/env bash
echo "\$*" >>"$work/cmake.log"
EOF
# The relay says it listens, as the real one does, and waits to be stopped.
cat >"$tree/build/default/bin/pellio-relay" <<EOF
#!/usr/bin/env bash
touch "$work/relay.started"
echo "Pellio 中继已在 127.0.0.1:1 监听"
trap 'exit 0' TERM
sleep 1000 &
wait \$!
EOF
# The connector handles Ctrl+C itself, as the real one does (a shell script
# started in the background could not: it inherits SIGINT ignored), and ends
# with status 0.
cat >"$tree/build/default/bin/pellio-companion" <<EOF
#!/usr/bin/env python3
import signal, sys
if "-h" in sys.argv:
    print("Pellio · Codex 电脑连接器\nUsage of Pellio · Codex:")
    sys.exit(0)
def stop(*_):
    print("已断开连接", flush=True)
    sys.exit(0)
signal.signal(signal.SIGINT, stop)
signal.signal(signal.SIGTERM, stop)
print("connector " + " ".join(sys.argv[1:]), flush=True)
open("$work/connector.started", "w").close()
signal.pause()
EOF
chmod +x "$fake/cmake" "$tree/build/default/bin/"*

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Waits until FILE exists; false after the limit.
wait_file() {
  for ((i = 0; i < event_limit_s * 10; i++)); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# Starts run.sh with ARGS in a session of its own, as a terminal would run it.
start_demo() {
  rm -f "$work/connector.started"
  setsid bash "$tree/scripts/run.sh" "$@" </dev/null >"$work/demo.out" 2>&1 &
  demo_pid=$!
  demo_pgid=$demo_pid
  wait_file "$work/connector.started" || fail "the connector did not start: $(cat "$work/demo.out")"
}

# Help: shown without setup, build or relay.
out=$(bash "$tree/scripts/run.sh" -h 2>&1)
code=$?
[ "$code" -eq 0 ] || fail "-h exited $code"
grep -q "PELLIO_RELAY_PORT" <<<"$out" || fail "-h does not document PELLIO_RELAY_PORT: $out"
grep -q "first build takes a few minutes" <<<"$out" || fail "-h does not say the build takes time"
[ ! -e "$work/relay.started" ] || fail "-h started a relay"
[ ! -e "$work/cmake.log" ] || fail "-h built: $(cat "$work/cmake.log")"

# A new pairing: only the demo's programs are built, and the hint is shown.
start_demo
grep -q -- "--build --preset default --target pellio-relay pellio-companion pellio-phone" \
  "$work/cmake.log" || fail "the build is not limited to the demo's programs: $(cat "$work/cmake.log")"
grep -q "To pair the phone stand-in" "$work/demo.out" || fail "no pairing hint: $(cat "$work/demo.out")"
# A second demo is told that one runs, and starts nothing.
second=$(bash "$tree/scripts/run.sh" 2>&1)
code=$?
[ "$code" -eq 1 ] || fail "a second demo exited $code"
grep -q "A demo is already running" <<<"$second" || fail "the second demo said: $second"
# Ctrl+C reaches the whole foreground group; the demo ends as the connector.
kill -INT -- -"$demo_pgid"
wait "$demo_pid"
code=$?
[ "$code" -eq 0 ] || fail "after Ctrl+C the demo exited $code: $(cat "$work/demo.out")"
demo_pgid=

# Paired already: no hint; with -reset, the hint again.
touch "$tree/.tools/demo/companion.state"
for args in "" "-reset"; do
  # shellcheck disable=SC2086
  start_demo $args
  if [ -z "$args" ]; then
    ! grep -q "To pair the phone stand-in" "$work/demo.out" || fail "a pairing hint while paired"
  else
    grep -q "To pair the phone stand-in" "$work/demo.out" || fail "no pairing hint with -reset"
  fi
  kill -TERM "$demo_pid"
  wait "$demo_pid"
  code=$?
  [ "$code" -eq 0 ] || fail "after SIGTERM the demo exited $code"
  demo_pgid=
done

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "run.sh: all checks passed"
