#include "rpc/records.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "base/json.h"
#include "base/text.h"

namespace pellio::rpc {
namespace {

void putText(json::object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
void putBool(json::object& o, std::string_view key, bool v) {
  if (v) o[key] = true;
}
void putInt(json::object& o, std::string_view key, int64_t v) {
  if (v != 0) o[key] = v;
}
template <class T>
void putList(json::object& o, std::string_view key, const std::vector<T>& v) {
  if (v.empty()) return;
  json::array a;
  a.reserve(v.size());
  for (const auto& x : v) a.emplace_back(toJson(x));
  o[key] = std::move(a);
}

// Keys are ASCII; a non-ASCII key can only fold onto one through the two
// characters whose simple case folding is an ASCII letter: KELVIN SIGN (k)
// and LATIN SMALL LETTER LONG S (s).
bool foldEqual(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    unsigned char c = key[i];
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
      if (c != static_cast<unsigned char>(want)) return false;
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
      if (want != 'k') return false;
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F
      if (want != 's') return false;
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// Assigns a JSON value to one field; null leaves the field as it is.
bool assign(const json::value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = std::string(v.get_string());
  return true;
}
bool assign(const json::value& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_bool()) return false;
  out = v.get_bool();
  return true;
}
bool assign(const json::value& v, int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  // Larger than int64 or written with a fraction or exponent: not an integer
  // of the record's range.
  return false;
}

template <class Rec>
struct member {
  std::string_view key;
  bool (*assign)(const json::value&, Rec&);
};

#define PELLIO_MEMBER(Rec, key, field)                                   \
  member<Rec> {                                                          \
    key, [](const json::value& v, Rec& r) { return assign(v, r.field); } \
  }

const std::array<member<Request>, 17> kRequestMembers = {{
    PELLIO_MEMBER(Request, "op", Op),
    PELLIO_MEMBER(Request, "project", Project),
    PELLIO_MEMBER(Request, "thread", Thread),
    PELLIO_MEMBER(Request, "cursor", Cursor),
    PELLIO_MEMBER(Request, "archived", Archived),
    PELLIO_MEMBER(Request, "search", Search),
    PELLIO_MEMBER(Request, "text", Text),
    PELLIO_MEMBER(Request, "turn", Turn),
    PELLIO_MEMBER(Request, "approval", Approval),
    PELLIO_MEMBER(Request, "allow", Allow),
    PELLIO_MEMBER(Request, "upload", Upload),
    PELLIO_MEMBER(Request, "name", Name),
    PELLIO_MEMBER(Request, "size", Size),
    PELLIO_MEMBER(Request, "offset", Offset),
    PELLIO_MEMBER(Request, "sha256", SHA256),
    PELLIO_MEMBER(Request, "data", Data),
    PELLIO_MEMBER(Request, "attachment", Attachment),
}};

// The member a key names: the exact spelling first, else a case-folded one.
template <class Rec, size_t N>
const member<Rec>* findMember(const std::array<member<Rec>, N>& members, std::string_view key) {
  for (const auto& m : members)
    if (m.key == key) return &m;
  for (const auto& m : members)
    if (foldEqual(key, m.key)) return &m;
  return nullptr;
}

// Fills `out` from `o`. When `strict`, unknown keys fail, and so do two keys
// that name one member ("op" and "OP"): which copy counts would depend on the
// reader. Otherwise unknown keys are skipped.
template <class Rec, size_t N>
bool decodeObject(const json::value& v, const std::array<member<Rec>, N>& members, bool strict,
                  Rec& out) {
  if (!v.is_object()) return false;
  std::array<bool, N> named{};
  for (const auto& kv : v.get_object()) {
    const member<Rec>* m = findMember(members, kv.key());
    if (m == nullptr) {
      if (strict) return false;
      continue;
    }
    bool& seen = named[static_cast<size_t>(m - members.data())];
    if (strict && seen) return false;
    seen = true;
    if (!m->assign(kv.value(), out)) return false;
  }
  return true;
}

bool assign(const json::value& v, Thread& t);
bool assign(const json::value& v, Message& m);
bool assign(const json::value& v, Approval& a);
bool assign(const json::value& v, Project& p);
template <class T>
bool assign(const json::value& v, std::vector<T>& out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  out.clear();
  for (const auto& e : v.get_array()) {
    T x;
    if (!assign(e, x)) return false;
    out.push_back(std::move(x));
  }
  return true;
}
bool assign(const json::value& v, std::optional<Thread>& out) {
  if (v.is_null()) return true;
  Thread t;
  if (!assign(v, t)) return false;
  out = std::move(t);
  return true;
}

const std::array<member<Thread>, 6> kThreadMembers = {{
    PELLIO_MEMBER(Thread, "id", ID),
    PELLIO_MEMBER(Thread, "title", Title),
    PELLIO_MEMBER(Thread, "project", Project),
    PELLIO_MEMBER(Thread, "updated", Updated),
    PELLIO_MEMBER(Thread, "running", Running),
    PELLIO_MEMBER(Thread, "archived", Archived),
}};
const std::array<member<Message>, 3> kMessageMembers = {{
    PELLIO_MEMBER(Message, "id", ID),
    PELLIO_MEMBER(Message, "role", Role),
    PELLIO_MEMBER(Message, "text", Text),
}};
const std::array<member<Approval>, 3> kApprovalMembers = {{
    PELLIO_MEMBER(Approval, "id", ID),
    PELLIO_MEMBER(Approval, "kind", Kind),
    PELLIO_MEMBER(Approval, "detail", Detail),
}};
const std::array<member<Project>, 2> kProjectMembers = {{
    PELLIO_MEMBER(Project, "id", ID),
    PELLIO_MEMBER(Project, "path", Path),
}};

bool assign(const json::value& v, Thread& t) { return decodeObject(v, kThreadMembers, false, t); }
bool assign(const json::value& v, Message& m) { return decodeObject(v, kMessageMembers, false, m); }
bool assign(const json::value& v, Approval& a) {
  return decodeObject(v, kApprovalMembers, false, a);
}
bool assign(const json::value& v, Project& p) { return decodeObject(v, kProjectMembers, false, p); }

const std::array<member<Response>, 10> kResponseMembers = {{
    PELLIO_MEMBER(Response, "received", Received),
    PELLIO_MEMBER(Response, "projects", Projects),
    PELLIO_MEMBER(Response, "error", Error),
    PELLIO_MEMBER(Response, "threads", Threads),
    PELLIO_MEMBER(Response, "next", Next),
    PELLIO_MEMBER(Response, "thread", Thread),
    PELLIO_MEMBER(Response, "messages", Messages),
    PELLIO_MEMBER(Response, "turn", Turn),
    PELLIO_MEMBER(Response, "approvals", Approvals),
    PELLIO_MEMBER(Response, "canSend", CanSend),
}};

#undef PELLIO_MEMBER

// `storage` holds what is parsed; see ParseArena.
Result<json::value> parseOne(std::string_view text, json::storage_ptr storage) {
  // The parser checks UTF-8 inside strings only; outside them any non-ASCII
  // byte is a syntax error anyway, but say it once for the whole text.
  if (!ValidUtf8(text)) return Fail(FormatError());
  boost::system::error_code ec;
  // Refuses trailing non-space data and a key named twice.
  json::value v = ParseJson(text, ec, std::move(storage));
  if (ec || !v.is_object()) return Fail(FormatError());
  return v;
}

}  // namespace

const Error& FormatError() {
  static const Error e = Error::New("请求格式不正确，请刷新后重试");
  return e;
}

Response ErrorResponse(std::string_view text) {
  Response r;
  r.Error = std::string(text);
  return r;
}

json::object toJson(const Request& r) {
  json::object o;
  o["op"] = r.Op;
  putText(o, "project", r.Project);
  putText(o, "thread", r.Thread);
  putText(o, "cursor", r.Cursor);
  putBool(o, "archived", r.Archived);
  putText(o, "search", r.Search);
  putText(o, "text", r.Text);
  putText(o, "turn", r.Turn);
  putText(o, "approval", r.Approval);
  putBool(o, "allow", r.Allow);
  putText(o, "upload", r.Upload);
  putText(o, "name", r.Name);
  putInt(o, "size", r.Size);
  putInt(o, "offset", r.Offset);
  putText(o, "sha256", r.SHA256);
  putText(o, "data", r.Data);
  putText(o, "attachment", r.Attachment);
  return o;
}

json::object toJson(const Response& r) {
  json::object o;
  putInt(o, "received", r.Received);
  putList(o, "projects", r.Projects);
  putText(o, "error", r.Error);
  putList(o, "threads", r.Threads);
  putText(o, "next", r.Next);
  if (r.Thread) o["thread"] = toJson(*r.Thread);
  putList(o, "messages", r.Messages);
  putText(o, "turn", r.Turn);
  putList(o, "approvals", r.Approvals);
  o["canSend"] = r.CanSend;
  return o;
}

json::object toJson(const Thread& t) {
  return {{"id", t.ID},           {"title", t.Title},     {"project", t.Project},
          {"updated", t.Updated}, {"running", t.Running}, {"archived", t.Archived}};
}
json::object toJson(const Message& m) { return {{"id", m.ID}, {"role", m.Role}, {"text", m.Text}}; }
json::object toJson(const Approval& a) {
  return {{"id", a.ID}, {"kind", a.Kind}, {"detail", a.Detail}};
}
json::object toJson(const Project& p) { return {{"id", p.ID}, {"path", p.Path}}; }

namespace {

// The JSON writer copies a string's bytes as they are, but a phone's strict
// reader refuses a whole record for one malformed byte. JSON's own syntax is
// ASCII, so any byte from 0x80 up lies inside a string, where U+FFFD is safe.
Result<std::string> validText(Result<std::string> text) {
  if (text && !ValidUtf8(*text)) *text = ToValidUtf8(*text);
  return text;
}

}  // namespace

Result<std::string> Encode(const Request& r) { return validText(WriteJson(toJson(r), true)); }
Result<std::string> Encode(const Response& r) { return validText(WriteJson(toJson(r), true)); }

Result<Request> DecodeRequest(std::string_view text) {
  ParseArena arena;
  auto v = parseOne(text, arena.Storage());
  if (!v) return Fail(v.error());
  Request r;
  if (!decodeObject(*v, kRequestMembers, true, r)) return Fail(FormatError());
  return r;
}

Result<Response> DecodeResponse(std::string_view text) {
  ParseArena arena;
  auto v = parseOne(text, arena.Storage());
  if (!v) return Fail(v.error());
  Response r;
  if (!decodeObject(*v, kResponseMembers, false, r)) return Fail(FormatError());
  return r;
}

const Operation* FindOperation(std::string_view op) {
  for (const auto& o : kOperations)
    if (o.op == op) return &o;
  return nullptr;
}

}  // namespace pellio::rpc
