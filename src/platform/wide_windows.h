// The one boundary between this program's UTF-8 text and the UTF-16 of the
// Windows API, and the small helpers every Windows backend shares. Only the
// Windows backends of this folder include it.
//
// Thread safety: any thread.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellio::platform {

// UTF-16 of `utf8`; nothing when `utf8` is not valid UTF-8 (a path or
// argument that cannot be what the caller meant must not be guessed at).
std::optional<std::wstring> widen(std::string_view utf8);
// UTF-8 of `utf16`; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

// A path built from UTF-16: MinGW's std::filesystem::path does not decode
// UTF-8 from a std::string. Empty when `utf8` is not valid UTF-8.
std::filesystem::path pathOf(std::string_view utf8);
// The UTF-8 form of `p`.
std::string utf8Of(const std::filesystem::path& p);

// "what: <the system's message for `code`>".
std::unexpected<Error> sysFail(std::string_view what, DWORD code = GetLastError());

// The value of environment variable `name`, or nothing when it is unset.
std::optional<std::wstring> envW(const wchar_t* name);

// Security attributes whose descriptor lets only the current user (and the
// system) in, for the files and folders that hold pairing secrets.
class privateAttributes {
 public:
  privateAttributes();
  ~privateAttributes();
  privateAttributes(const privateAttributes&) = delete;
  privateAttributes& operator=(const privateAttributes&) = delete;
  // Nothing when the descriptor could not be built (the caller then fails).
  SECURITY_ATTRIBUTES* get() { return ok_ ? &sa_ : nullptr; }

 private:
  SECURITY_ATTRIBUTES sa_{};
  bool ok_ = false;
};

// The current user's SID as text ("S-1-5-21-..."), or "" when unknown.
std::wstring userSidText();

// Closes a handle on every way out.
struct ownedHandle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ownedHandle() = default;
  explicit ownedHandle(HANDLE x) : h(x) {}
  ownedHandle(const ownedHandle&) = delete;
  ownedHandle& operator=(const ownedHandle&) = delete;
  ~ownedHandle() { reset(); }
  bool ok() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  HANDLE release() {
    HANDLE x = h;
    h = INVALID_HANDLE_VALUE;
    return x;
  }
  void reset(HANDLE x = INVALID_HANDLE_VALUE) {
    if (ok()) CloseHandle(h);
    h = x;
  }
};

// A C runtime descriptor that owns `h` (the headers keep descriptors as
// int); -1 when the runtime refuses it, and `h` is then closed.
int descriptorOf(HANDLE h);
// The handle behind a descriptor made by descriptorOf.
HANDLE handleOf(int fd);

}  // namespace pellio::platform
