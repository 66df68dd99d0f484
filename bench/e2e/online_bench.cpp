// Figures for the connector online, measured with real processes on loopback:
//
// 1. Idle resident memory of a paired, connected pellio-companion, its own
//    process only (the Codex app-server child is not counted).
// 2. Latency of a "list" call made by the phone (in-process; a fresh HTTP
//    connection per call, and again on one kept-alive connection) through
//    pellio-relay and the connector, against the same "list" made on the
//    Codex bridge directly in a process of its own. A call is timed from its
//    start until its answer is open; a fresh connection is closed after.
// 3. The relay path alone: an operation the connector refuses without asking
//    Codex, on both kinds of connection. Its latency is what the relay path
//    costs, without the difference of two Codex timings.
// 4. A baseline of the host itself: one byte to a second process and back
//    over loopback TCP, after the same pause. Waking an idle CPU dominates
//    every hop here, and what that costs varies with the host's other load;
//    the relay path is also given as a multiple of this round trip.
//
// 5. With --decide: the latency of a "decide" that allows a pending command
//    approval, made by the phone through pellio-relay and the connector,
//    against the same decision made on the Codex bridge directly in a process
//    of its own. Each call first sends a message whose turn asks for a
//    command (untimed), then times the decision until its answer, which the
//    bridge gives once the answer to Codex is queued, then waits (untimed)
//    for the turn to end.
// 6. With --approvals: the connector's resident memory with 8 conversations
//    running, each waiting for an approval, against the same connector idle.
// 7. With --upload: 10 MiB uploads from the phone through pellio-relay and
//    the connector, chunk by chunk on one kept-alive connection; each chunk
//    timed against a bare relayed call that the connector refuses without
//    work, the two taking turns; then each kind alone, with the CPU time the
//    phone, the relay and the connector spend on one call (what the wall time
//    has beyond their sum is waiting). Then three whole uploads as pellio-phone
//    sends them (seconds, MB/s), left held, and the connector's resident
//    high-water mark against its idle resident set. The split also counts
//    each process's sleeps (each one a wake-up later) and page faults.
// 8. With --lan: in a network namespace of its own (a private address on its
//    loopback), a second connector in LAN direct mode beside the relayed
//    one, both with the same Codex; "list" over a new connection (the TLS
//    handshake on the direct path) and over a kept-alive one, through the
//    relay against the LAN server; the idle memory of both connectors.
// 9. With --soak [CALLS]: the connector through CALLS calls (default 10,000)
//    made one after another by one phone, as fast as the connector's replay
//    memory allows, taking turns between "list" on a fresh
//    connection, "list" on a kept-alive one and an operation the connector
//    refuses (the one error the load provokes); the connector's RSS, private
//    memory and open descriptors every 1,000 calls, and the calls that failed.
//
// A bounded load tool, not a test: it prints percentiles and asserts nothing.
// The paths take turns call by call, so a shared machine's load falls on
// both alike.
// Usage: bench_e2e [CALLS]   (default 1000 calls each way)
//        bench_e2e --relay ORIGIN KEYS CALLS   (an existing pairing)
//        bench_e2e --decide [CALLS]   (default 100 decisions each way)
//        bench_e2e --approvals
//        bench_e2e --soak [CALLS]
//        bench_e2e --upload
//        bench_e2e --lan [CALLS]   (as root: makes a network namespace)
//        bench_e2e --baseline BINDIR [CALLS]
//            the relay path of this build against the pellio-relay and
//            pellio-companion in BINDIR (an earlier build), each paired with
//            its own phone, their calls taking turns in one run; then upload
//            chunks and bare calls on kept-alive connections, the same way.
#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/text.h"
#include "codex/client.h"
#include "crypto/crypto.h"
#include "e2e/harness.h"
#include "endpoint/window.h"
#include "pellio-phone/hub_client.h"
#include "pellio-phone/keyfile.h"
#include "pellio-phone/phone.h"
#include "pellio-phone/upload.h"
#include "rpc/records.h"
#include "support/proc_status.h"

namespace pellio::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kDefaultCalls = 1000;
constexpr int kWarmupCalls = 50;
// How long the connected connector sits idle before its memory is read.
constexpr auto kIdleSettle = 3s;
// Quiet after the last call before the memory is read again: longer than the
// connector's own wait before it hands request memory back (30 s, looked at
// every 7.5 s).
constexpr auto kQuietSettle = 40s;
// Calls on both paths are spaced out alike, outside the timed part: a phone
// does not fire requests back to back, and back-to-back calls through the
// relay were once seen to stall.
constexpr auto kCallGap = 10ms;

struct Percentiles {
  double p50Us = 0, p90Us = 0, p99Us = 0;
  int count = 0;
};

Percentiles Summarise(std::vector<double> us) {
  Percentiles p;
  if (us.empty()) return p;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))];
  };
  p.p50Us = at(0.50);
  p.p90Us = at(0.90);
  p.p99Us = at(0.99);
  p.count = static_cast<int>(us.size());
  return p;
}

void Print(std::string_view what, const Percentiles& p) {
  std::printf("%-34s p50 %8.1f us   p90 %8.1f us   p99 %8.1f us   (%d calls)\n",
              std::string(what).c_str(), p.p50Us, p.p90Us, p.p99Us, p.count);
}

// One call on one path: its duration in microseconds, or nothing when it
// failed.
using TimedCall = std::function<std::optional<double>()>;

std::optional<double> Timed(const std::function<bool()>& call) {
  auto t0 = Clock::now();
  if (!call()) return std::nullopt;
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// A direct child's side of the timing protocol: "direct-ready", then one
// timed call per line on standard input until it ends, each answered with
// "direct MICROSECONDS" or "direct-failed". Returns the number that failed.
int AnswerTimedCalls(const std::function<std::optional<double>()>& once) {
  std::printf("direct-ready\n");
  std::fflush(stdout);
  int failed = 0;
  for (std::string line; std::getline(std::cin, line);) {
    auto us = once();
    if (us) {
      std::printf("direct %.3f\n", *us);
    } else {
      ++failed;
      std::printf("direct-failed\n");
    }
    std::fflush(stdout);
  }
  return failed;
}

// Warms every path up alike, then takes turns: one call on each path per
// round, each after the same pause (outside the timed part; see kCallGap),
// in the opposite order every other round.
// Taking turns lets both paths see the same load on a shared machine; timing
// one path after the other would credit one with the other's quiet minutes.
std::vector<std::vector<double>> Interleave(const std::vector<TimedCall>& paths, int calls) {
  std::vector<std::vector<double>> us(paths.size());
  for (int i = 0; i < kWarmupCalls; ++i)
    for (const auto& call : paths) call();
  for (auto& v : us) v.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    // Every other round runs backwards, so no path always follows another.
    for (size_t k = 0; k < paths.size(); ++k) {
      size_t p = i % 2 == 0 ? k : paths.size() - 1 - k;
      std::this_thread::sleep_for(kCallGap);
      auto t = paths[p]();
      if (!t) return us;
      us[p].push_back(*t);
    }
  }
  return us;
}

