#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <exception>

#include "base/ip.h"
#include "crypto/crypto.h"
#include "relay/server.h"
#include "relay/server_impl.h"

namespace pellio::relay {
namespace {

using namespace std::chrono_literals;

using asio::as_tuple;
using asio::use_awaitable;

// Addresses remembered for placing their next connection (see `hints`).
inline constexpr size_t kMaxHints = 4096;
// Idle connections closed at once when the system runs out of descriptors.
inline constexpr size_t kIdleClosedWhenShort = 16;

}  // namespace

connectionSlot::~connectionSlot() {
  std::lock_guard lock(impl->connMu);
  --impl->conns;
  if (key.empty()) return;
  auto it = impl->connsByAddress.find(key);
  if (it != impl->connsByAddress.end() && --it->second == 0) impl->connsByAddress.erase(it);
}

std::shared_ptr<connectionSlot> Server::Impl::admitConnection(const tcp::endpoint& peer,
                                                              const ListenOptions& lo) {
  auto addr = remoteIP(peer);
  // Behind a trusted proxy every client arrives from loopback.
  std::string key = opts.ProxyIP && addr.is_loopback() ? std::string() : addressKey(addr);
  std::shared_ptr<closeHook> victim;
  {
    std::lock_guard lock(connMu);
    // One address must not hold every descriptor the server has.
    if (!key.empty()) {
      auto it = connsByAddress.find(key);
      if (it != connsByAddress.end() && it->second >= lo.maxConnectionsPerAddress) return nullptr;
    }
    if (lo.maxConnections > 0 && conns >= lo.maxConnections) {
      // Room is made from the connections that only wait.
      while (!victim && !idle.empty()) {
        victim = idle.begin()->second.lock();
        idle.erase(idle.begin());
      }
      if (!victim) return nullptr;
    }
    ++conns;
    if (!key.empty()) ++connsByAddress[key];
  }
  if (victim) victim->run();
  return std::make_shared<connectionSlot>(shared_from_this(), std::move(key));
}

size_t Server::Impl::closeIdle(size_t n) {
  std::vector<std::shared_ptr<closeHook>> victims;
  {
    std::lock_guard lock(connMu);
    while (victims.size() < n && !idle.empty()) {
      if (auto c = idle.begin()->second.lock()) victims.push_back(std::move(c));
      idle.erase(idle.begin());
    }
  }
  for (auto& v : victims) v->run();
  return victims.size();
}

Server::Impl::idleMark Server::Impl::markIdle(std::shared_ptr<closeHook> closer) {
  std::lock_guard lock(connMu);
  uint64_t seq = ++idleSeq;
  idle.emplace(seq, closer);
  return idleMark{this, seq};
}

Server::Impl::idleMark::~idleMark() {
  std::lock_guard lock(impl->connMu);
  impl->idle.erase(seq);
}

void Server::Impl::rememberHome(const tcp::endpoint& peer, const std::string& id) {
  auto home = hub->homeOf(id);
  if (!home) return;
  std::lock_guard lock(hintMu);
  // Bounded: a flood of addresses costs hints, never memory.
  if (hints.size() >= kMaxHints) hints.clear();
  hints.insert_or_assign(remoteIP(peer), std::move(*home));
}

std::optional<asio::any_io_executor> Server::Impl::takeHint(const tcp::endpoint& peer) {
  std::lock_guard lock(hintMu);
  auto it = hints.find(remoteIP(peer));
  if (it == hints.end()) return std::nullopt;
  auto home = std::move(it->second);
  hints.erase(it);
  return home;
}

awaitable<void> Server::Impl::accept(std::shared_ptr<Impl> self, std::shared_ptr<tcp::acceptor> acc,
                                     asio::any_io_executor ex,
                                     std::shared_ptr<const ListenOptions> lo,
                                     std::shared_ptr<ssl::context> tls) {
  size_t turn = 0;
  for (;;) {
    // On a shared executor each connection needs a strand of its own; with
    // workers it is accepted here and then handed to one (see `hints`).
    asio::any_io_executor at =
        lo->workers.empty() ? asio::any_io_executor(asio::make_strand(ex)) : ex;
    auto [ec, sock] = co_await acc->async_accept(at, as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted || !acc->is_open() || root->Done()) co_return;
    if (ec == asio::error::no_descriptors ||
        ec == boost::system::errc::too_many_files_open_in_system) {
      // Idle kept-alive connections go first: they cost a descriptor each
      // and serve nobody now.
      if (self->closeIdle(kIdleClosedWhenShort) > 0) continue;
    }
    if (ec) {
      // Out of descriptors and the like: pause rather than spin.
      asio::steady_timer pause(ex, 50ms);
      co_await pause.async_wait(as_tuple(use_awaitable));
      continue;
    }
    boost::system::error_code pec;
    auto peer = sock.remote_endpoint(pec);
    if (pec) continue;
    auto slot = self->admitConnection(peer, *lo);
    if (!slot) continue;  // closed with `sock`
    sock.set_option(tcp::no_delay(true), pec);
    if (!lo->workers.empty()) {
      auto hint = self->takeHint(peer);
      // A worker runs on one thread, which already orders a connection's work.
      auto moved = rehome(sock, hint ? *hint : lo->workers[turn++ % lo->workers.size()]);
      if (!moved) continue;
      sock = std::move(*moved);
    }
    self->spawn(std::move(sock), peer, lo, tls, std::move(slot));
  }
}

Result<uint16_t> Server::Start(asio::any_io_executor ex, const ListenOptions& lo) {
  auto parsed = ParseAddress(lo.address);
  if (!parsed) return Fail("无法识别监听地址 " + lo.address);
  auto addr = *parsed;
  boost::system::error_code ec;
  std::shared_ptr<ssl::context> tls;
  bool inMemory = !lo.certDer.empty() || !lo.keyDer.empty();
  if (!lo.certFile.empty() || !lo.keyFile.empty() || inMemory) {
    tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    // No pass phrase is ever typed in: without this, OpenSSL would stop the
    // start on a prompt of its own for an encrypted key.
    tls->set_password_callback(
        [](std::size_t, ssl::context::password_purpose) { return std::string(); }, ec);
    if (inMemory) {
      if (!ec) tls->use_certificate(asio::buffer(lo.certDer), ssl::context::asn1, ec);
      if (!ec) tls->use_private_key(asio::buffer(lo.keyDer), ssl::context::asn1, ec);
    } else {
      if (!ec) tls->use_certificate_chain_file(lo.certFile, ec);
      if (!ec) tls->use_private_key_file(lo.keyFile, ssl::context::pem, ec);
    }
    if (ec) return Fail("无法读取 TLS 证书或私钥：" + ec.message());
  }
  // The accept loop and Stop's close both run on this strand: `ex` may be
  // run by several threads, and an acceptor is not safe for concurrent use.
  asio::any_io_executor accEx = asio::make_strand(ex);
  auto acc = std::make_shared<tcp::acceptor>(accEx);
  tcp::endpoint ep(addr, lo.port);
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return Fail("无法监听 " + lo.address + ":" + std::to_string(lo.port) + "：" + ec.message());
  uint16_t port = acc->local_endpoint().port();
  {
    std::lock_guard lock(impl_->listenMu);
    impl_->acceptors.push_back(acc);
  }
  // The TLS context holds the key now; connections need no copy of it.
  ListenOptions kept = lo;
  crypto::SecureWipe(kept.keyDer);
  kept.certDer.clear();
  auto shared = std::make_shared<const ListenOptions>(std::move(kept));
  // A listener that stops by a fault of ours must not leave a hub that
  // looks alive and accepts nothing: it is reported and the server stops.
  auto ended = [impl = impl_, failed = lo.failed](std::exception_ptr e) {
    if (!e) return;
    std::string what = "未知错误";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
    }
    std::fprintf(stderr, "中继停止监听：%s\n", what.c_str());
    impl->stop();
    if (failed) failed();
  };
  asio::co_spawn(accEx, impl_->accept(impl_, acc, ex, shared, tls), ended);
  return port;
}

void Server::Stop() { impl_->stop(); }

void Server::Impl::stop() {
  std::vector<std::shared_ptr<tcp::acceptor>> accs;
  {
    std::lock_guard lock(listenMu);
    accs.swap(acceptors);
  }
  for (auto& a : accs) {
    asio::dispatch(a->get_executor(), [a] {
      boost::system::error_code ec;
      a->close(ec);
    });
  }
  root->Cancel();
}

}  // namespace pellio::relay
