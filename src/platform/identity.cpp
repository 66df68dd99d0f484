#include "platform/identity.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/text.h"

namespace pellio::platform {

uint32_t UserId() { return static_cast<uint32_t>(::getuid()); }

std::string MachineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::string line;
    std::getline(in, line);
    std::string id(TrimSpace(line));
    if (!id.empty()) return id;
  }
  return "";
}

std::string_view OsName() { return "linux"; }

}  // namespace pellio::platform