// ---- The bridge on its own (runs in a child process that has CODEX_HOME) --

int DirectChild() {
  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  std::thread io([&] { ioc.run(); });
  auto ctx = Context::Root();
  // Named arguments: g++ 12 mishandles braced temporaries passed to a
  // coroutine.
  std::vector<std::string> no_projects;
  codex::Client::Options options;
  auto opening = codex::Client::New(ioc.get_executor(), ctx, no_projects, true, options);
  auto client = asio::co_spawn(ioc, std::move(opening), asio::use_future).get();
  if (!client) {
    std::printf("direct-error %s\n", client.error().Text().c_str());
    guard.reset();
    ioc.stop();
    io.join();
    return 1;
  }
  auto bridge = *client;
  auto list = [&] {
    auto fut = asio::co_spawn(
        ioc,
        [&]() -> awaitable<bool> {
          rpc::Request req;
          req.Op = "list";
          rpc::Response res = co_await bridge->Handle(ctx, req);
          co_return res.Error.empty() && rpc::Encode(res).has_value();
        },
        asio::use_future);
    return fut.get();
  };
  // The parent paces the calls so that they take turns with the relay path's.
  int failed = AnswerTimedCalls([&] { return Timed(list); });
  asio::co_spawn(ioc, bridge->Close(), asio::use_future).get();
  guard.reset();
  io.join();
  return failed ? 1 : 0;
}

// ---- The host's own round trip (a child process that echoes bytes) --------

using tcp = asio::ip::tcp;

int EchoChild() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::printf("echo-port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  tcp::socket peer = acceptor.accept();
  peer.set_option(tcp::no_delay(true));
  char byte = 0;
  boost::system::error_code ec;
  while (asio::read(peer, asio::buffer(&byte, 1), ec) == 1)
    asio::write(peer, asio::buffer(&byte, 1), ec);
  return 0;
}

struct Echo {
  std::unique_ptr<Child> child;
  asio::io_context ioc;
  tcp::socket socket{ioc};
};

std::unique_ptr<Echo> StartEcho(const char* self) {
  auto e = std::make_unique<Echo>();
  auto child = Child::Start({fs::absolute(self).string(), "--echo"});
  if (!child || !(*child)->WaitFor("\n")) return nullptr;
  e->child = std::move(*child);
  unsigned port = 0;
  if (std::sscanf(e->child->Output().c_str(), "echo-port %u", &port) != 1) return nullptr;
  boost::system::error_code ec;
  e->socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)),
                    ec);
  if (ec) return nullptr;
  e->socket.set_option(tcp::no_delay(true), ec);
  return e;
}

TimedCall EchoCall(Echo& e) {
  return [&e] {
    return Timed([&e] {
      char byte = 'x';
      boost::system::error_code ec;
      return asio::write(e.socket, asio::buffer(&byte, 1), ec) == 1 &&
             asio::read(e.socket, asio::buffer(&byte, 1), ec) == 1;
    });
  };
}

// ---- The whole path -------------------------------------------------------

struct Setup {
  // Where pellio-relay and pellio-companion are taken from.
  fs::path bin = BinDir();
  TempDir dir;
  fs::path project, keys, state;
  std::string origin;
  std::unique_ptr<ScriptedCodex> codex;
  std::unique_ptr<Child> relay, connector;
};

constexpr std::string_view kListReplies = R"([{"kind":"text","when":"user","text":"hello"}])";

// Starts the model with `replies`, the relay and the connector, and pairs a
// phone. With `converse`, first makes a conversation to list.
bool Start(Setup& s, std::string_view replies = kListReplies, bool converse = true) {
  s.project = s.dir.Path() / "project";
  fs::create_directories(s.project);
  s.keys = s.dir.Path() / "phone.keys";
  s.state = s.dir.Path() / "companion.state";
  auto codex = ScriptedCodex::Start(s.dir.Path(), s.project, replies);
  if (!codex) {
    std::cerr << codex.error().Text() << "\n";
    return false;
  }
  s.codex = std::move(*codex);
  if (converse && !s.codex->Exec(s.project, "A conversation to list")) return false;
  int port = FreePort();
  s.origin = "http://127.0.0.1:" + std::to_string(port);
  auto relay = Child::Start({(s.bin / "pellio-relay").string(), "-listen",
                             "127.0.0.1:" + std::to_string(port), "-registry",
                             (s.dir.Path() / "relay.devices.json").string()});
  if (!relay || !WaitHealthy(s.origin)) return false;
  s.relay = std::move(*relay);
  auto c = Child::Start({(s.bin / "pellio-companion").string(), "-server", s.origin, "-state",
                         s.state.string(), "-name", "bench"},
                        {.path_first = CodexBinDir().string(), .env = s.codex->Env()});
  if (!c) return false;
  s.connector = std::move(*c);
  if (!s.connector->WaitFor("#code=")) {
    std::cerr << "the connector shows no pairing code:\n" << s.connector->Output();
    return false;
  }
  static const std::regex line(R"((http://[^\s#]+#code=\d{12}))");
  std::smatch m;
  std::string out = s.connector->Output();
  if (!std::regex_search(out, m, line)) return false;
  // The claim runs until the computer has confirmed, so it is started, its
  // check code read, and waited for once the code is typed.
  auto claim = StartPhone(s.keys, {"claim", m[1].str()});
  if (!claim) return false;
  if (!(*claim)->WaitFor("finish pairing")) {
    std::cerr << (*claim)->Output();
    return false;
  }
  std::string check = After((*claim)->Output(), "check code: ");
  if (check.empty()) return false;
  if (!s.connector->WaitFor("6 位核对码") || !s.connector->Write(check + "\n")) return false;
  if (!s.connector->WaitFor("已连接。") || !(*claim)->WaitExit()) {
    std::cerr << s.connector->Output() << (*claim)->Output();
    return false;
  }
  return true;
}

// Resident set of `pid` in KiB, as `ps` reports it.
long RssKiB(int pid) {
  static const fs::path ps = OnPath("ps");
  auto run = Child::Start({ps.string(), "-o", "rss=", "-p", std::to_string(pid)},
                          {.path_first = {}, .env = {}, .report_exit = true});
  if (!run) return -1;
  (*run)->WaitExit();
  std::string out = (*run)->Output();
  long kib = -1;
  std::string digits = out.substr(0, out.find('\n'));
  digits.erase(0, digits.find_first_not_of(' '));
  std::from_chars(digits.data(), digits.data() + digits.size(), kib);
  return kib;
}

// Memory of `pid` that no other process shares (private clean + dirty pages),
// in KiB: what the connector costs the machine beyond shared library pages.
long PrivateKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  long kib = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:")) {
      kib += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return kib;
}

