/*
 * Turns one key agreement into two session keys and a short code people can compare. Derive
 * validates the peer's key, computes the shared secret and expands it three times under one salt;
 * only the label differs, which separates the outputs.
 */
#include "endpoint/keys.h"

#include <cstdio>

#include "link/frame.h"

namespace pellio::endpoint {
namespace {

constexpr uint32_t kCheckModulus = 1'000'000;  // six decimal digits

std::string salt(int64_t owner, std::string_view device_id) {
  // Binding the salt to the owner and the computer gives every pairing its own
  // keys even if a key pair were ever reused.
  std::string out = "mobile-v1|";
  out += std::to_string(owner);
  // Without the separator, owner 1 with device "23" and owner 12 with device "3" would give the
  // same salt.
  out += '|';
  out += device_id;
  return out;
}

std::string checkCode(std::string_view material) {
  const auto* b = reinterpret_cast<const unsigned char*>(material.data());
  // Reads four bytes unchecked, so `material` must hold at least that many; Derive passes
  // kKeyBytes.
  const uint32_t n = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  char digits[kCheckCodeDigits + 1];
  // Bytes 00 0F 42 47 are 1,000,007, which leaves 7 and prints as "000007".
  std::snprintf(digits, sizeof digits, "%06u", static_cast<unsigned>(n % kCheckModulus));
  return std::string(digits, kCheckCodeDigits);
}

}  // namespace

Result<Derived> Derive(const crypto::PrivateKey& own, std::string_view peer_public,
                       std::string_view device_id, int64_t owner) {
  auto peer = link::Public(peer_public);
  if (!peer) return Fail(peer.error());
  auto shared = own.SharedSecret(*peer);
  if (!shared) return Fail(shared.error());
  const std::string pairSalt = salt(owner, device_id);
  auto up = crypto::Hkdf(pairSalt, shared->View(), "up", kKeyBytes);
  auto down = crypto::Hkdf(pairSalt, shared->View(), "down", kKeyBytes);
  auto check = crypto::Hkdf(pairSalt, shared->View(), "check", kKeyBytes);
  // No result is dereferenced until all three have succeeded.
  if (!up) return Fail(up.error());
  if (!down) return Fail(down.error());
  if (!check) return Fail(check.error());
  Derived d;
  d.keys.Up = std::move(*up);
  d.keys.Down = std::move(*down);
  d.check = checkCode(check->View());
  return d;
}

}  // namespace pellio::endpoint
