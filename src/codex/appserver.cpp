/*
 * Turns parsed JSON from the app-server into plain records through two sets of overloads that call
 * each other. A record's decode gives members a callback; members walks the object and passes on
 * each name and value, the callback picks the field by name, and get converts the value by the
 * field's C++ type, calling decode again for a nested record. A false at any depth ends the walk
 * and travels up to the outermost caller. Fields are written as they are met, so after a failure
 * the target may be half filled and must be dropped, as decodeResult does.
 */
#include "codex/appserver.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <functional>

#include "base/text.h"

namespace pellio::codex {
namespace {

// Member names from the app-server are matched ignoring ASCII letter case;
// the names the bridge reads are all ASCII.

bool decode(const json::value& v, environment& out);
bool decode(const json::value& v, threadStatus& out);
bool decode(const json::value& v, moderationDisplay& out);
bool decode(const json::value& v, moderation& out);
bool decode(const json::value& v, changeKind& out);
bool decode(const json::value& v, change& out);
bool decode(const json::value& v, itemEntry& out);
bool decode(const json::value& v, trustEntry& out);
bool decode(const json::value& v, sandbox& out);
bool decode(const json::value& v, networkContext& out);

// Null succeeds without touching `out`, here and in the overloads below, so the field keeps what
// it held: the default in a fresh record, or the value set by an earlier spelling of the same
// name.
bool get(const json::value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = std::string(v.get_string());
  return true;
}
bool get(const json::value& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_bool()) return false;
  out = v.get_bool();
  return true;
}
// Takes only numbers that Boost.JSON holds as int64: 5 passes, while 5.0 is a double and
// 9223372036854775808 a uint64, and both fail the decode.
bool get(const json::value& v, int64_t& out) {
  if (v.is_null()) return true;
  if (!v.is_int64()) return false;
  out = v.get_int64();
  return true;
}
// Needs its own overload because the optional template below calls decode, which bool does not
// have.
bool get(const json::value& v, std::optional<bool>& out) {
  if (v.is_null()) return true;
  if (!v.is_bool()) return false;
  out = v.get_bool();
  return true;
}
// Takes any JSON type, so this overload cannot fail; whoever reads the raw value must check its
// type.
bool get(const json::value& v, std::optional<json::value>& out) {
  if (v.is_null()) return true;
  // A copy on the default heap: the record must not keep the whole line's
  // arena alive (see decodePacket).
  out.emplace(v, json::storage_ptr());
  return true;
}
// Argument-dependent lookup does not search the unnamed namespace, so a decoder that lives in it
// must be declared above this template, or a field of that record type will not compile.
template <class T>
bool get(const json::value& v, T& out) requires requires {
  decode(v, out);
}
{ return decode(v, out); }
template <class T>
bool get(const json::value& v, std::optional<T>& out) {
  if (v.is_null()) return true;
  T x{};
  // The value is built aside, so a failure leaves `out` as it was. An empty object still counts as
  // present: {} for networkApprovalContext gives a context with empty host and protocol, which
  // Client::record refuses on the desktop.
  if (!decode(v, x)) return false;
  out = std::move(x);
  return true;
}
template <class T>
bool get(const json::value& v, std::vector<T>& out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  std::vector<T> items;
  items.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    T x{};
    // A null element succeeds and keeps its place as a default value: ["a", null] gives two
    // strings, the second empty. One element of the wrong type rejects the whole list.
    if (!get(e, x)) return false;
    items.push_back(std::move(x));
  }
  out = std::move(items);
  return true;
}

// Walks the members of an object, handing each one to `field` by name.
// `field` returns false for a value of the wrong type.
bool members(const json::value& v,
             const std::function<bool(std::string_view, const json::value&)>& field) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  // A json::object holds each exact key once, in insertion order, so repeats met here differ in
  // letter case, such as cwd and CWD, and the later one is stored last.
  for (const auto& kv : v.get_object())
    if (!field(kv.key(), kv.value())) return false;
  return true;
}

// Usable only inside a callback whose parameters are called key and value. A match returns get's
// result at once, so the callback's final `return true` is reached by unknown names only.
#define PELLIO_FIELD(name, member) \
  if (AsciiCaseEqual(key, name)) return get(value, member)

bool decode(const json::value& v, environment& out) {
  return members(v, [&](std::string_view key, const json::value& value) {
    PELLIO_FIELD("environmentId", out.EnvironmentID);
    PELLIO_FIELD("cwd", out.Cwd);
    return true;
  });
}

bool decode(const json::value& v, threadStatus& out) {
  return members(v, [&](std::string_view key, const json::value& value) {
    PELLIO_FIELD("type", out.Type);
    return true;
  });
}

