// On Windows the user's data protection is the system's own: the sealed bytes
// are CryptProtectData's output, which only this user's logon on this
// computer (or the user's roaming credentials) can open. No key file is kept.
// Each needs the one before it.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <dpapi.h>
// clang-format on

#include "platform/folders.h"
#include "platform/identity.h"
#include "platform/protect.h"
#include "platform/wide_windows.h"

namespace pellio::platform {
namespace {

// Hands the system's output over and wipes its copy.
std::string takeBlob(DATA_BLOB& out) {
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return bytes;
}

DATA_BLOB blobOf(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

}  // namespace

Result<ProtectionScope> CurrentScope() {
  auto config = ConfigHome();
  if (!config) return Fail("no configuration folder");
  return ProtectionScope{*config + "\\pellio\\keys", machineId(), UserId()};
}

// The system binds the bytes to the logged-on user itself; the scope names
// that same user and adds nothing the system would check.
Result<std::string> Protect(const ProtectionScope&, std::string_view plain) {
  if (plain.empty()) return Fail("nothing to protect");
  if (plain.size() > MAXDWORD) return Fail("too much to protect");
  DATA_BLOB in = blobOf(plain);
  DATA_BLOB out{};
  // No description: it would stand in the blob in the clear. UI_FORBIDDEN: a
  // console or background run must never be held by a dialog.
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return sysFail("protect");
  return takeBlob(out);
}

Result<std::string> Unprotect(const ProtectionScope&, std::string_view sealed) {
  if (sealed.empty()) return Fail("nothing to open");
  if (sealed.size() > MAXDWORD) return Fail("protected data too large");
  DATA_BLOB in = blobOf(sealed);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return sysFail("unprotect");
  return takeBlob(out);
}

// The system's protection needs no folder: these work wherever CurrentScope
// would fail.
Result<std::string> Protect(std::string_view plain) { return Protect(ProtectionScope{}, plain); }

Result<std::string> Unprotect(std::string_view sealed) {
  return Unprotect(ProtectionScope{}, sealed);
}

}  // namespace pellio::platform
