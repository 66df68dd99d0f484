// The hub's HTTP front: the route table, the phones' API with its checks, the
// computer-socket route, a health route and, in public mode, the web front's
// static files and the downloads area; plus the listeners that serve it.
//
// Two users: pellio-relay (public mode, TCP, optional TLS) and the connector
// in LAN direct mode, which runs the same handler behind its own two
// listeners. This header is free of Beast. What a request means is decided by
// the API (api.h), the front's rules (front_rules.h) and the static site
// (static_site.h), without I/O; server.cpp reads requests and writes their
// answers, listener.cpp accepts connections and places them on threads, and
// computer_socket.h writes to computers on the clock of outbox.h.
//
// Thread safety: every member of Server may be called from any thread. The
// server's lock guards only the per-address claim limiters; the hub's lock
// guards everything else; neither is held while reading or writing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "relay/front_rules.h"
#include "relay/hub.h"

namespace pellio::relay {

class fileRoutes;  // http_answers.h

// What the handler serves.
struct Options {
  std::string Site;       // the hub's own origin; phones send it as Origin
  std::string Store;      // the registry file path; must not be empty
  std::string Web;        // public mode: folder of the web front, or empty
  std::string Downloads;  // public mode: folder of downloads, or empty
  std::string LocalID;    // LAN direct mode: the one device ID served
  bool ProxyIP = false;   // trust X-Real-IP from a loopback peer for claims
  hubTiming timing;       // time limits of the hub and the claim limiter
  // Public mode: the answers to the web front's and the downloads' paths,
  // staticSite(Web, Downloads) (static_site.h, in pellio_relay_site). Null:
  // no files, as in LAN direct mode.
  std::shared_ptr<const fileRoutes> files;
};

// Limits of one listening server (the same for both modes).
struct ListenOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;     // 0: chosen by the system
  std::string certFile;  // PEM certificate chain; with keyFile, serve TLS
  std::string keyFile;   // PEM private key
  // Or the certificate and its key in memory: one DER certificate and a DER
  // private key (SEC 1 or PKCS #8); with both, serve TLS.
  std::string certDer;
  std::string keyDer;
  Clock::duration headerTimeout = std::chrono::seconds(5);    // reading the request headers
  Clock::duration requestTimeout = std::chrono::seconds(15);  // reading a whole request
  Clock::duration writeTimeout = std::chrono::seconds(50);    // writing an answer
  Clock::duration idleTimeout = std::chrono::seconds(60);     // waiting for the next request
  size_t maxHeaderBytes = 16384;
  // Open connections from one address (IPv6 by its /64); more are closed
  // at once. A loopback peer behind which the server trusts a proxy is not
  // counted: the proxy brings every client's connections.
  size_t maxConnectionsPerAddress = 256;
  // Open connections in all, 0 for no limit of our own. At the limit, or
  // when the system has no descriptor left, the connection that has waited
  // idle the longest for its next request is closed to make room; with none
  // idle, the new one is closed.
  size_t maxConnections = 0;
  // Sees every request before the handler (the connector's listeners use it
  // to keep each listener to its own routes). Returning false answers 404
  // "404 page not found". It may rewrite `host`.
  struct Request {
    std::string method;
    std::string target;
    std::string host;
    bool hasOrigin = false;
    bool hasUpgrade = false;
    std::string peerIP;  // IPv4-mapped IPv6 as IPv4
    uint16_t peerPort = 0;
  };
  std::function<bool(Request&)> gate;
  // The executors that connections are spread over, in turn (for instance
  // one single-threaded io_context per core, so that a connection's work
  // never moves between threads). Empty: all on Start's executor, each
  // connection on a strand of its own.
  // REQUIRES: each worker runs its handlers one at a time (a single-threaded
  // io_context or a strand); connections on it get no strand of their own.
  std::vector<asio::any_io_executor> workers;
  // Called when this listener has stopped on a fault of its own: the fault
  // is written to standard error and the server stopped first. May be empty.
  std::function<void()> failed;
};

// "请检查Pellio通信地址和本机存储位置"
const Error& errBadOptions();

class Server {
 public:
  // Checks the options, loads the hub's registry (its errors are returned
  // unchanged) and builds the handler. Nothing listens yet.
  static Result<std::shared_ptr<Server>> New(Options opts);

  ~Server();

  // Listens on `listen`, accepting on `ex`, and serves each connection on
  // its own strand of `ex` (a multi-threaded io_context is fine) or on one
  // of `listen.workers`. Returns the bound port.
  // May be called more than once, for several listeners of one handler.
  Result<uint16_t> Start(asio::any_io_executor ex, const ListenOptions& listen);
  // Stops accepting and closes every open connection at once. Idempotent.
  void Stop();

  Hub& hub();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace pellio::relay
