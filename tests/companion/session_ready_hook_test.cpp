// The Windows-desktop offer that the run sequence hangs on the session: made
// at the first "ready" of a run and never again, and only for a pairing that
// follows Codex and a console that someone can answer. Runs the sequence from
// the Codex bridge on (the project's own Codex CLI) against a scripted hub;
// the reconnection wait is injected, so nothing waits for real.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "companion/foundation_util.h"
#include "companion/run.h"
#include "companion/session_fakehub.h"

namespace pellio::companion::fixture {

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

constexpr int64_t kHookOwner = 42;
constexpr std::string_view kOffer =
    "可选 · Windows 桌面。允许配对手机发起桌面任务，获准的命令可访问当前登录用户的程序和文件。";
constexpr std::string_view kAsk = "需要桌面任务时输入 2 并按回车，其他情况可直接使用Pellio > ";
constexpr std::string_view kEnabled =
    "桌面任务已开启。手机重新进入新建会话，点「直接聊天」选择「Windows 桌面」，按提示核对命令。";

enum class HookMode { kFollowCodex, kReadOnly, kProjects };

struct HookCase {
  const char* name;
  HookMode mode;
  bool graphical;
  bool offered;
};

int Count(const std::string& text, std::string_view what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Polls `text` until it holds `what`; a hang guard, not a time limit.
awaitable<bool> Shows(const FakeConsole& fc, std::string_view what) {
  for (int i = 0; i < 400 && fc.Text().find(what) == std::string::npos; ++i)
    co_await Sleep(Context::Root(), 5ms);
  co_return fc.Text().find(what) != std::string::npos;
}

class ReadyHook : public ::testing::TestWithParam<HookCase> {
 protected:
  TempDir dir;
  // The bridge starts the project's Codex with a private home and folders.
  PrivateCodexEnvironment codex{dir.Path()};
};

// Two connections reach "ready"; each carries one request (a malformed one,
// which the bridge never sees) so that the offer, started on the computer
// before the request's task, has shown itself by the time its answer comes.
TEST_P(ReadyHook, OfferedOnlyAtTheFirstReady) {
  const HookCase& tc = GetParam();
  if (!tc.graphical && interactiveConsole())
    GTEST_SKIP() << "standard input is a terminal here, which is offered the desktop too";
  asio::io_context io;
  FakeConsole fc;
  fc.lines->push("2");  // the answer that switches the desktop on, once asked
  state s = PairedState("", kHookOwner);
  if (tc.mode == HookMode::kReadOnly) {
    s.FollowCodex = false;
    s.ReadOnly = true;
  }
  if (tc.mode == HookMode::kProjects) {
    fs::create_directories(dir.Path() / "project");
    s.FollowCodex = false;
    s.Projects = {fs::canonical(dir.Path() / "project").string()};
  }
  std::vector<std::string> answers;
  auto hub =
      std::make_unique<FakeHub>(io.get_executor(), [&](int index, HubConn& c) -> awaitable<void> {
        auto hello = co_await c.Read();
        if (!hello) co_return;
        Phone phone{s.Keys, "", s.ID, hello->Session, s.Owner};
        link::Frame ready;
        ready.Type = "ready";
        ready.Owner = kHookOwner;
        co_await c.Write(ready);
        link::Frame request = SealPlain(phone, "not a request", link::Random(16));
        co_await c.Write(request);
        auto answer = co_await c.Read();
        auto resp = answer ? OpenResponse(phone, *answer) : Result<rpc::Response>(Fail("none"));
        answers.push_back(resp ? resp->Error : resp.error().Text());
        // The answer to the offer is read on the console's own thread.
        if (index == 1 && tc.offered) {
          EXPECT_TRUE(co_await Shows(fc, kEnabled));
        }
        if (index > 1) {
          link::Frame revoked;
          revoked.Type = "revoked";
          co_await c.Write(revoked);
          co_await c.WaitGone();
        }
      });
  s.Server = hub->origin();

  options opts;
  opts.graphical = tc.graphical;
  agentOptions timings;
  timings.pingInterval = 1h;
  timings.sleep = [](ContextPtr ctx, Clock::duration) -> awaitable<Status> {
    if (auto e = ctx->Err()) co_return Fail(*e);
    co_return Ok();
  };
  const std::string path = dir / "companion.state";
  std::optional<Status> result;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        result = co_await serve(Context::Root(), fc.con, s, path, opts, timings);
        hub.reset();
      },
      asio::detached);
  io.run_for(60s);
  ASSERT_TRUE(result) << "the run did not end";
  EXPECT_TRUE(!*result && result->error().Is(errRevoked()))
      << (*result ? "" : result->error().Text());
  EXPECT_EQ(answers, std::vector<std::string>(2, "请求格式不正确，请刷新后重试"));
  const std::string out = fc.Text();
  EXPECT_EQ(Count(out, "已连接。请保留此窗口，关闭窗口或按 Ctrl+C 断开。\n"), 2);
  const int once = tc.offered ? 1 : 0;
  EXPECT_EQ(Count(out, kOffer), once) << out;
  EXPECT_EQ(Count(out, kAsk), once) << out;
  // The offer's switch is the bridge's: it turns the desktop on.
  EXPECT_EQ(Count(out, kEnabled), once) << out;
}

INSTANTIATE_TEST_SUITE_P(
    SessionRun, ReadyHook,
    ::testing::Values(HookCase{"FollowsCodexInTheWindow", HookMode::kFollowCodex, true, true},
                      HookCase{"FollowsCodexWithoutATerminal", HookMode::kFollowCodex, false,
                               false},
                      HookCase{"ReadOnlyInTheWindow", HookMode::kReadOnly, true, false},
                      HookCase{"ListedProjectsInTheWindow", HookMode::kProjects, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellio::companion::fixture
