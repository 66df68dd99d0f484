// Where tests find the Codex CLI they drive.
#pragma once

#include <cstdlib>
#include <string>

namespace pellio::test {

// The folder holding the `codex` program: PELLIO_CODEX_BIN_DIR from the
// environment (ctest sets it to run the same tests against the oldest
// supported Codex), else the build's default, the newest release.
inline std::string CodexBinDir() {
  const char* chosen = std::getenv("PELLIO_CODEX_BIN_DIR");
  return chosen != nullptr && *chosen != '\0' ? chosen : PELLIO_CODEX_BIN_DIR;
}

}  // namespace pellio::test
