// The public relay's own web site: the web front's files and the downloads
// area, each a fixed list of names inside a folder given at start-up. LAN
// direct mode serves neither.
//
// Thread safety: pure functions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pellio::relay {

class fileRoutes;

// A static file to answer with: where it lies and how it is labelled.
struct fileAnswer {
  std::string folder;  // the folder it must lie in, links resolved
  std::string path;    // folder + "/" + its name
  std::string type;
  std::string disposition;  // empty: none
};

// The file that `path` names in the web front `web` or the downloads area
// `downloads` (either empty for none), if it names one.
std::optional<fileAnswer> staticFile(std::string_view path, const std::string& web,
                                     const std::string& downloads);

// The front's file routes for `web` and `downloads` (null when both are
// empty), for Options::files.
std::shared_ptr<const fileRoutes> staticSite(std::string web, std::string downloads);

}  // namespace pellio::relay
