#!/usr/bin/env bash
# Installs what is missing, builds, and runs the connector. When the relay
# server is built, a local one is started on 127.0.0.1 first and the connector
# is pointed at it, so no outside relay is needed. Extra arguments go to the
# connector. Its pairing state for this demo lives under .tools/demo/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
source scripts/env.sh
cmake --preset default >/dev/null
cmake --build --preset default

bin="$root/build/default/bin"
demo="$root/.tools/demo"
# Owner-only, as the connector itself would make it: it holds pairing state.
mkdir -p "$demo"
chmod 700 "$demo"
args=(-state "$demo/companion.state")
# How long the relay may take to say it listens.
relay_start_limit_s=10

if [ -x "$bin/pellio-relay" ]; then
  port=${PELLIO_RELAY_PORT:-18860}
  relay_log="$demo/relay.log"
  "$bin/pellio-relay" -listen "127.0.0.1:$port" -registry "$demo/relay.devices.json" \
    >"$relay_log" 2>&1 &
  relay_pid=$!
  trap 'kill "$relay_pid" 2>/dev/null || true' EXIT
  # The connector must pair through this relay only: when it cannot start
  # (the port or its registry is taken, say), whatever answers on the port is
  # someone else's.
  for ((waited = 0; waited < relay_start_limit_s * 10; waited++)); do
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
  echo "To pair the phone stand-in, run this in a second terminal with the connection string printed below:"
  echo "  build/default/bin/pellio-phone -keys .tools/demo/phone.keys claim 'http://127.0.0.1:$port#code=...'"
  echo
fi

# The connector runs as a job of this script so that a stop meant for the
# demo (an editor's stop button, timeout, kill) reaches it too; it then closes
# its Codex child itself. Its input stays the terminal, for the check code.
"$bin/pellio-companion" "${args[@]}" "$@" <&0 &
companion_pid=$!
trap 'kill -TERM "$companion_pid" 2>/dev/null || true' INT TERM HUP
status=0
wait "$companion_pid" || status=$?
# A trapped signal ends the first wait early: wait on until the connector
# has wound down, so the relay is stopped only after it.
while kill -0 "$companion_pid" 2>/dev/null; do wait "$companion_pid" || status=$?; done
exit "$status"
