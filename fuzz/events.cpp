// Lines from the Codex app-server while a phone's turn runs, routed as the
// channel's reader routes them: notifications to the bridge's notify, the
// app-server's own requests (approvals among them) to its request. Then the
// phone reads the conversation and allows every approval it was shown, which
// runs each approval's checks again. Each input gets a fresh bridge over
// canned answers, with turn "T1" of conversation "th" running in a project
// folder; "@PROJ@" in the input stands for that folder's path.
#include <boost/json/serialize.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "codex/channel.h"
#include "codex/client.h"
#include "codex/client_fake.h"
#include "codex/client_testing.h"
#include "scratch.h"

namespace {

using namespace pellio;
using namespace pellio::codex;
namespace fs = std::filesystem;

struct Folders {
  std::string root, proj, inJson;
};

const Folders& TheFolders() {
  static const fuzz::Scratch scratch("events");
  static const Folders f = [] {
    Folders out;
    fs::path dir = fs::canonical(scratch.path());
    fs::create_directories(dir / "proj");
    out.root = dir.string();
    out.proj = (dir / "proj").string();
    std::string quoted = json::serialize(json::value(out.proj));
    out.inJson = quoted.substr(1, quoted.size() - 2);
    return out;
  }();
  return f;
}

// The app-server's answers to one "send" into "th", and to "read".
void AnswerSend(fixture::FakeCaller& fake, const std::string& cwd) {
  const std::string thread =
      R"({"id":"th","cwd":")" + cwd +
      R"(","status":{"type":"notLoaded"},"environments":[{"environmentId":"local","cwd":")" + cwd +
      R"("}]})";
  fake.OnJson("thread/list", R"({"data":[)" + thread + "]}");
  fake.OnJson("thread/turns/list", R"({"data":[{"id":"T0","status":"completed"}]})");
  fake.OnJson("thread/resume",
              R"({"thread":)" + thread + R"(,"cwd":")" + cwd +
                  R"(","approvalPolicy":"on-request","approvalsReviewer":"user","model":"m",)"
                  R"("sandbox":{"type":"workspaceWrite","writableRoots":[],"networkAccess":false,)"
                  R"("excludeSlashTmp":true},"instructionSources":[],"reasoningEffort":null})");
  fake.OnJson("turn/start", R"({"turn":{"id":"T1","status":"inProgress","items":[]}})");
  fake.OnJson("turn/interrupt", "{}");
  fake.OnJson("thread/items/list", R"({"data":[]})");
}

std::string WithProject(std::string_view in, const std::string& path) {
  constexpr std::string_view kMark = "@PROJ@";
  std::string out;
  for (size_t at; (at = in.find(kMark)) != std::string_view::npos;) {
    out.append(in.substr(0, at)).append(path);
    in.remove_prefix(at + kMark.size());
  }
  return out.append(in);
}

rpc::Request Op(std::string op) {
  rpc::Request r;
  r.Op = std::move(op);
  r.Thread = "th";
  return r;
}

awaitable<void> Drive(std::shared_ptr<Client> c, std::string script) {
  rpc::Request send = Op("send");
  send.Text = "hello";
  rpc::Response sent = co_await c->Handle(Context::Root(), send);
  if (sent.Turn != "T1") __builtin_trap();  // the harness itself is broken
  std::string_view rest = script;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    auto p = decodePacket(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!p || p->method.empty()) continue;  // answers wait for no call here
    if (!p->id) {
      clientTesting::notify(*c, p->method, p->params);
      continue;
    }
    // Off the line's arena, as the reader does: the answer outlives the line.
    json::value id(*p->id, json::storage_ptr());
    co_await clientTesting::request(*c, std::move(id), std::move(p->method), std::move(p->params));
  }
  rpc::Response seen = co_await c->Handle(Context::Root(), Op("read"));
  if (seen.Approvals.size() > runs::kMaxPending) __builtin_trap();
  for (const auto& a : seen.Approvals) {
    rpc::Request d = Op("decide");
    d.Turn = "T1";
    d.Approval = a.ID;
    d.Allow = true;
    (void)co_await c->Handle(Context::Root(), d);
  }
}

void Run(std::string script) {
  const Folders& f = TheFolders();
  asio::io_context io;
  auto fake = std::make_shared<fixture::FakeCaller>();
  AnswerSend(*fake, f.inJson);
  Client::Options o;
  o.dirs = pseudoDirs::from(f.root + "/cfg", f.root + "/cache");
  o.listWait = std::chrono::milliseconds(0);
  std::vector<std::string> projects{f.proj};
  auto c = Client::withCaller(io.get_executor(), fake, projects, false, o);
  if (!c) __builtin_trap();
  // Timers the bridge leaves armed (request limits) would keep run() going:
  // the work is done when Drive ends.
  asio::co_spawn(io, Drive(*c, std::move(script)), [&io](std::exception_ptr e) {
    if (e) __builtin_trap();
    io.stop();
  });
  io.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(WithProject(std::string_view(reinterpret_cast<const char*>(data), size),
                  TheFolders().inJson));
  return 0;
}
