#include "base/json.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pellio {
namespace {

bool allFinite(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_:
      return std::isfinite(v.get_double());
    case json::kind::array:
      for (const auto& e : v.get_array())
        if (!allFinite(e)) return false;
      return true;
    case json::kind::object:
      for (const auto& kv : v.get_object())
        if (!allFinite(kv.value())) return false;
      return true;
    default:
      return true;
  }
}

class duplicateKeyCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "pellio.json"; }
  std::string message(int) const override { return "duplicate key in a JSON object"; }
};

// Builds the value as json::parse does, and counts the members that the
// text's objects hold. An object keeps one member per key (the last copy
// wins), so a value with fewer members than the text had repeated a key:
// no key is compared or copied twice for the check.
class countingHandler {
 public:
  static constexpr size_t max_object_size = json::object::max_size();
  static constexpr size_t max_array_size = json::array::max_size();
  static constexpr size_t max_key_size = json::string::max_size();
  static constexpr size_t max_string_size = json::string::max_size();

  countingHandler(json::storage_ptr sp, unsigned char* temp, size_t size) : st(sp, temp, size) {}

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(size_t n, boost::system::error_code&) {
    members += n;
    st.push_object(n);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(size_t n, boost::system::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, size_t, boost::system::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, size_t, boost::system::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, size_t, boost::system::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, size_t, boost::system::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t i, json::string_view, boost::system::error_code&) {
    st.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, json::string_view, boost::system::error_code&) {
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view, boost::system::error_code&) {
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

  json::value_stack st;
  size_t members = 0;  // members of every object, as written in the text
};

size_t membersIn(const json::value& v) {
  size_t n = 0;
  if (v.is_object()) {
    n += v.get_object().size();
    for (const auto& kv : v.get_object()) n += membersIn(kv.value());
  } else if (v.is_array()) {
    for (const auto& e : v.get_array()) n += membersIn(e);
  }
  return n;
}

// Room for the parser's own stack before it takes memory from the heap.
constexpr size_t kParserStackBytes = 4096;

}  // namespace

const boost::system::error_code& errDuplicateKey() {
  static const duplicateKeyCategory category;
  static const boost::system::error_code e(1, category);
  return e;
}

json::value ParseJson(std::string_view text, boost::system::error_code& ec, json::storage_ptr sp,
                      const json::parse_options& opt) {
  unsigned char temp[kParserStackBytes];
  json::basic_parser<countingHandler> p(opt, json::storage_ptr(), temp, sizeof temp);
  p.handler().st.reset(std::move(sp));
  ec = {};
  size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = json::error::extra_data;
  if (ec) return nullptr;
  json::value v = p.handler().st.release();
  if (membersIn(v) != p.handler().members) {
    ec = errDuplicateKey();
    return nullptr;
  }
  return v;
}

std::string escapeHtmlInJson(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace {

// Whether any of the eight bytes of `w` must be escaped in a JSON string:
// a control character, a quote, a backslash or one of the HTML characters.
// Bytes from 0x80 up never must. Each test is exact for the whole word.
bool anyEscaped(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto hasByte = [&](unsigned char c) {
    uint64_t y = w ^ (kOnes * c);
    return ((y - kOnes) & ~y & kHigh) != 0;
  };
  bool control = ((w - kOnes * 0x20) & ~w & kHigh) != 0;
  return control || hasByte('"') || hasByte('\\') || hasByte('<') || hasByte('>') || hasByte('&');
}

bool escaped(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

// The offset, from `i` on, of the first block of `s` that may hold a byte to
// escape, or of the tail too short for a block: what comes before stands as
// it is. A relayed upload chunk's 55 KB box is scanned on every hop, sixteen
// bytes at a time where the processor allows, else eight.
size_t skipPlain(std::string_view s, size_t i) {
#if defined(__SSE2__)
  constexpr size_t kBlock = 16;
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  for (; i + kBlock <= s.size(); i += kBlock) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // A control character is one whose unsigned maximum with 0x1F is 0x1F.
    __m128i hit = _mm_cmpeq_epi8(_mm_max_epu8(v, lastControl), lastControl);
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, amp));
    if (_mm_movemask_epi8(hit) != 0) return i;
  }
#endif
  for (uint64_t word; i + sizeof word <= s.size(); i += sizeof word) {
    std::memcpy(&word, s.data() + i, sizeof word);
    if (anyEscaped(word)) return i;
  }
  return i;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Runs of bytes that stand as they are are copied whole.
  size_t run = 0;
  for (size_t i = skipPlain(s, 0); i < s.size(); i = skipPlain(s, i)) {
    const auto c = static_cast<unsigned char>(s[i++]);
    if (!escaped(c)) continue;
    out.append(s.data() + run, i - 1 - run);
    run = i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:  // the HTML characters and the other controls
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

namespace {

// Room for the text of `v`: its strings and keys, and a little for the
// syntax and the scalars of each element, so that a long string (an upload
// chunk's 40 KB) is copied once rather than through every doubling.
size_t textBytes(const json::value& v) {
  constexpr size_t kElementBytes = 8;
  switch (v.kind()) {
    case json::kind::string:
      return v.get_string().size() + kElementBytes;
    case json::kind::array: {
      size_t n = kElementBytes;
      for (const auto& e : v.get_array()) n += textBytes(e);
      return n;
    }
    case json::kind::object: {
      size_t n = kElementBytes;
      for (const auto& kv : v.get_object()) n += kv.key().size() + textBytes(kv.value());
      return n;
    }
    default:
      return kElementBytes;
  }
}

// Writes `v` as json::serialize does, with every string (keys included)
// through AppendJsonString, which escapes the HTML characters on the way:
// one pass over the text instead of the serializer's byte-by-byte one and a
// second that looks for the HTML characters.
void appendValue(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, std::string_view(kv.key().data(), kv.key().size()));
        out.push_back(':');
        appendValue(out, kv.value());
      }
      out.push_back('}');
      return;
    }
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        appendValue(out, e);
      }
      out.push_back(']');
      return;
    }
    case json::kind::string:
      AppendJsonString(out, std::string_view(v.get_string().data(), v.get_string().size()));
      return;
    case json::kind::int64:
    case json::kind::uint64: {
      char digits[24];
      auto end = v.is_int64() ? std::to_chars(digits, digits + sizeof digits, v.get_int64()).ptr
                              : std::to_chars(digits, digits + sizeof digits, v.get_uint64()).ptr;
      out.append(digits, end);
      return;
    }
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case json::kind::null:
      out += "null";
      return;
    case json::kind::double_:
      // The library's own spelling of a number, which readers may compare.
      out += json::serialize(v);
      return;
  }
}

}  // namespace

Result<std::string> WriteJson(const json::value& v, bool escape_html) {
  if (!allFinite(v)) return Fail("无法编码非有限数字");
  if (!escape_html) return json::serialize(v);
  std::string out;
  out.reserve(textBytes(v));
  appendValue(out, v);
  return out;
}

}  // namespace pellio
