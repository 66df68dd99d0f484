# Sourced by the project's scripts: puts the project's own Codex CLI first on
# PATH, so nothing depends on a global install.
pellio_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export PATH="$pellio_root/.tools/codex/node_modules/.bin:$PATH"
