// What the phone stand-in remembers between runs: its bearer token toward the
// hub, its P-256 key, and the session keys of every computer it paired.
//
// The file is JSON, readable only by its owner (mode 0600), rewritten whole
// in one step on every change:
//   {"hub": ORIGIN, ["pin": HEX,] "token": "pl2_...", "private": BASE64(SEC 1 DER),
//    "computers": [{"id": ID, "owner": N, "up": BASE64, "down": BASE64}, ...]}
//
// Thread safety: plain values; the functions share no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/crypto.h"

namespace pellio::phone {

// The token prefix that the hub expects in front of 64 hexadecimal digits.
inline constexpr std::string_view kTokenPrefix = "pl2_";

struct Pairing {
  std::string id;  // the computer's device ID
  int64_t owner = 0;
  crypto::Secret up;    // seals phone-to-computer boxes
  crypto::Secret down;  // opens computer-to-phone boxes
};

struct PhoneKeys {
  std::string hub;  // origin of the hub the phone last used
  std::string pin;  // that hub's pinned certificate (SHA-256 hex), or empty
  std::string token;
  crypto::Secret privateDer;  // SEC 1 DER of the phone's P-256 key
  std::vector<Pairing> computers;

  // The pairing with `id`; with an empty `id`, the only (or last) one.
  const Pairing* Find(std::string_view id) const;
  // Adds `p`, replacing an earlier pairing with the same computer.
  void put(Pairing p);
  // Removes the pairing with `id`; false when there was none.
  bool remove(std::string_view id);
};

// A new identity: a fresh token and key, no computers.
Result<PhoneKeys> newPhoneKeys(std::string hub);

// Reads `path`. A missing file is std::nullopt (not an error); a damaged one
// is an error naming the file.
Result<std::optional<PhoneKeys>> LoadPhoneKeys(const std::string& path);

// Writes `keys` to `path` (owner-only, atomically).
Status savePhoneKeys(const std::string& path, const PhoneKeys& keys);

// The two values by which a hub knows a phone, derived from its token: the
// SHA-256 of the whole token as 64 lowercase hexadecimal characters, and the
// owner number (the digest's first 8 bytes, big-endian, shifted right by 12
// bits, plus 1).
std::string phoneHash(std::string_view token);
int64_t ownerNumber(std::string_view token);

}  // namespace pellio::phone