// How the phone reaches the hub for each timed call.
enum class Link {
  kFresh,      // a new connection per call
  kKeptAlive,  // one connection for every call
};

// The phone's side of the relay path: keys, the computer's session, and the
// kept-alive connection.
struct RelayPhone {
  phone::PhoneKeys keys;
  const phone::Pairing* pairing = nullptr;
  std::string origin, session;
  std::unique_ptr<phone::HubClient> kept;
  // A second connection, closed before each call that times a new one.
  std::unique_ptr<phone::HubClient> again;
  int done = 0;
};

std::unique_ptr<RelayPhone> OpenRelayPhone(const fs::path& key_file, const std::string& origin) {
  auto loaded = phone::LoadPhoneKeys(key_file.string());
  if (!loaded || !*loaded) return nullptr;
  auto r = std::make_unique<RelayPhone>();
  r->keys = std::move(**loaded);
  r->origin = origin;
  r->pairing = r->keys.Find("");
  // A LAN hub's certificate is the one pinned at pairing.
  auto options = phone::HubAt(origin, 10s);
  options.pinSha256 = r->keys.pin;
  auto hub = phone::HubClient::Open(options);
  auto again = phone::HubClient::Open(options);
  if (!hub || !again || !r->pairing) return nullptr;
  r->kept = std::move(*hub);
  r->again = std::move(*again);
  phone::Phone p(*r->kept, r->keys);
  auto devices = p.Devices();
  if (!devices) return nullptr;
  for (const auto& c : *devices)
    if (c.id == r->pairing->id) r->session = c.session;
  return r;
}

// A request the connector answers with its "unsupported" error, without Codex.
constexpr std::string_view kUnknownOperation = R"({"op":"bench-unknown"})";

// `request` through the relay; its answer must contain `expect`.
TimedCall RelayCall(RelayPhone& r, Link link, std::string_view request = R"({"op":"list"})",
                    std::string_view expect = "\"threads\"") {
  return [&r, link, request, expect] {
    // A connection per call: what a phone on a mobile network does, and it
    // keeps the figure independent of the hub's keep-alive handling. The
    // kept-alive variant shows what the connection set-up itself costs. It
    // is closed when this returns, outside the timed part: the call is over
    // once its answer is open, and closing after that keeps no one waiting.
    std::unique_ptr<phone::HubClient> fresh;
    return Timed([&r, &fresh, link, request, expect] {
      if (link == Link::kFresh) {
        auto opened = phone::HubClient::Open(phone::HubAt(r.origin, 10s));
        if (!opened) return false;
        fresh = std::move(*opened);
      }
      phone::Phone p(fresh ? *fresh : *r.kept, r.keys);
      p.UseSession(r.pairing->id, r.session);
      auto answer = p.Call(*r.pairing, request);
      ++r.done;
      if (!answer || answer->find(expect) == std::string::npos) {
        std::cerr << request << " through the relay failed at call " << r.done << ": "
                  << (answer ? *answer : answer.error().Text()) << "\n";
        return false;
      }
      return true;
    });
  };
}

// The bridge on its own, in a child process that makes one call per request.
std::unique_ptr<Child> StartDirect(Setup& s, const char* self,
                                   std::vector<std::string> mode = {"--direct"}) {
  mode.insert(mode.begin(), fs::absolute(self).string());
  auto child = Child::Start(
      std::move(mode),
      {.path_first = CodexBinDir().string(), .env = s.codex->Env(), .report_exit = true});
  if (!child) return nullptr;
  if (!(*child)->WaitFor("direct-ready\n", 0, std::chrono::minutes(1))) {
    std::cerr << "direct bridge run failed:\n" << (*child)->Output();
    return nullptr;
  }
  return std::move(*child);
}

TimedCall DirectCall(Child& direct) {
  return [&direct]() -> std::optional<double> {
    size_t from = direct.Output().size();
    if (!direct.Write("call\n") || !direct.WaitFor("\n", from, std::chrono::minutes(1)))
      return std::nullopt;
    static const std::regex row(R"(^direct ([0-9.]+)\n)");
    std::smatch m;
    std::string out = direct.Output().substr(from);
    if (!std::regex_search(out, m, row)) {
      std::cerr << "direct bridge call failed:\n" << out;
      return std::nullopt;
    }
    return std::stod(m[1].str());
  };
}

// ---- Approvals --------------------------------------------------------------

// One phone request and its answer, on some path.
using PhoneCall = std::function<Result<rpc::Response>(const rpc::Request&)>;

constexpr int kDefaultDecisions = 100;
constexpr int kRunningConversations = 8;
// Generous bound for a turn of the scripted model to reach a state.
constexpr auto kTurnWait = 60s;
constexpr auto kPollGap = 5ms;

// `count` turns' worth of model replies: each asks to run a command outside
// the sandbox and, once allowed, answers.
std::string ApprovalReplies(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i) out += ",";
    out +=
        R"({"kind":"shell","when":"user","command":"true","escalate":true,"justification":"bench"},
              {"kind":"text","when":"tool_output","text":"ran"})";
  }
  return out + "]";
}

rpc::Request ReadOf(const std::string& thread) {
  rpc::Request r;
  r.Op = "read";
  r.Thread = thread;
  return r;
}

// Reads `thread` until `done` holds; the last answer, or nothing.
std::optional<rpc::Response> ReadUntil(const PhoneCall& call, const std::string& thread,
                                       const std::function<bool(const rpc::Response&)>& done) {
  for (auto until = Clock::now() + kTurnWait; Clock::now() < until;) {
    auto r = call(ReadOf(thread));
    if (r && done(*r)) return *r;
    std::this_thread::sleep_for(kPollGap);
  }
  std::cerr << "conversation " << thread << " never reached the state waited for\n";
  return std::nullopt;
}

// Starts a turn in `thread` (a new conversation in `project` when empty) and
// waits for its approval; returns the conversation and the approval id.
std::optional<std::pair<std::string, std::string>> AwaitApproval(const PhoneCall& call,
                                                                 const std::string& thread,
                                                                 const std::string& project) {
  rpc::Request r;
  r.Op = thread.empty() ? "create" : "send";
  r.Thread = thread;
  r.Project = thread.empty() ? project : "";
  r.Text = "run true";
  auto started = call(r);
  if (!started || !started->Error.empty() || started->Turn.empty()) {
    std::cerr << r.Op << " failed: " << (started ? started->Error : started.error().Text()) << "\n";
    return std::nullopt;
  }
  std::string id = thread.empty() && started->Thread ? started->Thread->ID : thread;
  auto shown = ReadUntil(call, id, [](const rpc::Response& x) { return !x.Approvals.empty(); });
  if (!shown) return std::nullopt;
  return std::pair{id, shown->Approvals[0].ID};
}

