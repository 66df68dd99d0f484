/*
 * Decides what a phone's API request is answered. A request passes admit, then decode, then run,
 * and a failure in the first two gives a refusal with an empty JSON object. Claims are also
 * counted per client address in a table guarded by a mutex, the only state that changes here.
 */
#include "relay/api.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>

#include "base/json.h"
#include "base/text.h"
#include "relay/front_rules.h"

namespace pellio::relay {
namespace {

jsonAnswer asJson(int status, const json::value& v) {
  return {status, WriteJson(v).value_or("null") + "\n"};
}

bool knownMethod(std::string_view m) {
  return m == "call" || m == "claim" || m == "forget" || m == "devices";
}

}  // namespace

std::string summariesJson(const std::vector<summary>& list) {
  json::array out;
  for (const auto& s : list) {
    json::object o;
    o["id"] = s.ID;
    o["os"] = s.OS;
    o["name"] = s.Name;
    o["online"] = s.Online;
    // The key is left out, not sent empty, when there is no session.
    if (!s.Session.empty()) o["session"] = s.Session;
    out.push_back(std::move(o));
  }
  return WriteJson(out).value_or("[]") + "\n";
}

jsonAnswer phoneApi::refusal(int status) { return asJson(status, json::object{}); }

jsonAnswer phoneApi::Reply(const reply& r) { return {r.status, link::EncodeFrameMessage(r.frame)}; }

phoneApi::phoneApi(std::string site, bool proxyIP, std::shared_ptr<Hub> hub)
    : site_(std::move(site)), proxyIP_(proxyIP), hub_(std::move(hub)) {}

std::variant<apiAdmitted, jsonAnswer> phoneApi::admit(const apiRequest& r) {
  if (!knownMethod(r.method)) return refusal(404);
  // Browsers attach Origin on their own: pinning it to our site keeps other
  // pages from driving a signed-in phone's token.
  bool origin_ok = r.origins.size() == 1 && sameSite(r.origins[0], site_);
  // Parameters are dropped: "application/json; charset=utf-8" is cut at index 16. Without a
  // semicolon find gives npos and the whole text is kept.
  std::string_view type = TrimSpace(r.contentType.substr(0, r.contentType.find(';')));
  if (!origin_ok || !AsciiCaseEqual(type, "application/json")) return refusal(403);
  // Exactly one Authorization: two could be read differently by a proxy.
  std::optional<phoneId> who;
  if (r.authorizations.size() == 1) who = identify(r.authorizations[0]);
  if (!who) return refusal(401);
  // Comes after identification, so a request refused with 401 uses up none of its address's
  // claims.
  if (r.method == "claim" && !claimAllowed(r)) return refusal(429);
  return apiAdmitted{std::string(r.method), std::move(*who),
                     r.method == "call" ? kCallBodyMaxBytes : kApiBodyMaxBytes};
}

std::variant<link::Frame, jsonAnswer> phoneApi::decode(std::string body) {
  // Malformed frames and forbidden fields get the same 400.
  auto f = link::DecodeStrictFrame(std::move(body));
  // A phone never speaks for an owner or holds a computer's secret.
  if (!f || f->Owner != 0 || !f->Secret.empty()) return refusal(400);
  return std::move(*f);
}

// `a` is a reference held across the co_await, so the caller must keep it alive until run
// finishes.
awaitable<jsonAnswer> phoneApi::run(const apiAdmitted& a, link::Frame f, ContextPtr ctx) {
  if (a.method == "claim") co_return Reply(hub_->claim(a.who, f));
  if (a.method == "devices") co_return jsonAnswer{200, summariesJson(hub_->list(a.who))};
  if (a.method == "forget") {
    int status = co_await hub_->forget(ctx, a.who, f.ID);
    co_return refusal(status);
  }
  co_return refusal(404);  // "call" is run by the front
}

// A fixed window per address, opened by its first claim: claims 1 to 30 pass and the 31st is
// refused until the window has run out. Refused claims are not counted and do not extend it.
bool phoneApi::claimAllowed(const apiRequest& r) {
  auto addr = clientAddress(r.peer, r.realIPs, proxyIP_);
  if (!addr) return false;
  std::string key = addressKey(*addr);
  const hubTiming& timing = hub_->timing();
  auto t = timing.now ? timing.now() : Clock::now();
  const auto window = timing.claimWindow;
  std::lock_guard lock(mu_);
  // Sweeps at most once per window, so most calls avoid walking the whole map.
  if (t - sweep_ > window) {
    std::erase_if(attempts_, [&](const auto& e) { return t - e.second.start >= window; });
    sweep_ = t;
  }
  auto it = attempts_.find(key);
  if (it == attempts_.end()) {
    // A full table refuses new addresses, which bounds memory; addresses already tracked go on as
    // before.
    if (attempts_.size() >= kMaxTrackedAddresses) return false;
    attempts_[key] = limiter{t, 1};
    return true;
  }
  if (t - it->second.start < window) {
    if (it->second.count >= kClaimsPerAddressWindow) return false;
    ++it->second.count;
    return true;
  }
  // An expired entry can survive between sweeps. With a window of 60 s, an entry started at 10 s
  // outlives a sweep at 61 s; a claim at 75 s restarts it with count 1.
  it->second = limiter{t, 1};
  return true;
}

}  // namespace pellio::relay
