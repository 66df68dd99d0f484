// The user's folders for configuration and caches.
//
// Thread safety: reads the environment; safe while nobody changes it.
#pragma once

#include <optional>
#include <string>

namespace pellio::platform {

// $XDG_CONFIG_HOME, else $HOME/.config; nothing when neither gives an
// absolute path (a relative setting would depend on the current folder).
std::optional<std::string> ConfigHome();
// $XDG_CACHE_HOME, else $HOME/.cache; the same rule.
std::optional<std::string> CacheHome();

}  // namespace pellio::platform
