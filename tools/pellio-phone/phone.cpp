/*
 * Runs the phone's exchanges with the hub: each posts a body under the phone's token, treats a
 * status other than 200 as a failure and checks the answer before using it. claim turns a code
 * into a Pairing with an up and a down key; Call seals requests with the first and opens answers
 * with the second. Call also needs the computer's current session, which sessionOf takes from
 * Devices and caches in sessionID_ and session_. A 409 to a call, or forgetting that computer,
 * empties the cache. parsePairingText touches none of this state and yields the bare code that
 * claim sends.
 */
#include "pellio-phone/phone.h"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>

#include "base/text.h"
#include "crypto/crypto.h"
#include "endpoint/box.h"
#include "endpoint/keys.h"
#include "endpoint/window.h"
#include "link/frame.h"

namespace pellio::phone {
namespace json = boost::json;
namespace {

constexpr std::string_view kPairLinkPrefix = "pellio://pair/";
constexpr std::string_view kCodeMarker = "#code=";
constexpr std::string_view kPinMarker = "#sha256=";
constexpr std::string_view kPinnedCodeMarker = "&code=";
// Two hex digits for each of the 32 bytes of a SHA-256 digest.
constexpr size_t kPinHexChars = 64;

// The method name also selects the wording for 404 and 409: a 404 to "claim" concerns the code, a
// 404 to another method concerns the pairing. A new method falls into the second wording unless it
// gets its own case.
Error hubRefused(std::string_view method, int status) {
  std::string why;
  switch (status) {
    case 400:
      why = "it found the request malformed";
      break;
    case 401:
      why = "it did not accept this phone's token";
      break;
    case 403:
      why = "the Origin or content type did not match the hub (check -hub and -origin)";
      break;
    case 404:
      why = method == "claim" ? "the pairing code is unknown, expired or already claimed"
                              : "this computer is not paired with this phone";
      break;
    case 409:
      why = method == "claim" ? "this phone already has 16 computers"
                              : "the computer is offline or has just reconnected; try again";
      break;
    case 429:
      why = "too many attempts at once; wait a minute";
      break;
    case 503:
      why = "it could not save its records";
      break;
    case 504:
      why = "the computer did not answer in time";
      break;
    default:
      why = "it answered HTTP " + std::to_string(status);
      break;
  }
  return Error::New("the hub refused the " + std::string(method) + ": " + why);
}

int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Drops spaces and keeps every other character, so "1234 5678 9012" becomes "123456789012", while
// a hyphen stays in and is left for the caller's IsCode12 check to judge.
std::string digits(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ') continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

// An empty now_unix, the default, selects the system clock, so now_ is always callable when Call
// stamps a frame.
Phone::Phone(HubClient& hub, PhoneKeys& keys, nowFn now_unix)
    : hub_(hub), keys_(keys), now_(now_unix ? std::move(now_unix) : nowFn(systemNow)) {}

Result<claimOutcome> Phone::claim(std::string_view code) {
  // Parsing the key before the post means an unreadable private key fails here, with the code not
  // yet sent to the hub.
  auto own = crypto::PrivateKey::FromSec1Der(keys_.privateDer.View());
  if (!own) return Fail(own.error());
  link::Frame body;
  body.Code = std::string(code);
  body.Public = link::PublicText(own->PublicHalf());
  auto answer = hub_.Post("claim", keys_.token, link::EncodeFrame(body));
  if (!answer) return Fail(answer.error());
  if (answer->status != 200) return Fail(hubRefused("claim", answer->status));
  auto reply = link::DecodeFrame(answer->body);
  if (!reply || reply->Type != link::kTypeClaim || !link::IsHexId32(reply->ID))
    return Fail(Error::New("the hub's answer to the claim is not a claim frame"));
  // The owner number is a function of our own token; a hub that names another
  // one would bind the keys to an account that is not ours.
  if (reply->Owner != ownerNumber(keys_.token))
    return Fail(Error::New("the hub answered the claim with another phone's owner number"));
  auto derived = endpoint::Derive(*own, reply->Public, reply->ID, reply->Owner);
  if (!derived) return Fail(Error::New("the computer's public key is not valid P-256"));
  Pairing p;
  p.id = reply->ID;
  p.owner = reply->Owner;
  p.up = derived->keys.Up;
  p.down = derived->keys.Down;
  // Reached only after every check has passed, so a failed claim leaves the keys unchanged even
  // when the hub has answered 200.
  keys_.put(std::move(p));
  return claimOutcome{reply->ID, derived->check};
}

Result<std::vector<Computer>> Phone::Devices() {
  auto answer = hub_.Post("devices", keys_.token, "{}");
  if (!answer) return Fail(answer.error());
  if (answer->status != 200) return Fail(hubRefused("devices", answer->status));
  // With an error_code, parse reports malformed text through ec instead of throwing.
  boost::system::error_code ec;
  json::value v = json::parse(answer->body, ec);
  if (ec || !v.is_array()) return Fail(Error::New("the hub's device list is not a JSON array"));
  std::vector<Computer> out;
  for (const auto& item : v.as_array()) {
    if (!item.is_object()) return Fail(Error::New("the hub's device list holds a non-object"));
    const auto& o = item.as_object();
    Computer c;
    // A missing or non-string field becomes an empty string rather than failing the list; an entry
    // without a session is then turned down by sessionOf.
    auto text = [&](std::string_view key) {
      auto* x = o.if_contains(key);
      return x && x->is_string() ? std::string(x->as_string()) : std::string();
    };
    c.id = text("id");
    c.os = text("os");
    c.name = text("name");
    c.session = text("session");
    auto* online = o.if_contains("online");
    // Only a JSON true counts as online; a missing field, 1 or "true" reads as offline.
    c.online = online && online->is_bool() && online->as_bool();
    out.push_back(std::move(c));
  }
  return out;
}

Status Phone::forget(std::string_view id) {
  link::Frame body;
  body.ID = std::string(id);
  auto answer = hub_.Post("forget", keys_.token, link::EncodeFrame(body));
  if (!answer) return Fail(answer.error());
  if (answer->status == 404) return Fail(errNotPairedAtHub());
  if (answer->status != 200) return Fail(hubRefused("forget", answer->status));
  // A session cached for another computer stays valid and is kept.
  if (sessionID_ == id) refresh();
  return Ok();
}

// The cache holds one computer, so calls to A, B and then A again fetch the device list three
// times.
Result<std::string> Phone::sessionOf(std::string_view id) {
  // The emptiness test is what makes refresh() work, since that clears session_ but leaves
  // sessionID_ in place.
  if (sessionID_ == id && !session_.empty()) return session_;
  auto list = Devices();
  if (!list) return Fail(list.error());
  for (const auto& c : *list) {
    if (c.id != id) continue;
    if (!c.online || !link::IsHexId32(c.session))
      return Fail(Error::New("the computer " + std::string(id) + " is not online"));
    sessionID_ = c.id;
    session_ = c.session;
    return session_;
  }
  return Fail(Error::New("the hub does not list the computer " + std::string(id) +
                         " for this phone (forgotten, or paired elsewhere)"));
}

Result<std::string> Phone::Call(const Pairing& pairing, std::string_view request) {
  auto session = sessionOf(pairing.id);
  if (!session) return Fail(session.error());
  link::Frame f;
  f.Type = std::string(link::kTypeRequest);
  f.ID = pairing.id;
  f.Session = *session;
  // A fresh random RID for each call lets the check on the reply tell this request from earlier
  // ones in the same session.
  f.RID = link::Random(link::kIdBytes);
  f.At = now_();
  // f must be complete before this step: seal takes its fields as they stand, and the reply is
  // later compared with the same f.
  auto sealed = endpoint::seal(pairing.up.View(), request, f);
  if (!sealed) return Fail(sealed.error());
  auto answer = hub_.Post("call", keys_.token, link::EncodeFrame(*sealed));
  if (!answer) return Fail(answer.error());
  if (answer->status != 200) {
    // A 409 means the computer's connection changed under us: ask anew next time.
    if (answer->status == 409) refresh();
    // The call is not repeated here, even after a 409; the caller decides whether to send the
    // request again.
    return Fail(hubRefused("call", answer->status));
  }
  auto reply = link::DecodeFrame(answer->body);
  // The answer must be the computer's response to exactly this request; the
  // box is then opened under the reply's own routing fields, so a hub cannot
  // pass off another request's answer as this one's.
  if (!reply || reply->Type != link::kTypeResponse || reply->ID != f.ID ||
      reply->Session != f.Session || reply->RID != f.RID || reply->At != f.At)
    return Fail(Error::New("the hub's answer does not belong to this request"));
  auto plain = endpoint::openBox(pairing.down.View(), *reply);
  if (!plain)
    return Fail(Error::New("the computer's answer did not open with this pairing's keys"));
  return std::move(*plain);
}

// Built once, on first use, and kept for the life of the program, so the returned reference does
// not dangle.
const Error& errNotPairedAtHub() {
  static const Error e = hubRefused("forget", 404);
  return e;
}

// Unwraps a link first, then tries the pinned form, then the relay form, and otherwise takes the
// whole text as the code. Outputs the text does not supply are left untouched, and either pointer
// may be null. They are written before the code itself is checked, so read them only on success.
Result<std::string> parsePairingText(std::string_view text, std::string* origin, std::string* pin) {
  static const Error bad =
      Error::New("give the 12-digit pairing code, or the connection string the computer printed");
  // Declared outside the branch because text becomes a view into it and is read until the end of
  // the function.
  std::string decoded;
  text = TrimSpace(text);
  if (text.starts_with(kPairLinkPrefix)) {
    auto d = crypto::Base64UrlDecode(text.substr(kPairLinkPrefix.size()));
    if (!d) return Fail(bad);
    decoded = std::move(*d);
    text = decoded;
  }
  // A LAN direct string carries the certificate's digest, and its code after
  // it: ORIGIN "#sha256=" 64 hex "&code=" CODE.
  if (size_t at = text.find(kPinMarker); at != std::string_view::npos) {
    std::string_view digest = text.substr(at + kPinMarker.size(), kPinHexChars);
    // substr throws when it starts past the end, so the start is capped. For "h#sha256=ab", 1 + 8
    // + 64 = 73 is cut to the length 11, rest is empty and the text is refused.
    std::string_view rest =
        text.substr(std::min(text.size(), at + kPinMarker.size() + kPinHexChars));
    if (!link::IsHex64(digest) || !rest.starts_with(kPinnedCodeMarker)) return Fail(bad);
    if (origin) *origin = std::string(text.substr(0, at));
    if (pin) *pin = std::string(digest);
    text = rest.substr(kPinnedCodeMarker.size());
  } else if (size_t at = text.find(kCodeMarker); at != std::string_view::npos) {
    // The marker must begin at the first '#': in "h#x#code=1" the marker is at 3 but a '#' stands
    // at 1, so the text is refused.
    if (text.find('#') < at) return Fail(bad);
    if (origin) *origin = std::string(text.substr(0, at));
    text = text.substr(at + kCodeMarker.size());
  }
  std::string code = digits(text);
  if (!link::IsCode12(code)) return Fail(bad);
  return code;
}

}  // namespace pellio::phone
