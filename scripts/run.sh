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
mkdir -p "$demo"
args=(-state "$demo/companion.state")

if [ -x "$bin/pellio-relay" ]; then
  port=${PELLIO_RELAY_PORT:-18860}
  "$bin/pellio-relay" -listen "127.0.0.1:$port" -registry "$demo/relay.devices.json" &
  relay_pid=$!
  trap 'kill "$relay_pid" 2>/dev/null || true' EXIT
  args+=(-server "http://127.0.0.1:$port")
fi

"$bin/pellio-companion" "${args[@]}" "$@"
