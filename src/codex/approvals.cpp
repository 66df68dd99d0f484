// Approvals: which of Codex's requests the phone may answer, what the user
// sees of them, and the checks repeated right before an "allow" goes to
// Codex. Nothing runs on the computer that the user did not see and allow:
// every doubt declines.
#include "codex/approvals.h"

#include <algorithm>
#include <boost/json/serialize.hpp>

#include "base/text.h"
#include "codex/client.h"
#include "codex/path_forms.h"
#include "codex/turns.h"
#include "crypto/crypto.h"
#include "platform/files.h"

namespace pellio::codex {

namespace {

constexpr size_t kApprovalIdBytes = 16;

// Lexical clean of a relative path: "." elements and repeated separators
// vanish, ".." removes the element before it and is kept where nothing is
// left to remove. "." for nothing at all.
std::string cleanRelative(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = std::min(p.find('/', i), p.size());
    std::string_view e = p.substr(i, j - i);
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else {
        parts.push_back(e);
      }
    } else if (!e.empty() && e != ".") {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out;
  for (auto e : parts) {
    if (!out.empty()) out += '/';
    out += e;
  }
  return out.empty() ? "." : out;
}

bool acceptOffered(const std::optional<std::vector<json::value>>& decisions) {
  if (!decisions) return true;  // older servers list none: "accept" is understood
  return std::any_of(decisions->begin(), decisions->end(),
                     [](const json::value& v) { return json::serialize(v) == "\"accept\""; });
}

std::optional<std::string_view> kindMark(std::string_view type) {
  if (type == "add") return "（新增）";
  if (type == "delete") return "（删除）";
  if (type == "update") return "（修改）";
  return std::nullopt;
}

bool hidingChar(char32_t c) {
  return c == 0x0000 || c == 0x001B || c == 0x000D || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

json::object decision(const json::value& id, std::string_view verdict) {
  json::object result;
  result["decision"] = verdict;
  json::object reply;
  reply["id"] = id;
  reply["result"] = std::move(result);
  return reply;
}

}  // namespace

bool localFile(std::string_view root, std::string_view path) {
  if (path.empty()) return false;
  std::string full;
  if (absolutePath(kNativeStyle, path)) {
    if (localPath(path) != path) return false;
    full = std::string(path);
  } else {
    // (A Windows name with "\" separators is checked by `within` below.)
    if (cleanRelative(path) != path) return false;
    if (path == "." || path == ".." || path.starts_with("../")) return false;
    full = joinPath(kNativeStyle, root, path);
  }
  if (full == root || !within(root, full)) return false;
  // The part that exists must be reached without links; what is still to be
  // created lies below it.
  std::string at = full;
  for (;;) {
    auto info = platform::Lstat(at);
    if (!info) return false;
    if (info->kind != platform::FileKind::kMissing) break;
    if (at == root) return false;
    std::string parent = parentPath(kNativeStyle, at);
    if (parent.empty() || parent == at) return false;
    at = std::move(parent);
  }
  auto real = platform::RealPath(at);
  return real && *real == at && within(root, *real);
}

std::optional<std::string> commandDetail(const event& e, std::string_view root, bool desktop,
                                         std::string* cwd) {
  if (!acceptOffered(e.AvailableDecisions)) return std::nullopt;
  std::string dir;
  if (!e.Cwd.empty()) {
    dir = localPath(e.Cwd);
    if (dir.empty()) return std::nullopt;
  }
  if (!e.Kind.empty() && e.Kind != "command") return std::nullopt;
  if (TrimUnicodeSpace(e.Command).empty()) return std::nullopt;
  // A command may leave the sandbox once allowed, but never the
  // conversation's directory as its working place.
  if (!dir.empty() && !within(root, directory(dir))) return std::nullopt;
  std::string detail = desktop ? "Windows 桌面 · 仅本次命令\n"
                                 "允许后命令可能访问当前登录账号的桌面和文件，请先核对。\n"
                               : "请核对完整命令，允许后可能在沙箱外运行。\n";
  detail += dir + "\n" + e.Command;
  if (e.NetworkApprovalContext)
    detail +=
        "\n网络访问 " + e.NetworkApprovalContext->Protocol + " " + e.NetworkApprovalContext->Host;
  *cwd = std::move(dir);
  return detail;
}

std::optional<std::string> fileDetail(const std::vector<change>& changes, std::string_view root) {
  // The user approves what was announced; an item without announced
  // changes would be approved blind.
  if (changes.empty()) return std::nullopt;
  std::string detail = "本次文件改动";
  for (const change& c : changes) {
    if (!localFile(root, c.Path)) return std::nullopt;
    detail += "\n" + c.Path;
    if (!c.Kind.MovePath.empty()) {
      if (!localFile(root, c.Kind.MovePath)) return std::nullopt;
      detail += " → " + c.Kind.MovePath;
    }
    auto mark = kindMark(c.Kind.Type);
    if (!mark) return std::nullopt;
    detail += *mark;
    detail += "\n" + c.Diff;
  }
  return detail;
}

bool showable(std::string_view detail) {
  if (detail.size() > kMaxApprovalDetailBytes || !ValidUtf8(detail)) return false;
  for (size_t i = 0; i < detail.size();)
    if (hidingChar(NextCodePoint(detail, i))) return false;
  return true;
}

bool Client::record(const json::value& id, std::string_view method, const event& e) {
  auto b = runs_.recordable(e);
  if (!b) return false;
  // The directory the user granted must still be the same one.
  if (!b->grant.current()) return false;
  // A request to widen the sandbox for good is more than one approval.
  if (!e.GrantRoot.empty()) return false;
  // Only the local environment, in a known directory, can be checked here.
  if (!e.EnvironmentID.empty() && !(e.EnvironmentID == "local" && b->local && !e.Cwd.empty()))
    return false;
  const bool command = method == "item/commandExecution/requestApproval";
  // On the desktop only single local commands, without network, may be
  // asked for; file changes there are always declined.
  if (b->desktop && !(command && desktopOn() && b->local && e.EnvironmentID == "local" &&
                      !e.Cwd.empty() && !e.NetworkApprovalContext))
    return false;
  if (e.AdditionalPermissions) return false;

  approval a;
  auto detail =
      command ? commandDetail(e, b->cwd, b->desktop, &a.cwd) : fileDetail(b->changes, b->cwd);
  if (!detail) return false;
  if (!e.Reason.empty()) *detail += "\n请求原因 " + e.Reason;
  // Refused, not cleaned: a cleaned text would no longer be what runs.
  if (!showable(*detail)) return false;
  auto random = crypto::TryRandomBytes(kApprovalIdBytes);
  if (!random) return false;
  std::string aid = Hex(*random);
  a.record = {aid, command ? "command" : "file", std::move(*detail)};
  a.requestID = json::value(id, json::storage_ptr());
  a.requestKey = json::serialize(id);
  a.turn = e.TurnID;
  a.item = e.ItemID;
  a.changes = std::move(b->changes);
  return runs_.store(e.ThreadID, b->r, aid, std::move(a));
}

awaitable<bool> Client::stillValid(ContextPtr ctx, const project& g, const approval& a) {
  bool ok = co_await authorized(ctx, g.path, g.info);
  if (!ok) co_return false;
  if (!a.cwd.empty() && !within(g.path, directory(a.cwd))) co_return false;
  for (const change& c : a.changes) {
    if (!localFile(g.path, c.Path)) co_return false;
    if (!c.Kind.MovePath.empty() && !localFile(g.path, c.Kind.MovePath)) co_return false;
  }
  co_return true;
}

awaitable<rpc::Response> Client::decide(ContextPtr ctx, rpc::Request req) {
  runs::decision d = runs_.take(req.Thread, req.Turn, req.Approval, ctx->Done());
  using outcome = runs::decision::outcome;
  if (d.result == outcome::kNoRun) co_return rpc::ErrorResponse(kTurnEnded);
  if (d.result == outcome::kStale) co_return rpc::ErrorResponse(kApprovalStale);
  if (d.result == outcome::kLate) co_return rpc::ErrorResponse(errNotAnswered().Text());

  if (req.Allow) {
    // Right before "accept" goes out: the grant, the directory and the
    // changes must still be what the user saw; otherwise Codex is told no.
    bool valid = d.unchanged;
    if (valid) valid = co_await stillValid(ctx, d.grant, d.a);
    if (!valid) {
      (void)co_await answer(decision(d.a.requestID, "decline"), kDecisionQueueTimeout);
      co_return rpc::ErrorResponse(kChangedDeclined);
    }
  }
  auto sent = co_await answer(decision(d.a.requestID, req.Allow ? "accept" : "decline"),
                              kDecisionQueueTimeout);
  if (!sent) {
    // Nothing reached Codex, which still waits: the phone may answer again.
    runs_.restore(req.Thread, req.Approval, std::move(d.a));
    co_return rpc::ErrorResponse(sent.error().Text());
  }
  co_return rpc::Response{};
}

}  // namespace pellio::codex
