// Building and closing the bridge, and the router every phone request goes
// through.
#include "codex/client.h"

#include <boost/json/object.hpp>

#include "base/text.h"
#include "codex/history.h"
#include "codex/turns.h"

namespace pellio::codex {

namespace {

// The text of a message that carries only a file.
constexpr std::string_view kAttachmentOnlyText = "请查看附件。";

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
  void abandon() override { ch_->context()->Cancel(); }

 private:
  std::shared_ptr<Channel> ch_;
};

bool isOp(const rpc::Request& r, std::initializer_list<std::string_view> ops) {
  for (std::string_view op : ops)
    if (r.Op == op) return true;
  return false;
}

// The members an operation does not read that must still be empty: the
// upload's own, a file to attach and a project choice.
constexpr uint32_t kGuardedFields = rpc::kFieldUpload | rpc::kFieldName | rpc::kFieldSize |
                                    rpc::kFieldOffset | rpc::kFieldSHA256 | rpc::kFieldData |
                                    rpc::kFieldAttachment | rpc::kFieldProject;

uint32_t guardedFieldsSet(const rpc::Request& r) {
  uint32_t set = 0;
  if (!r.Upload.empty()) set |= rpc::kFieldUpload;
  if (!r.Name.empty()) set |= rpc::kFieldName;
  if (r.Size != 0) set |= rpc::kFieldSize;
  if (r.Offset != 0) set |= rpc::kFieldOffset;
  if (!r.SHA256.empty()) set |= rpc::kFieldSHA256;
  if (!r.Data.empty()) set |= rpc::kFieldData;
  if (!r.Attachment.empty()) set |= rpc::kFieldAttachment;
  if (!r.Project.empty()) set |= rpc::kFieldProject;
  return set;
}

// The member checks that need no state, in the order that decides which
// answer a malformed request gets. What each operation reads is the
// operations table's.
bool membersValid(const rpc::Request& r) {
  const rpc::Operation* op = rpc::FindOperation(r.Op);
  if (op == nullptr) return false;
  if ((guardedFieldsSet(r) & kGuardedFields & ~op->fields) != 0) return false;
  if (r.Cursor.size() > rpc::kMaxCursorBytes || r.Search.size() > rpc::kMaxSearchBytes ||
      r.Text.size() > rpc::kMaxTextBytes || r.Thread.size() > rpc::kMaxThreadBytes)
    return false;
  // A conversation is named exactly where the operation works on one.
  if (((op->fields & rpc::kFieldThread) != 0) == r.Thread.empty()) return false;
  if (!r.Project.empty() && r.Project.size() != rpc::kProjectIdBytes) return false;
  return true;
}

}  // namespace

Client::Client(asio::any_io_executor ex, std::shared_ptr<Caller> caller,
               std::vector<project> projects, bool follow, Options options)
    : ex_(std::move(ex)),
      caller_(std::move(caller)),
      projects_(std::move(projects)),
      follow_(follow),
      options_(std::move(options)),
      uploads_(ex_),
      attachments_(options_.dirs.cache) {}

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
  if (follow && !projects.empty()) co_return Fail(errInvalidRequest());
  auto roots = checkRoots(projects);
  if (!roots) co_return Fail(roots.error());
  // The copies a connector that died left behind go before this one makes
  // its own.
  attachmentCache::removeStale(options.dirs.cache);
  auto ch = co_await Channel::start(ex, ctx, options.channel);
  if (!ch) co_return Fail(ch.error());
  auto client =
      make(ex, std::make_shared<channelCaller>(*ch), std::move(*roots), follow, std::move(options));
  // The reader hands Codex's own messages to the bridge for as long as the
  // bridge exists; the channel must not keep it alive.
  std::weak_ptr<Client> weak = client;
  handlerSet h;
  h.notify = [weak](packet p) -> awaitable<void> {
    if (auto c = weak.lock()) c->notify(p.method, p.params);
    co_return;
  };
  h.request = [weak](packet p) -> awaitable<void> {
    auto c = weak.lock();
    if (!c || !p.id) co_return;
    // Off the line's arena: the answer is written after the line is gone.
    json::value id(*p.id, json::storage_ptr());
    co_await c->request(std::move(id), std::move(p.method), std::move(p.params));
  };
  (*ch)->setHandlers(std::move(h));
  co_return client;
}

