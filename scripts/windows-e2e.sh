#!/usr/bin/env bash
# End-to-end check of the Windows connector under Wine: the Linux
# pellio-relay on 127.0.0.1, the connector (.exe) pairing through it with the
# phone stand-in pellio-phone, and one call answered through a Codex bridge
# whose app-server is a small stand-in built for Windows (the real Codex
# cannot run under Wine). Prints the seconds from start to the pairing code,
# under Wine and for the Linux connector in the same run.
# REQUIRES: the default and windows presets built; WINEPREFIX set up (see
# scripts/windows-test.sh, which calls this).
set -Eeuo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib/fail.sh"
cd "$root"
source scripts/env.sh
# The Linux programs of the preset the caller built (default unless
# PELLIO_LINUX_PRESET names another, such as CI's optimised e2e build).
linux="$root/build/${PELLIO_LINUX_PRESET:-default}/bin"
win="$root/build/windows"
work=$(mktemp -d)
# How long each step may take: a safety net far beyond need.
limit_s=120
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# wait_for FILE TEXT [PID]: until TEXT shows in FILE (or the limit passes,
# or the process PID, which writes FILE, has ended without it).
wait_for() {
  local deadline=$((SECONDS + limit_s))
  until grep -q -- "$2" "$1" 2>/dev/null; do
    if [ -n "${3:-}" ] && ! kill -0 "$3" 2>/dev/null; then
      sleep 0.2  # its last words may still be on the way to FILE
      grep -q -- "$2" "$1" 2>/dev/null && return 0
      echo "windows-e2e: $(basename "$1" .out) ended without \"$2\":" >&2
      cat "$1" >&2 || true
      return 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "windows-e2e: no \"$2\" in $(basename "$1") within ${limit_s} s:" >&2
      cat "$1" >&2 || true
      return 1
    fi
    sleep 0.1
  done
}

port=$((20000 + RANDOM % 20000))
"$linux/pellio-relay" -listen "127.0.0.1:$port" -registry "$work/relay.devices.json" \
  >"$work/relay.log" 2>&1 &
pids+=($!)
wait_for "$work/relay.log" "监听"

# start_connector NAME COMMAND...: starts a connector whose input is a FIFO
# held open here (for the check code); sets started_s to the seconds it took
# to print its pairing code.
started_s=
start_connector() {
  local name=$1 fd t0 t1
  shift
  mkfifo "$work/$name.in"
  exec {fd}<>"$work/$name.in"
  t0=$(date +%s.%N)
  "$@" <"$work/$name.in" >"$work/$name.out" 2>&1 &
  pids+=($!)
  wait_for "$work/$name.out" "#code=" "$!"
  t1=$(date +%s.%N)
  started_s=$(echo "$t1 - $t0" | bc)
}

# The Linux connector, for the start-up figure only (with the project's Codex).
start_connector linux "$linux/pellio-companion" -server "http://127.0.0.1:$port" \
  -state "$work/linux.state"
linux_s=$started_s

# The Wine connector serves a project folder with a Chinese name, given
# with "/" and in other letter case, as a user may type it.
mkdir -p "$work/工作/示例项目/子目录"
project_win=$(WINEDEBUG=-all winepath -w "$work/工作/示例项目")
typed_win=$(echo "$project_win" | tr '\\a-z' '/A-Z')
fake_dir=$(WINEDEBUG=-all winepath -w "$win/fake-codex")
state_win=$(WINEDEBUG=-all winepath -w "$work/win.state")
# Wine hands the command line over in the Unix locale's encoding.
LC_ALL=C.UTF-8 WINEPATH="$fake_dir" start_connector win wine "$win/bin/pellio-companion.exe" \
  -server "http://127.0.0.1:$port" -state "$state_win" -project "$typed_win"
wine_s=$started_s
echo "windows-e2e: start to pairing code: Linux ${linux_s} s, Wine ${wine_s} s"

code=$(grep -o 'http://[^ ]*#code=[^ ]*' "$work/win.out" | head -n 1)
# The claim runs until the computer has confirmed: its check code is read
# while it waits, typed into the connector, and then the claim must end well.
"$linux/pellio-phone" -keys "$work/phone.keys" claim "$code" >"$work/claim.out" 2>&1 &
claim_pid=$!
pids+=($claim_pid)
wait_for "$work/claim.out" "check code: "
check=$(sed -n 's/^check code: //p' "$work/claim.out")
echo "$check" >"$work/win.in"
wait_for "$work/win.out" "已连接。"
if ! wait "$claim_pid"; then
  echo "windows-e2e: the phone's claim failed:" >&2
  cat "$work/claim.out" "$work/win.out" >&2
  exit 1
fi

# The pairing finishes once the connector has the code; the call is tried
# until the computer is online at the hub.
deadline=$((SECONDS + limit_s))
until "$linux/pellio-phone" -keys "$work/phone.keys" list >"$work/list.out" 2>&1; do
  if [ "$SECONDS" -ge "$deadline" ]; then
    echo "windows-e2e: the call was not answered:" >&2
    cat "$work/list.out" "$work/win.out" >&2
    exit 1
  fi
  sleep 0.5
done
# The phone is offered the project, spelled as it is stored on disk (in the
# JSON answer, each "\" doubled).
"$linux/pellio-phone" -keys "$work/phone.keys" projects >"$work/projects.out" 2>&1 || {
  echo "windows-e2e: the projects call failed:" >&2
  cat "$work/projects.out" "$work/win.out" >&2
  exit 1
}
if ! grep -qF "\"${project_win//\\/\\\\}\"" "$work/projects.out"; then
  echo "windows-e2e: the phone was not offered the project $project_win:" >&2
  cat "$work/projects.out" >&2
  exit 1
fi
echo "windows-e2e: paired, answered a call and offered the project $project_win through the Wine connector"
