// Load tool for the relay hub, loopback only, bounded in time.
//
// 1. Calls per second through a pellio-relay process with test computers that answer at
//    once: 1 call in flight on one computer, then 32 in flight over 4
//    computers; p50 and p99 latency. Baseline in the same run: nginx serving a
//    static JSON answer of the same size, measured with wrk at the same
//    concurrency.
// 2. Memory: resident size of a pellio-relay process holding 4096 idle, ready
//    computer sockets, per socket.
//
// 3. With -soak SECONDS instead: a soak of that length, 4096 (-sockets)
//    ready computer sockets and 32 phone connections calling over all of
//    them; the relay's RSS and open descriptors every 10 seconds, and the
//    count of failed calls.
//
// relay_bench [-seconds N] [-relay PATH-TO-pellio-relay] [-sockets N]
//             [-threads N (the relay's -threads)] [-soak SECONDS]
#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "base/pool.h"
#include "link/frame.h"
#include "relay/hub.h"
#include "relay/store.h"
#include "support/proc_status.h"

namespace {

using namespace pellio;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

constexpr const char* kSite = "http://127.0.0.1";
constexpr size_t kBoxBytes = 256;
constexpr size_t kClientThreads = 4;
// The unit of /proc/PID/stat times on Linux (USER_HZ).
constexpr long kClockTicksPerSecond = 100;

struct Computer {
  std::string id = link::Random(16);
  std::string secret = link::Random(32);
  std::string session = link::Random(16);
};

struct PhoneToken {
  std::string token = std::string(relay::kTokenPrefix) + link::Random(32);
  relay::phoneId who = *relay::identify("Bearer " + token);
};

// A registry in which `phone` owns every computer.
void WriteRegistry(const std::string& path, const std::vector<Computer>& pcs,
                   const PhoneToken& phone) {
  relay::registry reg(path);
  for (const auto& c : pcs) {
    relay::device d{
        c.id, "bench", "linux", phone.who.owner, phone.who.phone, relay::tokenHash(c.secret)};
    reg.devices[d.ID] = d;
  }
  if (!reg.save()) std::cerr << "cannot write " << path << "\n";
}

// A computer that answers every request at once with a box of the same size.
awaitable<void> RunComputer(uint16_t port, Computer c, std::shared_ptr<std::atomic<int>> ready,
                            std::shared_ptr<std::atomic<bool>> stop, bool answer) {
  auto ex = co_await asio::this_coro::executor;
  websocket::stream<beast::tcp_stream> ws(ex);
  auto [ec] = co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), as_tuple(use_awaitable));
  if (ec) co_return;
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  auto [hec] =
      co_await ws.async_handshake("127.0.0.1", "/mobile/api/connect", as_tuple(use_awaitable));
  if (hec) co_return;
  link::Frame hello;
  hello.Type = "hello";
  hello.ID = c.id;
  hello.Secret = c.secret;
  hello.Session = c.session;
  ws.text(true);
  co_await ws.async_write(asio::buffer(link::EncodeFrameMessage(hello)), as_tuple(use_awaitable));
  beast::flat_buffer buf;
  auto [rec, n] = co_await ws.async_read(buf, as_tuple(use_awaitable));
  if (rec) co_return;
  ready->fetch_add(1);
  const std::string box(kBoxBytes, 'B');
  while (!stop->load()) {
    buf.clear();
    auto [e2, m] = co_await ws.async_read(buf, as_tuple(use_awaitable));
    if (e2) co_return;
    if (!answer) continue;
    auto f = link::DecodeFrame(beast::buffers_to_string(buf.data()));
    if (!f) co_return;
    f->Type = "response";
    f->Box = box;
    auto [e3, k] = co_await ws.async_write(asio::buffer(link::EncodeFrameMessage(*f)),
                                           as_tuple(use_awaitable));
    if (e3) co_return;
  }
}

struct Latencies {
  std::mutex mu;
  std::vector<double> us;
  bool keep = true;  // false: only the counts below (a long soak)
  std::atomic<size_t> calls{0}, failures{0};
};