bool decode(const json::value& v, moderationDisplay& out) {
  return members(v, [&](std::string_view key, const json::value& value) {
    PELLIO_FIELD("mode", out.Mode);
    return true;
  });
}

bool decode(const json::value& v, moderation& out) {
  return members(v, [&](std::string_view key, const json::value& value) {
    PELLIO_FIELD("moderated", out.Moderated);
    PELLIO_FIELD("display", out.Display);
    return true;
  });
}

// The underscore in move_path must match exactly, since only letter case is folded: movePath would
// be skipped as unknown and the move's target would stay empty.
bool decode(const json::value& v, changeKind& out) {
  return members(v, [&](std::string_view key, const json::value& value) {
    PELLIO_FIELD("type", out.Type);
    PELLIO_FIELD("move_path", out.MovePath);
    return true;
  });
}

// A missing path or kind still decodes, as empty strings; fileDetail then refuses the change,
// because localFile rejects an empty path and kindMark an empty type.
bool decode(const json::value& v, change& out) {
  return members(v, [&](std::string_view key, const json::value& value) {
    PELLIO_FIELD("path", out.Path);
    PELLIO_FIELD("kind", out.Kind);
    PELLIO_FIELD("diff", out.Diff);
    return true;
  });
}

bool decode(const json::value& v, itemEntry& out) {
  return members(v, [&](std::string_view key, const json::value& value) {
    PELLIO_FIELD("turnId", out.TurnID);
    PELLIO_FIELD("item", out.Item);
    return true;
  });
}

bool decode(const json::value& v, trustEntry& out) {
  return members(v, [&](std::string_view key, const json::value& value) {
    PELLIO_FIELD("trust_level", out.Level);
    return true;
  });
}

bool decode(const json::value& v, sandbox& out) {
  return members(v, [&](std::string_view key, const json::value& value) {
    PELLIO_FIELD("type", out.Type);
    // Kept away from get, which would fail the whole decode on a string. Traced: false gives
    // false, "restricted" gives true, and null gives false, overwriting any earlier value.
    if (AsciiCaseEqual(key, "networkAccess")) {
      out.NetworkAccess = value.is_bool() ? value.get_bool() : !value.is_null();
      return true;
    }
    PELLIO_FIELD("writableRoots", out.WritableRoots);
    return true;
  });
}

bool decode(const json::value& v, networkContext& out) {
  return members(v, [&](std::string_view key, const json::value& value) {
    PELLIO_FIELD("host", out.Host);
    PELLIO_FIELD("protocol", out.Protocol);
    return true;
  });
}

// A list of raw values, each copied onto the default heap; null is absent.
bool getRawList(const json::value& v, std::optional<std::vector<json::value>>& out) {
  // Absent and empty differ for acceptOffered: without a list "accept" is taken as understood,
  // while [] offers nothing and the command is refused.
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  std::vector<json::value> items;
  for (const auto& e : v.get_array()) items.emplace_back(e, json::storage_ptr());
  out = std::move(items);
  return true;
}

// Config -> Projects: a map, kept in the answer's order.
bool decodeProjects(const json::value& v, trustConfig& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  // Entries go straight into `out`, so a second spelling of "projects" must start from an empty
  // list to replace the first instead of adding to it.
  out.Projects.clear();
  for (const auto& kv : v.get_object()) {
    trustEntry e;
    if (!decode(kv.value(), e)) return false;
    out.Projects.emplace_back(std::string(kv.key()), std::move(e));
  }
  return true;
}

}  // namespace

bool decode(const json::value& v, thread& out) {
  return members(v, [&](std::string_view key, const json::value& value) {
    PELLIO_FIELD("id", out.ID);
    PELLIO_FIELD("name", out.Name);
    PELLIO_FIELD("preview", out.Preview);
    PELLIO_FIELD("cwd", out.Cwd);
    PELLIO_FIELD("threadSource", out.ThreadSource);
    PELLIO_FIELD("parentThreadId", out.ParentThreadID);
    PELLIO_FIELD("updatedAt", out.UpdatedAt);
    PELLIO_FIELD("status", out.Status);
    PELLIO_FIELD("canAcceptDirectInput", out.CanAcceptDirectInput);
    PELLIO_FIELD("environments", out.Environments);
    PELLIO_FIELD("ephemeral", out.Ephemeral);
    return true;
  });
}

// One thread that fails to decode fails the whole page.
bool decode(const json::value& v, page& out) {
  return members(v, [&](std::string_view key, const json::value& value) {
    PELLIO_FIELD("data", out.Data);
    PELLIO_FIELD("nextCursor", out.NextCursor);
    return true;
  });
}

bool decode(const json::value& v, turn& out) {
  return members(v, [&](std::string_view key, const json::value& value) {
    PELLIO_FIELD("id", out.ID);
    PELLIO_FIELD("status", out.Status);
    return true;
  });
}

