// pellio-relay: the relay hub as a server of its own, in public mode.
//
// pellio-relay [-listen 127.0.0.1:18860] [-site ORIGIN] [-registry PATH]
//              [-web DIR] [-downloads DIR] [-proxy] [-cert FILE -key FILE]
//              [-threads N] [-per-address N] [-silent-per-address N]
//
// Prints one line when it listens, or one line saying why it cannot start,
// and writes no log file. While it runs it holds a lock on PATH.lock beside
// the registry, so one registry serves one relay. Ctrl+C or SIGTERM stops it
// cleanly.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "base/pool.h"
#include "platform/files.h"
#include "platform/limits.h"
#include "platform/lock.h"
#include "platform/memory.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "relay/server.h"
#include "relay/static_site.h"

namespace {

using namespace pellio;

constexpr const char* kUsage =
    "用法: pellio-relay [选项]\n"
    "  -listen 地址:端口    监听地址（默认 127.0.0.1:18860）\n"
    "  -site 来源          本中继对手机公开的来源，例如 https://relay.example.com\n"
    "                      （默认 http:// 加监听地址，仅限本机地址）\n"
    "  -registry 路径      设备记录文件（默认 relay.devices.json）\n"
    "  -web 目录           网页前端文件目录（可选）\n"
    "  -downloads 目录     下载文件目录（可选）\n"
    "  -proxy              信任本机反向代理的 X-Real-IP 头\n"
    "  -cert 文件 -key 文件 以 TLS 提供服务（PEM 证书链与私钥）\n"
    "  -threads 数量       处理连接的线程数（默认为处理器核数，最多 8）\n"
    "  -per-address 数量   每个来源地址最多同时打开的连接数（默认 256）\n"
    "  -silent-per-address 数量\n"
    "                      每个来源地址尚未发出首帧的电脑连接数上限（默认 16）\n"
    "  -help               显示本说明\n";

constexpr size_t kMaxThreads = 8;         // by default
constexpr size_t kMaxPoolThreads = 256;   // when chosen with -threads
constexpr size_t kMaxPerAddress = 65536;  // -per-address and -silent-per-address
constexpr auto kStopGrace = std::chrono::milliseconds(500);
constexpr auto kStopPoll = std::chrono::milliseconds(10);
// Descriptors kept free of connections.
constexpr uint64_t kSpareDescriptors = 64;

struct commandLine {
  std::string listen = "127.0.0.1:18860";
  std::optional<std::string> site;
  std::string registry = "relay.devices.json";
  std::string web, downloads, cert, key;
  bool proxy = false;
  std::string threads;
  std::string perAddress, silentPerAddress;
  bool help = false;
};

// Parses the options in the connector's style: one dash (two are accepted),
// "-name value" or "-name=value"; a switch takes "-proxy" or "-proxy=true".
std::optional<commandLine> parse(const std::vector<std::string>& args, std::string& err) {
  commandLine f;
  std::map<std::string, std::string*> values = {{"listen", &f.listen},
                                                {"registry", &f.registry},
                                                {"web", &f.web},
                                                {"downloads", &f.downloads},
                                                {"cert", &f.cert},
                                                {"key", &f.key},
                                                {"threads", &f.threads},
                                                {"per-address", &f.perAddress},
                                                {"silent-per-address", &f.silentPerAddress}};
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      err = "无法识别的参数: " + a;
      return std::nullopt;
    }
    a.erase(0, a[1] == '-' ? 2 : 1);
    std::optional<std::string> inline_value;
    if (auto eq = a.find('='); eq != std::string::npos) {
      inline_value = a.substr(eq + 1);
      a.resize(eq);
    }
    if (a == "help" || a == "h") {
      f.help = true;
      continue;
    }
    if (a == "proxy") {
      if (inline_value && *inline_value != "true" && *inline_value != "false") {
        err = "-proxy 只接受 true 或 false";
        return std::nullopt;
      }
      f.proxy = !inline_value || *inline_value == "true";
      continue;
    }
    std::string* slot = nullptr;
    if (a == "site") {
      f.site.emplace();
      slot = &*f.site;
    } else if (auto it = values.find(a); it != values.end()) {
      slot = it->second;
    }
    if (slot == nullptr) {
      err = "未知选项: -" + a;
      return std::nullopt;
    }
    if (inline_value) {
      *slot = *inline_value;
    } else if (i + 1 < args.size()) {
      *slot = args[++i];
    } else {
      err = "选项 -" + a + " 缺少取值";
      return std::nullopt;
    }
  }
  return f;
}

