// The phone's side of the protocol, as a real phone app speaks it: claiming a
// pairing code, deriving the session keys and the check code, sealed calls to
// a paired computer through the hub, and the device list.
//
// Ownership: a Phone borrows its HubClient and PhoneKeys; both must outlive it.
// claim() changes the borrowed PhoneKeys; saving them is the caller's job.
// Thread safety: not thread-safe (the HubClient is not).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pellio-phone/hub_client.h"
#include "pellio-phone/keyfile.h"

namespace pellio::phone {

struct claimOutcome {
  std::string id;     // the computer's device ID
  std::string check;  // the six-digit code the phone shows its user
};

// One entry of the hub's device list.
struct Computer {
  std::string id, os, name, session;
  bool online = false;
};

class Phone {
 public:
  using nowFn = std::function<int64_t()>;  // Unix seconds

  Phone(HubClient& hub, PhoneKeys& keys, nowFn now_unix = nullptr);

  // Claims `code` (12 digits), agrees keys with the computer and records the
  // pairing in the borrowed keys.
  Result<claimOutcome> claim(std::string_view code);

  // The hub's list of this phone's computers.
  Result<std::vector<Computer>> Devices();

  // Unpairs the computer `id` at the hub. The local keys are left alone.
  // Fails with errNotPairedAtHub() when the hub pairs no such computer with
  // this phone.
  Status forget(std::string_view id);

  // Seals `request` (a request record as JSON text) for the computer of
  // `pairing`, sends it through the hub and returns the opened answer. The
  // computer's current session is asked of the hub once and then reused;
  // refresh() forgets it.
  Result<std::string> Call(const Pairing& pairing, std::string_view request);
  void refresh() { session_.clear(); }
  // Uses `session` for the computer `id` without asking the hub.
  void UseSession(std::string id, std::string session) {
    sessionID_ = std::move(id);
    session_ = std::move(session);
  }

 private:
  Result<std::string> sessionOf(std::string_view id);

  HubClient& hub_;
  PhoneKeys& keys_;
  nowFn now_;
  std::string sessionID_;  // the computer session_ belongs to
  std::string session_;
};

// Reads the pairing code out of what the computer shows: the 12 digits
// themselves (blanks allowed between the groups), the relay connection string
// ORIGIN "#code=" CODE, or the link "pellio://pair/" followed by URL-safe
// Base64 of that string, or the LAN direct connection string ORIGIN
// "#sha256=" HEX "&code=" CODE, which pins the hub's certificate. Sets
// `*origin` when the text names the hub and `*pin` (64 lowercase hex digits)
// when it pins one.
Result<std::string> parsePairingText(std::string_view text, std::string* origin,
                                     std::string* pin = nullptr);
const Error& errNotPairedAtHub();

}  // namespace pellio::phone
