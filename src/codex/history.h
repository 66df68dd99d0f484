// How Codex's conversations look on the phone: which threads it may see,
// their titles, and how one app-server item becomes one short message.
//
// The operations that ask the app-server (list, lookup, waitUntilListed,
// latest, read) are members of Client (client.h) and live in history.cpp;
// the pure rules are here so they can be used and tested on their own.
//
// Thread safety: pure functions.
#pragma once

#include <boost/json/array.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "codex/appserver.h"
#include "rpc/records.h"

namespace pellio::codex {

inline constexpr size_t kMaxTitleBytes = 512;
inline constexpr size_t kMaxItemTextBytes = 131072;
// A "read" answer larger than this has every long message cut to
// kReadCutTextBytes, so it stays under the reply's 2 MiB bound.
inline constexpr size_t kMaxReadAnswerBytes = 1945600;
inline constexpr size_t kReadCutTextBytes = 5500;
inline constexpr size_t kListPageThreads = 30;
inline constexpr size_t kReadPageItems = 32;

inline constexpr std::string_view kUntitled = "未命名会话";
// Written after the user's text of a message that carried a file.
inline constexpr std::string_view kAttachmentMarker = "\n\n[Pellio附件] ";

// "未找到可访问的会话，请刷新列表"
const Error& errThreadNotFound();

// The source kinds every listing asks for, in this order.
boost::json::array sourceKinds();

// Hidden: no id, a child of another thread, ephemeral, or a sub-agent or
// guardian review.
bool visible(const thread& t);

// The user's own text and the attachment's header line, without the file
// path and content lines the bridge appended.
std::string attachmentSummary(std::string_view text);

// The title the phone shows for `t`.
std::string threadTitle(const thread& t);

// The text of a user message's content parts, or nothing when the content
// does not decode.
std::optional<std::string> userText(const std::optional<json::value>& content);

// The latest turn `t` has ended, or the conversation has none yet (empty id
// and status).
bool settled(const turn& t);
// The conversation takes a new turn now; `last` is its latest turn.
bool idleThread(const thread& t, const turn& last);

// One item rendered for the phone: role and text, with the id still to be
// prefixed by the turn. Nothing for items the phone does not see.
struct rendered {
  std::string role;
  std::string text;
};
std::optional<rendered> message(const item& it);

// Second pass of "read": when the answer's JSON form is larger than
// kMaxReadAnswerBytes, every message text longer than kReadCutTextBytes is
// shortened. Returns whether it cut.
bool shortenLargeAnswer(rpc::Response& r);

}  // namespace pellio::codex
