#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace pellio::platform {
namespace {

std::optional<std::string> Absolute(const char* value) {
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> Home() {
  if (auto h = Absolute(std::getenv("HOME"))) return h;
  // A service started without HOME still has a password entry.
  struct passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr) return std::nullopt;
  return Absolute(pw->pw_dir);
}

std::optional<std::string> XdgFolder(const char* variable, std::string_view fallback) {
  // The XDG rule: a relative value is invalid and is ignored.
  if (auto v = Absolute(std::getenv(variable))) return v;
  auto home = Home();
  if (!home) return std::nullopt;
  std::string out = *home;
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out == "/") out.clear();
  out += "/";
  out += fallback;
  return out;
}

}  // namespace

std::optional<std::string> ConfigHome() { return XdgFolder("XDG_CONFIG_HOME", ".config"); }
std::optional<std::string> CacheHome() { return XdgFolder("XDG_CACHE_HOME", ".cache"); }

}  // namespace pellio::platform
