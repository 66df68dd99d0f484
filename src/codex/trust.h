// Paths, project roots and Codex's trust rules.
//
// Every comparison works on one normal form of a path (`localPath`) and on
// resolved directories (`directory`), with the path rules of this system
// (codex/path_forms.h): an absolute POSIX path here, a drive path on
// Windows. Where the system ignores letter case the lexical rules do too,
// but two spellings of one name are taken for the same directory only where
// the file system confirms it.
//
// Thread safety: pure functions over paths and the file system; `project`
// values are immutable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "codex/appserver.h"
#include "platform/files.h"
#include "rpc/records.h"

namespace pellio::codex {

// Shown for the two built-in choices.
inline constexpr std::string_view kDesktopLabel = "Windows 桌面";
inline constexpr std::string_view kDirectLabel = "直接聊天";
// Longest project path offered to the phone, and longest label shown.
inline constexpr size_t kMaxProjectPathBytes = 2048;
inline constexpr size_t kMaxLabelBytes = 2048;

// The normal form used for comparisons: an absolute path, lexically cleaned
// ("." and ".." resolved, repeated and trailing separators dropped; on
// Windows "\" separators and no "\\?\" prefix). Empty for a relative path,
// a share or device path on Windows, and a root ("/", "C:\"), which is never
// a project.
std::string localPath(std::string_view p);

// `p` absolute, with every link (and junction) resolved, naming an existing
// directory: that resolved path, in the letter case stored on disk. Empty
// otherwise or on any error.
std::string directory(std::string_view p);

// Equal byte for byte, or equal ignoring letter case where both name the same
// existing file (a file system that ignores case), links not followed.
bool sameDirectoryName(std::string_view a, std::string_view b);

// Is `target` at or below `base`? Lexical; within(x, x). Case-sensitive
// here; on Windows case is ignored and the part below `base` must be a plain
// relative path (no colon, no device name such as NUL).
bool within(std::string_view base, std::string_view target);

// A configured project root: the resolved directory and its identity when it
// was accepted, to notice that the directory was replaced.
struct project {
  std::string path;
  std::optional<platform::FileId> info;

  // Still the same directory: readable, the same file as `info`, and
  // directory(path) is exactly `path`.
  bool current() const;
};

// A (path, identity) pair is still current (see project::current).
bool current(std::string_view path, const std::optional<platform::FileId>& info);

// Resolves the configured roots, in order, duplicates kept. Errors:
// errRootError() for a missing or non-directory path or a root, errBrowseOnly()
// when its identity cannot be read.
Result<std::vector<project>> checkRoots(const std::vector<std::string>& paths);

// "请选择现有项目目录，不能授权整个磁盘"
const Error& errRootError();
// "此会话仅供浏览，请确认电脑上的 Codex 已信任该项目，并检查连接器权限"
const Error& errBrowseOnly();

// The resolved directory of `path` when it lies within one of `projects`
// that is still the directory that was accepted; else empty.
std::string workspace(const std::vector<project>& projects, std::string_view path);

// The two private directories of the built-in choices, in local form; empty
// when the user folder is unknown. Injectable so tests use temporary folders.
struct pseudoDirs {
  std::string direct;   // <config>/pellio/chat (roaming application data on Windows)
  std::string desktop;  // <cache>/pellio/windows-desktop (local application data)
  std::string cache;    // <cache>, below which temporary attachments live

  // From the user's folders of this machine.
  static pseudoDirs fromSystem();
  // From explicit configuration and cache folders.
  static pseudoDirs from(std::string_view config_dir, std::string_view cache_dir);
};

const std::string& directPath(const pseudoDirs& d);
const std::string& desktopPath(const pseudoDirs& d);
bool isDirect(const pseudoDirs& d, std::string_view path);
bool isDesktop(const pseudoDirs& d, std::string_view path);

// The id the phone uses for a project path: lowercase hex SHA-256 of its
// bytes.
std::string projectId(std::string_view path);
// The built-in desktop choice (its id never changes).
rpc::Project desktopChoice();

// The thread runs locally only, in `cwd`.
bool onlyLocal(std::string_view cwd, const thread& t);

// How a conversation's directory is shown on the phone.
std::string projectLabel(const pseudoDirs& d, std::string_view cwd);

}  // namespace pellio::codex
