// What "create" and "decide" cost on top of their app-server calls: each
// request through Handle against answers that are ready at once, next to the
// cost of handing out those canned answers alone. The difference is the
// bridge's own work (the grant checks on the file system, the run's
// registration, the approval's re-checks, encoding the answer to Codex).
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <map>
#include <string>

#include "codex/client.h"

namespace pellio::codex {

// Reaches the bridge's reader-side entries, as the channel does.
struct clientTesting {
  static awaitable<void> request(Client& c, json::value id, std::string method,
                                 json::value params) {
    return c.request(std::move(id), std::move(method), std::move(params));
  }
  static void notify(Client& c, std::string_view method, const json::value& params) {
    c.notify(method, params);
  }
};

namespace {

namespace fs = std::filesystem;

// Answers copied from pre-parsed values; "thread/start" names the directory
// it was asked for. Queued lines are dropped.
class CannedCaller final : public Caller {
 public:
  std::map<std::string, json::value> answers;
  awaitable<Result<json::value>> call(ContextPtr, std::string method, json::object) override {
    co_return answers.at(method);
  }
  awaitable<Status> write(ContextPtr, json::object) override { co_return Ok(); }
  bool ended() const override { return false; }
  awaitable<void> Close() override { co_return; }
  void abandon() override {}
};

std::string resumedJson(const std::string& cwd, const std::string& sandbox) {
  return R"({"thread":{"id":"01a291f3-e215-7090-947f-829a3ca735a1","cwd":")" + cwd +
         R"(","status":{"type":"idle"},"source":"vscode","cliVersion":"0.177.3",
         "environments":[{"environmentId":"local","cwd":")" +
         cwd + R"("}],"canAcceptDirectInput":true,"turns":[]},"cwd":")" + cwd +
         R"(","approvalPolicy":"on-request","approvalsReviewer":"user","model":"m",
         "sandbox":{"type":")" +
         sandbox + R"(","writableRoots":[],"networkAccess":false}})";
}

struct Setup {
  Setup() {
    dir = fs::temp_directory_path() / "pellio-turns-bench";
    fs::remove_all(dir);
    fs::create_directories(dir / "work");
    cwd = fs::canonical(dir / "work").string();
    caller = std::make_shared<CannedCaller>();
    caller->answers["thread/start"] = json::parse(resumedJson(cwd, "workspaceWrite"));
    caller->answers["turn/start"] =
        json::parse(R"({"turn":{"id":"t1","status":"inProgress","items":[]}})");
    caller->answers["thread/list"] =
        json::parse(R"({"data":[{"id":"01a291f3-e215-7090-947f-829a3ca735a1"}]})");
    Client::Options o;
    o.dirs = pseudoDirs::from((dir / "cfg").string(), (dir / "cache").string());
    client = *Client::withCaller(io.get_executor(), caller, {cwd}, false, o);
  }
  ~Setup() { fs::remove_all(dir); }

  template <class T>
  T run(awaitable<T> a) {
    T out{};
    io.restart();
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr, T v) { out = std::move(v); });
    io.run();
    return out;
  }
  void run(awaitable<void> a) {
    io.restart();
    asio::co_spawn(io, std::move(a), asio::detached);
    io.run();
  }
  void endTurn() {
    clientTesting::notify(*client, "turn/completed",
                          json::parse(R"({"threadId":"01a291f3-e215-7090-947f-829a3ca735a1",
                                          "turn":{"id":"t1","status":"completed"}})"));
  }

  fs::path dir;
  std::string cwd;
  asio::io_context io;
  std::shared_ptr<CannedCaller> caller;
  std::shared_ptr<Client> client;
};

// "create" in a project: thread/start, turn/start and the listing check.
void BM_Create(benchmark::State& state) {
  Setup s;
  auto root = Context::Root();
  rpc::Request req;
  req.Op = "create";
  req.Project = projectId(s.cwd);
  req.Text = "please look at the build";
  for (auto _ : state) {
    rpc::Response r = s.run(s.client->Handle(root, req));
    if (r.Turn != "t1") {
      state.SkipWithError("create did not start the turn");
      return;
    }
    state.PauseTiming();
    s.endTurn();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Create);

// The three canned answers of "create" alone.
void BM_CreateCalls(benchmark::State& state) {
  Setup s;
  auto root = Context::Root();
  auto three = [&]() -> awaitable<size_t> {
    size_t n = 0;
    for (const char* m : {"thread/start", "turn/start", "thread/list"}) {
      auto v = co_await s.caller->call(root, m, json::object());
      n += v->as_object().size();
    }
    co_return n;
  };
  for (auto _ : state) benchmark::DoNotOptimize(s.run(three()));
}
BENCHMARK(BM_CreateCalls);

// "decide" with "allow" on a pending command approval: every re-check and
// the queued answer (the request that brings the approval is not counted).
void BM_DecideAllow(benchmark::State& state) {
  Setup s;
  auto root = Context::Root();
  rpc::Request create;
  create.Op = "create";
  create.Project = projectId(s.cwd);
  create.Text = "x";
  if (s.run(s.client->Handle(root, create)).Turn != "t1") {
    state.SkipWithError("no turn");
    return;
  }
  json::object params{{"threadId", "01a291f3-e215-7090-947f-829a3ca735a1"},
                      {"turnId", "t1"},
                      {"itemId", "call_1"},
                      {"cwd", s.cwd},
                      {"command", "/bin/bash -lc 'make test'"},
                      {"reason", "run the tests"},
                      {"environmentId", "local"},
                      {"kind", "command"}};
  params["availableDecisions"] = json::parse(R"(["accept","cancel"])");
  rpc::Request read;
  read.Op = "decide";
  read.Thread = "01a291f3-e215-7090-947f-829a3ca735a1";
  read.Allow = true;
  int64_t id = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.run(clientTesting::request(*s.client, json::value(++id),
                                 "item/commandExecution/requestApproval", params));
    rpc::Request look;
    look.Op = "read";
    look.Thread = read.Thread;
    s.caller->answers["thread/turns/list"] =
        json::parse(R"({"data":[{"id":"t1","status":"inProgress"}]})");
    s.caller->answers["thread/items/list"] = json::parse(R"({"data":[]})");
    rpc::Response shown = s.run(s.client->Handle(root, look));
    if (shown.Approvals.size() != 1) {
      state.SkipWithError("the approval was not recorded");
      return;
    }
    read.Approval = shown.Approvals[0].ID;
    state.ResumeTiming();
    rpc::Response r = s.run(s.client->Handle(root, read));
    if (!r.Error.empty()) {
      state.SkipWithError("decide failed");
      return;
    }
  }
}
BENCHMARK(BM_DecideAllow);

}  // namespace
}  // namespace pellio::codex

BENCHMARK_MAIN();
