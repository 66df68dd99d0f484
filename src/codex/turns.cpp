// Starting a conversation ("create"), sending into one ("send") and stopping
// its turn ("stop").
//
// Before a turn is started the bridge makes sure that the conversation
// really works in the granted directory and that Codex will run it with the
// connector's safety settings: approvals asked of the user, no network,
// nothing writable beyond the conversation's own directory. Whatever Codex
// reports otherwise stops the request before "turn/start".
#include "codex/turns.h"

#include "base/text.h"
#include "codex/client.h"
#include "codex/history.h"

namespace pellio::codex {

namespace {

// Removes a run that never became a turn, on every way out of the request.
class registration {
 public:
  registration(runs& rs, std::string thread) : rs_(rs), thread_(std::move(thread)) {
    r_ = rs_.add(thread_);
  }
  ~registration() {
    if (r_) rs_.release(thread_, r_);
  }
  registration(const registration&) = delete;
  registration& operator=(const registration&) = delete;
  const std::shared_ptr<run>& get() const { return r_; }

 private:
  runs& rs_;
  std::string thread_;
  std::shared_ptr<run> r_;
};

json::array only(std::string_view cwd) {
  json::array a;
  a.emplace_back(cwd);
  return a;
}

json::object readOnlyPolicy() {
  json::object p;
  p["type"] = "readOnly";
  p["networkAccess"] = false;
  return p;
}

// `p` names the directory `cwd` (resolved, and the same file where only the
// letter case differs).
bool sameDirectoryAs(std::string_view p, std::string_view cwd) {
  std::string d = directory(localPath(p));
  return !d.empty() && sameDirectoryName(d, cwd);
}

}  // namespace

const Error& errAttachmentMissing() {
  static const Error e = Error::New("附件尚未传完或已过期，请重新选择文件");
  return e;
}

json::object threadOptions(const pseudoDirs& dirs, std::string_view cwd) {
  bool pseudo = isDirect(dirs, cwd) || isDesktop(dirs, cwd);
  json::object sww;
  sww["network_access"] = false;
  sww["writable_roots"] = json::array();
  sww["exclude_slash_tmp"] = true;
  sww["exclude_tmpdir_env_var"] = true;
  json::object config;
  config["sandbox_workspace_write"] = std::move(sww);
  json::object o;
  o["cwd"] = cwd;
  o["sandbox"] = pseudo ? "read-only" : "workspace-write";
  o["runtimeWorkspaceRoots"] = only(cwd);
  o["approvalPolicy"] = "on-request";
  o["approvalsReviewer"] = "user";
  o["config"] = std::move(config);
  return o;
}

json::object turnParams(std::string_view thread, std::string_view cwd, json::array input,
                        std::string_view reviewer, turnKind kind) {
  json::object p;
  p["threadId"] = thread;
  p["cwd"] = cwd;
  p["runtimeWorkspaceRoots"] = only(cwd);
  p["input"] = std::move(input);
  p["approvalPolicy"] = "on-request";
  p["approvalsReviewer"] = reviewer;
  switch (kind) {
    case turnKind::kWorkspace: {
      json::object policy;
      policy["type"] = "workspaceWrite";
      policy["networkAccess"] = false;
      policy["writableRoots"] = json::array();
      policy["excludeSlashTmp"] = true;
      policy["excludeTmpdirEnvVar"] = true;
      p["sandboxPolicy"] = std::move(policy);
      break;
    }
    case turnKind::kChatOnly:
      p["sandboxPolicy"] = readOnlyPolicy();
      p["environments"] = json::array();
      break;
    case turnKind::kDesktop: {
      p["sandboxPolicy"] = readOnlyPolicy();
      json::object note;
      note["kind"] = "application";
      note["value"] = kDesktopInstruction;
      json::object context;
      context["pellio_windows_desktop"] = std::move(note);
      p["additionalContext"] = std::move(context);
      break;
    }
  }
  return p;
}

json::object Client::threadOptions(std::string_view cwd) const {
  return codex::threadOptions(dirs(), cwd);
}

std::string Client::resumeProblem(std::string_view id, std::string_view cwd,
                                  const resumed& r) const {
  if (r.Thread.ID != id || !visible(r.Thread) || !sameDirectoryAs(r.Thread.Cwd, cwd) ||
      !sameDirectoryAs(r.Cwd, cwd))
    return std::string(kOtherDirectory);
  // The desktop is run only where Codex confirms one local environment in
  // its directory, read-only: anything else might act elsewhere.
  if (isDesktop(dirs(), cwd) &&
      (!desktopOn() || !onlyLocal(cwd, r.Thread) || r.Sandbox.Type != "readOnly"))
    return std::string(kNoLocalDesktop);
  // A conversation whose commands would run without asking the user is
  // never driven from the phone.
  if (r.ApprovalPolicy != "on-request" || r.ApprovalsReviewer != "user")
    return std::string(kNotAsking);
  if (r.Sandbox.NetworkAccess ||
      (r.Sandbox.Type != "workspaceWrite" && r.Sandbox.Type != "readOnly"))
    return std::string(kUnconfined);
  // An old conversation may carry roots from an earlier setting: each one
  // would be writable beyond the granted directory.
  bool rootsOk = r.AdditionalWritableRoots.empty() &&
                 (r.Sandbox.Type != "readOnly" || r.Sandbox.WritableRoots.empty());
  for (const auto* roots : {&r.RuntimeWorkspaceRoots, &r.Sandbox.WritableRoots})
    for (const std::string& root : *roots) rootsOk = rootsOk && sameDirectoryAs(root, cwd);
  if (!rootsOk) return std::string(kOtherRoots);
  return "";
}

awaitable<Result<grant>> Client::createGrant(ContextPtr ctx, std::string project) {
  if (project.empty()) {
    grant g = directGrant(true);
    if (!g.granted) co_return Fail(std::string(kDirectFolder));
    co_return g;
  }
  if (project == desktopChoice().ID) {
    if (!desktopOn()) co_return Fail(std::string(kDesktopOff));
    grant g = desktopGrant(true);
    if (!g.granted) co_return Fail(std::string(kDesktopFolder));
    co_return g;
  }
  // The id must name a choice the phone is offered right now, and that
  // choice must still be granted.
  auto choices = co_await projectChoices(ctx);
  if (!choices) co_return Fail(choices.error());
  for (const rpc::Project& c : *choices) {
    if (c.ID != project) continue;
    grant g = co_await workspaceGrant(ctx, c.Path);
    if (g.granted) co_return g;
    break;
  }
  co_return Fail(std::string(kProjectGone));
}

awaitable<rpc::Response> Client::create(ContextPtr ctx, std::optional<upload> up,
                                        rpc::Request req) {
  std::string_view trimmed = TrimUnicodeSpace(req.Text);
  if (!ValidUtf8(req.Text) || trimmed.empty() || CodePoints(req.Text) > rpc::kMaxTextCodePoints)
    co_return rpc::ErrorResponse(kTextLength);
  auto g = co_await createGrant(ctx, req.Project);
  if (!g) co_return rpc::ErrorResponse(g.error().Text());

  auto v = co_await call(ctx, "thread/start", threadOptions(g->path));
  if (!v) co_return rpc::ErrorResponse(v.error().Text());
  auto res = decodeResult<resumed>(*v);
  if (!res) co_return rpc::ErrorResponse(res.error().Text());
  const std::string id = res->Thread.ID;
  std::string problem = resumeProblem(id, g->path, *res);
  if (!problem.empty()) co_return rpc::ErrorResponse(problem);
  if (!idleThread(res->Thread, turn{})) co_return rpc::ErrorResponse(kBusy);

  registration reg(runs_, id);
  if (!reg.get()) co_return rpc::ErrorResponse(kBusy);
  thread started = res->Thread;
  turnRequest t{id, req.Text, up, std::move(*res), std::move(*g), turn{}};
  rpc::Response out = co_await beginTurn(ctx, reg.get(), std::move(t));
  if (!out.Error.empty()) co_return out;

  // The phone opens the conversation next; it must be in Codex's list by then.
  co_await waitUntilListed(ctx, id);
  started.Preview = std::string(trimmed);
  if (up) started.Preview = up->name + " · " + started.Preview;
  out.Thread = summary(false, started);
  out.Thread->Running = !out.Turn.empty();
  co_return out;
}

awaitable<rpc::Response> Client::start(ContextPtr ctx, std::optional<upload> up, rpc::Request req) {
  if (TrimUnicodeSpace(req.Text).empty()) co_return rpc::ErrorResponse(kTextMissing);
  if (browseOnly() || req.Archived) co_return rpc::ErrorResponse(errBrowseOnly().Text());
  // Registered first: of two requests at once, the second is refused here
  // without asking Codex anything.
  registration reg(runs_, req.Thread);
  if (!reg.get()) co_return rpc::ErrorResponse(kBusy);

  auto f = co_await lookup(ctx, req.Thread);
  if (!f) co_return rpc::ErrorResponse(f.error().Text());
  if (f->archived) co_return rpc::ErrorResponse(kArchived);
  const thread& t = f->t;
  if (isDesktop(dirs(), t.Cwd) && !desktopOn()) co_return rpc::ErrorResponse(kDesktopOff);
  grant g = co_await conversationGrant(ctx, t.Cwd);
  if (!g.granted) co_return rpc::ErrorResponse(errBrowseOnly().Text());
  auto previous = co_await latest(ctx, t.ID);
  if (!previous) co_return rpc::ErrorResponse(previous.error().Text());
  if (!idleThread(t, *previous) || !settled(*previous)) co_return rpc::ErrorResponse(kBusy);

  json::object params = threadOptions(g.path);
  params["threadId"] = t.ID;
  params["excludeTurns"] = true;
  auto v = co_await call(ctx, "thread/resume", std::move(params));
  if (!v) co_return rpc::ErrorResponse(v.error().Text());
  auto res = decodeResult<resumed>(*v);
  if (!res) co_return rpc::ErrorResponse(res.error().Text());
  std::string problem = resumeProblem(t.ID, g.path, *res);
  if (!problem.empty()) co_return rpc::ErrorResponse(problem);

  // Someone else (the computer's own Codex window) may have started a turn
  // while the conversation was being resumed.
  auto now = co_await latest(ctx, t.ID);
  if (!now) co_return rpc::ErrorResponse(now.error().Text());
  if (now->ID != previous->ID || now->Status != previous->Status ||
      !idleThread(res->Thread, *now) || !settled(*now))
    co_return rpc::ErrorResponse(kBusy);

  turnRequest tr{t.ID, req.Text, up, std::move(*res), std::move(g), *previous};
  co_return co_await beginTurn(ctx, reg.get(), std::move(tr));
}

Result<json::array> Client::turnInput(const turnRequest& t) {
  // A conversation whose sandbox is read-only has no use for a copy on
  // disk, and gets none.
  if (t.up) return attachments_.input(*t.up, t.text, t.res.Sandbox.Type == "readOnly");
  json::object text;
  text["type"] = "text";
  text["text"] = t.text;
  json::array input;
  input.push_back(std::move(text));
  return input;
}

awaitable<rpc::Response> Client::beginTurn(ContextPtr ctx, std::shared_ptr<run> r, turnRequest t) {
  const std::string& cwd = t.g.path;
  const bool direct = isDirect(dirs(), cwd);
  if (direct) {
    // The direct chat is read-only by design; a Codex that would let it
    // write is not used.
    if (t.res.Sandbox.Type != "readOnly") co_return rpc::ErrorResponse(kUnconfined);
    if (!current(cwd, t.g.info)) co_return rpc::ErrorResponse(kGrantChanged);
  } else {
    // The grant is checked again right before the turn: trust or the
    // directory may have changed while Codex was asked.
    bool ok = co_await authorized(ctx, cwd, t.g.info);
    if (!ok) co_return rpc::ErrorResponse(kGrantChanged);
  }
  auto input = turnInput(t);
  if (!input) co_return rpc::ErrorResponse(input.error().Text());

  turnSetup s;
  s.grant = project{cwd, t.g.info};
  s.local = onlyLocal(cwd, t.res.Thread);
  s.desktop = isDesktop(dirs(), cwd);
  s.chatOnly = t.res.Sandbox.Type == "readOnly" && !s.desktop;
  if (!runs_.prepare(t.thread, r, s)) co_return rpc::ErrorResponse(kTurnEnded);

  turnKind kind = s.desktop    ? turnKind::kDesktop
                  : s.chatOnly ? turnKind::kChatOnly
                               : turnKind::kWorkspace;
  json::object params = turnParams(t.thread, cwd, std::move(*input), t.res.ApprovalsReviewer, kind);
  auto v = co_await call(ctx, "turn/start", std::move(params));
  if (!v) co_return rpc::ErrorResponse(v.error().Text());
  auto started = decodeResult<turnStarted>(*v);
  if (!started) co_return rpc::ErrorResponse(started.error().Text());

  bool chatNote = s.chatOnly && !direct;
  switch (runs_.commit(t.thread, r, started->Turn, t.previous.ID, chatNote)) {
    case runs::commitResult::kRefused:
      co_return rpc::ErrorResponse(kTurnEnded);
    case runs::commitResult::kNotRunning:
      co_return rpc::Response{};
    case runs::commitResult::kCommitted:
      break;
  }
  rpc::Response out;
  out.Turn = started->Turn.ID;
  co_return out;
}

awaitable<rpc::Response> Client::stop(ContextPtr ctx, rpc::Request req) {
  auto r = runs_.beginStop(req.Thread, req.Turn);
  if (!r) co_return rpc::ErrorResponse(kTurnEnded);
  json::object params;
  params["threadId"] = req.Thread;
  params["turnId"] = req.Turn;
  auto v = co_await call(ctx, "turn/interrupt", std::move(params));
  if (!v) {
    runs_.stopFailed(r);
    co_return rpc::ErrorResponse(v.error().Text());
  }
  // The run ends when Codex reports the turn completed.
  co_return rpc::Response{};
}

}  // namespace pellio::codex
