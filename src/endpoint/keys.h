// Session keys agreed at pairing, and the check code that the user compares
// between the phone's and the computer's screens.
//
// Thread safety: Keys is a plain value; Derive may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/crypto.h"

namespace pellio::endpoint {

inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kCheckCodeDigits = 6;

// The pair of AES-256 session keys of one pairing. Both are wiped when the
// value is destroyed.
struct Keys {
  crypto::Secret Up;    // seals phone-to-computer boxes ("request" frames)
  crypto::Secret Down;  // seals computer-to-phone boxes ("response" frames)
};

// What both sides of a pairing derive from their key agreement.
struct Derived {
  Keys keys;
  std::string check;  // six decimal digits, leading zeros kept
};

// Agrees keys with the peer: P-256 Diffie-Hellman of `own` with the peer's
// public key text (standard Base64 of the uncompressed point), then
// HKDF-SHA-256 with the salt "mobile-v1|<owner>|<device_id>" and the labels
// "up", "down" and "check" (32 bytes each). The check code is the first four
// bytes of the "check" material, big-endian, modulo 1,000,000.
// Both sides get the same result: the computer passes its private key and the
// phone's public key, the phone its own private key and the computer's public
// key; `device_id` is always the computer's device ID.
// Fails when the peer's key does not decode or the agreement fails.
Result<Derived> Derive(const crypto::PrivateKey& own, std::string_view peer_public,
                       std::string_view device_id, int64_t owner);

}  // namespace pellio::endpoint