// One phone connection making calls back to back until `until`, to the
// computers of `targets` in turn.
awaitable<void> RunPhone(uint16_t port, PhoneToken phone, std::vector<Computer> targets,
                         Clock::time_point until, std::shared_ptr<Latencies> out) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream s(ex);
  auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                       as_tuple(use_awaitable));
  if (ec) co_return;
  s.socket().set_option(tcp::no_delay(true));
  std::vector<double> mine;
  beast::flat_buffer buf;
  const std::string box(kBoxBytes, 'A');
  for (size_t turn = 0; Clock::now() < until; ++turn) {
    const Computer& c = targets[turn % targets.size()];
    link::Frame f;
    f.Type = "request";
    f.ID = c.id;
    f.Session = c.session;
    f.RID = link::Random(16);
    f.At = 1;
    f.Box = box;
    std::string body = link::EncodeFrame(f);
    std::string req =
        "POST /mobile/api/call HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + std::string(kSite) +
        "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + phone.token +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto t0 = Clock::now();
    auto [we, wn] = co_await asio::async_write(s, asio::buffer(req), as_tuple(use_awaitable));
    if (we) break;
    http::response<http::string_body> res;
    auto [re, rn] = co_await http::async_read(s, buf, res, as_tuple(use_awaitable));
    if (re || res.result_int() != 200) {
      out->failures.fetch_add(1);
      std::cerr << "call failed: " << (re ? re.message() : std::to_string(res.result_int()))
                << "\n";
      break;
    }
    out->calls.fetch_add(1);
    if (out->keep)
      mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::lock_guard lock(out->mu);
  out->us.insert(out->us.end(), mine.begin(), mine.end());
}

struct Figures {
  double rps = 0, p50 = 0, p99 = 0;
  double p90 = 0, p999 = 0;
  double cpuPerCall = 0;  // microseconds of the relay's CPU time (user + system)
};

// User plus system CPU time of process `pid`, in microseconds.
double CpuMicros(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(f);
  }
  return ticks * 1e6 / static_cast<double>(kClockTicksPerSecond);
}

// Starts `relay` on 127.0.0.1:port with the registry `reg`; its process ID.
std::string StartRelay(const std::string& relay, uint16_t port, const std::string& reg,
                       const fs::path& dir, const std::string& threads = {}) {
  std::string pidfile = (dir / "pid").string();
  std::string cmd = "sh -c '" + relay + " -listen 127.0.0.1:" + std::to_string(port) + " -site " +
                    kSite + " -registry " + reg +
                    // Every client here is one address: the per-address
                    // shares would stop the load at the first few.
                    " -per-address 65536 -silent-per-address 65536" +
                    (threads.empty() ? "" : " -threads " + threads) + " > " +
                    (dir / "out.txt").string() + " 2>&1 & echo $! > " + pidfile + "'";
  std::system(cmd.c_str());
  std::this_thread::sleep_for(500ms);
  std::string pid;
  std::ifstream(pidfile) >> pid;
  return pid;
}

void StopRelay(const std::string& pid) {
  std::system(("kill -TERM " + pid).c_str());
  std::this_thread::sleep_for(700ms);
}

