// LAN direct mode: the connector serves the relay hub itself. Phones reach
// it over TLS on the chosen LAN address, pinning its self-signed
// certificate from the connection string; the connector's own session
// dials the same hub in plain HTTP on the loopback address.
//
// Ownership: the run sequence owns the directService and calls close() on
// every way out after a successful start.
// Thread safety: run() is driven by one task; close() may be called from any
// thread once run() has returned. The hub guards its own state.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "companion/lan.h"
#include "companion/state.h"
#include "relay/server.h"

namespace pellio::companion {

class agent;

// The subject common name of the connector's certificate.
inline constexpr std::string_view kCertificateName = "Pellio";
// The registry of the local hub lies beside the state file, under this suffix.
inline constexpr std::string_view kDirectRegistrySuffix = ".devices.json";

// Errors of the direct service (their texts are shown as they stand).
const Error& errDirectCertificateError();  // certificate missing, broken, expired, other address
const Error& errDirectRegistryError();     // the local hub could not be made
const Error& errDirectListenError();       // either listener could not be opened
const Error& errDirectStoppedError();      // a server stopped while running

// The certificate the phone-facing server presents.
struct tlsCertificate {
  std::string chain;       // the one DER certificate
  std::string privateKey;  // SEC 1 DER
};

// The TLS identity for `at`. Only an unpaired state without a certificate
// gets a new one (kept in `s`, saved with the pairing); every identity, new
// or stored, must hold for `at` at `now`. Otherwise errDirectCertificateError().
Result<tlsCertificate> tlsIdentity(state& s, const directEndpoint& at,
                                   std::chrono::system_clock::time_point now);
Result<tlsCertificate> tlsIdentity(state& s, const directEndpoint& at);

// Whether the Host header `host` names the LAN server at `lan`: "<ip>:<port>",
// or the bare address when the port is 443.
bool directHost(const directEndpoint& lan, std::string_view host);

// The rules of the two servers for one request, apart from any connection.
// False answers 404 "404 page not found".
// The phone-facing server: a LAN or loopback peer naming this server in its
// Host, for anything but the computer socket, and never an upgrade.
bool phoneRequestAllowed(const directEndpoint& lan, const relay::ListenOptions::Request& r);
// The computer-facing server: only the computer socket, with Host exactly
// `loopbackHost` and no Origin; the Host is then rewritten to the LAN one,
// which is what the hub serves.
bool computerRequestAllowed(const directEndpoint& lan, std::string_view loopbackHost,
                            relay::ListenOptions::Request& r);

class directService {
 public:
  ~directService();
  // How the service ends: a listener that stopped on a fault of its own,
  // or the agent's result.
  struct ending {
    bool server = false;
    Status agent;
  };
  directService(const directService&) = delete;
  directService& operator=(const directService&) = delete;

  // "http://127.0.0.1:<port>": the origin the session dials.
  const std::string& socket() const { return socket_; }

  // Runs `a` against the local hub until it returns (its result, unchanged)
  // or a server stops (errDirectStoppedError(), after the agent has wound
  // down).
  awaitable<Status> run(ContextPtr ctx, agent& a);
  // Stops both servers and closes every connection. Idempotent.
  void close();

  // Starts the service for the direct state `s` kept at `path`, serving on
  // `ex`: address, certificate, hub, listeners, in that order. A failure
  // leaves nothing open.
  static Result<std::unique_ptr<directService>> start(asio::any_io_executor ex,
                                                      const std::string& path, state& s);
  // The same with the listeners' settings given (tests bind elsewhere).
  static Result<std::unique_ptr<directService>> start(asio::any_io_executor ex,
                                                      const std::string& path, state& s,
                                                      const relay::ListenOptions& settings);

 private:
  directService() = default;

  std::shared_ptr<relay::Server> server_;  // one hub behind both listeners
  std::string socket_;
  // Room for both listeners' ends and the agent's, so that no sender ever
  // waits, even when nobody listens any more.
  std::shared_ptr<Queue<ending>> ends_ = std::make_shared<Queue<ending>>(3);
};

// startDirect of the run sequence.
inline Result<std::unique_ptr<directService>> startDirect(asio::any_io_executor ex,
                                                          const std::string& path, state& s) {
  return directService::start(std::move(ex), path, s);
}

}  // namespace pellio::companion
