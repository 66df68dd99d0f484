// The real connector as a user starts it: exit codes and messages of the
// command line and the run sequence, the state lock between two processes,
// interrupts, and hidden input on a real terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/asio.h"
#include "base/text.h"
#include "companion/console.h"
#include "companion/foundation_util.h"
#include "platform/terminal.h"
#include "support/wait.h"

namespace pellio::companion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixture::PrivateCodexEnvironment;
using fixture::RunSync;
using fixture::TempDir;

// When the test binary is started with PELLIO_FOUNDATION_HELPER set, it acts
// as a small program that asks twice with hidden input on its terminal, then
// exits: first a prompt that times out, then one that gets a line.
int MaybeRunHelper() {
  if (std::getenv("PELLIO_FOUNDATION_HELPER") == nullptr) return 0;
  auto out = stdoutSink();
  auto con = stdConsole(out);
  auto ctx = Context::Root();
  auto first = RunSync(con->ask(ctx, "first > ", true, 300ms));
  printLine(*out, std::string("T1=") + (first ? "line" : "none") +
                      " ECHO=" + (platform::StdinEchoOn() ? "1" : "0"));
  auto code = RunSync(con->ask(ctx, "code > ", true));
  printLine(*out, "GOT=" + (code ? Hex(*code) : std::string("none")) +
                      " ECHO=" + (platform::StdinEchoOn() ? "1" : "0"));
  std::_Exit(0);
}
const int kHelper = MaybeRunHelper();

std::string Binary() { return std::string(PELLIO_BINARY_DIR) + "/bin/pellio-companion"; }

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Accepts TCP connections on 127.0.0.1 and never says a word.
class SilentListener {
 public:
  SilentListener() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentListener() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  size_t accepted() const { return accepted_.load(); }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      held_.push_back(std::move(s));
      accepted_.fetch_add(1);
      Accept();
    });
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> held_;
  std::atomic<size_t> accepted_{0};
  std::thread thread_;
};

class ConnectorProcess : public ::testing::Test {
 protected:
  // Runs the connector to its end; returns the exit code, output in `out`.
  int Run(const std::vector<std::string>& args, std::string* out) {
    std::string cmd = Quote(Binary());
    for (const auto& a : args) cmd += " " + Quote(a);
    std::string file = dir / ("out-" + std::to_string(++runs_));
    cmd += " </dev/null >" + Quote(file) + " 2>&1; echo $? >" + Quote(file + ".rc");
    std::system(cmd.c_str());
    *out = Slurp(file);
    return std::atoi(Slurp(file + ".rc").c_str());
  }

  // Starts the connector in the background; `name` names its files, and
  // its output goes to NAME.out unless `streams` redirects it otherwise.
  void Start(const std::vector<std::string>& args, const std::string& name,
             std::string streams = "") {
    std::string cmd = Quote(Binary());
    for (const auto& a : args) cmd += " " + Quote(a);
    std::string base = dir / name;
    if (streams.empty()) streams = " </dev/null >" + Quote(base + ".out") + " 2>&1";
    std::string script = cmd + streams + " & echo $! >" + Quote(base + ".pid") +
                         "; wait $!; echo $? >" + Quote(base + ".rc");
    std::system(("sh -c " + Quote(script) + " &").c_str());
  }
  void Interrupt(const std::string& name) {
    std::string cmd = "kill -INT $(cat " + Quote(dir / (name + ".pid")) + ")";
    std::system(cmd.c_str());
  }

  TempDir dir;
  // The run starts the project's own Codex with a private home.
  PrivateCodexEnvironment codex{dir.Path()};
  int runs_ = 0;
};

TEST_F(ConnectorProcess, CommandLineAndEarlyFailures) {
  std::string state = dir / "s/companion.state";
  fs::create_directories(dir.Path() / "bad");
  std::ofstream(dir / "bad/companion.state") << "not ours";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string text;
  };
  std::vector<Case> cases = {
      {{"-help"}, 0, "Usage of Pellio · Codex:"},
      {{"-h"}, 0, "  -state string"},
      {{"-nope"}, 2, "不支持的选项 -nope"},
      {{"-state", state, "extra"}, 2, "不支持位置参数，用 -help 查看用法\n"},
      {{"-state", state, "-read-only", "-follow-codex"},
       1,
       "-read-only、-follow-codex 和 -project 只能选一种\n"},
      {{"-state", state, "-server", "http://relay.example.com"},
       1,
       "请填写中继域名或 HTTPS 地址，不要带路径或参数。本机测试可用回环 HTTP 地址\n"},
      {{"-state", state, "-project", "/"}, 1, "请选择已存在的项目文件夹，不能授权整个磁盘\n"},
      {{"-state", "/"}, 1, "无法读取配对文件，请检查文件权限或使用 -state 指定新的私密文件\n"},
      {{"-state", dir / "bad/companion.state"},
       1,
       "无法读取配对文件，请检查文件权限或使用 -state 指定新的私密文件\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::string out;
    EXPECT_EQ(Run(c.args, &out), c.code) << out;
    EXPECT_TRUE(out.starts_with("Pellio · Codex 电脑连接器 1.5.1\n")) << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
    EXPECT_EQ(out.find("已断开连接"), std::string::npos) << out;
  }
}