bool decode(const json::value& v, turnsPage& out) {
  return members(v, [&](std::string_view key, const json::value& value) {
    PELLIO_FIELD("data", out.Data);
    PELLIO_FIELD("nextCursor", out.NextCursor);
    return true;
  });
}

// Content of any JSON type is accepted here; the contentPart list decoder below is the one that
// insists on an array.
bool decode(const json::value& v, item& out) {
  return members(v, [&](std::string_view key, const json::value& value) {
    PELLIO_FIELD("id", out.ID);
    PELLIO_FIELD("type", out.Type);
    PELLIO_FIELD("text", out.Text);
    PELLIO_FIELD("status", out.Status);
    PELLIO_FIELD("phase", out.Phase);
    PELLIO_FIELD("content", out.Content);
    PELLIO_FIELD("moderation", out.Moderation);
    PELLIO_FIELD("changes", out.Changes);
    return true;
  });
}

bool decode(const json::value& v, contentPart& out) {
  return members(v, [&](std::string_view key, const json::value& value) {
    PELLIO_FIELD("type", out.Type);
    PELLIO_FIELD("text", out.Text);
    PELLIO_FIELD("name", out.Name);
    return true;
  });
}

// This does not recurse into itself: the vector template of get is more specialized than the one
// that calls decode, so overload resolution picks it.
bool decode(const json::value& v, std::vector<contentPart>& out) { return get(v, out); }

bool decode(const json::value& v, itemsPage& out) {
  return members(v, [&](std::string_view key, const json::value& value) {
    PELLIO_FIELD("data", out.Data);
    PELLIO_FIELD("nextCursor", out.NextCursor);
    return true;
  });
}

bool decode(const json::value& v, trustConfig& out) {
  return members(v, [&](std::string_view key, const json::value& config) {
    if (!AsciiCaseEqual(key, "config")) return true;
    return members(config, [&](std::string_view k, const json::value& projects) {
      if (!AsciiCaseEqual(k, "projects")) return true;
      return decodeProjects(projects, out);
    });
  });
}

bool decode(const json::value& v, initializeResult& out) {
  return members(v, [&](std::string_view key, const json::value& value) {
    PELLIO_FIELD("codexHome", out.CodexHome);
    return true;
  });
}

// Without a sandbox member, Type stays empty and NetworkAccess false, so a false flag alone does
// not show that a sandbox was reported.
bool decode(const json::value& v, resumed& out) {
  return members(v, [&](std::string_view key, const json::value& value) {
    PELLIO_FIELD("thread", out.Thread);
    PELLIO_FIELD("cwd", out.Cwd);
    PELLIO_FIELD("approvalPolicy", out.ApprovalPolicy);
    PELLIO_FIELD("approvalsReviewer", out.ApprovalsReviewer);
    PELLIO_FIELD("sandbox", out.Sandbox);
    PELLIO_FIELD("additionalWritableRoots", out.AdditionalWritableRoots);
    PELLIO_FIELD("runtimeWorkspaceRoots", out.RuntimeWorkspaceRoots);
    return true;
  });
}

bool decode(const json::value& v, turnStarted& out) {
  return members(v, [&](std::string_view key, const json::value& value) {
    PELLIO_FIELD("turn", out.Turn);
    return true;
  });
}

bool decode(const json::value& v, event& out) {
  return members(v, [&](std::string_view key, const json::value& value) {
    PELLIO_FIELD("threadId", out.ThreadID);
    PELLIO_FIELD("turnId", out.TurnID);
    PELLIO_FIELD("itemId", out.ItemID);
    PELLIO_FIELD("cwd", out.Cwd);
    PELLIO_FIELD("command", out.Command);
    PELLIO_FIELD("reason", out.Reason);
    PELLIO_FIELD("grantRoot", out.GrantRoot);
    PELLIO_FIELD("kind", out.Kind);
    PELLIO_FIELD("environmentId", out.EnvironmentID);
    PELLIO_FIELD("networkApprovalContext", out.NetworkApprovalContext);
    // Any value but null counts as present, even {} or false, and Client::record then refuses the
    // request.
    PELLIO_FIELD("additionalPermissions", out.AdditionalPermissions);
    // Called by name because get has no overload for a list of raw values.
    if (AsciiCaseEqual(key, "availableDecisions")) return getRawList(value, out.AvailableDecisions);
    PELLIO_FIELD("requestId", out.RequestID);
    PELLIO_FIELD("turn", out.Turn);
    PELLIO_FIELD("item", out.Item);
    PELLIO_FIELD("changes", out.Changes);
    return true;
  });
}

#undef PELLIO_FIELD

}  // namespace pellio::codex
