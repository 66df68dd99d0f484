#include "base/text.h"
#include "platform/identity.h"
#include "platform/wide_windows.h"

namespace pellio::platform {

uint32_t UserId() {
  // The relative id that ends the user's SID: unique among the accounts of
  // this computer or domain, as a Unix user id is.
  std::wstring sid = userSidText();
  size_t dash = sid.rfind(L'-');
  if (dash == std::wstring::npos) return 0;
  return static_cast<uint32_t>(std::wcstoul(sid.c_str() + dash + 1, nullptr, 10));
}

std::string machineId() {
  // Set once when Windows is installed; the 64-bit view, whatever this
  // program's own bitness.
  wchar_t value[128];
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                   RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, value, &size) != ERROR_SUCCESS)
    return "";
  return std::string(TrimSpace(narrow(value)));
}

std::string_view OsName() { return "windows"; }

std::string_view DefaultDeviceName() { return "Windows 电脑"; }

}  // namespace pellio::platform
