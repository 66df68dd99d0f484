// Finding the Codex program on PATH and running a child through the
// platform layer.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "codex/channel.h"
#include "codex_fixture.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/wait.h"

namespace pellio::codex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FindOnPath, TakesTheFirstExecutableRegularFile) {
  fixture::TempDir tmp;
  std::string plain = tmp.Make("plain"), dir = tmp.Make("dir"), script = tmp.Make("script"),
              later = tmp.Make("later"), linked = tmp.Make("linked");
  tmp.Write("plain/codex", "not executable");
  tmp.Make("dir/codex");  // a directory of that name
  fs::permissions(dir + "/codex", fs::perms::owner_all);
  std::string s = tmp.Write("script/codex", "#!/bin/sh\necho hi\n");
  fs::permissions(s, fs::perms::owner_all);
  std::string l = tmp.Write("later/codex", "#!/bin/sh\n");
  fs::permissions(l, fs::perms::owner_all);
  fs::create_symlink(s, linked + "/codex");

  struct Case {
    std::string path_list, want;  // want empty: not found
  };
  const std::vector<Case> cases = {
      {plain + ":" + dir + ":" + script + ":" + later, script + "/codex"},
      {later + ":" + script, later + "/codex"},
      {plain + "::" + dir, ""},
      {linked, linked + "/codex"},  // a link to an executable counts, kept as found
      {plain + ":" + dir, ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = platform::FindOnPath("codex", c.path_list);
    if (c.want.empty()) {
      EXPECT_FALSE(r) << c.path_list;
    } else {
      ASSERT_TRUE(r) << c.path_list;
      EXPECT_EQ(r->string(), c.want);
    }
  }
  EXPECT_FALSE(platform::FindOnPath("sub/codex", script));

  // A "codex" in the working directory is never found through an empty or
  // relative entry.
  auto cwd = fs::current_path();
  fs::current_path(script);
  for (const std::string& list :
       std::vector<std::string>{":", plain + ":", ".", "./", "../script", "script"}) {
    EXPECT_FALSE(platform::FindOnPath("codex", list)) << list;
  }
  EXPECT_TRUE(platform::FindOnPath("codex", plain + ":" + script));
  fs::current_path(cwd);
}

// The child runs in a session of its own, away from our terminal, so the
// terminal's keys and input reach only us.
TEST(Process, ChildHasASessionOfItsOwn) {
  auto sessionOf = [](const std::string& stat) {
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string state, ppid, pgrp, session;
    fields >> state >> ppid >> pgrp >> session;
    return session;
  };
  std::ifstream self("/proc/self/stat");
  std::string ours((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  fixture::IoThreads io;
  auto proc = platform::Process::Spawn(io.executor(), "/bin/sh", {"-c", "cat /proc/$$/stat"});
  ASSERT_TRUE(proc);
  std::shared_ptr<platform::Process> p(std::move(*proc));
  auto theirs = io.Await(asio::co_spawn(
      p->Executor(),
      [p]() -> awaitable<std::string> {
        std::string all;
        char buf[512];
        while (auto n = co_await p->ReadSome(buf)) all.append(buf, *n);
        (void)co_await p->Wait();
        co_return all;
      },
      asio::use_awaitable));
  ASSERT_NE(theirs.find(')'), std::string::npos) << theirs;
  EXPECT_NE(sessionOf(theirs), sessionOf(ours)) << theirs;
  EXPECT_NE(sessionOf(theirs), "");
}

TEST(Process, ScriptWithShebangRunsDirectlyWithArgumentsAndEnvironment) {
  fixture::IoThreads io;
  fixture::TempDir tmp;
  std::string s = tmp.Write("echo.sh",
                            "#!/bin/sh\n"
                            "printf '%s|' \"$@\"; printf '%s' \"$PELLIO_TEST_VALUE\"\n"
                            "echo oops >&2\n"
                            "read line; printf ' got:%s' \"$line\"\n");
  fs::permissions(s, fs::perms::owner_all);
  auto proc = platform::Process::Spawn(io.executor(), s, {"a b", "sandbox_mode=\"x\""},
                                       {"PELLIO_TEST_VALUE=v1"});
  ASSERT_TRUE(proc);
  std::shared_ptr<platform::Process> p(std::move(*proc));
  auto out = io.Await(asio::co_spawn(
      p->Executor(),
      [p]() -> awaitable<std::string> {
        (void)co_await p->WriteAll("line\n");
        p->CloseStdin();
        std::string all;
        char buf[256];
        while (auto n = co_await p->ReadSome(buf)) all.append(buf, *n);
        int status = co_await p->Wait();
        all += " status:" + std::to_string(status);
        co_return all;
      },
      asio::use_awaitable));
  // Standard error went nowhere; the arguments arrived one by one.
  EXPECT_EQ(out, "a b|sandbox_mode=\"x\"|v1 got:line status:0");
  EXPECT_TRUE(p->Exited());
}

// True while `pid` runs; a zombie waiting for its reaper has ended.
bool Running(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] != 'Z';
}

// Exit and Kill are seen alike through a process descriptor and through the
// watch thread used where the system has none. A kill takes what the child
// started with it, as the npm wrapper of Codex starts the real program.
TEST(Process, ExitAndKillAreSeenWithAndWithoutProcessDescriptors) {
  fixture::IoThreads io;
  for (bool without_pidfd : {false, true}) {
    SCOPED_TRACE(without_pidfd ? "watch thread" : "pidfd");
    platform::Process::WatchWithoutPidfdForTesting(without_pidfd);
    auto exits = platform::Process::Spawn(io.executor(), "/bin/sh", {"-c", "exit 3"});
    auto sleeps =
        platform::Process::Spawn(io.executor(), "/bin/sh", {"-c", "sleep 30 & echo $!; wait"});
    platform::Process::WatchWithoutPidfdForTesting(false);
    ASSERT_TRUE(exits && sleeps);
    std::shared_ptr<platform::Process> a(std::move(*exits)), b(std::move(*sleeps));
    int status = io.Await(asio::co_spawn(a->Executor(), a->Wait(), asio::use_awaitable));
    // Raw wait statuses: the exit code in the second byte, a signal in the
    // low seven bits.
    EXPECT_EQ(status, 3 << 8);
    EXPECT_TRUE(a->Exited());
    EXPECT_FALSE(b->Exited());
    std::string line = io.Await(asio::co_spawn(
        b->Executor(),
        [b]() -> awaitable<std::string> {
          std::string all;
          char buf[64];
          while (all.find('\n') == std::string::npos) {
            auto n = co_await b->ReadSome(buf);
            if (!n) break;
            all.append(buf, *n);
          }
          co_return all;
        },
        asio::use_awaitable));
    int grandchild = std::atoi(line.c_str());
    ASSERT_GT(grandchild, 0) << line;
    b->Kill();
    status = io.Await(asio::co_spawn(b->Executor(), b->Wait(), asio::use_awaitable));
    EXPECT_EQ(status & 0x7f, SIGKILL) << status;
    b->Kill();  // after the reap: nothing is signalled
    // Its new parent reaps it when it pleases; a bounded wait for that.
    test::Eventually([&] { return !Running(grandchild); });
    EXPECT_FALSE(Running(grandchild)) << "what the killed child started still runs";
    if (Running(grandchild)) ::kill(grandchild, SIGKILL);
  }
}

// The npm package's "codex" is a link to a script that asks `env` for
// "node". The child's own PATH search would take a "node" planted where a
// relative or a later entry leads; ours takes absolute entries only.
TEST(Process, NpmScriptIsRunByTheNodeWeFind) {
  auto node = platform::FindOnPath("node");
  if (!node) GTEST_SKIP() << "no node on PATH";
  fixture::IoThreads io;
  fixture::TempDir tmp;
  tmp.Make("pkg");
  std::string out = tmp / "argv";
  std::string script = tmp.Write(
      "pkg/codex.js",
      "#!/usr/bin/env node\n"
      "require('fs').writeFileSync(process.env.ARGV_FILE, process.argv.slice(1).join('|'));\n");
  fs::permissions(script, fs::perms::owner_all);
  std::string plant = tmp.Make("plant");
  fs::permissions(tmp.Write("plant/node", "#!/bin/sh\necho planted > \"$ARGV_FILE\"\n"),
                  fs::perms::owner_all);
  std::string bin = tmp.Make("bin");
  fs::create_symlink(script, bin + "/codex");

  Channel::Options o;
  o.program = bin + "/codex";
  o.args = {"app-server"};
  o.envOverrides = {"PATH=" + plant + ":/usr/bin:/bin", "ARGV_FILE=" + out};
  auto ch = Channel::spawn(io.executor(), Context::Root(), o);
  ASSERT_TRUE(ch) << ch.error().Text();
  io.Await((*ch)->done());  // the script exits at once
  io.Await((*ch)->Close());
  std::ifstream f(out);
  std::string argv((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(argv, *platform::RealPath(script) + "|app-server");
}

TEST(Process, ChildThatExitsAtOnceFailsTheHandshake) {
  // A "codex" that is not an app-server: found like the real one, started,
  // and refused because it never answers the handshake.
  fixture::IoThreads io;
  fixture::TempDir tmp;
  std::string bin = tmp.Make("bin");
  std::string fake = tmp.Write("bin/codex", "#!/bin/sh\nexit 0\n");
  fs::permissions(fake, fs::perms::owner_all);
  auto found = platform::FindOnPath("codex", bin + ":" + fixture::CodexBinDir());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->string(), fake);

  Channel::Options o;
  o.program = found->string();
  o.handshakeTimeout = std::chrono::seconds(5);
  auto ch = io.Await(Channel::start(io.executor(), Context::Root(), o));
  ASSERT_FALSE(ch);  // it exits at once: the handshake finds the channel gone
  EXPECT_TRUE(ch.error().Is(errUnavailable()));
}

}  // namespace
}  // namespace pellio::codex
