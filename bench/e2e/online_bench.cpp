// Figures for the connector online, measured with real processes on loopback:
//
// 1. Idle resident memory of a paired, connected pellio-companion, its own
//    process only (the Codex app-server child is not counted).
// 2. Latency of a "list" call made by the phone (in-process, one kept-alive
//    HTTP connection) through pellio-relay and the connector, against the same
//    "list" made on the Codex bridge directly in a process of its own.
//
// A bounded load tool, not a test: it prints percentiles and asserts nothing.
// Usage: bench_e2e [CALLS]   (default 1000 calls each way)
//        bench_e2e --relay ORIGIN KEYS CALLS   (an existing pairing)
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <regex>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "codex/client.h"
#include "e2e/harness.h"
#include "pellio-phone/hub_client.h"
#include "pellio-phone/keyfile.h"
#include "pellio-phone/phone.h"
#include "rpc/records.h"

namespace pellio::e2e {
namespace {

constexpr int kDefaultCalls = 1000;
constexpr int kWarmupCalls = 50;
// How long the connected connector sits idle before its memory is read.
constexpr auto kIdleSettle = 3s;
// Calls on both paths are spaced out alike, outside the timed part: a phone
// does not fire requests back to back, and back-to-back calls through the
// relay were once seen to stall.
constexpr auto kCallGap = 10ms;

struct Percentiles {
  double p50_us = 0, p90_us = 0, p99_us = 0;
  int count = 0;
};

Percentiles Summarise(std::vector<double> us) {
  Percentiles p;
  if (us.empty()) return p;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  p.p50_us = at(0.50);
  p.p90_us = at(0.90);
  p.p99_us = at(0.99);
  p.count = static_cast<int>(us.size());
  return p;
}

void Print(std::string_view what, const Percentiles& p) {
  std::printf("%-34s p50 %8.1f us   p90 %8.1f us   p99 %8.1f us   (%d calls)\n",
              std::string(what).c_str(), p.p50_us, p.p90_us, p.p99_us, p.count);
}

// A pause between calls, outside the timed part; see kCallGap.
template <class F>
std::vector<double> Time(int calls, F&& call, std::chrono::milliseconds gap = 0ms) {
  for (int i = 0; i < kWarmupCalls; ++i) call();
  std::vector<double> us;
  us.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    if (gap.count()) std::this_thread::sleep_for(gap);
    auto t0 = Clock::now();
    if (!call()) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

// ---- The bridge on its own (runs in a child process that has CODEX_HOME) --

int DirectChild(int calls) {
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
    std::printf("direct-error %s\n", client.error().text().c_str());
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
  // The same pause as the relay path: a warm, back-to-back app-server answers
  // faster than one that idled, and the comparison must not favour either.
  std::vector<double> us = Time(calls, list, kCallGap);
  for (double u : us) std::printf("direct %.3f\n", u);
  asio::co_spawn(ioc, bridge->Close(), asio::use_future).get();
  guard.reset();
  io.join();
  return us.empty() ? 1 : 0;
}

// ---- The whole path -------------------------------------------------------

struct Setup {
  TempDir dir;
  fs::path project, keys, state;
  std::string origin;
  std::unique_ptr<ScriptedCodex> codex;
  std::unique_ptr<Child> relay, connector;
};

bool Start(Setup& s) {
  s.project = s.dir.path() / "project";
  fs::create_directories(s.project);
  s.keys = s.dir.path() / "phone.keys";
  s.state = s.dir.path() / "companion.state";
  auto codex = ScriptedCodex::Start(s.dir.path(), s.project,
                                    R"([{"kind":"text","when":"user","text":"hello"}])");
  if (!codex) {
    std::cerr << codex.error().text() << "\n";
    return false;
  }
  s.codex = std::move(*codex);
  if (!s.codex->Exec(s.project, "A conversation to list")) return false;
  int port = FreePort();
  s.origin = "http://127.0.0.1:" + std::to_string(port);
  auto relay = Child::Start({(BinDir() / "pellio-relay").string(), "-listen",
                             "127.0.0.1:" + std::to_string(port), "-registry",
                             (s.dir.path() / "relay.devices.json").string()});
  if (!relay || !WaitHealthy(s.origin)) return false;
  s.relay = std::move(*relay);
  auto c = Child::Start({(BinDir() / "pellio-companion").string(), "-server", s.origin, "-state",
                         s.state.string(), "-name", "bench"},
                        {.path_first = CodexBinDir().string(),
                         .env = {"CODEX_HOME=" + s.codex->home().string()}});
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
  PhoneRun claim = RunPhone(s.keys, {"claim", m[1].str()});
  std::string check = After(claim.output, "check code: ");
  if (claim.exit != 0 || check.empty()) {
    std::cerr << claim.output;
    return false;
  }
  if (!s.connector->WaitFor("6 位核对码") || !s.connector->Write(check + "\n")) return false;
  if (!s.connector->WaitFor("已连接。")) {
    std::cerr << s.connector->Output();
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

std::vector<double> RelayPath(const fs::path& key_file, const std::string& origin, int calls) {
  auto loaded = phone::LoadPhoneKeys(key_file.string());
  if (!loaded || !*loaded) return {};
  phone::PhoneKeys keys = std::move(**loaded);
  auto hub = phone::HubClient::Open(phone::HubAt(origin));
  if (!hub) return {};
  const phone::Pairing* pairing = keys.Find("");
  std::string session;
  {
    phone::Phone p(**hub, keys);
    auto devices = p.Devices();
    if (!devices) return {};
    for (const auto& c : *devices)
      if (c.id == pairing->id) session = c.session;
  }
  int done = 0;
  return Time(calls, [&] {
    // A connection per call: what a phone on a mobile network does, and it
    // keeps the figure independent of the hub's keep-alive handling.
    auto fresh = phone::HubClient::Open(phone::HubAt(origin, 10s));
    phone::Phone p(**fresh, keys);
    p.UseSession(pairing->id, session);
    auto answer = p.Call(*pairing, R"({"op":"list"})");
    ++done;
    if (!answer || answer->find("\"threads\"") == std::string::npos) {
      std::cerr << "list through the relay failed at call " << done << ": "
                << (answer ? *answer : answer.error().text()) << "\n";
      return false;
    }
    return true;
  }, kCallGap);
}

std::vector<double> DirectPath(Setup& s, const char* self, int calls) {
  auto child = Child::Start({fs::absolute(self).string(), "--direct", std::to_string(calls)},
                            {.path_first = CodexBinDir().string(),
                             .env = {"CODEX_HOME=" + s.codex->home().string()},
                             .report_exit = true});
  if (!child) return {};
  (*child)->WaitExit(std::chrono::minutes(10));
  std::vector<double> us;
  std::string out = (*child)->Output();
  static const std::regex row(R"(direct ([0-9.]+))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), row); it != std::sregex_iterator();
       ++it)
    us.push_back(std::stod((*it)[1].str()));
  if (us.empty()) std::cerr << "direct bridge run failed:\n" << out;
  return us;
}

int Main(int argc, char** argv) {
  int calls = kDefaultCalls;
  if (argc >= 3 && std::string_view(argv[1]) == "--direct") return DirectChild(std::stoi(argv[2]));
  // Against a hub and a computer that are already paired with KEYS.
  if (argc >= 5 && std::string_view(argv[1]) == "--relay") {
    Percentiles p = Summarise(RelayPath(argv[3], argv[2], std::stoi(argv[4])));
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
  std::printf("idle RSS of the connected connector (without the Codex child): %.2f MiB"
              "   goal < 8 MiB; a mesh-VPN daemon idles at 26 MB (ratio %.2f)\n",
              rss / 1024.0, (rss * 1024.0) / 26e6);

  Percentiles relay = Summarise(RelayPath(s.keys, s.origin, calls));
  Percentiles direct = Summarise(DirectPath(s, argv[0], calls));
  Print("list via phone -> relay -> connector", relay);
  Print("list on the bridge directly", direct);
  std::printf("relay path adds at p50: %.1f us   goal < 1000 us\n", relay.p50_us - direct.p50_us);
  return relay.count && direct.count ? 0 : 1;
}

}  // namespace
}  // namespace pellio::e2e

int main(int argc, char** argv) { return pellio::e2e::Main(argc, argv); }