// Calls through a pellio-relay process (the binary as shipped), from test
// clients on a pool of single-threaded contexts of their own.
Figures Throughput(const std::string& relay, const std::string& threads, int computers,
                   int inflight, std::chrono::seconds secs) {
  constexpr uint16_t kPort = 18897;
  fs::path dir = fs::temp_directory_path() / ("relay-bench-" + link::Random(4));
  std::vector<Computer> pcs(computers);
  PhoneToken phone;
  std::string reg = (dir / "devices.json").string();
  WriteRegistry(reg, pcs, phone);
  std::string pid = StartRelay(relay, kPort, reg, dir, threads);

  // Each phone shares a thread with the computer it calls, as each computer
  // shares one with its phones' connections inside the relay.
  Pool client_pool(kClientThreads);
  auto clients = client_pool.Executors();
  size_t turn = 0;
  auto next = [&] { return clients[turn++ % clients.size()]; };
  auto ready = std::make_shared<std::atomic<int>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  for (const auto& c : pcs) {
    asio::co_spawn(next(), RunComputer(kPort, c, ready, stop, true), asio::detached);
  }
  auto deadline = Clock::now() + 10s;
  while (ready->load() < computers && Clock::now() < deadline) std::this_thread::sleep_for(1ms);

  auto lat = std::make_shared<Latencies>();
  double cpu0 = CpuMicros(pid);
  auto start = Clock::now();
  auto until = start + secs;
  std::atomic<int> left = inflight;
  for (int i = 0; i < inflight; ++i) {
    asio::co_spawn(next(), RunPhone(kPort, phone, {pcs[i % computers]}, until, lat),
                   [&](std::exception_ptr) { left.fetch_sub(1); });
  }
  while (left.load() > 0) std::this_thread::sleep_for(5ms);
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = CpuMicros(pid) - cpu0;
  stop->store(true);
  StopRelay(pid);
  client_pool.Stop();
  {
    std::error_code ig;
    fs::remove_all(dir, ig);
  }

  auto& v = lat->us;
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto at = [&](size_t per_mille) {
    return v[std::min(v.size() - 1, v.size() * per_mille / 1000)];
  };
  return {
      v.size() / elapsed, at(500), at(990), at(900), at(999), cpu / static_cast<double>(v.size())};
}

// One GET of `target` on 127.0.0.1:port: the status and the body's size.
std::optional<std::pair<int, size_t>> GetOnce(uint16_t port, const std::string& target) {
  asio::io_context ioc;
  beast::tcp_stream s(ioc);
  beast::error_code ec;
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return std::nullopt;
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(s, req, ec);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  if (!ec) http::read(s, buf, res, ec);
  if (ec) return std::nullopt;
  return std::make_pair(static_cast<int>(res.result_int()), res.body().size());
}

