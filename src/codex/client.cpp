// Building and closing the bridge, and the router every phone request goes
// through.
#include "codex/client.h"

#include <boost/json/object.hpp>

#include "base/text.h"
#include "codex/history.h"

namespace pellio::codex {

namespace {

// "附件尚未传完或已过期，请重新选择文件"
const Error& AttachmentMissing() {
  static const Error e = Error::New("附件尚未传完或已过期，请重新选择文件");
  return e;
}

// The connection to the real app-server child.
class channelCaller final : public Caller {
 public:
  explicit channelCaller(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  awaitable<Result<json::value>> call(ContextPtr ctx, std::string method,
                                      json::object params) override {
    return ch_->call(std::move(ctx), std::move(method), std::move(params));
  }
  awaitable<Status> write(ContextPtr ctx, json::object message) override {
    return ch_->write(std::move(ctx), std::move(message));
  }
  bool ended() const override { return ch_->ended(); }
  awaitable<void> Close() override { return ch_->Close(); }

 private:
  std::shared_ptr<Channel> ch_;
};

// Until approvals are served, no request of the app-server is granted: each
// gets the "unsupported" error at once, so Codex never waits and never runs
// anything on the phone's behalf unasked.
Handlers declineAll(asio::any_io_executor ex, std::weak_ptr<Channel> weak) {
  Handlers h;
  h.request = [ex, weak](Packet p) -> awaitable<void> {
    auto ch = weak.lock();
    if (!ch || !p.id) co_return;
    json::object err;
    err["code"] = -32601;
    err["message"] = "Unsupported request";
    json::object reply;
    reply["error"] = std::move(err);
    reply["id"] = *p.id;
    auto limited = Context::WithTimeout(ch->context(), ex, Client::kReplyQueueTimeout);
    // Codex waits for every answer; one that cannot be sent would leave it
    // hanging while the bridge looked healthy. A child that takes no input
    // is given up on: the bridge ends and says so to every later request.
    // Named before testing: g++ 12 miscompiles `if (!co_await ...)`.
    auto sent = co_await ch->write(limited, std::move(reply));
    if (!sent) ch->context()->Cancel();
  };
  return h;
}

bool isOp(const rpc::Request& r, std::initializer_list<std::string_view> ops) {
  for (std::string_view op : ops)
    if (r.Op == op) return true;
  return false;
}

// The member checks that need no state, in the order that decides which
// answer a malformed request gets.
bool membersValid(const rpc::Request& r) {
  if (!r.Upload.empty() || !r.Data.empty() || !r.Name.empty() || !r.SHA256.empty() ||
      r.Offset != 0 || r.Size != 0)
    return false;
  if (!r.Attachment.empty() && !isOp(r, {"create", "send"})) return false;
  if (r.Cursor.size() > rpc::kMaxCursorBytes || r.Search.size() > rpc::kMaxSearchBytes ||
      r.Text.size() > rpc::kMaxTextBytes || r.Thread.size() > rpc::kMaxThreadBytes)
    return false;
  bool threadless = isOp(r, {"list", "projects", "create"});
  if (threadless != r.Thread.empty()) return false;
  if (!r.Project.empty() && (r.Op != "create" || r.Project.size() != rpc::kProjectIdBytes))
    return false;
  return true;
}

}  // namespace

Client::Client(Private, asio::any_io_executor ex, std::shared_ptr<Caller> caller,
               std::vector<project> projects, bool follow, Options options)
    : ex_(std::move(ex)),
      caller_(std::move(caller)),
      projects_(std::move(projects)),
      follow_(follow),
      options_(std::move(options)) {}

awaitable<Result<std::shared_ptr<Client>>> Client::New(asio::any_io_executor ex, ContextPtr ctx,
                                                       std::vector<std::string> projects,
                                                       bool follow) {
  // Named, not a temporary: g++ 12 destroys a braced temporary inside a
  // co_await expression twice.
  Options defaults;
  co_return co_await New(std::move(ex), std::move(ctx), std::move(projects), follow,
                         std::move(defaults));
}

awaitable<Result<std::shared_ptr<Client>>> Client::New(asio::any_io_executor ex, ContextPtr ctx,
                                                       std::vector<std::string> projects,
                                                       bool follow, Options options) {
  // Following Codex and naming projects are two different grant models;
  // mixing them would widen what the phone may touch.
  if (follow && !projects.empty()) co_return Fail(InvalidRequest());
  auto roots = checkRoots(projects);
  if (!roots) co_return Fail(roots.error());
  auto ch = co_await Channel::Start(ex, ctx, options.channel);
  if (!ch) co_return Fail(ch.error());
  (*ch)->SetHandlers(declineAll(ex, *ch));
  co_return std::make_shared<Client>(Private{}, ex, std::make_shared<channelCaller>(*ch),
                                     std::move(*roots), follow, std::move(options));
}

Result<std::shared_ptr<Client>> Client::WithCaller(asio::any_io_executor ex,
                                                   std::shared_ptr<Caller> caller,
                                                   std::vector<std::string> projects, bool follow,
                                                   Options options) {
  if (follow && !projects.empty()) return Fail(InvalidRequest());
  auto roots = checkRoots(projects);
  if (!roots) return Fail(roots.error());
  return std::make_shared<Client>(Private{}, std::move(ex), std::move(caller), std::move(*roots),
                                  follow, std::move(options));
}

awaitable<void> Client::Close() { co_await caller_->Close(); }

awaitable<Result<json::value>> Client::call(ContextPtr ctx, std::string method,
                                            json::object params) {
  return caller_->call(std::move(ctx), std::move(method), std::move(params));
}

awaitable<rpc::Response> Client::Handle(ContextPtr ctx, rpc::Request req) {
  // Once the child is gone every answer would be a time-out; say so at once.
  if (caller_->ended()) co_return rpc::ErrorResponse(Unavailable().text());
  if (isOp(req, {"upload", "cancelUpload"})) {
    if (browseOnly()) co_return rpc::ErrorResponse(BrowseOnly().text());
    co_return rpc::ErrorResponse(InvalidRequest().text());  // uploads are not served yet
  }
  if (!membersValid(req)) co_return rpc::ErrorResponse(InvalidRequest().text());

  auto limited = Context::WithTimeout(ctx, ex_, options_.request_timeout);
  if (!req.Attachment.empty()) {
    // A file may only travel with a message the phone is allowed to send.
    if (browseOnly() || req.Archived) co_return rpc::ErrorResponse(BrowseOnly().text());
    // No upload store yet: no upload is ever complete.
    co_return rpc::ErrorResponse(AttachmentMissing().text());
  }

  if (req.Op == "list") co_return co_await list(limited, req);
  if (req.Op == "read") co_return co_await read(limited, req);
  if (isOp(req, {"projects", "create"}))
    co_return co_await serveProjects(limited, req, req.Op == "create");
  // "send", "stop", "decide" and anything unknown.
  co_return rpc::ErrorResponse(InvalidRequest().text());
}

awaitable<rpc::Response> Client::serveProjects(ContextPtr ctx, const rpc::Request& req,
                                               bool create) {
  if (browseOnly()) co_return rpc::ErrorResponse(BrowseOnly().text());
  if (req.Archived || !req.Cursor.empty() || !req.Search.empty() || !req.Turn.empty() ||
      !req.Approval.empty() || req.Allow)
    co_return rpc::ErrorResponse(InvalidRequest().text());
  if (create) co_return rpc::ErrorResponse(InvalidRequest().text());  // not served yet
  auto choices = co_await projectChoices(ctx);
  if (!choices) co_return rpc::ErrorResponse(choices.error().text());
  rpc::Response r;
  r.Projects = std::move(*choices);
  co_return r;
}

}  // namespace pellio::codex