// One allowed approval in `*thread` (made on the first call): the decision
// timed, the turn before and after it not.
std::optional<double> DecideOnce(const PhoneCall& call, std::string* thread,
                                 const std::string& project) {
  auto pending = AwaitApproval(call, *thread, project);
  if (!pending) return std::nullopt;
  *thread = pending->first;
  rpc::Request d;
  d.Op = "decide";
  d.Thread = pending->first;
  d.Approval = pending->second;
  d.Allow = true;
  auto us = Timed([&] {
    auto answer = call(d);
    return answer && answer->Error.empty();
  });
  if (!us) std::cerr << "decide failed\n";
  auto settled = ReadUntil(call, *thread, [](const rpc::Response& x) {
    return x.Thread && !x.Thread->Running && x.CanSend;
  });
  if (!settled) return std::nullopt;
  return us;
}

PhoneCall RelayPhoneCall(RelayPhone& r) {
  return [&r](const rpc::Request& req) -> Result<rpc::Response> {
    auto text = rpc::Encode(req);
    if (!text) return Fail(text.error());
    phone::Phone p(*r.kept, r.keys);
    p.UseSession(r.pairing->id, r.session);
    auto answer = p.Call(*r.pairing, *text);
    if (!answer) return Fail(answer.error());
    return rpc::DecodeResponse(*answer);
  };
}

// The bridge on its own, deciding: one timed decision per line on standard
// input. Runs in a child process that has CODEX_HOME.
int DirectDecideChild(const std::string& project) {
  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  std::thread io([&] { ioc.run(); });
  auto ctx = Context::Root();
  std::vector<std::string> no_projects;
  codex::Client::Options options;
  auto opening = codex::Client::New(ioc.get_executor(), ctx, no_projects, true, options);
  auto client = asio::co_spawn(ioc, std::move(opening), asio::use_future).get();
  int failed = 0;
  if (client) {
    auto bridge = *client;
    PhoneCall call = [&](const rpc::Request& req) -> Result<rpc::Response> {
      return asio::co_spawn(ioc, bridge->Handle(ctx, req), asio::use_future).get();
    };
    std::string thread;
    failed = AnswerTimedCalls([&] { return DecideOnce(call, &thread, codex::projectId(project)); });
    asio::co_spawn(ioc, bridge->Close(), asio::use_future).get();
  } else {
    std::printf("direct-error %s\n", client.error().Text().c_str());
    ++failed;
  }
  guard.reset();
  io.join();
  return failed ? 1 : 0;
}

int MeasureDecide(const char* self, int calls) {
  Setup s;
  // Replies for the warm-up and the timed calls of both paths, with room.
  if (!Start(s, ApprovalReplies(2 * (kWarmupCalls + calls) + 8), false)) return 1;
  auto r = OpenRelayPhone(s.keys, s.origin);
  auto direct = StartDirect(s, self, {"--direct-decide", s.project.string()});
  if (!r || !direct) return 1;
  PhoneCall relayed = RelayPhoneCall(*r);
  std::string project = codex::projectId(s.project.string()), thread;
  TimedCall relay = [&] { return DecideOnce(relayed, &thread, project); };
  // The relay path alone, on the same connection: what any call through it
  // costs, without Codex.
  TimedCall bare = RelayCall(*r, Link::kKeptAlive, kUnknownOperation, "\"error\"");
  auto us = Interleave({relay, DirectCall(*direct), bare}, calls);
  direct->CloseInput();
  direct->WaitExit();
  Percentiles via = Summarise(us[0]), bridge = Summarise(us[1]), alone = Summarise(us[2]);
  Print("decide via phone -> relay -> connector", via);
  Print("decide on the bridge directly", bridge);
  Print("refused operation via the relay", alone);
  std::printf(
      "relay path adds at p50: %.1f us   goal < 1000 us; the refused operation takes %.1f us\n",
      via.p50Us - bridge.p50Us, alone.p50Us);
  return via.count == calls && bridge.count == calls ? 0 : 1;
}

int MeasureApprovalMemory() {
  Setup s;
  if (!Start(s, ApprovalReplies(kRunningConversations), false)) return 1;
  auto r = OpenRelayPhone(s.keys, s.origin);
  if (!r) return 1;
  std::this_thread::sleep_for(kIdleSettle);
  long idle = RssKiB(s.connector->Pid());
  long idle_private = PrivateKiB(s.connector->Pid());
  PhoneCall call = RelayPhoneCall(*r);
  std::string project = codex::projectId(s.project.string());
  for (int i = 0; i < kRunningConversations; ++i)
    if (!AwaitApproval(call, "", project)) return 1;
  // The same quiet as after the list calls: the connector hands request
  // memory back after a while, and what stays is what the runs cost.
  std::this_thread::sleep_for(kQuietSettle);
  long busy = RssKiB(s.connector->Pid());
  long busy_private = PrivateKiB(s.connector->Pid());
  std::printf("connector RSS idle: %.2f MiB (private %.2f MiB)\n", idle / 1024.0,
              idle_private / 1024.0);
  std::printf(
      "connector RSS with %d conversations running, each with a pending approval: %.2f MiB"
      " (private %.2f MiB)\n",
      kRunningConversations, busy / 1024.0, busy_private / 1024.0);
  std::printf("difference: %.3f MiB (private %.3f MiB)   goal < 1 MiB\n", (busy - idle) / 1024.0,
              (busy_private - idle_private) / 1024.0);
  return 0;
}

// ---- Uploads ----------------------------------------------------------------

// Interleaved uploads, each cancelled once complete (the store holds three).
constexpr int kUploadRounds = 3;
constexpr size_t kUploadFileBytes = 10 * 1024 * 1024;
constexpr size_t kUploadIdBytes = 16;

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"), or -1.
long StatusKiB(int pid, std::string_view field) {
  return test::StatusKiB(std::to_string(pid), field);
}

