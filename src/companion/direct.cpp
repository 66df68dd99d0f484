#include "companion/direct.h"

#include <atomic>

#include "companion/session.h"
#include "crypto/certificate.h"
#include "link/frame.h"

namespace pellio::companion {
namespace {

constexpr std::string_view kLoopbackAddress = "127.0.0.1";

// The path part of a request target.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

const Error& errDirectCertificateError() {
  static const Error e = Error::New("本机直连证书无效或已过期，请用 -reset 重新配对");
  return e;
}

const Error& errDirectRegistryError() {
  static const Error e = Error::New("无法读取本机配对设备表，请检查配对文件和目录权限");
  return e;
}

const Error& errDirectListenError() {
  static const Error e = Error::New(
      "无法打开局域网地址，请检查本机 IP 和端口占用。已配对设备更换地址时请用 -reset 重新配对");
  return e;
}

const Error& errDirectStoppedError() {
  static const Error e = Error::New("局域网服务已中断，请检查网络后重新启动");
  return e;
}

Result<tlsCertificate> tlsIdentity(state& s, const directEndpoint& at,
                                   std::chrono::system_clock::time_point now) {
  // A pairing keeps its certificate for good: the phone pinned it. Only a
  // fresh, unpaired state may get a new one.
  if (s.Owner == 0 && s.Certificate.empty()) {
    auto made = crypto::NewSelfSigned(kCertificateName, at.ip, now);
    if (!made) return Fail(errDirectCertificateError());
    s.Certificate = std::move(made->certificate);
    s.PrivateKey = std::move(made->privateKey);
  }
  crypto::ServerIdentity id{s.Certificate, s.PrivateKey};
  auto ip = at.text.substr(0, at.text.rfind(':'));
  bool holds = crypto::IdentityHolds(id, ip, now);
  if (!holds) {
    crypto::SecureWipe(id.privateKey);
    return Fail(errDirectCertificateError());
  }
  return tlsCertificate{std::move(id.certificate), std::move(id.privateKey)};
}

Result<tlsCertificate> tlsIdentity(state& s, const directEndpoint& at) {
  return tlsIdentity(s, at, std::chrono::system_clock::now());
}

bool directHost(const directEndpoint& lan, std::string_view host) {
  if (host == lan.text) return true;
  return lan.port == 443 && host == lan.text.substr(0, lan.text.rfind(':'));
}

bool phoneRequestAllowed(const directEndpoint& lan, const relay::ListenOptions::Request& r) {
  // The LAN port may be reachable from further away than the LAN (a
  // forwarded port, a guest network routed in): only neighbours are served.
  if (!privateOrLoopbackV4(r.peerIP)) return false;
  // A foreign Host is a page of another site (DNS rebinding) or a proxy.
  if (!directHost(lan, r.host)) return false;
  // The computer socket is the connector's own, from loopback only; no
  // phone route upgrades.
  return pathOf(r.target) != link::kConnectPath && !r.hasUpgrade;
}

bool computerRequestAllowed(const directEndpoint& lan, std::string_view loopbackHost,
                            relay::ListenOptions::Request& r) {
  // Only the connector itself speaks here: the one route, the exact loopback
  // Host (a rebound name would carry another), and no browser's Origin.
  if (loopbackHost.empty() || r.target != link::kConnectPath || r.host != loopbackHost ||
      r.hasOrigin)
    return false;
  r.host = lan.text;
  return true;
}

directService::~directService() { close(); }

void directService::close() {
  // A socket the agent still holds ends with it; a phone's call in flight
  // has lost its computer by now, so nothing is left to finish gracefully.
  if (server_) server_->Stop();
}

Result<std::unique_ptr<directService>> directService::start(asio::any_io_executor ex,
                                                            const std::string& path, state& s) {
  return start(std::move(ex), path, s, relay::ListenOptions{});
}

Result<std::unique_ptr<directService>> directService::start(asio::any_io_executor ex,
                                                            const std::string& path, state& s,
                                                            const relay::ListenOptions& settings) {
  auto lan = directAddress(s.Server);
  if (!lan) return Fail(lan.error());
  auto cert = tlsIdentity(s, *lan);
  if (!cert) return Fail(cert.error());

  relay::Options hub;
  hub.Site = s.Server;
  hub.Store = path + std::string(kDirectRegistrySuffix);
  hub.LocalID = s.ID;
  auto server = relay::Server::New(std::move(hub));
  // The hub's own reason names files and formats the user cannot act on.
  if (!server) return Fail(errDirectRegistryError());

  std::unique_ptr<directService> svc(new directService());
  svc->server_ = std::move(*server);
  auto ends = svc->ends_;
  auto failed = [ends] { ends->TrySend(ending{true, Status()}); };

  relay::ListenOptions phone = settings;
  phone.address = lan->text.substr(0, lan->text.rfind(':'));
  phone.port = lan->port;
  phone.certDer = cert->chain;
  phone.keyDer = std::move(cert->privateKey);
  crypto::SecureWipe(cert->privateKey);
  phone.gate = [at = *lan](relay::ListenOptions::Request& r) { return phoneRequestAllowed(at, r); };
  phone.failed = failed;
  auto phonePort = svc->server_->Start(ex, phone);
  crypto::SecureWipe(phone.keyDer);
  if (!phonePort) return Fail(errDirectListenError());

  // The loopback Host is known once the system has chosen the port; until
  // then the gate refuses everything.
  auto loopbackHost = std::make_shared<std::atomic<uint16_t>>(0);
  relay::ListenOptions computer = settings;
  computer.address = std::string(kLoopbackAddress);
  computer.port = 0;
  computer.gate = [at = *lan, loopbackHost](relay::ListenOptions::Request& r) {
    uint16_t port = loopbackHost->load();
    std::string host =
        port == 0 ? std::string() : std::string(kLoopbackAddress) + ":" + std::to_string(port);
    return computerRequestAllowed(at, host, r);
  };
  computer.failed = failed;
  auto computerPort = svc->server_->Start(ex, computer);
  // The destructor stops the phone-facing listener with the rest.
  if (!computerPort) return Fail(errDirectListenError());
  loopbackHost->store(*computerPort);
  svc->socket_ = "http://" + std::string(kLoopbackAddress) + ":" + std::to_string(*computerPort);
  return svc;
}

namespace {

awaitable<void> runAgent(agent& a, ContextPtr ctx,
                         std::shared_ptr<Queue<directService::ending>> ends) {
  auto st = co_await a.run(std::move(ctx));
  ends->TrySend(directService::ending{false, std::move(st)});
}

}  // namespace

awaitable<Status> directService::run(ContextPtr ctx, agent& a) {
  auto child = Context::WithCancel(ctx);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, runAgent(a, child, ends_), asio::detached);
  // The agent always returns once its context is cancelled, so these waits
  // need no context of their own.
  auto never = Context::Root();
  Status result;
  for (bool serverStopped = false;;) {
    auto end = co_await ends_->Receive(never);
    if (!end) {
      result = Fail(end.error());
      break;
    }
    if (!end->server) {
      result = serverStopped ? Status(Fail(errDirectStoppedError())) : std::move(end->agent);
      break;
    }
    // A server stopped: the agent cannot go on without it. Its own ending
    // is awaited and dropped.
    serverStopped = true;
    child->Cancel();
  }
  child->Cancel();
  co_return result;
}

}  // namespace pellio::companion
