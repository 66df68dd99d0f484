// Helpers shared by the foundation tests: a console fed from memory, a
// private Codex environment; running a coroutine to its end and temporary
// folders come from tests/support.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/asio.h"
#include "base/text.h"
#include "companion/console.h"
#include "crypto/crypto.h"
#include "support/codex_bin.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace pellio::companion::fixture {

using test::RunSync;
using test::TempDir;

// A console whose input is fed by the test and whose output is collected.
struct FakeConsole {
  explicit FakeConsole(bool terminal = false)
      : lines(new fedLines),
        sink(std::make_shared<memorySink>(terminal)),
        con(std::unique_ptr<lineReader>(lines), sink, [this] {
          ++hides;
          return std::function<void()>([this] { ++restores; });
        }) {}
  ~FakeConsole() { lines->Close(); }
  std::string Text() const { return sink->Text(); }

  fedLines* lines;  // owned by con
  std::shared_ptr<memorySink> sink;
  int hides = 0, restores = 0;
  console con;
};

// For as long as it lives, the project's own Codex CLI comes first on the
// search path and runs with a private home and private folders below `dir`;
// the environment is put back afterwards.
class PrivateCodexEnvironment {
 public:
  explicit PrivateCodexEnvironment(const std::filesystem::path& dir) {
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::filesystem::create_directories(dir / "codex-home");
    ::setenv("CODEX_HOME", (dir / "codex-home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    const char* path = std::getenv("PATH");
    std::string search = test::CodexBinDir() + ":" + (path ? path : "");
    ::setenv("PATH", search.c_str(), 1);
  }
  ~PrivateCodexEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  PrivateCodexEnvironment(const PrivateCodexEnvironment&) = delete;
  PrivateCodexEnvironment& operator=(const PrivateCodexEnvironment&) = delete;

 private:
  static constexpr const char* kVars[] = {"CODEX_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                          "PATH"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace pellio::companion::fixture