// A whole number from 1 to `max`.
std::optional<size_t> parseCount(const std::string& s, size_t max) {
  size_t v = 0;
  if (s.empty() || s.size() > 6) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  if (v < 1 || v > max) return std::nullopt;
  return v;
}

// "host:port" or "[v6]:port".
bool splitHostPort(const std::string& s, std::string& host, uint16_t& port) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos || colon + 1 == s.size()) return false;
  host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  unsigned v = 0;
  for (char c : s.substr(colon + 1)) {
    if (c < '0' || c > '9' || v > 65535) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535 || host.empty()) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// Held for the whole run, beside the registry; the folder is made as the
// registry's first save would make it.
Result<std::unique_ptr<platform::FileLock>> lockRegistry(const std::string& registry) {
  std::string folder = std::filesystem::path(registry).parent_path().string();
  if (!folder.empty() && !platform::MakePrivateDirs(folder))
    return Fail("无法创建设备记录所在的文件夹 " + folder);
  auto lock = platform::FileLock::Acquire(registry + ".lock");
  if (!lock) return Fail("设备记录 " + registry + " 正被另一个中继使用，或无法锁定");
  return lock;
}

// Where and how to listen, from the options.
Result<relay::ListenOptions> listenOf(const commandLine& f) {
  relay::ListenOptions lo;
  if (!splitHostPort(f.listen, lo.address, lo.port))
    return Fail("无法识别监听地址 " + f.listen + "，请写成 地址:端口");
  lo.certFile = f.cert;
  lo.keyFile = f.key;
  if (f.cert.empty() != f.key.empty()) return Fail("-cert 与 -key 需要同时指定");
  if (!f.perAddress.empty()) {
    auto n = parseCount(f.perAddress, kMaxPerAddress);
    if (!n) return Fail("-per-address 需要 1 到 " + std::to_string(kMaxPerAddress) + " 之间的整数");
    lo.maxConnectionsPerAddress = *n;
  }
  return lo;
}

// The hub's options: its site defaults to the listening address itself.
Result<relay::Options> optionsOf(const commandLine& f, const relay::ListenOptions& lo) {
  relay::Options opts;
  bool v6 = lo.address.find(':') != std::string::npos;
  std::string scheme = f.cert.empty() ? "http://" : "https://";
  opts.Site =
      f.site ? *f.site
             : scheme + (v6 ? "[" + lo.address + "]" : lo.address) + ":" + std::to_string(lo.port);
  // The default names the listening address itself, which a phone can use
  // as a plain http:// origin only on this computer.
  if (!f.site && !relay::validOrigin(opts.Site))
    return Fail("监听地址 " + f.listen + " 不能作为手机访问的来源，请用 -site 指定");
  opts.Store = f.registry;
  opts.Web = f.web;
  opts.Downloads = f.downloads;
  opts.files = relay::staticSite(opts.Web, opts.Downloads);
  opts.ProxyIP = f.proxy;
  if (!f.silentPerAddress.empty()) {
    auto n = parseCount(f.silentPerAddress, kMaxPerAddress);
    if (!n)
      return Fail("-silent-per-address 需要 1 到 " + std::to_string(kMaxPerAddress) +
                  " 之间的整数");
    opts.timing.maxSilentPerAddress = *n;
  }
  return opts;
}

