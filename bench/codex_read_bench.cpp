// What "read" costs on top of its three app-server calls, on a full page of
// 32 items: the whole request through Handle against answers that are ready
// at once, next to the cost of handing out those canned answers alone. The
// difference is the bridge's own work (decoding, rendering, the grant check
// on the file system, the size check of the answer).
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <map>
#include <string>

#include "codex/client.h"

namespace pellio::codex {
namespace {

namespace fs = std::filesystem;

// Answers copied from pre-parsed values, the way a channel hands a decoded
// result to its caller.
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

// Records shaped like Codex 0.169.0's, with the members the bridge ignores.
std::string threadJson(const std::string& cwd) {
  return R"({"id":"01a291f3-e215-7090-947f-829a3ca735a1","environments":null,"extra":null,
    "sessionId":"01a291f3-e215-7090-947f-829a3ca735a1","forkedFromId":null,"parentThreadId":null,
    "preview":"please look at the build","ephemeral":false,"modelProvider":"mock","model":"m",
    "createdAt":1797745009,"updatedAt":1797745009,"status":{"type":"notLoaded"},
    "path":"/home/u/.codex/sessions/rollout.jsonl","cwd":")" +
         cwd + R"(","cliVersion":"0.169.0","source":"vscode","canAcceptDirectInput":null,
    "threadSource":null,"name":null,"turns":[]})";
}

std::string itemsJson() {
  std::string text(200, 'x');
  std::string out = R"({"data":[)";
  for (int i = 0; i < 32; ++i) {
    if (i) out += ",";
    std::string id = std::to_string(i);
    std::string turn =
        R"("turnId":"01a291f3-e225-7403-8356-4abd23562f7)" + std::to_string(i / 4) + R"(")";
    switch (i % 4) {
      case 0:
        out += "{" + turn + R"(,"item":{"type":"agentMessage","moderation":null,"id":"msg_)" + id +
               R"(","text":")" + text +
               R"(","phase":"final_answer","startedAtMs":1,"completedAtMs":2}})";
        break;
      case 1:
        out +=
            "{" + turn + R"(,"item":{"type":"commandExecution","id":"call_)" + id +
            R"(","command":"/bin/bash -c 'make'","cwd":"/w","status":"completed","aggregatedOutput":")" +
            text + R"(","exitCode":0}})";
        break;
      case 2:
        out += "{" + turn + R"(,"item":{"type":"reasoning","id":"r_)" + id +
               R"(","summary":[],"content":[]}})";
        break;
      default:
        out += "{" + turn + R"(,"item":{"type":"userMessage","id":"u_)" + id +
               R"(","content":[{"type":"text","text":")" + text + R"(","text_elements":[]}]}})";
    }
  }
  out += R"(],"nextCursor":"{\"requestedThreadId\":\"x\",\"rolloutOrdinal\":13}"})";
  return out;
}

struct Setup {
  Setup() {
    dir = fs::temp_directory_path() / "pellio-read-bench";
    fs::create_directories(dir / "work");
    std::string cwd = fs::canonical(dir / "work").string();
    caller = std::make_shared<CannedCaller>();
    caller->answers["thread/list"] = json::parse(R"({"data":[)" + threadJson(cwd) + "]}");
    caller->answers["thread/turns/list"] =
        json::parse(R"({"data":[{"id":"t1","status":"completed","items":[]}]})");
    caller->answers["thread/items/list"] = json::parse(itemsJson());
    Client::Options o;
    o.dirs = pseudoDirs::from((dir / "cfg").string(), (dir / "cache").string());
    client = *Client::withCaller(io.get_executor(), caller, {cwd}, false, o);
    req.Op = "read";
    req.Thread = "01a291f3-e215-7090-947f-829a3ca735a1";
  }
  ~Setup() { fs::remove_all(dir); }

  // Runs one coroutine to its end on this thread.
  template <class T>
  T run(awaitable<T> a) {
    T out{};
    io.restart();
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr, T v) { out = std::move(v); });
    io.run();
    return out;
  }

  fs::path dir;
  asio::io_context io;
  std::shared_ptr<CannedCaller> caller;
  std::shared_ptr<Client> client;
  rpc::Request req;
};

void BM_ReadPageOf32(benchmark::State& state) {
  Setup s;
  auto root = Context::Root();
  rpc::Response first = s.run(s.client->Handle(root, s.req));
  if (!first.Error.empty() || first.Messages.size() != 24) {
    state.SkipWithError("the canned read did not answer as expected");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(s.run(s.client->Handle(root, s.req)));
}
BENCHMARK(BM_ReadPageOf32);

// The three canned answers alone, called the same way.
void BM_ThreeCannedAnswers(benchmark::State& state) {
  Setup s;
  auto root = Context::Root();
  auto three = [&]() -> awaitable<size_t> {
    size_t n = 0;
    for (const char* m : {"thread/list", "thread/turns/list", "thread/items/list"}) {
      auto v = co_await s.caller->call(root, m, json::object());
      n += v->as_object().size();
    }
    co_return n;
  };
  for (auto _ : state) benchmark::DoNotOptimize(s.run(three()));
}
BENCHMARK(BM_ThreeCannedAnswers);

}  // namespace
}  // namespace pellio::codex

BENCHMARK_MAIN();
