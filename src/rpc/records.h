// The records the phone and the computer say to each other: one Request from
// the phone, one Response from the computer, each one JSON object sealed in a
// box. The relay in between never sees them.
//
// JSON form: keys exactly as named below, written in declaration order; a
// field marked "omitted when empty" is left out when it is "", false, 0, an
// empty list or an absent object. A reader treats a missing key as empty.
//
// Thread safety: plain values; the functions keep no state.
#pragma once

#include <array>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pellio::rpc {

namespace json = boost::json;

// Phone to computer. Every field is omitted when empty except "op".
struct Request {
  std::string Op;          // "op"
  std::string Project;     // "project": project choice id (64 characters)
  std::string Thread;      // "thread": conversation id
  std::string Cursor;      // "cursor": paging cursor from an earlier "next"
  bool Archived = false;   // "archived"
  std::string Search;      // "search"
  std::string Text;        // "text": message text
  std::string Turn;        // "turn": turn id
  std::string Approval;    // "approval": approval id
  bool Allow = false;      // "allow": the decision on an approval
  std::string Upload;      // "upload": upload id chosen by the phone
  std::string Name;        // "name": file name of an upload
  int64_t Size = 0;        // "size": total upload size in bytes
  int64_t Offset = 0;      // "offset": byte offset of this chunk
  std::string SHA256;      // "sha256": hex digest of the whole file
  std::string Data;        // "data": this chunk, standard Base64
  std::string Attachment;  // "attachment": completed upload to attach

  bool operator==(const Request&) const = default;
};

// Every field always written.
struct Thread {
  std::string ID;         // "id"
  std::string Title;      // "title"
  std::string Project;    // "project": label of the conversation's project
  int64_t Updated = 0;    // "updated": as Codex reports it
  bool Running = false;   // "running"
  bool Archived = false;  // "archived"

  bool operator==(const Thread&) const = default;
};

// Every field always written.
struct Message {
  std::string ID;    // "id"
  std::string Role;  // "role": user, assistant, progress, action, error
  std::string Text;  // "text"

  bool operator==(const Message&) const = default;
};

// Every field always written.
struct Approval {
  std::string ID;      // "id"
  std::string Kind;    // "kind"
  std::string Detail;  // "detail": text shown to the user

  bool operator==(const Approval&) const = default;
};

// Every field always written.
struct Project {
  std::string ID;    // "id": 64 lowercase hex characters
  std::string Path;  // "path": the folder, or the label of a built-in choice

  bool operator==(const Project&) const = default;
};

// Computer to phone. Every field is omitted when empty except "canSend".
struct Response {
  int64_t Received = 0;                  // "received": upload bytes so far
  std::vector<rpc::Project> Projects;    // "projects"
  std::string Error;                     // "error": set exactly on failure
  std::vector<rpc::Thread> Threads;      // "threads"
  std::string Next;                      // "next": cursor of the next page
  std::optional<rpc::Thread> Thread;     // "thread"
  std::vector<rpc::Message> Messages;    // "messages"
  std::string Turn;                      // "turn": id of the running turn
  std::vector<rpc::Approval> Approvals;  // "approvals"
  bool CanSend = false;                  // "canSend": always written

  bool operator==(const Response&) const = default;
};

// A response that carries only `error` (and "canSend": false).
Response ErrorResponse(std::string_view text);

// --- JSON ---------------------------------------------------------------

json::object toJson(const Request& r);
json::object toJson(const Response& r);
json::object toJson(const Thread& t);
json::object toJson(const Message& m);
json::object toJson(const Approval& a);
json::object toJson(const Project& p);

// Compact JSON text with '<', '>' and '&' inside strings written as \u003c,
// \u003e, \u0026 (the records carry user text that a phone may show in a web
// view), and any byte that does not form UTF-8 replaced by U+FFFD. Fails only
// on values that have no JSON form.
Result<std::string> Encode(const Request& r);
Result<std::string> Encode(const Response& r);

// The strict decoder for what a phone sends: `text` must be valid UTF-8 and
// hold exactly one JSON object (white space may surround it) whose keys are
// all Request keys, matched exactly or else without regard to letter case,
// each with a value of the field's JSON type (null leaves the field empty),
// and no member named twice, in any letter case. Fails with FormatError()
// otherwise.
Result<Request> DecodeRequest(std::string_view text);

// A lenient reader of a Response for the phone side (tools, tests): unknown
// keys are ignored, but types must match. Fails with FormatError().
Result<Response> DecodeResponse(std::string_view text);

// "请求格式不正确，请刷新后重试": the one error of both decoders.
const Error& FormatError();

// --- The operations -----------------------------------------------------

// Bits naming the Request fields an operation uses.
enum field : uint32_t {
  kFieldProject = 1u << 0,
  kFieldThread = 1u << 1,
  kFieldCursor = 1u << 2,
  kFieldArchived = 1u << 3,
  kFieldSearch = 1u << 4,
  kFieldText = 1u << 5,
  kFieldTurn = 1u << 6,
  kFieldApproval = 1u << 7,
  kFieldAllow = 1u << 8,
  kFieldUpload = 1u << 9,
  kFieldName = 1u << 10,
  kFieldSize = 1u << 11,
  kFieldOffset = 1u << 12,
  kFieldSHA256 = 1u << 13,
  kFieldData = 1u << 14,
  kFieldAttachment = 1u << 15,
};

struct Operation {
  std::string_view op;   // the value of "op", compared exactly
  uint32_t fields;       // Field bits the operation reads
  bool allowedReadOnly;  // served by a read-only connector
};

inline constexpr std::array<Operation, 9> kOperations = {{
    {"projects", 0, false},
    {"list", kFieldArchived | kFieldCursor | kFieldSearch, true},
    {"read", kFieldThread | kFieldCursor, true},
    {"create", kFieldProject | kFieldText | kFieldAttachment, false},
    {"send", kFieldThread | kFieldText | kFieldArchived | kFieldAttachment, false},
    {"stop", kFieldThread | kFieldTurn, false},
    {"decide", kFieldThread | kFieldTurn | kFieldApproval | kFieldAllow, false},
    {"upload", kFieldUpload | kFieldName | kFieldSize | kFieldOffset | kFieldSHA256 | kFieldData,
     false},
    {"cancelUpload", kFieldUpload, false},
}};

// The table entry for `op` (exact match), or null for an unknown operation.
const Operation* FindOperation(std::string_view op);

// Field limits, in bytes unless the name says otherwise.
inline constexpr size_t kMaxThreadBytes = 128;
inline constexpr size_t kMaxCursorBytes = 4096;
inline constexpr size_t kMaxSearchBytes = 512;
inline constexpr size_t kMaxTextBytes = 65536;
inline constexpr size_t kMaxTextCodePoints = 4000;
inline constexpr size_t kProjectIdBytes = 64;

}  // namespace pellio::rpc
