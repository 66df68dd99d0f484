// Private folders and files for short-lived copies of outside data.
//
// Everything made here is readable by the owner only, gets a fresh
// unguessable name, and is created without following or replacing anything
// that already stands at that name, so that another local user cannot plant
// a link or a file for us to write through.
//
// Thread safety: every function may be called from any thread; they share no
// state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pellio::platform {

// Creates a new folder in `parent` named `prefix` followed by a random
// suffix, with permission bits 0700. Returns its full path.
Result<std::string> MakeUniqueDir(const std::string& parent, std::string_view prefix);

// Creates a new file in `dir` named `prefix`, a random decimal number and
// `suffix` (0600, never an existing name), writes all of `bytes` and closes
// it. Returns its full path. A failure after the file was made (a full disk,
// a size limit, a failed close) removes the file again, so no half-written
// copy is left behind.
Result<std::string> WriteNewFile(const std::string& dir, std::string_view prefix,
                                 std::string_view suffix, std::string_view bytes);

// True when the failure of WriteNewFile came from the disk being full or the
// process's file-size limit; kept apart so callers and tests can say so.
const Error& errNoSpace();

// Removes the file (or link) `path` itself. A missing file is no failure.
Status RemoveFile(const std::string& path);

// Removes the empty folder `path`. A missing folder is no failure.
Status RemoveEmptyDir(const std::string& path);

// Removes `path` and everything below it. Links are removed, never followed.
// A missing path is no failure.
Status RemoveTree(const std::string& path);

// The names in folder `dir` (without "." and "..") that are folders
// themselves, not links to one.
Result<std::vector<std::string>> ListSubdirs(const std::string& dir);

}  // namespace pellio::platform