// Starts the high-water mark of `pid` again from its current resident set.
bool ResetHighWater(int pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

std::string UploadFile(size_t size, int seed) {
  std::string s(size, '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// The chunk requests of `file` under a fresh upload id, encoded as the phone
// sends them; the id in `*id`.
std::vector<std::string> UploadRequests(const std::string& file, std::string* id) {
  rpc::Request r;
  r.Op = "upload";
  r.Upload = *id = Hex(crypto::RandomBytes(kUploadIdBytes));
  r.Name = "bench.bin";
  r.Size = static_cast<int64_t>(file.size());
  r.SHA256 = Hex(crypto::Sha256(file));
  std::vector<std::string> out;
  for (size_t off = 0; off < file.size(); off += phone::kUploadChunkBytes) {
    r.Offset = static_cast<int64_t>(off);
    r.Data = crypto::Base64Encode(std::string_view(file).substr(off, phone::kUploadChunkBytes));
    out.push_back(*rpc::Encode(r));
  }
  return out;
}

// One sealed request through the relay on the kept-alive connection; true
// when the answer holds `expect`.
bool RelayedOnce(RelayPhone& r, std::string_view request, std::string_view expect) {
  phone::Phone p(*r.kept, r.keys);
  p.UseSession(r.pairing->id, r.session);
  auto answer = p.Call(*r.pairing, request);
  if (!answer || answer->find(expect) == std::string::npos) {
    std::cerr << "relayed call failed: "
              << (answer ? answer->substr(0, 200) : answer.error().Text()) << "\n";
    return false;
  }
  return true;
}

bool CancelUpload(RelayPhone& r, const std::string& id) {
  rpc::Request c;
  c.Op = "cancelUpload";
  c.Upload = id;
  return RelayedOnce(r, *rpc::Encode(c), "{");
}

// What the scheduler and the memory manager count for process `pid` ("self"
// for this one): CPU time of every thread, in microseconds; times a thread
// went to sleep (each is a wake-up later, the costly part on a virtual
// machine); and minor page faults, which a VM may also pay dearly for. -1
// where unreadable.
struct ProcessCounters {
  double cpu_us = -1, sleeps = -1, faults = -1;
};

ProcessCounters CountersOf(const std::string& pid) {
  ProcessCounters c{0, 0, 0};
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + pid + "/task", ec)) {
    std::ifstream sched(t.path() / "schedstat");
    double run = 0;
    if (sched >> run) c.cpu_us += run / 1000;
    std::ifstream status(t.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:"))
        c.sleeps += std::stod(line.substr(line.find(':') + 1));
  }
  // The process's own count includes threads that have ended: the tenth
  // field, after the command name in parentheses.
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(std::min(all.size(), all.rfind(')') + 2)));
  std::string field;
  for (int i = 3; i <= 10 && fields >> field; ++i)
    if (i == 10) c.faults = std::stod(field);
  if (ec) c = ProcessCounters{};
  return c;
}

// Where the time of `calls` calls of one kind goes: wall time and, per call,
// the CPU time, sleeps and page faults of the phone (this process), the relay
// and the connector. Calls of one kind back to back, so each process's
// counters see them alone.
void PrintCpuSplit(std::string_view what, int calls, const std::function<bool()>& call, int relay,
                   int connector) {
  const std::string pids[] = {"self", std::to_string(relay), std::to_string(connector)};
  ProcessCounters before[3], after[3];
  for (int i = 0; i < 3; ++i) before[i] = CountersOf(pids[i]);
  auto t0 = Clock::now();
  int done = 0;
  for (int i = 0; i < calls && call(); ++i) ++done;
  double wall = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  for (int i = 0; i < 3; ++i) after[i] = CountersOf(pids[i]);
  if (done == 0) return;
  auto per = [&](double ProcessCounters::*field, int i) {
    return (after[i].*field - before[i].*field) / done;
  };
  using C = ProcessCounters;
  std::printf(
      "%-34s per call: wall %7.1f us   CPU phone %6.1f  relay %6.1f  connector %6.1f"
      "  (sum %6.1f, %d calls)\n",
      std::string(what).c_str(), wall / done, per(&C::cpu_us, 0), per(&C::cpu_us, 1),
      per(&C::cpu_us, 2), per(&C::cpu_us, 0) + per(&C::cpu_us, 1) + per(&C::cpu_us, 2), done);
  std::printf(
      "%-34s           sleeps phone %5.2f  relay %5.2f  connector %5.2f;"
      "  page faults phone %6.1f  relay %6.1f  connector %6.1f\n",
      "", per(&C::sleeps, 0), per(&C::sleeps, 1), per(&C::sleeps, 2), per(&C::faults, 0),
      per(&C::faults, 1), per(&C::faults, 2));
}

int MeasureUpload() {
  Setup s;
  if (!Start(s, kListReplies, false)) return 1;
  auto r = OpenRelayPhone(s.keys, s.origin);
  if (!r) return 1;
  const int pid = s.connector->Pid();
  std::this_thread::sleep_for(kIdleSettle);
  long idle = StatusKiB(pid, "VmRSS"), idle_hwm = StatusKiB(pid, "VmHWM");

  const std::string_view refused = "\"error\"";
  for (int i = 0; i < kWarmupCalls; ++i)
    if (!RelayedOnce(*r, kUnknownOperation, refused)) return 1;
  // Each round: one 10 MiB upload, its chunks taking turns with the bare
  // call, back to back as a phone sends them; the order flips every call.
  std::vector<double> chunk_us, bare_us;
  for (int round = 0; round < kUploadRounds; ++round) {
    std::string id;
    auto chunks = UploadRequests(UploadFile(kUploadFileBytes, round), &id);
    for (size_t i = 0; i < chunks.size(); ++i) {
      std::string expect =
          "\"received\":" +
          std::to_string(std::min(kUploadFileBytes, (i + 1) * phone::kUploadChunkBytes));
      auto chunk = [&] { return Timed([&] { return RelayedOnce(*r, chunks[i], expect); }); };
      auto bare = [&] {
        return Timed([&] { return RelayedOnce(*r, kUnknownOperation, refused); });
      };
      std::optional<double> a, b;
      if (i % 2 == 0) {
        a = chunk();
        b = bare();
      } else {
        b = bare();
        a = chunk();
      }
      if (!a || !b) return 1;
      chunk_us.push_back(*a);
      bare_us.push_back(*b);
    }
    if (!CancelUpload(*r, id)) return 1;
  }
  Percentiles chunk = Summarise(chunk_us), bare = Summarise(bare_us);
  Print("upload chunk (30 KiB) via the relay", chunk);
  Print("refused operation via the relay", bare);
  std::printf("chunk / bare call at p50: %.2f   goal <= 1.5\n", chunk.p50Us / bare.p50Us);

  // The same two kinds of call, each kind alone, with the CPU time that each
  // process spends on it: what is left over is waiting.
  {
    std::string id;
    auto chunks = UploadRequests(UploadFile(kUploadFileBytes, 50), &id);
    size_t next = 0;
    PrintCpuSplit(
        "upload chunk, CPU split", static_cast<int>(chunks.size()),
        [&] {
          auto expect =
              "\"received\":" +
              std::to_string(std::min(kUploadFileBytes, (next + 1) * phone::kUploadChunkBytes));
          return RelayedOnce(*r, chunks[next++], expect);
        },
        s.relay->Pid(), pid);
    if (!CancelUpload(*r, id)) return 1;
    PrintCpuSplit(
        "refused operation, CPU split", static_cast<int>(chunks.size()),
        [&] { return RelayedOnce(*r, kUnknownOperation, refused); }, s.relay->Pid(), pid);
  }

  // Whole uploads as pellio-phone sends them, each left held.
  if (!ResetHighWater(pid)) std::fprintf(stderr, "cannot reset the high-water mark\n");
  long before_held = StatusKiB(pid, "VmRSS");
  phone::Phone p(*r->kept, r->keys);
  p.UseSession(r->pairing->id, r->session);
  for (int i = 0; i < 3; ++i) {
    std::string file = UploadFile(kUploadFileBytes, 100 + i);
    auto t0 = Clock::now();
    auto id = phone::SendUpload(p, *r->pairing, "bench.bin", file);
    double sec = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!id) {
      std::cerr << "upload failed: " << id.error().Text() << "\n";
      return 1;
    }
    std::printf("10 MiB upload %d (pellio-phone's own loop): %.3f s, %.1f MB/s\n", i + 1, sec,
                kUploadFileBytes / sec / 1e6);
  }
  long held = StatusKiB(pid, "VmRSS"), held_hwm = StatusKiB(pid, "VmHWM");
  std::printf("connector RSS idle %.2f MiB (high-water since start %.2f MiB)\n", idle / 1024.0,
              idle_hwm / 1024.0);
  std::printf(
      "connector RSS before the three uploads %.2f MiB; with three 10 MiB uploads held"
      " %.2f MiB, high-water %.2f MiB\n",
      before_held / 1024.0, held / 1024.0, held_hwm / 1024.0);
  std::printf("high-water above idle: %.2f MiB   goal < 40 MiB\n", (held_hwm - idle) / 1024.0);
  return chunk.count == bare.count ? 0 : 1;
}

