#include "companion/run.h"

#include <algorithm>
#include <thread>

#include "codex/client.h"
#include "companion/direct.h"
#include "companion/session.h"
#include "crypto/crypto.h"
#include "platform/memory.h"
#include "platform/signals.h"
#include "platform/terminal.h"

namespace pellio::companion {
namespace {

constexpr std::string_view kBanner = "Pellio · Codex 电脑连接器 1.5.1";
constexpr std::string_view kAfterUpdate = "--after-update=";
// Threads serving the program's io_context. The work is I/O bound and every
// handler is short (nothing blocks: the console has its own reader thread),
// so one thread serves it all. A second one made each phone request pay for
// several cross-thread wake-ups (socket reader, request task, Codex reply,
// socket writer), about half a millisecond per call, and kept a stack and an
// allocator pool of its own resident.
constexpr unsigned kIoThreads = 1;
// Allocator pools for those threads: one is plenty for a few small requests
// at a time, and every extra pool keeps freed memory resident.
constexpr int kAllocatorPools = 1;

bool samePermissions(const state& a, const state& b) {
  return a.Projects == b.Projects && a.ReadOnly == b.ReadOnly && a.FollowCodex == b.FollowCodex;
}

// Wipes the secrets of a state when the run ends, however it ends.
struct wipeOnExit {
  state* s;
  ~wipeOnExit() {
    if (s) wipe(*s);
  }
};

}  // namespace

const Error& errLockError() {
  static const Error e = Error::New("无法锁定配对文件，请检查是否已打开连接器及文件权限");
  return e;
}

awaitable<Status> run(ContextPtr ctx, console& con, options opts) {
  auto path = statePath(opts.path);
  if (!path) co_return Fail(path.error());
  // Held until this coroutine ends; only one connector may use a state.
  auto lock = lockState(*path);
  if (!lock) co_return Fail(errLockError());
  auto loaded = loadState(*path);
  if (!loaded) co_return Fail(loaded.error());
  wipeOnExit wipe_loaded{*loaded ? &**loaded : nullptr};
  if (auto st = co_await chooseUpgrade(ctx, *loaded, opts, con); !st) co_return st;
  auto prepared = co_await prepare(ctx, *loaded, con, opts, defaultPrepareEnv());
  if (!prepared) co_return Fail(prepared.error());
  state& s = *prepared;
  wipeOnExit wipe_state{&s};

  con.line("设备 " + s.Name + " · " + s.Server);
  if (opts.reset && *loaded) con.line("新配对将替换本机记录。请在原手机上移除旧设备。");
  if (s.Owner != 0) {
    if (s.Direct) con.line("已保留局域网直连。需要切换到中继时请用 -reset 重新配对。");
    con.line("正在连接已配对的手机。");
    s.permissions(con.out());
    if (*loaded && !samePermissions(s, **loaded)) {
      if (auto st = saveState(*path, s); !st) co_return st;
    }
  }
  co_return co_await serve(ctx, con, s, *path, opts);
}

const Error& errCodexStartError() {
  static const Error e = Error::New(
      "无法启动本机 Codex，请先安装 Codex CLI，确认 codex --version 可运行并检查项目路径");
  return e;
}

namespace {

// Steps after the bridge is up: the agent, the desktop prompt hook, and the
// session. The desktop prompt runs under `prompts`, which the caller cancels
// when the session ends, so it never outlives the console it borrows.
awaitable<Status> session(ContextPtr ctx, ContextPtr prompts, console& con, const state& s,
                          const std::string& path, const options& opts,
                          std::shared_ptr<codex::Client> bridge, directService* direct,
                          agentOptions timings) {
  // Start-up and finished requests leave freed heap behind that an idle
  // connection never uses; hand it back whenever the link goes quiet.
  timings.settle = [] { platform::ReleaseIdleMemory(); };
  agent a(
      s, path, con,
      [bridge](ContextPtr c, rpc::Request r) { return bridge->Handle(std::move(c), std::move(r)); },
      timings);
  if (s.followsCodex() && (opts.graphical || interactiveConsole())) {
    auto ex = co_await asio::this_coro::executor;
    a.onReady = [ex, prompts, &con, bridge] {
      asio::co_spawn(
          ex, chooseDesktop(prompts, con, [bridge] { return bridge->EnableWindowsDesktop(); }),
          asio::detached);
    };
  }
  if (!direct) {
    con.line("正在通过加密连接接入Pellio中继…");
    co_return co_await a.run(ctx);
  }
  a.local = direct->socket();
  con.line("局域网直连地址 " + s.Server + "，请让手机与电脑在同一网络中。");
  co_return co_await direct->run(ctx, a);
}

}  // namespace

awaitable<Status> serve(ContextPtr ctx, console& con, state& s, const std::string& path,
                        const options& opts) {
  co_return co_await serve(std::move(ctx), con, s, path, opts, agentOptions{});
}

awaitable<Status> serve(ContextPtr ctx, console& con, state& s, const std::string& path,
                        const options& opts, agentOptions timings) {
  auto ex = co_await asio::this_coro::executor;
  auto bridge = co_await codex::Client::New(ex, ctx, s.Projects, s.followsCodex());
  if (!bridge) co_return Fail(errCodexStartError());
  // The local hub comes up before the agent takes its copy of the state: a
  // new pairing's TLS identity is made here, and is saved with the pairing.
  std::unique_ptr<directService> direct;
  if (s.Direct) {
    auto started = startDirect(ex, path, s);
    if (!started) {
      co_await (*bridge)->Close();
      co_return Fail(started.error());
    }
    direct = std::move(*started);
  }
  auto prompts = Context::WithCancel(ctx);
  auto st =
      co_await session(ctx, prompts, con, s, path, opts, *bridge, direct.get(), std::move(timings));
  prompts->Cancel();
  // The direct service first: the phones' door closes before Codex does.
  if (direct) direct->close();
  // The bridge is closed on every way out: its child must not outlive the run.
  co_await (*bridge)->Close();
  co_return st;
}

int start(const std::vector<std::string>& arguments) {
  // Before the first thread and the first cryptographic call.
  platform::LimitAllocatorPools(kAllocatorPools);
  platform::SteadyAllocatorThresholds();
  crypto::InitLibrary();
  auto out = stdoutSink();
  printLine(*out, kBanner);
  auto opts = parse(arguments, *out);
  if (!opts) return opts.error().Is(errHelpRequested()) ? 0 : 2;

  asio::io_context io;
  auto ctx = Context::Root();
  // Ctrl+C and termination only cancel the run; it then winds down itself.
  platform::InterruptWatch interrupts(io.get_executor(), [ctx] { ctx->Cancel(); });
  auto con = stdConsole(out);

  std::optional<Status> result;
  asio::co_spawn(io, run(ctx, *con, std::move(*opts)), [&](std::exception_ptr e, Status st) {
    result = e ? Status(Fail("内部错误，连接器已停止")) : std::move(st);
    io.stop();
  });
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < kIoThreads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();

  // Through the console: a prompt still waiting gets its line ended first.
  if (result && !*result && !ctx->Done()) {
    con->line(result->error().Text());
    return 1;
  }
  con->line("已断开连接");
  return 0;
}

int platformStart(int argc, char** argv) {
  platform::PrepareStandardStreams();
  std::vector<std::string> args = platform::ProgramArguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  if (args.size() == 1 && args[0].starts_with(kAfterUpdate)) args.clear();
  return start(args);
}

}  // namespace pellio::companion
