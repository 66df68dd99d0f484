/*
 * Asks the kernel for the user and small text files for the computer, read afresh on each
 * machineId call.
 */
#include "platform/identity.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/text.h"

namespace pellio::platform {

uint32_t UserId() { return static_cast<uint32_t>(::getuid()); }

namespace {

// The first line of a small text file, or "" when it cannot be read.
std::string firstLine(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[256];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return "";
  std::string_view text(buf, static_cast<size_t>(n));
  // With no newline, find returns npos and substr keeps all that was read, at most 256 bytes.
  return std::string(text.substr(0, text.find('\n')));
}

}  // namespace

std::string machineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string id(TrimSpace(firstLine(path)));
    // A missing or blank first file falls through to the second.
    if (!id.empty()) return id;
  }
  return "";
}

std::string_view OsName() { return "linux"; }

std::string_view DefaultDeviceName() { return "Linux 电脑"; }

}  // namespace pellio::platform