// ---- LAN direct ---------------------------------------------------------------

// Generous bound for the whole measurement inside the namespace.
constexpr auto kLanRunWait = std::chrono::minutes(30);

// A network namespace of the bench's own, with a private address on its
// loopback interface: the LAN server binds there, and every byte of the run
// (relay, both connectors, the phone, the scripted model) stays inside.
class BenchNamespace {
 public:
  static std::unique_ptr<BenchNamespace> Make(std::string* why) {
    fs::path ip = OnPath("ip");
    if (ip.empty()) {
      *why = "the \"ip\" command is missing";
      return nullptr;
    }
    std::unique_ptr<BenchNamespace> ns(new BenchNamespace(ip.string()));
    std::string out;
    if (RunToEnd({ns->ip_, "netns", "add", ns->name_}, &out) != 0) {
      *why = "cannot make a network namespace (needs root): " + out;
      return nullptr;
    }
    ns->made_ = true;
    if (RunToEnd({ns->ip_, "-n", ns->name_, "link", "set", "lo", "up"}) != 0 ||
        RunToEnd({ns->ip_, "-n", ns->name_, "addr", "add", ns->address + "/32", "dev", "lo"}) !=
            0) {
      *why = "cannot give the namespace its addresses";
      return nullptr;
    }
    return ns;
  }
  ~BenchNamespace() {
    if (made_) RunToEnd({ip_, "netns", "del", name_});
  }
  // The command that runs `args` inside.
  std::vector<std::string> In(std::vector<std::string> args) const {
    std::vector<std::string> cmd = {ip_, "netns", "exec", name_};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
  }

  std::string address;  // the private address inside

 private:
  explicit BenchNamespace(std::string ip) : ip_(std::move(ip)) {
    std::string r = crypto::RandomBytes(3);
    name_ = "pellio-bench-" + Hex(r);
    address = "10.213." + std::to_string(static_cast<unsigned char>(r[0])) + "." +
              std::to_string(1 + static_cast<unsigned char>(r[1]) % 254);
  }
  std::string ip_, name_;
  bool made_ = false;
};

// Starts a connector in direct mode on `lan` ("IP:PORT") beside the relay
// of `s`, with the same Codex, and pairs the phone keys `keys` with it.
std::unique_ptr<Child> StartLanConnector(Setup& s, const std::string& lan, const fs::path& keys) {
  auto c = Child::Start({(s.bin / "pellio-companion").string(), "-direct", lan, "-state",
                         (s.dir.Path() / "direct.state").string(), "-name", "bench lan"},
                        {.path_first = CodexBinDir().string(), .env = s.codex->Env()});
  if (!c || !(*c)->WaitFor("&code=")) {
    if (c) std::cerr << "the direct connector shows no pairing code:\n" << (*c)->Output();
    return nullptr;
  }
  static const std::regex line(R"((https://[^\s#]+#sha256=[0-9a-f]{64}&code=\d{12}))");
  std::smatch m;
  std::string out = (*c)->Output();
  if (!std::regex_search(out, m, line)) return nullptr;
  std::this_thread::sleep_for(kIdleSettle);
  std::printf("direct mode before any phone: RSS %.2f MiB (private %.2f MiB)\n",
              RssKiB((*c)->Pid()) / 1024.0, PrivateKiB((*c)->Pid()) / 1024.0);
  auto claim = StartPhone(keys, {"claim", m[1].str()});
  if (!claim || !(*claim)->WaitFor("finish pairing")) return nullptr;
  std::string check = After((*claim)->Output(), "check code: ");
  if (!(*c)->WaitFor("6 位核对码") || !(*c)->Write(check + "\n")) return nullptr;
  if (!(*c)->WaitFor("已连接。") || !(*claim)->WaitExit()) {
    std::cerr << (*c)->Output() << (*claim)->Output();
    return nullptr;
  }
  return std::move(*c);
}

// `request` on `r`'s second connection, closed first: a TLS handshake (on
// an https:// hub) or a TCP connection, then the call.
TimedCall ReconnectingCall(RelayPhone& r, std::string_view request = R"({"op":"list"})",
                           std::string_view expect = "\"threads\"") {
  return [&r, request, expect] {
    r.again->Disconnect();
    return Timed([&] {
      phone::Phone p(*r.again, r.keys);
      p.UseSession(r.pairing->id, r.session);
      auto answer = p.Call(*r.pairing, request);
      return answer && answer->find(expect) != std::string::npos;
    });
  };
}

