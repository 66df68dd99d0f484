// Helpers for tests that drive the real Codex app-server against the
// scripted model of the shared test tools.
//
//   fixture::IoThreads io;                       // an io_context on threads
//   fixture::TempDir tmp;                        // removed afterwards
//   auto model = fixture::MockModel::Start(io, tmp.Path());
//   auto home = fixture::WriteCodexHome(io, tmp.Make("home"), model->port(),
//                                       {project}, {{other, "untrusted"}});
//   Channel::Options o = fixture::RealCodexOptions(home);
//   auto ch = io.Await(Channel::start(io.executor(), Context::Root(), o));
//
// Everything here runs programs through the platform layer, so tests stay
// free of OS calls. Not thread-safe: use from the test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "codex/channel.h"
#include "platform/process.h"
#include "support/codex_bin.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace pellio::codex::fixture {

// The Codex CLI chosen for this run, and the shared test tools.
inline std::string CodexBinDir() { return test::CodexBinDir(); }
inline std::string SharedCodexDir() { return std::string(PELLIO_SHARED_DIR) + "/codex"; }

// A small pool running one io_context; Await runs a coroutine there and
// blocks the calling (test) thread for its result.
class IoThreads {
 public:
  explicit IoThreads(int threads = 4) : pool_(threads) {}
  ~IoThreads() { pool_.join(); }

  asio::any_io_executor executor() { return pool_.get_executor(); }

  template <class T>
  T Await(awaitable<T> aw) {
    return asio::co_spawn(pool_.get_executor(), std::move(aw), asio::use_future).get();
  }
  void Await(awaitable<void> aw) {
    asio::co_spawn(pool_.get_executor(), std::move(aw), asio::use_future).get();
  }

 private:
  asio::thread_pool pool_;
};

using test::TempDir;

// Runs `program` with `args` to its end and returns its raw wait status
// (0 for a clean exit). Its output is read and dropped.
inline int RunToEnd(IoThreads& io, const std::filesystem::path& program,
                    const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {}) {
  auto proc = platform::Process::Spawn(io.executor(), program, args, env);
  if (!proc) return -1;
  std::shared_ptr<platform::Process> p(std::move(*proc));
  return io.Await(asio::co_spawn(
      p->Executor(),
      [p]() -> awaitable<int> {
        p->CloseStdin();
        char buf[4096];
        while (co_await p->ReadSome(buf)) {
        }
        co_return co_await p->Wait();
      },
      asio::use_awaitable));
}

inline std::filesystem::path Python() {
  auto py = platform::FindOnPath("python3");
  return py ? *py : std::filesystem::path("/usr/bin/python3");
}

// The scripted model server, on a free loopback port, for as long as it
// lives.
class MockModel {
 public:
  static std::unique_ptr<MockModel> Start(IoThreads& io, const std::string& dir) {
    std::string port_file = dir + "/mock-model.port";
    auto proc =
        platform::Process::Spawn(io.executor(), Python(),
                                 {SharedCodexDir() + "/mock_model.py", "--port", "0", "--port-file",
                                  port_file, "--log", dir + "/mock-model.jsonl"});
    if (!proc) return nullptr;
    auto m = std::unique_ptr<MockModel>(new MockModel(io, std::move(*proc)));
    // The server writes its port once it listens.
    test::Eventually([&] {
      std::ifstream in(port_file);
      int port = 0;
      if (in >> port && port > 0) m->port_ = port;
      return m->port_ != 0;
    });
    if (m->port_ == 0) return nullptr;
    return m;
  }
  ~MockModel() { proc_->Kill(); }

  int port() const { return port_; }

  // Appends replies (a JSON array text, e.g. R"([{"kind":"text","text":"hi"}])")
  // to the model's queue. True on success.
  bool Enqueue(const std::string& replies_json) {
    std::string code =
        "import sys, urllib.request\n"
        "req = urllib.request.Request('http://127.0.0.1:" +
        std::to_string(port_) +
        "/_mock/enqueue', data=sys.argv[1].encode(), "
        "headers={'Content-Type': 'application/json'})\n"
        "urllib.request.urlopen(req, timeout=10).read()\n";
    return RunToEnd(io_, Python(), {"-c", code, "{\"replies\": " + replies_json + "}"}) == 0;
  }

 private:
  MockModel(IoThreads& io, std::unique_ptr<platform::Process> p) : io_(io), proc_(std::move(p)) {}
  IoThreads& io_;
  std::unique_ptr<platform::Process> proc_;
  int port_ = 0;
};

// Writes a CODEX_HOME in `dir` pointing Codex at the model on `port`, with
// `trusted` projects and extra (path, trust_level) entries. Returns `dir`,
// or "" on failure.
inline std::string WriteCodexHome(
    IoThreads& io, const std::string& dir, int port, const std::vector<std::string>& trusted = {},
    const std::vector<std::pair<std::string, std::string>>& levels = {}) {
  std::vector<std::string> args = {SharedCodexDir() + "/codex_home.py", dir, "--port",
                                   std::to_string(port)};
  for (const auto& t : trusted) {
    args.push_back("--trusted");
    args.push_back(t);
  }
  for (const auto& [path, level] : levels) {
    args.push_back("--level");
    args.push_back(path + "=" + level);
  }
  return RunToEnd(io, Python(), args) == 0 ? dir : "";
}

// Channel options that run the project's Codex CLI with `codex_home`, with
// its folder first on PATH (it is a node script, found like an installed
// one).
inline Channel::Options RealCodexOptions(const std::string& codex_home) {
  Channel::Options o;
  const char* path = std::getenv("PATH");
  std::string search = CodexBinDir() + ":" + (path ? path : "/usr/bin:/bin");
  auto codex = platform::FindOnPath("codex", search);
  if (codex) o.program = *codex;
  o.envOverrides = {"CODEX_HOME=" + codex_home, "PATH=" + search};
  return o;
}

}  // namespace pellio::codex::fixture
