// The phone's HTTP link to a hub: POSTs one link frame to an API method and
// returns the hub's status and body.
//
// A client keeps one keep-alive connection and reopens it when the hub has
// closed it, so a caller that makes many calls (the benchmarks) pays the TCP
// and TLS set-up once.
//
// Ownership: a HubClient owns its connection and its private I/O loop.
// Thread safety: not thread-safe; use one client per thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellio::phone {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

struct HubClientOptions {
  // The hub's origin: "http://HOST[:PORT]" (loopback only) or
  // "https://HOST[:PORT]".
  std::string origin;
  // Sent as the Origin header. Empty: the origin itself.
  std::string originHeader;
  // https only: a PEM file of extra trusted certificates (a test hub's own
  // certificate); the system's roots are trusted in every case.
  std::string caFile;
  // https only: the SHA-256 of the one certificate the hub may present, as
  // 64 lowercase hex digits (a LAN hub's self-signed certificate, pinned
  // from its connection string). It replaces the trust in roots and names:
  // any other certificate is refused before a byte is sent.
  std::string pinSha256;
  // The limit for one whole exchange, connection set-up included. Longer
  // than the hub's own 40-second wait for a computer's answer.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

// Options for the hub at `origin`, everything else at its default.
inline HubClientOptions HubAt(std::string origin,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  HubClientOptions o;
  o.origin = std::move(origin);
  o.timeout = timeout;
  return o;
}

class HubClient {
 public:
  // Checks the origin; connects lazily on the first Post.
  static Result<std::unique_ptr<HubClient>> Open(HubClientOptions options);
  ~HubClient();
  HubClient(const HubClient&) = delete;
  HubClient& operator=(const HubClient&) = delete;

  // POSTs `body` to "/mobile/api/" + `method` with exactly one Origin, one
  // Authorization ("Bearer " + `token`) and the JSON content type. Any HTTP
  // status is a successful exchange; only transport failures are errors.
  Result<HttpAnswer> Post(std::string_view method, std::string_view token, std::string_view body);

  // GETs `path` (for the health route); same rules as Post otherwise.
  Result<HttpAnswer> Get(std::string_view path);

  // Closes the connection, if any; the next request opens a new one with
  // the same TLS settings (a benchmark's fresh connection, without the cost
  // of building those settings again).
  void Disconnect();

 private:
  struct Impl;
  explicit HubClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellio::phone
