#include <shlobj.h>

#include "platform/folders.h"
#include "platform/wide_windows.h"

namespace pellio::platform {
namespace {

// An absolute folder: a drive path ("C:\...") or a share ("\\server\...").
bool isAbsolute(const std::wstring& p) { return std::filesystem::path(p).is_absolute(); }

// The environment's value first (as the system sets it for the user, and as
// a test or a portable setup may move it), else the shell's known folder.
std::optional<std::string> appFolder(const wchar_t* variable, REFKNOWNFOLDERID id) {
  if (auto v = envW(variable); v && isAbsolute(*v)) return narrow(*v);
  wchar_t* known = nullptr;
  std::optional<std::string> out;
  if (SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &known) == S_OK && known &&
      isAbsolute(known))
    out = narrow(known);
  CoTaskMemFree(known);
  return out;
}

}  // namespace

std::optional<std::string> ConfigHome() { return appFolder(L"APPDATA", FOLDERID_RoamingAppData); }
std::optional<std::string> CacheHome() { return appFolder(L"LOCALAPPDATA", FOLDERID_LocalAppData); }

}  // namespace pellio::platform
