#include "base/json.h"

#include <boost/json/serialize.hpp>
#include <cmath>

namespace pellio {
namespace {

bool AllFinite(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_:
      return std::isfinite(v.get_double());
    case json::kind::array:
      for (const auto& e : v.get_array())
        if (!AllFinite(e)) return false;
      return true;
    case json::kind::object:
      for (const auto& kv : v.get_object())
        if (!AllFinite(kv.value())) return false;
      return true;
    default:
      return true;
  }
}

// One pass over the text: find_first_of would look each byte up in the set
// with a call of its own.
bool HasHtmlChar(std::string_view s) {
  for (char c : s)
    if (c == '<' || c == '>' || c == '&') return true;
  return false;
}

}  // namespace

std::string EscapeHtmlInJson(std::string_view s) {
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

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Runs of bytes that stand as they are are copied whole.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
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

Result<std::string> WriteJson(const json::value& v, bool escape_html) {
  if (!AllFinite(v)) return Fail("无法编码非有限数字");
  std::string s = json::serialize(v);
  if (!escape_html || !HasHtmlChar(s)) return s;
  return EscapeHtmlInJson(s);
}

}  // namespace pellio
