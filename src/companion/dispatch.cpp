#include "companion/dispatch.h"

#include <string>

#include "base/text.h"
#include "companion/wsclient.h"

namespace pellio::companion {

bool allowsChanges(const state& s) { return !s.Projects.empty() || (s.FollowCodex && !s.ReadOnly); }

namespace {

// The gate's refusal of `req`, if any.
std::optional<std::string_view> refusal(const rpc::Request& req, const state& s) {
  const rpc::Operation* op = rpc::FindOperation(req.Op);
  if (op == nullptr) return kUnsupportedOperation;
  if (op->allowedReadOnly) return std::nullopt;  // browsing: no further gate here
  // Everything but browsing can change the computer (or, for "projects",
  // reveal which folders could be changed): only with a granting mode.
  if (!allowsChanges(s)) return kReadOnlyRefusal;
  // The decoder guarantees valid UTF-8, so counting code points is safe.
  if (CodePoints(req.Text) > rpc::kMaxTextCodePoints) return kTextTooLong;
  return std::nullopt;
}

}  // namespace

awaitable<rpc::Response> dispatch(ContextPtr ctx, std::string_view plaintext, const state& s,
                                  const handler& handle) {
  auto req = rpc::DecodeRequest(plaintext);
  if (!req) co_return rpc::ErrorResponse(rpc::FormatError().Text());
  if (auto why = refusal(*req, s)) co_return rpc::ErrorResponse(*why);
  co_return co_await handle(std::move(ctx), std::move(*req));
}

std::string boundedResponse(const rpc::Response& r, size_t max_bytes) {
  auto text = rpc::Encode(r);
  if (text && text->size() <= max_bytes) return std::move(*text);
  // The fixed answer always encodes, and is far below any bound.
  return *rpc::Encode(rpc::ErrorResponse(kResponseTooLarge));
}

awaitable<Status> reply(ContextPtr ctx, wsConn& ws, const endpoint::Window& window,
                        const link::Frame& request, const rpc::Response& r,
                        Clock::duration send_timeout) {
  std::string text = boundedResponse(r);
  auto frame = window.Reply(text, request);
  if (!frame) co_return Fail(frame.error());
  if (auto e = ctx->Err()) co_return Fail(*e);
  co_return co_await ws.send(link::EncodeFrameMessage(*frame), send_timeout);
}

}  // namespace pellio::companion
