#include "codex/trust.h"

#include <vector>

#include "base/text.h"
#include "codex/path_forms.h"
#include "crypto/crypto.h"
#include "platform/folders.h"

namespace pellio::codex {
namespace {

std::optional<platform::FileId> identityOf(const std::string& path) {
  auto info = platform::Lstat(path);
  if (!info || info->kind == platform::FileKind::kMissing) return std::nullopt;
  return info->id;
}

bool sameFile(const std::string& a, const std::string& b) {
  auto x = identityOf(a), y = identityOf(b);
  return x && y && *x == *y;
}

enum class verdict { kGoOn, kPermit, kRefuse };

// One directory of the trust walk: what the configuration and the ".git"
// entry of `p` say.
verdict trustStep(const trustConfig& cfg, const std::string& p, bool is_start) {
  bool listed = false;
  for (const auto& [key, entry] : cfg.Projects) {
    std::string local = localPath(key);
    if (local.empty() || !sameDirectoryName(local, p)) continue;
    // Any entry naming this directory with another level vetoes it, so a
    // stale "untrusted" entry is never overridden by a repository above.
    if (entry.Level != "trusted") return verdict::kRefuse;
    // The entry must name the directory itself, not a link to it.
    if (!sameDirectoryName(directory(local), p)) return verdict::kRefuse;
    listed = true;
  }
  if (is_start && listed) return verdict::kPermit;
  auto git = platform::Lstat(joinPath(kNativeStyle, p, ".git"));
  // A failed query is not proof of absence: refuse rather than walk past a
  // repository root we could not see.
  if (!git) return verdict::kRefuse;
  if (git->kind == platform::FileKind::kMissing) return verdict::kGoOn;
  // The nearest repository root decides; its ".git" must be a real directory
  // or a work tree's file, never a link.
  bool real =
      git->kind == platform::FileKind::kDirectory || git->kind == platform::FileKind::kRegular;
  return listed && real ? verdict::kPermit : verdict::kRefuse;
}

}  // namespace

std::string localPath(std::string_view p) { return localPathAs(kNativeStyle, p); }

std::string directory(std::string_view p) {
  if (!absolutePath(kNativeStyle, p)) return "";
  auto real = platform::RealPath(std::string(p));
  if (!real || !platform::IsDirectory(*real)) return "";
  return *real;
}

bool sameDirectoryName(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // On a file system that ignores case both names reach one directory; on
  // any other they are two directories, and one must not pass for the other.
  return caseEqual(a, b) && sameFile(std::string(a), std::string(b));
}

bool within(std::string_view base, std::string_view target) {
  return withinAs(kNativeStyle, base, target);
}

const Error& errRootError() {
  static const Error e = Error::New("请选择现有项目目录，不能授权整个磁盘");
  return e;
}

const Error& errBrowseOnly() {
  static const Error e =
      Error::New("此会话仅供浏览，请确认电脑上的 Codex 已信任该项目，并检查连接器权限");
  return e;
}

bool current(std::string_view path, const std::optional<platform::FileId>& info) {
  if (!info) return false;
  std::string p(path);
  auto id = identityOf(p);
  if (!id || !(*id == *info)) return false;
  return directory(p) == p;
}

bool project::current() const { return codex::current(path, info); }

Result<std::vector<project>> checkRoots(const std::vector<std::string>& paths) {
  std::vector<project> out;
  for (const auto& path : paths) {
    std::string d = directory(path);
    // Granting "/" or "C:\" would hand the phone the whole disk.
    if (d.empty() || VolumeRoot(kNativeStyle, d)) return Fail(errRootError());
    auto info = platform::Lstat(d);
    if (!info || info->kind != platform::FileKind::kDirectory) return Fail(errBrowseOnly());
    out.push_back(project{d, info->id});
  }
  return out;
}

std::string workspace(const std::vector<project>& projects, std::string_view path) {
  std::string d = directory(path);
  if (d.empty()) return "";
  for (const auto& p : projects) {
    if (!within(p.path, d)) continue;
    // A project directory that was replaced since start-up grants nothing.
    auto id = identityOf(p.path);
    if (p.info && id && *id == *p.info) return d;
  }
  return "";
}

bool trustConfig::permits(std::string_view path) const {
  std::string start = localPath(path);
  if (start.empty() || start != path) return false;
  for (std::string p = start; !VolumeRoot(kNativeStyle, p); p = parentPath(kNativeStyle, p)) {
    switch (trustStep(*this, p, p == start)) {
      case verdict::kPermit:
        return true;
      case verdict::kRefuse:
        return false;
      case verdict::kGoOn:
        break;
    }
  }
  return false;  // reached the root without a verdict
}

pseudoDirs pseudoDirs::from(std::string_view config_dir, std::string_view cache_dir) {
  // The user's own folder may be reached through a link (a linked /home, an
  // automounted home, a redirected profile); only the connector's folders
  // below it must be real. Its longest existing part is resolved; the rest is
  // kept as written.
  auto base = [](std::string_view dir) {
    std::string head = localPath(dir), tail;
    while (!head.empty()) {
      std::string real = directory(head);
      if (!real.empty()) return real + tail;
      size_t sep = head.rfind(separatorOf(kNativeStyle));
      tail = head.substr(sep) + tail;
      head = localPath(parentPath(kNativeStyle, head));
    }
    return localPath(dir);
  };
  auto below = [](const std::string& dir, std::string_view a, std::string_view b) {
    return dir.empty() ? "" : localPath(joinPath(kNativeStyle, joinPath(kNativeStyle, dir, a), b));
  };
  pseudoDirs d;
  d.direct = below(base(config_dir), "pellio", "chat");
  d.cache = base(cache_dir);
  d.desktop = below(d.cache, "pellio", "windows-desktop");
  return d;
}

pseudoDirs pseudoDirs::fromSystem() {
  return from(platform::ConfigHome().value_or(""), platform::CacheHome().value_or(""));
}

const std::string& directPath(const pseudoDirs& d) { return d.direct; }
const std::string& desktopPath(const pseudoDirs& d) { return d.desktop; }

bool isDirect(const pseudoDirs& d, std::string_view path) {
  return !d.direct.empty() && sameDirectoryName(localPath(path), d.direct);
}

bool isDesktop(const pseudoDirs& d, std::string_view path) {
  return !d.desktop.empty() && sameDirectoryName(localPath(path), d.desktop);
}

std::string projectId(std::string_view path) { return Hex(crypto::Sha256(path)); }

rpc::Project desktopChoice() {
  static const rpc::Project choice{projectId("pellio/windows-desktop/v1"),
                                   std::string(kDesktopLabel)};
  return choice;
}

bool onlyLocal(std::string_view cwd, const thread& t) {
  if (t.Environments.size() != 1) return false;
  const environment& e = t.Environments.front();
  if (e.EnvironmentID != "local" || cwd.empty()) return false;
  std::string d = directory(localPath(e.Cwd));
  return !d.empty() && sameDirectoryName(d, cwd);
}

std::string projectLabel(const pseudoDirs& d, std::string_view cwd) {
  if (isDesktop(d, cwd)) return std::string(kDesktopLabel);
  if (isDirect(d, cwd)) return std::string(kDirectLabel);
  std::string label = localPath(cwd);
  if (label.empty()) label = std::string(cwd);
  return Shorten(label, kMaxLabelBytes);
}

}  // namespace pellio::codex
