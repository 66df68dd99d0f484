#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace pellio::platform {
namespace {

std::optional<std::string> absolute(const char* value) {
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> home() {
  if (auto h = absolute(std::getenv("HOME"))) return h;
  // A service started without HOME still has a password entry.
  struct passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr) return std::nullopt;
  return absolute(pw->pw_dir);
}

std::optional<std::string> xdgFolder(const char* variable, std::string_view fallback) {
  // The XDG rule: a relative value is invalid and is ignored.
  if (auto v = absolute(std::getenv(variable))) return v;
  auto homeDir = home();
  if (!homeDir) return std::nullopt;
  std::string out = *homeDir;
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out == "/") out.clear();
  out += "/";
  out += fallback;
  return out;
}

}  // namespace

std::optional<std::string> ConfigHome() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }
std::optional<std::string> CacheHome() { return xdgFolder("XDG_CACHE_HOME", ".cache"); }

}  // namespace pellio::platform
