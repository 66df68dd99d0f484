#include <shlobj.h>

#include "platform/folders.h"
#include "platform/wide_windows.h"

namespace pellio::platform {
namespace {

// An absolute folder: a drive path ("C:\...") or a share ("\\server\...").
bool IsAbsolute(const std::wstring& p) { return std::filesystem::path(p).is_absolute(); }

// The environment's value first (as the system sets it for the user, and as
// a test or a portable setup may move it), else the shell's known folder.
std::optional<std::string> AppFolder(const wchar_t* variable, REFKNOWNFOLDERID id) {
  if (auto v = EnvW(variable); v && IsAbsolute(*v)) return Narrow(*v);
  wchar_t* known = nullptr;
  std::optional<std::string> out;
  if (SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &known) == S_OK && known &&
      IsAbsolute(known))
    out = Narrow(known);
  CoTaskMemFree(known);
  return out;
}

}  // namespace

std::optional<std::string> ConfigHome() { return AppFolder(L"APPDATA", FOLDERID_RoamingAppData); }
std::optional<std::string> CacheHome() { return AppFolder(L"LOCALAPPDATA", FOLDERID_LocalAppData); }

}  // namespace pellio::platform
