// Records decoded from the Codex app-server's answers and notifications.
//
// Member names are matched without regard to letter case (a later duplicate
// wins) and unknown members are ignored. A null leaves a field empty; a value
// of the wrong JSON type makes the whole decode fail, which callers report as
// errUnprocessed(). Only the fields the bridge relies on are kept.
//
// Thread safety: plain values; the decoders keep no state.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pellio::codex {

// "Codex 未能处理请求，请检查电脑上的会话和 Codex 版本" (also in channel.h).
const Error& errUnprocessed();

struct environment {
  std::string EnvironmentID;
  std::string Cwd;
};

struct threadStatus {
  std::string Type;  // "idle", "notLoaded", "active", ...
};

// The thread object that several methods return.
struct thread {
  std::string ID;
  std::string Name;
  std::string Preview;
  std::string Cwd;
  std::string ThreadSource;
  std::string ParentThreadID;
  int64_t UpdatedAt = 0;
  threadStatus Status;
  std::optional<bool> CanAcceptDirectInput;  // absent is not the same as false
  std::vector<environment> Environments;
  bool Ephemeral = false;
};

// The result of "thread/list".
struct page {
  std::vector<thread> Data;
  std::string NextCursor;
};

struct turn {
  std::string ID;
  std::string Status;  // "inProgress", "completed", "failed", "interrupted"
};

// The result of "thread/turns/list" (newest first).
struct turnsPage {
  std::vector<turn> Data;
  std::string NextCursor;
};

struct moderationDisplay {
  std::string Mode;
};
struct moderation {
  bool Moderated = false;
  std::optional<moderationDisplay> Display;
};

struct changeKind {
  std::string Type;      // "add", "delete", "update"
  std::string MovePath;  // member "move_path"
};
struct change {
  std::string Path;
  changeKind Kind;
  std::string Diff;
};

struct item {
  std::string ID;
  std::string Type;
  std::string Text;
  std::string Status;
  std::string Phase;
  std::optional<json::value> Content;  // kept raw; read only for user messages
  std::optional<moderation> Moderation;
  std::vector<change> Changes;
};

// One part of a user message's content.
struct contentPart {
  std::string Type;
  std::string Text;
  std::string Name;
};

// One entry of "thread/items/list".
struct itemEntry {
  std::string TurnID;
  item Item;
};
struct itemsPage {
  std::vector<itemEntry> Data;
  std::string NextCursor;
};

// The result of "config/read": Config -> Projects, a map from a directory
// (as Codex wrote it) to its settings, of which only "trust_level" is read.
// Entries keep the order of the answer.
struct trustEntry {
  std::string Level;  // member "trust_level"
};
struct trustConfig {
  std::vector<std::pair<std::string, trustEntry>> Projects;

  // Is the resolved local directory `path` trusted by Codex? (trust.cpp)
  bool permits(std::string_view path) const;
};

struct initializeResult {
  std::string CodexHome;
};

// The sandbox Codex reports for a conversation. A network setting that is
// not a plain boolean (the external sandbox's "restricted"/"enabled") reads
// as true: what the bridge cannot confirm closed counts as open.
struct sandbox {
  std::string Type;  // "workspaceWrite", "readOnly", ...
  bool NetworkAccess = false;
  std::vector<std::string> WritableRoots;
};

// The result of "thread/start" and "thread/resume": the settings the turn
// will really run with.
struct resumed {
  thread Thread;
  std::string Cwd;
  std::string ApprovalPolicy;
  std::string ApprovalsReviewer;
  sandbox Sandbox;
  std::vector<std::string> AdditionalWritableRoots;
  std::vector<std::string> RuntimeWorkspaceRoots;
};

// The result of "turn/start".
struct turnStarted {
  turn Turn;
};

struct networkContext {
  std::string Host;
  std::string Protocol;
};

// The params of a notification or of one of the app-server's own requests.
// Raw values are copied onto the default heap.
struct event {
  std::string ThreadID;
  std::string TurnID;
  std::string ItemID;
  std::string Cwd;
  std::string Command;
  std::string Reason;
  std::string GrantRoot;
  std::string Kind;
  std::string EnvironmentID;
  std::optional<networkContext> NetworkApprovalContext;
  std::optional<json::value> AdditionalPermissions;  // null reads as absent
  std::optional<std::vector<json::value>> AvailableDecisions;
  std::optional<json::value> RequestID;
  turn Turn;
  item Item;
  std::vector<change> Changes;
};

// Decoders: false when `v` (or a member the record reads) has the wrong
// type. A null `v` leaves `out` unchanged and succeeds.
bool decode(const json::value& v, thread& out);
bool decode(const json::value& v, page& out);
bool decode(const json::value& v, turn& out);
bool decode(const json::value& v, turnsPage& out);
bool decode(const json::value& v, item& out);
bool decode(const json::value& v, contentPart& out);
bool decode(const json::value& v, std::vector<contentPart>& out);
bool decode(const json::value& v, itemsPage& out);
bool decode(const json::value& v, trustConfig& out);
bool decode(const json::value& v, initializeResult& out);
bool decode(const json::value& v, resumed& out);
bool decode(const json::value& v, turnStarted& out);
bool decode(const json::value& v, event& out);

// Decodes a call's result, mapping a decoding failure to errUnprocessed().
template <class T>
Result<T> decodeResult(const json::value& v) {
  T out{};
  if (!decode(v, out)) return Fail(errUnprocessed());
  return out;
}

}  // namespace pellio::codex
