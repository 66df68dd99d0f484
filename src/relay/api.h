// The phones' API, apart from the connection it is served on: given what a
// request's header carries, its body and the hub, what it is answered.
// The HTTP front reads and writes; every decision is made here, so each
// check is tested without a socket.
//
// The checks, in order: a known method; one Origin naming the site and a
// JSON content type; one Authorization the hub accepts; for claims, the
// per-address rate; then the body, within its method's limit, as one strict
// link frame in which a phone speaks for no owner and holds no secret.
//
// Thread safety: every member may be called from any thread. The lock `mu_`
// guards only the per-address claim limiters; it is never held while the
// hub is called.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "link/frame.h"
#include "relay/hub.h"

namespace pellio::relay {

// The largest body of each method, in bytes.
inline constexpr size_t kApiBodyMaxBytes = 1024;
inline constexpr size_t kCallBodyMaxBytes = 66560;
// Claims per client address in one window, and the addresses tracked.
inline constexpr int kClaimsPerAddressWindow = 30;
inline constexpr size_t kMaxTrackedAddresses = 8192;

// What the API looks at in a request's header; each list holds every copy
// of its header, in order.
struct apiRequest {
  std::string_view method;  // the path segment after "/mobile/api/"
  std::vector<std::string_view> origins;
  std::string_view contentType;  // the first Content-Type, or empty
  std::vector<std::string_view> authorizations;
  std::vector<std::string_view> realIPs;  // X-Real-IP
  asio::ip::address peer;                 // IPv4-mapped already turned into IPv4
};

// An answer: an HTTP status and its JSON text (a newline included).
struct jsonAnswer {
  int status = 0;
  std::string body;
  bool operator==(const jsonAnswer&) const = default;
};

// A request whose header passed every check: whose it is, and how much body
// it may send.
struct apiAdmitted {
  std::string method;
  phoneId who;
  size_t bodyLimit = 0;
};

class phoneApi {
 public:
  // `site` is the hub's own origin; `proxyIP` trusts X-Real-IP from a
  // loopback peer for the claim limit.
  phoneApi(std::string site, bool proxyIP, std::shared_ptr<Hub> hub);

  // The checks of the header, in order: the request goes on to its body, or
  // is answered here.
  std::variant<apiAdmitted, jsonAnswer> admit(const apiRequest& r);

  // The body as the frame it must be, or its refusal. The frame's box keeps
  // the body's storage.
  static std::variant<link::Frame, jsonAnswer> decode(std::string body);

  // Runs "claim", "devices" or "forget" for an admitted request (a "call" is
  // the front's: it waits on the computer's thread, see Hub::call).
  awaitable<jsonAnswer> run(const apiAdmitted& a, link::Frame f, ContextPtr ctx);

  // A body of the API's own refusals: {}.
  static jsonAnswer refusal(int status);
  // The hub's reply to an operation, as the phone reads it.
  static jsonAnswer Reply(const reply& r);

 private:
  // Whether one more claim from the request's client address may proceed.
  bool claimAllowed(const apiRequest& r);

  const std::string site_;
  const bool proxyIP_;
  const std::shared_ptr<Hub> hub_;

  std::mutex mu_;
  std::map<std::string, limiter> attempts_;  // guarded by mu_
  Clock::time_point sweep_{};                // guarded by mu_
};

// The phone's list of computers, as JSON text.
std::string summariesJson(const std::vector<summary>& list);

}  // namespace pellio::relay
