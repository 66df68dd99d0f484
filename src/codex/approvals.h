// The rules of the approvals Codex asks for: which requests may reach the
// phone at all, the text the user checks before allowing one, and whether a
// path named in a file change stays inside the conversation's directory.
// The handling itself (record, decide) is a member of Client (client.h) and
// lives in approvals.cpp.
//
// Thread safety: pure functions over values and the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex/appserver.h"

namespace pellio::codex {

inline constexpr size_t kMaxApprovalDetailBytes = 12288;

inline constexpr std::string_view kApprovalStale = "审批请求已失效，请刷新会话";
inline constexpr std::string_view kChangedDeclined = "目录或文件改动已变化，本次审批已拒绝";

// Does `path`, named in a file change, lie inside the directory `root`
// (itself excluded), reached without any link? `path` must be in clean form;
// a relative one is taken from `root` and must not climb out of it.
bool localFile(std::string_view root, std::string_view path);

// The text the user checks before allowing a command: where it runs and the
// whole command. Nothing when the request may not be shown: a decision list
// without "accept", a directory outside `root`, another kind of request, an
// empty command. `cwd` receives the command's directory in local form.
std::optional<std::string> commandDetail(const event& e, std::string_view root, bool desktop,
                                         std::string* cwd);

// The text the user checks before allowing a file change: every path with
// its kind and the whole diff. Nothing when there are no changes or one of
// them leaves `root` or has an unknown kind.
std::optional<std::string> fileDetail(const std::vector<change>& changes, std::string_view root);

// A detail is shown as it stands or not at all: it must fit its bound and
// hold no character that could hide or reorder what the user reads
// (NUL, escape, carriage return, the bidirectional embeddings, overrides and
// isolates).
bool showable(std::string_view detail);

}  // namespace pellio::codex
