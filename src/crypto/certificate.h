// Self-signed TLS server identities: a new P-256 key with a certificate
// for one IPv4 address, and the check that a stored pair still holds.
//
// Certificates travel as DER bytes, private keys as SEC 1 (RFC 5915) DER
// bytes, both in std::string.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellio::crypto {

// A certificate and the private key that goes with it.
struct ServerIdentity {
  std::string certificate;  // X.509, DER
  std::string privateKey;   // SEC 1 EC private key, DER
};

// How long a new self-signed certificate lasts, and how far back it starts
// (so a phone whose clock runs a little behind still accepts it).
inline constexpr int kSelfSignedYears = 5;
inline constexpr std::chrono::hours kSelfSignedBackdate{24};

// A new P-256 key and a certificate signed by it (ECDSA with SHA-256) whose
// subject is only the common name `commonName`, whose one subject
// alternative name is the IP address `ipv4`, valid from `now` minus the
// backdate to the same calendar date and time `kSelfSignedYears` later, for
// digital signatures and server authentication only, and not a CA.
Result<ServerIdentity> NewSelfSigned(std::string_view commonName, std::array<uint8_t, 4> ipv4,
                                     std::chrono::system_clock::time_point now);

// Whether `id` can serve TLS for the address `ipText` at `now`: the key parses
// as SEC 1 and the certificate as X.509 (nothing left over), the key's
// public half is the certificate's, the address is among its IP addresses,
// `now` lies within its validity, and it verifies with its own key.
bool IdentityHolds(const ServerIdentity& id, std::string_view ipText,
                   std::chrono::system_clock::time_point now);

}  // namespace pellio::crypto
