// The gate between an opened phone request and the Codex bridge, and the way
// back: strict decoding, the operation table, the read-only rule and the
// message length limit on the way in; the size bound and the sealing of the
// answer on the way out.
//
// Thread safety: dispatch() and reply() keep no state of their own and may run
// on several tasks at once (up to the agent's request slots). The handler must
// accept concurrent calls.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/state.h"
#include "endpoint/window.h"
#include "link/frame.h"
#include "rpc/records.h"

namespace pellio::companion {

class wsConn;

// Does the work of one decoded request (the Codex bridge's Handle).
using handler = std::function<awaitable<rpc::Response>(ContextPtr, rpc::Request)>;

// Longest encoded response that is sealed as it stands, in bytes.
inline constexpr size_t kMaxResponseBytes = 2 * 1024 * 1024;

// The answers of the gate.
inline constexpr std::string_view kUnsupportedOperation = "不支持此操作，请刷新后重试";
inline constexpr std::string_view kReadOnlyRefusal = "电脑连接器已设为只读";
inline constexpr std::string_view kTextTooLong = "每次最多发送 4000 个字符";
inline constexpr std::string_view kResponseTooLarge = "会话内容过大，请在电脑上查看";

// Whether the pairing `s` lets the phone change anything: some projects are
// granted, or it follows Codex. A read-only or mode-less pairing only browses.
bool allowsChanges(const state& s);

// The response to the opened request `plaintext` under the permissions of
// `s`: a refusal of the gate, or the handler's response unchanged. Never
// fails. `ctx` is handed to the handler.
awaitable<rpc::Response> dispatch(ContextPtr ctx, std::string_view plaintext, const state& s,
                                  const handler& handle);

// The JSON text that answers with `r`: its encoding, or the too-large answer
// when that fails or exceeds `max_bytes`.
std::string boundedResponse(const rpc::Response& r, size_t max_bytes = kMaxResponseBytes);

// Seals `r` (bounded as above) into the "response" frame for `request` with
// `window` and sends it on `ws` within `send_timeout`. Returns the sealing or
// sending error; the caller then drops the connection.
awaitable<Status> reply(ContextPtr ctx, wsConn& ws, const endpoint::Window& window,
                        const link::Frame& request, const rpc::Response& r,
                        Clock::duration send_timeout);

}  // namespace pellio::companion
