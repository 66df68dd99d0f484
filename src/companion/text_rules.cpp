// The text rules of the pairing record: clean text, device names and relay
// origins.
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cstdint>

#include "base/ip.h"
#include "base/text.h"
#include "companion/state.h"

namespace pellio::companion {
namespace {

constexpr size_t kMaxOriginBytes = 2048;

const Error& OriginError() {
  static const Error e =
      Error::New("请填写中继域名或 HTTPS 地址，不要带路径或参数。本机测试可用回环 HTTP 地址");
  return e;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// Characters a host name may hold (letters, digits, the unreserved and
// sub-delimiter marks, and UTF-8 of international names).
bool ValidHostName(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80 || std::isalnum(c)) continue;
    if (std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

bool IsLoopbackLiteral(std::string_view host) {
  auto a = ParseAddress(host);
  if (!a) return false;
  if (a->is_v6() && a->to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a->to_v6()).is_loopback();
  }
  return a->is_loopback();
}

// Splits "host[:port]" of an authority. False on a malformed form.
bool SplitHostPort(std::string_view hostport, std::string_view& host, std::string_view& port,
                   bool& has_port) {
  has_port = false;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    host = hostport.substr(1, close - 1);
    std::string_view rest = hostport.substr(close + 1);
    auto literal = ParseAddress(host);
    if (!literal || !literal->is_v6()) return false;
    if (rest.empty()) return true;
    if (rest[0] != ':') return false;
    has_port = true;
    port = rest.substr(1);
    return true;
  }
  size_t colon = hostport.rfind(':');
  host = hostport.substr(0, colon);
  if (colon != std::string_view::npos) {
    has_port = true;
    port = hostport.substr(colon + 1);
  }
  return ValidHostName(host);
}

bool ValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  uint32_t n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  return n >= 1 && n <= 65535;
}

}  // namespace

bool cleanText(std::string_view text) {
  if (!ValidUtf8(text)) return false;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = NextCodePoint(text, i);
    if (IsControlChar(cp) || IsFormatChar(cp) || cp == 0x2028 || cp == 0x2029) return false;
  }
  return true;
}

bool validName(std::string_view text) {
  if (!cleanText(text)) return false;
  if (TrimUnicodeSpace(text).empty()) return false;
  return CodePoints(text) <= kMaxNameChars;
}

Result<std::string> origin(std::string_view raw) {
  std::string_view text = TrimUnicodeSpace(raw);
  if (text.empty() || text.size() > kMaxOriginBytes || !cleanText(text)) return Fail(OriginError());
  // Queries, fragments, escapes and backslashes have no place in an origin and
  // would let one text mean different hosts to different parsers.
  if (text.find_first_of("?#%\\") != std::string_view::npos) return Fail(OriginError());
  std::string url(text);
  if (url.find("://") == std::string::npos) url = "https://" + url;

  size_t colon = url.find(':');
  std::string_view scheme = std::string_view(url).substr(0, colon);
  std::string_view rest = std::string_view(url).substr(colon + 1);
  if (!ValidScheme(scheme)) return Fail(OriginError());
  // "scheme:x" without "//" is an opaque URL, not an origin.
  if (!rest.starts_with("//")) return Fail(OriginError());
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  // User information would show the user one host and connect to another.
  if (authority.find('@') != std::string_view::npos) return Fail(OriginError());
  if (!path.empty() && path != "/") return Fail(OriginError());

  std::string_view host, port;
  bool has_port = false;
  if (!SplitHostPort(authority, host, port, has_port) || host.empty()) return Fail(OriginError());
  if (has_port && !ValidPort(port)) return Fail(OriginError());

  std::string lscheme = Lower(scheme);
  std::string lhost = Lower(host);
  // Plain HTTP would expose the pairing to the network; it is only for a
  // relay on this computer.
  if (lscheme == "http") {
    if (lhost != "localhost" && !IsLoopbackLiteral(lhost)) return Fail(OriginError());
  } else if (lscheme != "https") {
    return Fail(OriginError());
  }
  return lscheme + "://" + Lower(authority);
}

}  // namespace pellio::companion