// Whoever starts us, the exit code and our files stay ours: with output
// and errors closed, nothing we open later (a lock file, a socket) takes
// their numbers and gets our lines; with output's reader gone, a write
// fails instead of ending us.
TEST_F(ConnectorProcess, ClosedOrAbandonedStandardStreams) {
  SilentListener relay;
  std::string state = dir / "s/companion.state";
  Start({"-state", state, "-server", "http://127.0.0.1:" + std::to_string(relay.port())}, "closed",
        " </dev/null >&- 2>&-");
  // By its first connection it has printed its device line and more.
  ASSERT_TRUE(test::Eventually([&] { return relay.accepted() > 0; }));
  std::string fds =
      "/proc/" + std::to_string(std::atoi(Slurp(dir / "closed.pid").c_str())) + "/fd/";
  EXPECT_EQ(fs::read_symlink(fds + "1"), "/dev/null");
  EXPECT_EQ(fs::read_symlink(fds + "2"), "/dev/null");
  Interrupt("closed");
  ASSERT_TRUE(test::Eventually([&] { return fs::exists(dir / "closed.rc"); }));
  EXPECT_EQ(std::atoi(Slurp(dir / "closed.rc").c_str()), 0);

  // The pipe's reading end is closed before the connector starts.
  std::string abandoned = "python3 -c " +
                          Quote(
                              "import os,subprocess,sys\nr,w=os.pipe()\nos.close(r)\n"
                              "print(subprocess.call([sys.argv[1],'-help'],stdout=w,stderr=w))") +
                          " " + Quote(Binary()) + " >" + Quote(dir / "abandoned.rc");
  std::system(abandoned.c_str());
  EXPECT_EQ(Slurp(dir / "abandoned.rc"), "0\n");
}

TEST_F(ConnectorProcess, SecondConnectorIsLockedOutAndInterruptEndsCleanly) {
  // A relay that accepts and never answers keeps the first connector waiting
  // in its handshake while the second one tries the lock.
  SilentListener relay;
  std::string server = "http://127.0.0.1:" + std::to_string(relay.port());
  std::vector<std::string> args = {"-state", dir / "s/companion.state", "-server", server};
  Start(args, "a");
  ASSERT_TRUE(test::Eventually([&] {
    return Slurp(dir / "a.out").find("正在通过加密连接接入Pellio中继…") != std::string::npos;
  })) << Slurp(dir / "a.out");
  EXPECT_EQ(Slurp(dir / "a.out"), "Pellio · Codex 电脑连接器 1.5.1\n设备 Linux 电脑 · " + server +
                                      "\n正在通过加密连接接入Pellio中继…\n");

  std::string out;
  EXPECT_EQ(Run(args, &out), 1);
  EXPECT_EQ(
      out, "Pellio · Codex 电脑连接器 1.5.1\n无法锁定配对文件，请检查是否已打开连接器及文件权限\n");

  Interrupt("a");
  ASSERT_TRUE(test::Eventually([&] { return fs::exists(dir / "a.rc"); }));
  EXPECT_EQ(std::atoi(Slurp(dir / "a.rc").c_str()), 0);
  EXPECT_TRUE(Slurp(dir / "a.out").ends_with("已断开连接\n"));
  EXPECT_TRUE(fs::exists(dir / "s/companion.state.lock"));
  EXPECT_FALSE(fs::exists(dir / "s/companion.state"));  // nothing saved before a pairing

  // Once the first has ended, the lock is free again.
  Start(args, "b");
  ASSERT_TRUE(
      test::Eventually([&] { return Slurp(dir / "b.out").find("设备 ") != std::string::npos; }));
  Interrupt("b");
  ASSERT_TRUE(test::Eventually([&] { return fs::exists(dir / "b.rc"); }));
  EXPECT_EQ(std::atoi(Slurp(dir / "b.rc").c_str()), 0);
}

TEST(Terminal, HiddenInputIsNotEchoedAndEchoComesBack) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux missing";
  TempDir dir;
  std::string sock = "pellio-found-" + Hex(crypto::RandomBytes(4));
  std::string tmux = "tmux -L " + sock + " ";
  std::string self = fs::absolute(::testing::internal::GetArgvs()[0]).string();  // this very binary
  std::string inner = "env PELLIO_FOUNDATION_HELPER=1 " + Quote(self) + "; sleep 60";
  ASSERT_EQ(std::system((tmux + "new-session -d -s t -x 120 -y 20 " + Quote(inner)).c_str()), 0);
  std::string pane = dir / "pane.txt";
  auto capture = [&] {
    std::system((tmux + "capture-pane -p -t t > " + Quote(pane) + " 2>/dev/null").c_str());
    return Slurp(pane);
  };
  // capture-pane drops trailing blanks, so prompts show as "... >".
  bool prompted = test::Eventually([&] { return capture().find("code >") != std::string::npos; });
  int sent = prompted ? std::system((tmux + "send-keys -t t 123456 Enter").c_str()) : -1;
  bool answered =
      prompted && test::Eventually([&] { return capture().find("GOT=") != std::string::npos; });
  std::string text = capture();
  std::system((tmux + "kill-server 2>/dev/null").c_str());
  ASSERT_TRUE(answered) << "send-keys: " << sent << "\n" << text;
  EXPECT_NE(text.find("first >\nT1=none ECHO=1\n"), std::string::npos)
      << text;  // time-out restores echo
  EXPECT_NE(text.find("code >\nGOT=313233343536 ECHO=1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("123456"), std::string::npos) << text;  // the digits never appeared
}

}  // namespace
}  // namespace pellio::companion