int LanInside(const std::string& address, int calls) {
  Setup s;
  if (!Start(s)) return 1;
  fs::path lan_keys = s.dir.Path() / "lan-phone.keys";
  std::string lan = address + ":" + std::to_string(FreePort());
  auto direct = StartLanConnector(s, lan, lan_keys);
  if (!direct) return 1;
  std::this_thread::sleep_for(kIdleSettle);
  long relay_idle = RssKiB(s.connector->Pid()), direct_idle = RssKiB(direct->Pid());
  std::printf(
      "idle RSS without the Codex child: relay mode %.2f MiB (private %.2f), direct mode"
      " %.2f MiB (private %.2f)   goal (direct) < 10 MiB\n",
      relay_idle / 1024.0, PrivateKiB(s.connector->Pid()) / 1024.0, direct_idle / 1024.0,
      PrivateKiB(direct->Pid()) / 1024.0);
  std::fflush(stdout);

  auto via = OpenRelayPhone(s.keys, s.origin);
  auto lanPhone = OpenRelayPhone(lan_keys, "https://" + lan);
  if (!via || !lanPhone) return 1;
  const std::string_view refused = "\"error\"";
  auto us = Interleave({ReconnectingCall(*via), ReconnectingCall(*lanPhone),
                        RelayCall(*via, Link::kKeptAlive), RelayCall(*lanPhone, Link::kKeptAlive),
                        RelayCall(*via, Link::kKeptAlive, kUnknownOperation, refused),
                        RelayCall(*lanPhone, Link::kKeptAlive, kUnknownOperation, refused)},
                       calls);
  const char* names[] = {"new connection + first list", "list, kept-alive connection",
                         "refused operation, kept-alive"};
  bool all = true;
  for (size_t i = 0; i < us.size(); i += 2) {
    Percentiles relay = Summarise(us[i]), lanp = Summarise(us[i + 1]);
    std::printf("%s\n", names[i / 2]);
    Print("  via pellio-relay (plain, loopback)", relay);
    Print("  LAN direct (TLS)", lanp);
    std::printf("  p50 ratio direct/relay: %.3f\n", lanp.p50Us / relay.p50Us);
    all = all && relay.count == calls && lanp.count == calls;
  }
  std::this_thread::sleep_for(kQuietSettle);
  std::printf(
      "RSS after the calls and %lld s of quiet: relay mode %.2f MiB, direct mode %.2f MiB\n",
      static_cast<long long>(kQuietSettle.count()), RssKiB(s.connector->Pid()) / 1024.0,
      RssKiB(direct->Pid()) / 1024.0);
  return all ? 0 : 1;
}

// Makes the namespace and runs the measurement inside it.
int MeasureLan(const char* self, int calls) {
  std::string why;
  auto ns = BenchNamespace::Make(&why);
  if (!ns) {
    std::cerr << "LAN direct figures need a network namespace: " << why << "\n";
    return 1;
  }
  std::string out;
  int code = RunToEnd(
      ns->In({fs::absolute(self).string(), "--lan-inside", ns->address, std::to_string(calls)}),
      &out, kLanRunWait);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return code;
}

// The chunks of one 10 MiB upload after another through one pairing, on its
// kept-alive connection: each upload is cancelled once complete, and the
// next one takes a fresh id.
class ChunkFeed {
 public:
  ChunkFeed(RelayPhone& r, int seed) : r_(r), file_(UploadFile(kUploadFileBytes, seed)) {}
  // Sends the next chunk; true when the connector took it.
  bool Next() {
    if (next_ == chunks_.size()) {
      if (!id_.empty() && !CancelUpload(r_, id_)) return false;
      chunks_ = UploadRequests(file_, &id_);
      next_ = 0;
    }
    auto expect = "\"received\":" + std::to_string(std::min(
                                        kUploadFileBytes, (next_ + 1) * phone::kUploadChunkBytes));
    return RelayedOnce(r_, chunks_[next_++], expect);
  }

 private:
  RelayPhone& r_;
  std::string file_, id_;
  std::vector<std::string> chunks_;
  size_t next_ = 0;
};

// This build's relay path against an earlier build's, call by call; then
// upload chunks and bare calls, kept alive, the same way.
int CompareWithBaseline(const fs::path& baseline, int calls) {
  for (const char* p : {"pellio-relay", "pellio-companion"}) {
    if (!HaveProgram(baseline / p)) {
      std::cerr << p << " is not in " << baseline << "\n";
      return 1;
    }
  }
  Setup now, then;
  then.bin = baseline;
  if (!Start(now) || !Start(then)) return 1;
  auto a = OpenRelayPhone(now.keys, now.origin);
  auto b = OpenRelayPhone(then.keys, then.origin);
  if (!a || !b) return 1;
  const std::string_view refused = "\"error\"";
  auto us = Interleave({RelayCall(*a, Link::kFresh, kUnknownOperation, refused),
                        RelayCall(*b, Link::kFresh, kUnknownOperation, refused),
                        RelayCall(*a, Link::kKeptAlive, kUnknownOperation, refused),
                        RelayCall(*b, Link::kKeptAlive, kUnknownOperation, refused),
                        RelayCall(*a, Link::kFresh), RelayCall(*b, Link::kFresh)},
                       calls);
  const char* names[] = {"unknown operation, fresh connection", "unknown operation, kept-alive",
                         "list, fresh connection"};
  bool all = true;
  for (size_t i = 0; i < us.size(); i += 2) {
    Percentiles mine = Summarise(us[i]), base = Summarise(us[i + 1]);
    std::printf("%s\n", names[i / 2]);
    Print("  this build", mine);
    Print("  baseline", base);
    std::printf("  p50 ratio this/baseline: %.3f\n", mine.p50Us / base.p50Us);
    all = all && mine.count == calls && base.count == calls;
  }
  ChunkFeed feedA(*a, 1), feedB(*b, 2);
  auto chunk = [](ChunkFeed& f) -> TimedCall {
    return [&f] { return Timed([&f] { return f.Next(); }); };
  };
  auto kept = Interleave(
      {chunk(feedA), chunk(feedB), RelayCall(*a, Link::kKeptAlive, kUnknownOperation, refused),
       RelayCall(*b, Link::kKeptAlive, kUnknownOperation, refused)},
      calls);
  Percentiles chunks[] = {Summarise(kept[0]), Summarise(kept[1])};
  Percentiles bare[] = {Summarise(kept[2]), Summarise(kept[3])};
  std::printf("upload chunk (30 KiB), kept-alive\n");
  Print("  this build", chunks[0]);
  Print("  baseline", chunks[1]);
  std::printf("  p50 ratio this/baseline: %.3f\n", chunks[0].p50Us / chunks[1].p50Us);
  std::printf("  chunk / bare call at p50: this build %.2f, baseline %.2f (bare %.1f / %.1f us)\n",
              chunks[0].p50Us / bare[0].p50Us, chunks[1].p50Us / bare[1].p50Us, bare[0].p50Us,
              bare[1].p50Us);
  for (const auto& p : chunks) all = all && p.count == calls;
  return all ? 0 : 1;
}

// ---- Soak -------------------------------------------------------------------

constexpr int kDefaultSoakCalls = 10000;
constexpr int kSoakSampleCalls = 1000;
// The connector remembers a connection's request IDs for as long as their
// time may still pass, and drops unanswered what comes once that memory is
// full. The soak stays below that rate, so every failure it counts is one
// the connector should not have had.
constexpr auto kSoakCallGap =
    std::chrono::duration_cast<std::chrono::microseconds>(endpoint::kMaxClockSkew) /
        endpoint::kMaxSeenRequests +
    1ms;

