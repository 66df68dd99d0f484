#include "link/frame.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <cstring>
#include <iterator>

#include "base/json.h"
#include "base/text.h"

namespace pellio::link {
namespace {

// Writes a frame's members in wire order, each after the separator it needs.
class frameWriter {
 public:
  explicit frameWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  void text(std::string_view key, const std::string& v, bool always = false) {
    if (v.empty() && !always) return;
    writeKey(key);
    if (ValidUtf8(v)) {
      AppendJsonString(out_, v);
    } else {
      AppendJsonString(out_, ToValidUtf8(v));
    }
  }
  void integer(std::string_view key, int64_t v) {
    if (v == 0) return;
    writeKey(key);
    char digits[24];
    auto end = std::to_chars(std::begin(digits), std::end(digits), v).ptr;
    out_.append(digits, end);
  }
  void end() { out_.push_back('}'); }

 private:
  void writeKey(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(key);
    out_ += "\":";
  }
  std::string& out_;
  bool first_ = true;
};

// Room for the fixed part of any frame: keys, quotes and numbers.
constexpr size_t kFrameOverheadBytes = 160;

std::string encode(const Frame& f, bool newline) {
  std::string out;
  size_t texts = f.Type.size() + f.ID.size() + f.Name.size() + f.OS.size() + f.Code.size() +
                 f.Public.size() + f.Secret.size() + f.Session.size() + f.RID.size() + f.Box.size();
  out.reserve(texts + kFrameOverheadBytes);
  frameWriter w(out);
  w.text("type", f.Type, /*always=*/true);
  w.text("id", f.ID);
  w.text("name", f.Name);
  w.text("os", f.OS);
  w.text("code", f.Code);
  w.integer("owner", f.Owner);
  w.text("public", f.Public);
  w.text("secret", f.Secret);
  w.text("session", f.Session);
  w.text("rid", f.RID);
  w.integer("at", f.At);
  w.text("box", f.Box);
  w.end();
  if (newline) out.push_back('\n');
  return out;
}

// The frame's fields in wire order, for decoding.
struct frameField {
  std::string_view key;
  std::string Frame::*text;  // null for integer fields
  int64_t Frame::*integer;
};
constexpr frameField kFields[] = {
    {"type", &Frame::Type, nullptr},       {"id", &Frame::ID, nullptr},
    {"name", &Frame::Name, nullptr},       {"os", &Frame::OS, nullptr},
    {"code", &Frame::Code, nullptr},       {"owner", nullptr, &Frame::Owner},
    {"public", &Frame::Public, nullptr},   {"secret", &Frame::Secret, nullptr},
    {"session", &Frame::Session, nullptr}, {"rid", &Frame::RID, nullptr},
    {"at", nullptr, &Frame::At},           {"box", &Frame::Box, nullptr},
};

const frameField* findExactField(std::string_view key) {
  for (const frameField& f : kFields)
    if (f.key == key) return &f;
  return nullptr;
}

const frameField* findField(std::string_view key) {
  for (const frameField& f : kFields)
    if (f.key == key) return &f;
  for (const frameField& f : kFields)
    if (AsciiCaseEqual(f.key, key)) return &f;
  return nullptr;
}

bool setField(Frame& frame, const frameField& field, const json::value& v) {
  if (v.is_null()) return true;  // null leaves the field empty
  if (field.text != nullptr) {
    if (!v.is_string()) return false;
    const json::string& s = v.get_string();
    frame.*field.text = std::string(s.data(), s.size());
    return true;
  }
  // Only whole numbers in 64 signed bits; 1.0, 1e3 and larger values are not
  // integers on the wire.
  if (!v.is_int64()) return false;
  frame.*field.integer = v.get_int64();
  return true;
}

bool isAll(std::string_view s, size_t len, bool (*ok)(char)) {
  if (s.size() != len) return false;
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}

bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const Error& NotFrame() {
  static const Error e = Error::New("message is not a link frame");
  return e;
}

std::string EncodeFrame(const Frame& f) { return encode(f, false); }

std::string EncodeFrameMessage(const Frame& f) { return encode(f, true); }

Result<Frame> DecodeFrame(std::string_view text) {
  boost::system::error_code ec;
  // The parser refuses invalid UTF-8, trailing data other than white space,
  // comments and non-JSON literals.
  ParseArena arena;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec, arena.Storage());
  if (ec || !v.is_object()) return Fail(NotFrame());
  Frame frame;
  for (const auto& kv : v.get_object()) {
    const frameField* field = findField(std::string_view(kv.key().data(), kv.key().size()));
    if (field == nullptr) continue;  // unknown keys are ignored
    if (!setField(frame, *field, kv.value())) return Fail(NotFrame());
  }
  return frame;
}

Result<Frame> DecodeStrictFrame(std::string text) {
  boost::system::error_code ec;
  // Unlike json::parse, this also refuses a key named twice: a check of
  // the first copy must not be passed by a second that is used instead.
  ParseArena arena;
  json::value v = ParseJson(text, ec, arena.Storage());
  if (ec || !v.is_object()) return Fail(NotFrame());
  Frame frame;
  for (const auto& kv : v.get_object()) {
    const frameField* field = findExactField(std::string_view(kv.key().data(), kv.key().size()));
    // Outside writers get no leeway: an unknown or misspelt key is an error.
    if (field == nullptr) return Fail(NotFrame());
    if (field->text == &Frame::Box && kv.value().is_string()) {
      // The text is parsed whole: its storage, larger than the box, keeps
      // the box. An upload chunk's 55 KB then takes no memory of its own,
      // fresh from the system and touched page by page, on every call.
      const json::string& box = kv.value().get_string();
      text.assign(box.data(), box.size());
      frame.Box = std::move(text);
      continue;
    }
    if (!setField(frame, *field, kv.value())) return Fail(NotFrame());
  }
  return frame;
}

std::string Random(size_t n) {
  // Some of these are secrets (a device's hub credential): the raw bytes
  // are as secret as their hex form, so they do not stay on the freed heap.
  std::string raw = crypto::RandomBytes(n);
  std::string text = Hex(raw);
  crypto::SecureWipe(raw);
  return text;
}

std::string NewCode() {
  constexpr uint64_t kCodes = 1'000'000'000'000ULL;  // 10^12
  // Values at or above the largest multiple of kCodes would make the low codes
  // more likely; draw again instead (happens with odds below 1 in 10^7).
  constexpr uint64_t kLimit = UINT64_MAX - UINT64_MAX % kCodes;
  uint64_t x;
  do {
    const std::string b = crypto::RandomBytes(sizeof x);
    std::memcpy(&x, b.data(), sizeof x);
  } while (x >= kLimit);
  std::string digits = std::to_string(x % kCodes);
  return std::string(kCodeDigits - digits.size(), '0') + digits;
}

Result<crypto::PublicKey> Public(std::string_view text) {
  auto point = crypto::Base64Decode(text);
  if (!point) return Fail(point.error());
  return crypto::PublicKey::FromPoint(*point);
}

std::string PublicText(const crypto::PublicKey& key) { return crypto::Base64Encode(key.Point()); }

bool IsHexId32(std::string_view s) { return isAll(s, 32, lowerHex); }
bool IsHex64(std::string_view s) { return isAll(s, 64, lowerHex); }
bool IsCode12(std::string_view s) { return isAll(s, kCodeDigits, digit); }

bool ValidDeviceName(std::string_view s) {
  // UTF-8 first: a name is shown on phones, and the code points below are
  // only defined for valid text.
  if (!ValidUtf8(s) || CodePoints(s) > kMaxDeviceNameChars) return false;
  if (TrimUnicodeSpace(s).empty()) return false;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = NextCodePoint(s, i);
    if (IsControlChar(cp) || IsFormatChar(cp)) return false;
  }
  return true;
}

}  // namespace pellio::link