std::shared_ptr<Client> Client::make(asio::any_io_executor ex, std::shared_ptr<Caller> caller,
                                     std::vector<project> projects, bool follow, Options options) {
  return std::shared_ptr<Client>(new Client(std::move(ex), std::move(caller), std::move(projects),
                                            follow, std::move(options)));
}

Result<std::shared_ptr<Client>> Client::withCaller(asio::any_io_executor ex,
                                                   std::shared_ptr<Caller> caller,
                                                   std::vector<std::string> projects, bool follow,
                                                   Options options) {
  if (follow && !projects.empty()) return Fail(errInvalidRequest());
  auto roots = checkRoots(projects);
  if (!roots) return Fail(roots.error());
  return make(std::move(ex), std::move(caller), std::move(*roots), follow, std::move(options));
}

awaitable<void> Client::Close() {
  // No upload may arrive once the bridge is going; the copies of files stay
  // until Codex, which may be reading them, has exited.
  uploads_.close();
  co_await caller_->Close();
  attachments_.close();
}

awaitable<Result<json::value>> Client::call(ContextPtr ctx, std::string method,
                                            json::object params) {
  return caller_->call(std::move(ctx), std::move(method), std::move(params));
}

awaitable<rpc::Response> Client::Handle(ContextPtr ctx, rpc::Request req) {
  // Once the child is gone every answer would be a time-out; say so at once.
  if (caller_->ended()) co_return rpc::ErrorResponse(errUnavailable().Text());
  if (isOp(req, {"upload", "cancelUpload"})) {
    if (browseOnly()) co_return rpc::ErrorResponse(errBrowseOnly().Text());
    co_return uploads_.receive(req);
  }
  if (!membersValid(req)) co_return rpc::ErrorResponse(errInvalidRequest().Text());

  auto limited = Context::WithTimeout(ctx, ex_, options_.requestTimeout);
  std::optional<upload> up;
  if (!req.Attachment.empty()) {
    // A file may only travel with a message the phone is allowed to send.
    if (browseOnly() || req.Archived) co_return rpc::ErrorResponse(errBrowseOnly().Text());
    // Taken for good: a refused message loses its file, and the phone
    // sends it again.
    up = uploads_.take(req.Attachment);
    if (!up) co_return rpc::ErrorResponse(errAttachmentMissing().Text());
    if (TrimUnicodeSpace(req.Text).empty()) req.Text = kAttachmentOnlyText;
  }

  if (req.Op == "list") co_return co_await list(limited, req);
  if (req.Op == "read") co_return co_await read(limited, req);
  if (req.Op == "send") co_return co_await start(limited, std::move(up), std::move(req));
  if (req.Op == "stop") co_return co_await stop(limited, std::move(req));
  if (req.Op == "decide") co_return co_await decide(limited, std::move(req));
  if (isOp(req, {"projects", "create"})) {
    if (auto refused = choiceRefusal(req)) co_return rpc::ErrorResponse(*refused);
    if (req.Op == "projects") co_return co_await serveProjects(limited);
    co_return co_await create(limited, std::move(up), std::move(req));
  }
  co_return rpc::ErrorResponse(errInvalidRequest().Text());
}

std::optional<std::string_view> Client::choiceRefusal(const rpc::Request& req) const {
  if (browseOnly()) return errBrowseOnly().Text();
  if (req.Archived || !req.Cursor.empty() || !req.Search.empty() || !req.Turn.empty() ||
      !req.Approval.empty() || req.Allow)
    return errInvalidRequest().Text();
  return std::nullopt;
}

awaitable<rpc::Response> Client::serveProjects(ContextPtr ctx) {
  auto choices = co_await projectChoices(ctx);
  if (!choices) co_return rpc::ErrorResponse(choices.error().Text());
  rpc::Response r;
  r.Projects = std::move(*choices);
  co_return r;
}

}  // namespace pellio::codex