// Open descriptors of process `pid`.
long OpenFds(int pid) {
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

int Soak(int calls) {
  Setup s;
  if (!Start(s)) return 1;
  auto r = OpenRelayPhone(s.keys, s.origin);
  if (!r) return 1;
  const int pid = s.connector->Pid();
  const std::vector<TimedCall> kinds = {
      RelayCall(*r, Link::kFresh), RelayCall(*r, Link::kKeptAlive),
      RelayCall(*r, Link::kKeptAlive, kUnknownOperation, "\"error\"")};
  std::printf(
      "soak: %d calls through the relay and the connector (list fresh, list kept-alive,"
      " refused operation in turn)\n",
      calls);
  std::printf("%8s %8s %10s %12s %6s %9s\n", "calls", "seconds", "RSS KiB", "private KiB", "fds",
              "failures");
  auto start = Clock::now();
  int failures = 0;
  auto sample = [&](int done) {
    std::printf("%8d %8.1f %10ld %12ld %6ld %9d\n", done,
                std::chrono::duration<double>(Clock::now() - start).count(), RssKiB(pid),
                PrivateKiB(pid), OpenFds(pid), failures);
    std::fflush(stdout);
  };
  sample(0);
  for (int i = 1; i <= calls; ++i) {
    std::this_thread::sleep_for(kSoakCallGap);
    if (!kinds[i % kinds.size()]()) ++failures;
    if (i % kSoakSampleCalls == 0 || i == calls) sample(i);
  }
  // What stays once the connector has handed request memory back.
  std::this_thread::sleep_for(kQuietSettle);
  std::printf("after %lld s of quiet:\n", static_cast<long long>(kQuietSettle.count()));
  sample(calls);
  return failures == 0 ? 0 : 1;
}

int Main(int argc, char** argv) {
  int calls = kDefaultCalls;
  if (argc >= 3 && std::string_view(argv[1]) == "--baseline")
    return CompareWithBaseline(argv[2], argc >= 4 ? std::max(1, std::stoi(argv[3])) : calls);
  if (argc >= 2 && std::string_view(argv[1]) == "--direct") return DirectChild();
  if (argc >= 3 && std::string_view(argv[1]) == "--direct-decide")
    return DirectDecideChild(argv[2]);
  if (argc >= 2 && std::string_view(argv[1]) == "--decide")
    return MeasureDecide(argv[0], argc >= 3 ? std::max(1, std::stoi(argv[2])) : kDefaultDecisions);
  if (argc >= 2 && std::string_view(argv[1]) == "--approvals") return MeasureApprovalMemory();
  if (argc >= 2 && std::string_view(argv[1]) == "--soak")
    return Soak(argc >= 3 ? std::max(1, std::stoi(argv[2])) : kDefaultSoakCalls);
  if (argc >= 2 && std::string_view(argv[1]) == "--upload") return MeasureUpload();
  if (argc >= 2 && std::string_view(argv[1]) == "--lan")
    return MeasureLan(argv[0], argc >= 3 ? std::max(1, std::stoi(argv[2])) : calls);
  if (argc >= 4 && std::string_view(argv[1]) == "--lan-inside")
    return LanInside(argv[2], std::max(1, std::stoi(argv[3])));
  if (argc >= 2 && std::string_view(argv[1]) == "--echo") return EchoChild();
  // Against a hub and a computer that are already paired with KEYS.
  if (argc >= 5 && std::string_view(argv[1]) == "--relay") {
    auto r = OpenRelayPhone(argv[3], argv[2]);
    if (!r) return 1;
    Percentiles p = Summarise(Interleave({RelayCall(*r, Link::kFresh)}, std::stoi(argv[4]))[0]);
    Print("list via phone -> relay -> connector", p);
    return p.count ? 0 : 1;
  }
  if (argc >= 2) calls = std::max(1, std::stoi(argv[1]));
  for (const char* p : {"pellio-relay", "pellio-companion", "pellio-phone"}) {
    if (!HaveProgram(BinDir() / p)) {
      std::cerr << p << " is not built\n";
      return 1;
    }
  }
  Setup s;
  if (!Start(s)) return 1;

  std::this_thread::sleep_for(kIdleSettle);
  long rss = RssKiB(s.connector->Pid());
  std::printf(
      "idle RSS of the connected connector (without the Codex child): %.2f MiB"
      " (private %.2f MiB)   goal < 8 MiB; a mesh-VPN daemon idles at 26 MB (ratio %.2f)\n",
      rss / 1024.0, PrivateKiB(s.connector->Pid()) / 1024.0, (rss * 1024.0) / 26e6);
  std::fflush(stdout);

  auto r = OpenRelayPhone(s.keys, s.origin);
  auto direct = StartDirect(s, argv[0]);
  auto echo = StartEcho(argv[0]);
  if (!r || !direct || !echo) return 1;
  const std::string_view refused = "\"error\"";
  auto us =
      Interleave({RelayCall(*r, Link::kFresh), RelayCall(*r, Link::kKeptAlive), DirectCall(*direct),
                  RelayCall(*r, Link::kFresh, kUnknownOperation, refused),
                  RelayCall(*r, Link::kKeptAlive, kUnknownOperation, refused), EchoCall(*echo)},
                 calls);
  direct->CloseInput();
  direct->WaitExit();
  Percentiles relay = Summarise(us[0]), kept = Summarise(us[1]), bridge = Summarise(us[2]);
  Percentiles alone = Summarise(us[3]), alone_kept = Summarise(us[4]), host = Summarise(us[5]);

  // The connector hands memory back once requests have stopped for a while.
  std::this_thread::sleep_for(kQuietSettle);
  long rss_after = RssKiB(s.connector->Pid());
  std::printf("idle RSS after the calls and %lld s of quiet: %.2f MiB (private %.2f MiB)\n",
              static_cast<long long>(kQuietSettle.count()), rss_after / 1024.0,
              PrivateKiB(s.connector->Pid()) / 1024.0);
  Print("list via phone -> relay -> connector", relay);
  Print("  the same, one kept-alive connection", kept);
  Print("list on the bridge directly", bridge);
  std::printf("relay path adds at p50: %.1f us (kept-alive connection: %.1f us)   goal < 1000 us\n",
              relay.p50Us - bridge.p50Us, kept.p50Us - bridge.p50Us);
  Print("unknown operation via the relay", alone);
  Print("  the same, one kept-alive connection", alone_kept);
  Print("host baseline: a bare loopback round trip", host);
  std::printf(
      "in bare round trips: the relay path adds %.1f (kept-alive %.1f); "
      "the unknown operation takes %.1f (kept-alive %.1f)\n",
      (relay.p50Us - bridge.p50Us) / host.p50Us, (kept.p50Us - bridge.p50Us) / host.p50Us,
      alone.p50Us / host.p50Us, alone_kept.p50Us / host.p50Us);
  bool all = relay.count == calls && kept.count == calls && bridge.count == calls &&
             alone.count == calls && alone_kept.count == calls && host.count == calls;
  return all ? 0 : 1;
}

}  // namespace
}  // namespace pellio::e2e

int main(int argc, char** argv) { return pellio::e2e::Main(argc, argv); }
