// The grant model: may the phone write into a directory? And the project
// choices it is offered.
//
// A resolved path must be the asked one: byte for byte, or, where the file
// system ignores letter case, another spelling of the very same directory
// (sameDirectoryName). Anything else means a link was on the way.
#include <algorithm>
#include <set>

#include "codex/client.h"
#include "codex/path_forms.h"

namespace pellio::codex {

namespace {

// The directory's identity when it is a directory itself (not a link to
// one): a link swapped in after the path was resolved is refused.
std::optional<platform::FileId> directoryIdentity(const std::string& path) {
  auto info = platform::Lstat(path);
  if (!info || info->kind != platform::FileKind::kDirectory) return std::nullopt;
  return info->id;
}

grant granted(std::string path, platform::FileId id) { return {std::move(path), id, true}; }

}  // namespace

awaitable<Result<trustConfig>> Client::readTrust(ContextPtr ctx) {
  auto v = co_await call(ctx, "config/read", json::object());
  if (!v) co_return Fail(v.error());
  co_return decodeResult<trustConfig>(*v);
}

awaitable<grant> Client::workspaceGrant(ContextPtr ctx, std::string_view cwd) {
  std::string d;
  if (follow_) {
    std::string p = localPath(cwd);
    // Links are followed in the path as given: the system resolves "x/.."
    // after following a link x, so cleaning the text first could name a
    // directory other than the conversation's.
    d = localPath(directory(cwd));
    // The conversation's directory must exist and must not be reached
    // through a link: Codex trusts names, and a link would lend one
    // directory's trust to another.
    if (d.empty() || !sameDirectoryName(p, d)) co_return grant{};
    // Codex's trust is read afresh for every check: the user may have
    // revoked it since the last request.
    auto cfg = co_await readTrust(ctx);
    if (!cfg || !cfg->permits(d)) co_return grant{};
  } else {
    d = workspace(projects_, cwd);
    if (d.empty()) co_return grant{};
  }
  auto id = directoryIdentity(d);
  if (!id) co_return grant{};
  co_return granted(d, *id);
}

grant Client::directGrant(bool create) {
  const std::string& p = directPath(options_.dirs);
  if (p.empty()) return {};
  if (create && !platform::MakePrivateDirs(p)) return {};
  // The private folder must be the real one, not a link planted in its
  // place that would send the conversation elsewhere.
  std::string r = directory(p);
  if (!sameDirectoryName(p, r)) return {};
  auto id = directoryIdentity(p);
  if (!id) return {};
  return granted(r, *id);
}

grant Client::desktopGrant(bool create) {
  if (!desktopOn()) return {};
  const std::string& p = desktopPath(options_.dirs);
  if (p.empty()) return {};
  if (create) {
    std::string parent = parentPath(kNativeStyle, p);
    if (!platform::MakePrivateDirs(parent)) return {};
    if (!sameDirectoryName(parent, directory(parent))) return {};
    if (!platform::MakePrivateDirs(p)) return {};
  }
  std::string r = directory(p);
  auto id = directoryIdentity(p);
  if (!id || !sameDirectoryName(p, r)) return {};
  return granted(r, *id);
}

awaitable<grant> Client::conversationGrant(ContextPtr ctx, std::string_view cwd) {
  if (browseOnly()) co_return grant{};
  // The two private folders are created only when a conversation is
  // started there, never by a check.
  if (isDesktop(options_.dirs, cwd)) co_return desktopGrant(false);
  if (isDirect(options_.dirs, cwd)) co_return directGrant(false);
  co_return co_await workspaceGrant(ctx, cwd);
}

awaitable<bool> Client::authorized(ContextPtr ctx, std::string_view path,
                                   std::optional<platform::FileId> info) {
  if (isDesktop(options_.dirs, path)) {
    grant g = desktopGrant(false);
    co_return g.granted && !ctx->Done() && current(path, info) && info == g.info;
  }
  if (!current(path, info)) co_return false;
  grant g = co_await workspaceGrant(ctx, path);
  co_return g.granted&& g.path == path&& info == g.info;
}

awaitable<Result<std::vector<rpc::Project>>> Client::projectChoices(ContextPtr ctx) {
  std::set<std::string> paths;  // sorted by bytes, duplicates removed
  auto offered = [&](const std::string& s) {
    return !s.empty() && !isDirect(options_.dirs, s) && !isDesktop(options_.dirs, s) &&
           s.size() <= kMaxProjectPathBytes;
  };
  if (follow_) {
    auto cfg = co_await readTrust(ctx);
    if (!cfg) co_return Fail(cfg.error());
    for (const auto& [key, entry] : cfg->Projects) {
      if (ctx->Done()) co_return Fail(errNotAnswered());
      if (entry.Level != "trusted") continue;
      std::string s = localPath(key);
      if (!offered(s)) continue;
      std::string d = localPath(directory(s));
      // A key reached through a link is not offered: its trust is the
      // link's name, not the directory's.
      if (d.empty() || !sameDirectoryName(s, d)) continue;
      if (!cfg->permits(d)) continue;
      paths.insert(d);
    }
  } else {
    for (const project& p : projects_)
      if (p.current() && offered(p.path)) paths.insert(p.path);
  }
  std::vector<rpc::Project> out;
  if (desktopOn()) out.push_back(desktopChoice());
  for (const std::string& p : paths) out.push_back({projectId(p), p});
  co_return out;
}

bool Client::EnableWindowsDesktop() {
  if (!follow_ || !projects_.empty()) return false;
  desktopEnabled_.store(true);
  return true;
}

}  // namespace pellio::codex
