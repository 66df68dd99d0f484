// Sealed boxes: AES-256-GCM over a phone request or a computer response,
// bound to the routing fields of the frame that carries it.
//
// Box text: standard padded Base64 of nonce (12 bytes, fresh per box) ||
// ciphertext || tag (16 bytes). The additional authenticated data is
// "v1|<type>|<id>|<session>|<rid>|<at>" taken from the carrying frame, so a
// box cannot be moved to another frame type, computer, connection, request ID
// or time.
//
// Thread safety: every function may be called from any thread; each call
// builds its own cipher state.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/crypto.h"
#include "link/frame.h"

namespace pellio::endpoint {

inline constexpr size_t kNonceBytes = crypto::kGcmNonceBytes;
inline constexpr size_t kTagBytes = crypto::kGcmTagBytes;

// The additional authenticated data of a box carried by `f`.
std::string additionalData(const link::Frame& f);

// An AES-256-GCM sealer/opener for `key`; fails with errInvalidKey() unless the
// key is exactly 32 bytes.
Result<crypto::AesGcm> newGCM(std::string_view key);

// `f` with `Box` set to the sealed `plaintext` (every other field unchanged).
// Fails with errInvalidKey(), or when the random source fails; nothing is
// returned then.
Result<link::Frame> seal(std::string_view key, std::string_view plaintext, link::Frame f);

// The plaintext sealed in `f.Box` under `key` and `f`'s own routing fields.
// Fails with errInvalidKey(); errBadData() when the box is not Base64 or is
// shorter than nonce plus tag; crypto::AuthenticationFailed() when it does not
// authenticate.
Result<std::string> openBox(std::string_view key, const link::Frame& f);

// As openBox, with an opener already made by newGCM for the key.
Result<std::string> openBoxWith(crypto::AesGcm& gcm, const link::Frame& f);

const Error& errInvalidKey();  // "invalid key"
const Error& errBadData();     // "bad data"

}  // namespace pellio::endpoint