// nginx serving a static JSON answer of `bytes` bytes, measured with wrk.
std::optional<Figures> Nginx(size_t bytes, int threads, int conns, std::chrono::seconds secs) {
  fs::path dir = fs::temp_directory_path() / ("relay-nginx-" + link::Random(4));
  fs::create_directories(dir / "logs");
  std::ofstream(dir / "answer.json") << std::string(bytes - 1, ' ') << "\n";
  std::ofstream(dir / "nginx.conf")
      << "worker_processes auto;\npid " << (dir / "nginx.pid").string() << ";\nerror_log "
      << (dir / "logs/error.log").string()
      << ";\nevents { worker_connections 1024; }\nhttp {\n access_log off;\n"
      << " server { listen 127.0.0.1:18899; default_type application/json;"
      << " root " << dir.string() << "; }\n}\n";
  std::string conf = (dir / "nginx.conf").string();
  if (std::system(("nginx -p " + dir.string() + " -c " + conf + " 2>/dev/null").c_str()) != 0) {
    {
      std::error_code ig;
      fs::remove_all(dir, ig);
    }
    return std::nullopt;
  }
  std::this_thread::sleep_for(300ms);
  // The file under its own name: a wrong answer (an error page, say) would
  // be timed as if it were the baseline.
  auto probe = GetOnce(18899, "/answer.json");
  if (!probe || probe->first != 200 || probe->second != bytes) {
    std::printf("nginx answered %d with %zu bytes instead of 200 with %zu\n",
                probe ? probe->first : 0, probe ? probe->second : 0, bytes);
    std::system(("nginx -p " + dir.string() + " -c " + conf + " -s stop 2>/dev/null").c_str());
    {
      std::error_code ig;
      fs::remove_all(dir, ig);
    }
    return std::nullopt;
  }
  std::string out = (dir / "wrk.txt").string();
  std::string cmd = "timeout 60 wrk --latency -t" + std::to_string(threads) + " -c" +
                    std::to_string(conns) + " -d" + std::to_string(secs.count()) +
                    "s http://127.0.0.1:18899/answer.json > " + out + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::system(("nginx -p " + dir.string() + " -c " + conf + " -s stop 2>/dev/null").c_str());
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  {
    std::error_code ig;
    fs::remove_all(dir, ig);
  }
  if (rc != 0) return std::nullopt;
  auto unit = [](double v, const std::string& u) {
    return u == "ms" ? v * 1000 : u == "s" ? v * 1e6 : v;
  };
  Figures f;
  std::smatch m;
  if (std::regex_search(text, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) f.rps = std::stod(m[1]);
  if (std::regex_search(text, m, std::regex("50%\\s+([0-9.]+)(us|ms|s)")))
    f.p50 = unit(std::stod(m[1]), m[2]);
  if (std::regex_search(text, m, std::regex("99%\\s+([0-9.]+)(us|ms|s)")))
    f.p99 = unit(std::stod(m[1]), m[2]);
  return f;
}

long RssKiB(const std::string& pid) { return pellio::test::StatusKiB(pid, "VmRSS"); }

void Memory(const std::string& relay, int sockets) {
  fs::path dir = fs::temp_directory_path() / ("relay-mem-" + link::Random(4));
  std::vector<Computer> pcs(sockets);
  PhoneToken phone;
  std::string reg = (dir / "devices.json").string();
  WriteRegistry(reg, pcs, phone);
  std::string pid = StartRelay(relay, 18898, reg, dir);
  long before = RssKiB(pid);

  asio::io_context ioc;
  auto ready = std::make_shared<std::atomic<int>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  for (const auto& c : pcs)
    asio::co_spawn(ioc, RunComputer(18898, c, ready, stop, false), asio::detached);
  std::thread t([&] { ioc.run_for(60s); });
  auto deadline = Clock::now() + 40s;
  while (ready->load() < sockets && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1s);
  long after = RssKiB(pid);
  std::printf("memory: %d of %d sockets ready; RSS %ld KiB idle -> %ld KiB; %.2f KiB per socket\n",
              ready->load(), sockets, before, after,
              ready->load() ? double(after - before) / ready->load() : 0.0);
  StopRelay(pid);
  ioc.stop();
  t.join();
  {
    std::error_code ig;
    fs::remove_all(dir, ig);
  }
}

// Open descriptors of process `pid`.
long OpenFds(const std::string& pid) {
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it("/proc/" + pid + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

// A soak: `sockets` ready computer sockets and `inflight` phone connections
// calling over all of them for `secs`; the relay's RSS and open descriptors
// every kSoakSample. Any failed call is counted and reported: with computers
// that answer at once, the load provokes none.
void Soak(const std::string& relay, const std::string& threads, int sockets, int inflight,
          std::chrono::seconds secs) {
  constexpr uint16_t kPort = 18899;
  constexpr auto kSoakSample = 10s;
  fs::path dir = fs::temp_directory_path() / ("relay-soak-" + link::Random(4));
  std::vector<Computer> pcs(sockets);
  PhoneToken phone;
  std::string reg = (dir / "devices.json").string();
  WriteRegistry(reg, pcs, phone);
  std::string pid = StartRelay(relay, kPort, reg, dir, threads);

  Pool client_pool(kClientThreads);
  auto clients = client_pool.Executors();
  auto ready = std::make_shared<std::atomic<int>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  for (size_t i = 0; i < pcs.size(); ++i)
    asio::co_spawn(clients[i % clients.size()], RunComputer(kPort, pcs[i], ready, stop, true),
                   asio::detached);
  auto deadline = Clock::now() + 60s;
  while (ready->load() < sockets && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::printf("soak: %d of %d computer sockets ready, %d phone connections, %lld s\n",
              ready->load(), sockets, inflight, static_cast<long long>(secs.count()));
  std::printf("%8s %10s %8s %12s %9s\n", "seconds", "RSS KiB", "fds", "calls", "failures");

  auto lat = std::make_shared<Latencies>();
  lat->keep = false;
  auto start = Clock::now();
  auto until = start + secs;
  std::atomic<int> left = inflight;
  for (int i = 0; i < inflight; ++i) {
    // Each phone calls its own share of the computers in turn.
    std::vector<Computer> mine;
    for (size_t k = i; k < pcs.size(); k += inflight) mine.push_back(pcs[k]);
    if (mine.empty()) mine.push_back(pcs[i % pcs.size()]);
    asio::co_spawn(clients[i % clients.size()], RunPhone(kPort, phone, std::move(mine), until, lat),
                   [&](std::exception_ptr) { left.fetch_sub(1); });
  }
  auto sample = [&] {
    std::printf("%8.0f %10ld %8ld %12zu %9zu\n",
                std::chrono::duration<double>(Clock::now() - start).count(), RssKiB(pid),
                OpenFds(pid), lat->calls.load(), lat->failures.load());
    std::fflush(stdout);
  };
  sample();
  for (auto next = start + kSoakSample; left.load() > 0; next += kSoakSample) {
    while (left.load() > 0 && Clock::now() < next) std::this_thread::sleep_for(50ms);
    sample();
  }
  stop->store(true);
  StopRelay(pid);
  client_pool.Stop();
  {
    std::error_code ig;
    fs::remove_all(dir, ig);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 3, sockets = 4096, soak = 0;
  std::string threads;  // the relay's own default when empty
  std::string relay = (fs::path(argv[0]).parent_path() / ".." / "bin" / "pellio-relay").string();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "-seconds") seconds = std::clamp(std::atoi(argv[i + 1]), 1, 30);
    if (a == "-relay") relay = argv[i + 1];
    if (a == "-threads") threads = argv[i + 1];
    if (a == "-sockets") sockets = std::clamp(std::atoi(argv[i + 1]), 1, 4096);
    if (a == "-soak") soak = std::clamp(std::atoi(argv[i + 1]), 1, 24 * 3600);
  }
  auto secs = std::chrono::seconds(seconds);
  // The answer a phone gets for a call of this size, for nginx to serve.
  link::Frame resp;
  resp.Type = "response";
  resp.ID = link::Random(16);
  resp.Session = link::Random(16);
  resp.RID = link::Random(16);
  resp.At = 1;
  resp.Box = std::string(kBoxBytes, 'B');
  size_t answer = link::EncodeFrame(resp).size() + 1;

  if (!fs::exists(relay)) {
    std::printf("%s not found (pass -relay)\n", relay.c_str());
    return 1;
  }
  if (soak > 0) {
    Soak(relay, threads, sockets, 32, std::chrono::seconds(soak));
    return 0;
  }
  auto one = Throughput(relay, threads, 1, 1, secs);
  auto many = Throughput(relay, threads, 4, 32, secs);
  std::printf(
      "hub, 1 in flight:   %9.0f calls/s  p50 %7.1f us  p99 %7.1f us  relay CPU %5.1f us/call\n",
      one.rps, one.p50, one.p99, one.cpuPerCall);
  std::printf(
      "hub, 32 in flight:  %9.0f calls/s  p50 %7.1f us  p99 %7.1f us  relay CPU %5.1f us/call\n",
      many.rps, many.p50, many.p99, many.cpuPerCall);
  std::printf("  (32 in flight: p90 %.1f us, p99.9 %.1f us)\n", many.p90, many.p999);
  auto n1 = Nginx(answer, 1, 1, secs);
  auto n32 = Nginx(answer, 2, 32, secs);
  if (n1 && n32) {
    std::printf("nginx (%zu B), c1:   %9.0f req/s    p50 %7.1f us  p99 %7.1f us\n", answer, n1->rps,
                n1->p50, n1->p99);
    std::printf("nginx (%zu B), c32:  %9.0f req/s    p50 %7.1f us  p99 %7.1f us\n", answer,
                n32->rps, n32->p50, n32->p99);
    std::printf("ratio hub/nginx: c1 %.2f, c32 %.2f\n", one.rps / n1->rps, many.rps / n32->rps);
  } else {
    std::printf("nginx baseline not available\n");
  }
  Memory(relay, sockets);
  return 0;
}