// The worker threads: by default one per processor, at most kMaxThreads.
Result<size_t> threadsOf(const commandLine& f) {
  if (f.threads.empty())
    return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxThreads);
  auto chosen = parseCount(f.threads, kMaxPoolThreads);
  if (!chosen) return Fail("-threads 需要 1 到 " + std::to_string(kMaxPoolThreads) + " 之间的整数");
  return *chosen;
}

// Serves `server` on `lo` until a signal, or a listener's fault, stops it.
int serve(relay::Server& server, relay::ListenOptions lo, size_t threads, const std::string& site) {
  // Every socket is a descriptor: without this, a default limit of 1024 would
  // stop the hub far short of the computer sockets it admits.
  const uint64_t files = platform::RaiseOpenFileLimit();
  // Room for the listener, the registry's saves and the lock: at the limit,
  // idle kept-alive connections make way for new ones.
  if (files > 2 * kSpareDescriptors) lo.maxConnections = files - kSpareDescriptors;
  // The main thread accepts and watches for signals; connections are spread
  // over a pool of threads, one context each.
  Pool pool(threads);
  lo.workers = pool.Executors();
  asio::io_context ioc(1);
  // A listener that stops on a fault of ours ends the relay with an error
  // status, instead of leaving it running deaf.
  std::function<void()> onFailure;
  lo.failed = [&] { asio::post(ioc, [&] { onFailure(); }); };
  auto port = server.Start(ioc.get_executor(), lo);
  if (!port) {
    std::cout << port.error().Text() << std::endl;
    return 1;
  }
  asio::steady_timer grace(ioc);
  Clock::time_point giveUp{};
  // Connections end on their own once closed; do not wait on a stuck one.
  std::function<void()> waitForEnd = [&] {
    if (pool.Ended() || Clock::now() >= giveUp) {
      ioc.stop();
      return;
    }
    grace.expires_after(kStopPoll);
    grace.async_wait([&](boost::system::error_code ec) {
      if (!ec) waitForEnd();
    });
  };
  int status = 0;
  auto stop = [&] {
    server.Stop();
    pool.Release();
    giveUp = Clock::now() + kStopGrace;
    waitForEnd();
  };
  platform::InterruptWatch watch(ioc.get_executor(), stop);
  onFailure = [&] {
    status = 1;
    stop();
  };
  std::cout << "Pellio 中继已在 " << lo.address << ":" << *port << " 监听，站点 " << site
            << std::endl;
  ioc.run();
  pool.Stop();
  return status;
}

int run(const commandLine& f) {
  auto lo = listenOf(f);
  auto opts = lo ? optionsOf(f, *lo) : Fail(lo.error());
  auto threads = opts ? threadsOf(f) : Fail(opts.error());
  if (!threads) {
    std::cout << threads.error().Text() << std::endl;
    return 1;
  }
  // Two hubs on one registry would each rewrite the whole file from their
  // own memory, and each save would drop the other's pairings.
  auto lock = lockRegistry(f.registry);
  if (!lock) {
    std::cout << lock.error().Text() << std::endl;
    return 1;
  }
  auto server = relay::Server::New(*opts);
  if (!server) {
    std::cout << server.error().Text() << std::endl;
    return 1;
  }
  return serve(**server, std::move(*lo), *threads, opts->Site);
}

}  // namespace

int main(int argc, char** argv) {
  // Before the first thread: every upload chunk passing through would
  // otherwise give its buffers back and fault them in again.
  platform::SteadyAllocatorThresholds();
  platform::PrepareStandardStreams();
  std::string err;
  auto flags = parse(std::vector<std::string>(argv + 1, argv + argc), err);
  if (!flags) {
    std::cerr << err << "\n" << kUsage;
    return 2;
  }
  if (flags->help) {
    std::cout << kUsage;
    return 0;
  }
  return run(*flags);
}
