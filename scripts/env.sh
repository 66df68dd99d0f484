# Sourced by the project's scripts: puts the project's own Codex CLI (the
# newest supported release) first on PATH, so nothing depends on a global
# install. The older supported release stays in .tools/codex-VERSION, where
# the tests find it through PELLIO_CODEX_BIN_DIR.
pellio_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export PATH="$pellio_root/.tools/codex/node_modules/.bin:$PATH"
