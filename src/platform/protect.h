// User-scoped data protection: bytes sealed here can be opened only by the
// same user on the same computer.
//
// The bytes are sealed with AES-256-GCM under a random 256-bit key kept in a
// file only the user can read ("<config>/pellio/keys/protect.key", 0600, in a
// 0700 folder). The computer's identity and the user id are bound in as
// additional data, so a copy of the sealed bytes (or of the whole folder) on
// another computer, or another user's key, cannot open them.
//
// Format: version byte 1, 12-byte nonce, ciphertext, 16-byte tag.
//
// Thread safety: any thread; two processes creating the key at once agree on
// one key (the first to publish it wins).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellio::platform {

// Where the protection key lives: "<folder>/protect.key".
struct ProtectionScope {
  std::string keyFolder;  // absolute
  std::string machine;    // the computer's identity
  uint32_t user = 0;      // the user id
};

// The scope of this process: the key folder below the configuration folder,
// this computer and this user. Fails when the configuration folder is unknown.
Result<ProtectionScope> CurrentScope();

// Seals `plain`, creating the key on first use. Empty input fails.
Result<std::string> Protect(const ProtectionScope& scope, std::string_view plain);
// Opens what Protect sealed. Fails on empty input, an unknown version, a
// missing key, or bytes sealed for another user, computer or key. The caller
// owns (and should wipe) the returned plaintext.
Result<std::string> Unprotect(const ProtectionScope& scope, std::string_view sealed);

// The same in the current scope.
Result<std::string> Protect(std::string_view plain);
Result<std::string> Unprotect(std::string_view sealed);

}  // namespace pellio::platform
