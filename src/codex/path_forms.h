// The lexical path rules of the two systems the connector runs on, as pure
// functions over text: no file system is asked. Both sets are compiled on
// every system, so the Windows forms are tested on Linux too; trust.cpp
// applies the set of the system it runs on (`kNativeStyle`).
//
// A POSIX local path is absolute ("/..."), case-sensitive. A Windows local
// path is a drive path ("C:\..."): "/" is read as "\", a leading "\\?\" is
// dropped, and names are compared ignoring letter case, as the system does.
// Shares ("\\server\share\...") are absolute but have no local form; device
// paths ("\\.\...", "\\?\GLOBALROOT\...") and drive-relative or rooted
// paths ("C:x", "\x") are neither.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "platform/files.h"

namespace pellio::codex {

enum class pathStyle { kPosix, kWindows };
inline constexpr pathStyle kNativeStyle =
    platform::kWindowsPaths ? pathStyle::kWindows : pathStyle::kPosix;

// The separator a path of `s` is written with.
char separatorOf(pathStyle s);

// An absolute path of a form the system may be asked to resolve (see above).
bool absolutePath(pathStyle s, std::string_view p);

// The lexically cleaned form of an absolute path ("." and ".." resolved,
// repeated and trailing separators dropped; on Windows "\" separators and
// no "\\?\"); a volume root keeps its separator ("/", "C:\",
// "\\server\share\"). Empty when `p` is not absolute.
std::string cleanPath(pathStyle s, std::string_view p);

// Is `p` (absolute) a volume root, its own parent?
bool VolumeRoot(pathStyle s, std::string_view p);

// The local form used for comparisons: cleanPath for a POSIX path or a
// Windows drive path; empty for any other path and for a volume root, which
// is never a project.
std::string localPathAs(pathStyle s, std::string_view p);

// The parent of a cleaned absolute path; a volume root is its own parent.
std::string parentPath(pathStyle s, std::string_view p);

// `dir` joined with the relative `name`.
std::string joinPath(pathStyle s, std::string_view dir, std::string_view name);

// Is `target` at or below `base`? Lexical; within(x, x). On Windows names are
// compared ignoring case, and the part below `base` must be a plain local
// relative path: no colon (an alternate data stream or another drive) and no
// reserved device name such as NUL or COM1 as an element.
bool withinAs(pathStyle s, std::string_view base, std::string_view target);

// A name Windows reserves for a device in every folder ("CON", "nul.txt",
// "COM1 ", "LPT²"...).
bool deviceName(std::string_view element);

// Equal once letter case is folded (simple case folding of the Latin, Greek,
// Cyrillic and Armenian letters and of the full-width Latin ones; other
// characters must match exactly). Invalid UTF-8 compares byte for byte.
bool caseEqual(std::string_view a, std::string_view b);

}  // namespace pellio::codex
