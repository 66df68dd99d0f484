// Helpers shared by the foundation tests: running a coroutine to its end, a
// console fed from memory, temporary folders.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/asio.h"
#include "base/text.h"
#include "companion/console.h"
#include "crypto/crypto.h"

namespace pellio::companion::testing {

// Runs `a` on a private io_context until it finishes.
template <class T>
T RunSync(awaitable<T> a) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return f.get();
}

// A console whose input is fed by the test and whose output is collected.
struct FakeConsole {
  explicit FakeConsole(bool terminal = false)
      : lines(new FedLines),
        sink(std::make_shared<MemorySink>(terminal)),
        con(std::unique_ptr<LineReader>(lines), sink, [this] {
          ++hides;
          return std::function<void()>([this] { ++restores; });
        }) {}
  ~FakeConsole() { lines->Close(); }
  std::string Text() const { return sink->Text(); }

  FedLines* lines;  // owned by con
  std::shared_ptr<MemorySink> sink;
  int hides = 0, restores = 0;
  console con;
};

// A fresh folder below the system's temporary folder, removed afterwards.
struct TempDir {
  TempDir() {
    path = std::filesystem::temp_directory_path() / ("pellio-test-" + Hex(crypto::RandomBytes(8)));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(std::string_view name) const { return (path / name).string(); }
  std::filesystem::path path;
};

}  // namespace pellio::companion::testing
