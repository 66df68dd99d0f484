#!/usr/bin/env bash
# Installs what is missing, builds the programs of the demo, and runs the
# connector. When the relay server is built, a local one is started on
# 127.0.0.1 first and the connector is pointed at it, so no outside relay is
# needed. Extra arguments go to the connector. Its pairing state for this
# demo lives under .tools/demo/. Run with -h for help.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

port=${PELLIO_RELAY_PORT:-18860}
bin="$root/build/default/bin"
demo="$root/.tools/demo"

usage() {
  cat <<EOF
Usage: bash scripts/run.sh [connector options]

Installs what is missing, builds pellio-relay, pellio-companion and
pellio-phone (the first build takes a few minutes), starts a local relay on
127.0.0.1:$port and runs the connector against it. The demo's pairing, relay
registry and logs live in .tools/demo/; arguments go to the connector
(-reset starts a new pairing).

Environment:
  PELLIO_RELAY_PORT   port of the local relay (default 18860)
EOF
  if [ -x "$bin/pellio-companion" ]; then
    echo
    echo "The connector's options (its -server and -state are set by this script):"
    "$bin/pellio-companion" -h | tail -n +2
  fi
}

for arg in "$@"; do
  case "$arg" in
    -h | -help | --help) usage; exit 0 ;;
    --) break ;;
  esac
done

# Owner-only, as the connector itself would make it: it holds pairing state.
mkdir -p "$demo"
chmod 700 "$demo"
# One demo at a time: a second one would find the port and the relay's
# registry taken. The lock goes with this script; the programs it starts do
# not inherit it.
exec 9>"$demo/run.lock"
if ! flock -n 9; then
  echo "A demo is already running (see its terminal); stop it with Ctrl+C first." >&2
  exit 1
fi

bash scripts/setup.sh
source scripts/env.sh
cmake --preset default >/dev/null
echo "Building the demo's programs (the first build takes a few minutes)..."
cmake --build --preset default --target pellio-relay pellio-companion pellio-phone

state="$demo/companion.state"
args=(-state "$state")
# How long the relay may take to say it listens (a test on a loaded machine
# gives it longer).
relay_start_limit_s=${PELLIO_RELAY_START_LIMIT_S:-10}

if [ -x "$bin/pellio-relay" ]; then
  relay_log="$demo/relay.log"
  # Emptied here, before the relay starts: the redirection below happens in
  # the relay's own process, later, and until then the log of the last demo
  # would tell the wait below that this relay already listens.
  : >"$relay_log"
  "$bin/pellio-relay" -listen "127.0.0.1:$port" -registry "$demo/relay.devices.json" \
    >"$relay_log" 2>&1 9>&- &
  relay_pid=$!
  trap 'kill "$relay_pid" 2>/dev/null || true' EXIT
  # The connector must pair through this relay only: when it cannot start
  # (the port or its registry is taken, say), whatever answers on the port is
  # someone else's.
  # Bounded by the clock, not by a count of naps: a nap cut short (a busy
  # machine, a signal to the group) must not shorten the wait.
  relay_deadline=$((SECONDS + relay_start_limit_s))
  while ((SECONDS < relay_deadline)); do
    grep -q "监听" "$relay_log" && kill -0 "$relay_pid" 2>/dev/null && break
    if ! kill -0 "$relay_pid" 2>/dev/null; then
      cat "$relay_log"
      exit 1
    fi
    sleep 0.1
  done
  if ! grep -q "监听" "$relay_log"; then
    echo "pellio-relay did not start listening within ${relay_start_limit_s} s" >&2
    exit 1
  fi
  cat "$relay_log"
  args+=(-server "http://127.0.0.1:$port")
  # A paired connector shows no code; a new pairing (-reset) does.
  new_pairing=1
  if [ -e "$state" ]; then new_pairing=0; fi
  for arg in "$@"; do
    case "$arg" in -reset | --reset | -reset=true | --reset=true) new_pairing=1 ;; esac
  done
  if [ "$new_pairing" = 1 ]; then
    echo "To pair the phone stand-in, run this in a second terminal with the connection string printed below:"
    echo "  build/default/bin/pellio-phone -keys .tools/demo/phone.keys claim 'http://127.0.0.1:$port#code=...'"
    echo
  fi
fi

# The connector runs as a job of this script so that a stop meant for the
# demo (an editor's stop button, timeout, kill) reaches it too; it then closes
# its Codex child itself. Its input stays the terminal, for the check code.
"$bin/pellio-companion" "${args[@]}" "$@" <&0 9>&- &
companion_pid=$!
trap 'kill -TERM "$companion_pid" 2>/dev/null || true' INT TERM HUP
# The demo ends as the connector does, with its exit status. A trapped signal
# (Ctrl+C) cuts a wait short with 128 + its number while the connector winds
# down: wait again while it runs. Once it has ended, bash remembers its
# status, so one more wait gives the connector's own.
while :; do
  status=0
  wait "$companion_pid" || status=$?
  if [ "$status" -le 128 ]; then break; fi
  if ! kill -0 "$companion_pid" 2>/dev/null; then
    status=0
    wait "$companion_pid" || status=$?
    break
  fi
done
exit "$status"
