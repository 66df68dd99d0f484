/*
 * Converts text between UTF-8 and UTF-16 and wraps the Windows calls for error messages,
 * environment variables, the user's SID, private security attributes and C runtime descriptors.
 * Conversions and environment reads ask for the size first, then fill a buffer of that size. Paths
 * and error texts pass through the same two converters, and the private attributes are built from
 * the SID text.
 */
#include "platform/wide_windows.h"

#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <cstdlib>
#include <vector>

namespace pellio::platform {

std::optional<std::wstring> widen(std::string_view utf8) {
  // MultiByteToWideChar returns 0 for a zero length, which the check below would take for invalid
  // text.
  if (utf8.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                              static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  // The count has no terminator, as an explicit length was passed: the two bytes of "é" give n =
  // 1.
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                      out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

// Empty input gives an empty path too, so a caller testing empty() refuses both cases alike.
std::filesystem::path pathOf(std::string_view utf8) {
  auto w = widen(utf8);
  return w ? std::filesystem::path(*w) : std::filesystem::path();
}

std::string utf8Of(const std::filesystem::path& p) { return narrow(p.native()); }

std::unexpected<Error> sysFail(std::string_view what, DWORD code) {
  wchar_t* msg = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::wstring text = n > 0 && msg ? std::wstring(msg, n) : L"error " + std::to_wstring(code);
  if (msg) LocalFree(msg);
  // System messages usually end in a period and a line break: "Access is denied.\r\n" becomes
  // "Access is denied".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.'))
    text.pop_back();
  return Fail(std::string(what) + ": " + narrow(text));
}

std::optional<std::wstring> envW(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  // This count includes the terminator, the next does not: for "abc" n is 4, then 3. A variable
  // set to nothing gives 1, then 0, hence an empty string.
  std::wstring out(n, L'\0');
  n = GetEnvironmentVariableW(name, out.data(), n);
  out.resize(n);
  return out;
}

std::wstring userSidText() {
  ownedHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.h)) return L"";
  DWORD size = 0;
  // Expected to fail: it only reports in `size` how many bytes are needed.
  GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (size == 0 || !GetTokenInformation(token.h, TokenUser, buf.data(), size, &size)) return L"";
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text))
    return L"";
  std::wstring out(text);
  LocalFree(text);
  return out;
}

privateAttributes::privateAttributes() {
  std::wstring sid = userSidText();
  // Leaving early keeps ok_ false, so get() returns null.
  if (sid.empty()) return;
  // A protected list (no entries inherited from the parent folder): full
  // access for this user and the system account, nobody else; new files
  // and folders below inherit it.
  std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr))
    return;
  sa_.nLength = sizeof sa_;
  // The system allocated it with LocalAlloc; this object frees it, so it must outlive every use of
  // get().
  sa_.lpSecurityDescriptor = sd;
  sa_.bInheritHandle = FALSE;
  ok_ = true;
}

privateAttributes::~privateAttributes() {
  if (sa_.lpSecurityDescriptor) LocalFree(sa_.lpSecurityDescriptor);
}

int descriptorOf(HANDLE h) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  // On success the descriptor owns `h`, so the caller must not close `h` itself in either case.
  if (fd < 0) CloseHandle(h);
  return fd;
}

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

}  // namespace pellio::platform
