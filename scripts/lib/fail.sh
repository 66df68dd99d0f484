# Sourced by the scripts that run under `set -Eeuo pipefail`: a command that
# fails names itself, its script and line before the script ends, so that no
# step (a quiet package install, a tool whose output went nowhere) ends a
# run without saying what failed.
trap 'rc=$?; echo "$(basename "$0"): failed (exit $rc) at line $LINENO: $BASH_COMMAND" >&2' ERR
