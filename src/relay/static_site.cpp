/*
 * Maps a request path to a file on disk and the labels it is served with. The path is compared
 * whole with fixed lists, first the web front's, then the downloads area's, so "/mobile/../x" or
 * an unlisted file in either folder yields nothing. The disk is not touched: a listed name is
 * returned whether or not its file exists.
 */
#include "relay/static_site.h"

#include <algorithm>
#include <iterator>

namespace pellio::relay {
namespace {

// The last dot decides, case included: "icon-192.png" gives ".png", while a name without a dot or
// with an unlisted ending gets the general binary type.
std::string_view contentTypeOf(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

}  // namespace

std::optional<fileAnswer> staticFile(std::string_view path, const std::string& web,
                                     const std::string& downloads) {
  static constexpr std::string_view kWebFiles[] = {"/",
                                                   "/mobile/",
                                                   "/mobile/updates.json",
                                                   "/mobile/app.css",
                                                   "/mobile/icon-192.png",
                                                   "/mobile/icon-512.png",
                                                   "/mobile/connection.svg",
                                                   "/mobile/downloads.js"};
  if (!web.empty() && std::ranges::find(kWebFiles, path) != std::end(kWebFiles)) {
    // "/mobile/" is 8 characters long, so "/mobile/app.css" becomes "app.css". A new entry in
    // kWebFiles must start with that prefix: substr throws when the path is shorter than 8.
    std::string name =
        path == "/" || path == "/mobile/" ? "index.html" : std::string(path.substr(8));
    return fileAnswer{web, web + "/" + name, std::string(contentTypeOf(name)), ""};
  }
  static constexpr std::string_view kDownloadsPrefix = "/mobile/downloads/";
  static constexpr std::string_view kDownloads[] = {"companion-windows-amd64.exe",
                                                    "companion-windows-arm64.exe",
                                                    "companion-linux-amd64",
                                                    "companion-linux-arm64",
                                                    "SHA256SUMS",
                                                    "Pellio.apk"};
  if (downloads.empty() || !path.starts_with(kDownloadsPrefix)) return std::nullopt;
  // The bare prefix leaves an empty name, which is not in the list and so yields nothing.
  std::string_view name = path.substr(kDownloadsPrefix.size());
  if (std::ranges::find(kDownloads, name) == std::end(kDownloads)) return std::nullopt;
  // contentTypeOf would label both of the special names here as general binary data.
  std::string type = name == "Pellio.apk"   ? "application/vnd.android.package-archive"
                     : name == "SHA256SUMS" ? "text/plain; charset=utf-8"
                                            : "application/octet-stream";
  // The file name goes unquoted, which works because the listed names hold only letters, digits,
  // dots and hyphens; one with a space would need quotes.
  return fileAnswer{downloads, downloads + "/" + std::string(name), type,
                    "attachment; filename=" + std::string(name)};
}

}  // namespace pellio::relay
