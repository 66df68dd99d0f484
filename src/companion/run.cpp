#include "companion/run.h"

#include <algorithm>
#include <thread>

#include "platform/signals.h"

namespace pellio::companion {
namespace {

constexpr std::string_view kBanner = "Pellio · Codex 电脑连接器 1.5.1";
constexpr std::string_view kAfterUpdate = "--after-update=";
// Threads serving the program's io_context. The work is I/O bound; two keep a
// slow handler from stalling the rest.
constexpr unsigned kIoThreads = 2;

bool SamePermissions(const state& a, const state& b) {
  return a.Projects == b.Projects && a.ReadOnly == b.ReadOnly && a.FollowCodex == b.FollowCodex;
}

// Wipes the secrets of a state when the run ends, however it ends.
struct WipeOnExit {
  state* s;
  ~WipeOnExit() {
    if (s) Wipe(*s);
  }
};

}  // namespace

const Error& LockError() {
  static const Error e = Error::New("无法锁定配对文件，请检查是否已打开连接器及文件权限");
  return e;
}

awaitable<Status> run(ContextPtr ctx, console& con, options opts) {
  auto path = statePath(opts.path);
  if (!path) co_return Fail(path.error());
  // Held until this coroutine ends; only one connector may use a state.
  auto lock = lockState(*path);
  if (!lock) co_return Fail(LockError());
  auto loaded = loadState(*path);
  if (!loaded) co_return Fail(loaded.error());
  WipeOnExit wipe_loaded{*loaded ? &**loaded : nullptr};
  if (auto st = co_await chooseUpgrade(ctx, *loaded, opts, con); !st) co_return st;
  auto prepared = co_await prepare(ctx, *loaded, con, opts, DefaultPrepareEnv());
  if (!prepared) co_return Fail(prepared.error());
  state& s = *prepared;
  WipeOnExit wipe_state{&s};

  con.Line("设备 " + s.Name + " · " + s.Server);
  if (opts.reset && *loaded) con.Line("新配对将替换本机记录。请在原手机上移除旧设备。");
  if (s.Owner != 0) {
    if (s.Direct) con.Line("已保留局域网直连。需要切换到中继时请用 -reset 重新配对。");
    con.Line("正在连接已配对的手机。");
    s.permissions(con.out());
    if (*loaded && !SamePermissions(s, **loaded)) {
      if (auto st = saveState(*path, s); !st) co_return st;
    }
  }
  co_return co_await serve(ctx, con, s, *path, opts);
}

awaitable<Status> serve(ContextPtr ctx, console& con, state& s, const std::string& path,
                        const options& opts) {
  (void)con;
  (void)s;
  (void)path;
  (void)opts;
  // The Codex bridge, the relay session and the direct service start here.
  co_await ctx->Wait();
  co_return Fail(ctx->Err().value_or(Canceled()));
}

int start(const std::vector<std::string>& arguments) {
  auto out = StdoutSink();
  PrintLine(*out, kBanner);
  auto opts = parse(arguments, *out);
  if (!opts) return opts.error().Is(HelpRequested()) ? 0 : 2;

  asio::io_context io;
  auto ctx = Context::Root();
  // Ctrl+C and termination only cancel the run; it then winds down itself.
  platform::InterruptWatch interrupts(io.get_executor(), [ctx] { ctx->Cancel(); });
  auto con = StdConsole(out);

  std::optional<Status> result;
  asio::co_spawn(io, run(ctx, *con, std::move(*opts)), [&](std::exception_ptr e, Status st) {
    result = e ? Status(Fail("内部错误，连接器已停止")) : std::move(st);
    io.stop();
  });
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < kIoThreads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();

  if (result && !*result && !ctx->Done()) {
    PrintLine(*out, result->error().text());
    return 1;
  }
  PrintLine(*out, "已断开连接");
  return 0;
}

int platformStart(int argc, char** argv) {
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (args.size() == 1 && args[0].starts_with(kAfterUpdate)) args.clear();
  return start(args);
}

}  // namespace pellio::companion
