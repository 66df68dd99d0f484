/*
 * Splits an origin text into scheme, host and port, or yields nothing as soon as one part breaks
 * the rules. The scheme is cut at the first "://", then the rest is screened for forbidden
 * characters before the host is looked at. Bracketed and plain hosts take separate branches, and
 * both leave any port text, colon included, in `rest` for one shared check at the end.
 */
#include "base/origin.h"

#include "base/ip.h"

namespace pellio {
namespace {

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digitChar(char c) { return c >= '0' && c <= '9'; }

bool validScheme(std::string_view s) {
  if (s.empty() || !letter(s[0])) return false;
  for (char c : s)
    if (!letter(c) && !digitChar(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// Characters a host name may hold: letters, digits, the unreserved and
// sub-delimiter marks, and UTF-8 of international names.
bool validHostName(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80 || letter(c) || digitChar(c)) continue;
    if (std::string_view("-._~!$&'()*+,;=").find(c) == std::string_view::npos) return false;
  }
  return !s.empty();
}

// At most five digits keep `n` at 99999 or below, so it cannot overflow. Leading zeros count
// towards the length: "00080" passes, "000080" does not.
bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned n = 0;
  for (char c : port) {
    if (!digitChar(c)) return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n >= 1 && n <= 65535;
}

}  // namespace

std::string Origin::PortOrDefault() const {
  if (!port.empty()) return port;
  return scheme == "https" ? "443" : "80";
}

std::optional<Origin> ParseOrigin(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Origin o;
  o.scheme = std::string(text.substr(0, sep));
  if (!validScheme(o.scheme)) return std::nullopt;
  std::string_view authority = text.substr(sep + 3);
  // Paths, queries and user information are no part of an origin; escapes
  // and backslashes would let one text name different hosts to different
  // parsers.
  if (authority.find_first_of("/?#@%\\") != std::string_view::npos) return std::nullopt;
  o.authority = std::string(authority);
  std::string_view rest;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:80" `close` is 4, so the host is "::1" and `rest` becomes ":80".
    o.host = std::string(authority.substr(1, close - 1));
    auto literal = ParseAddress(o.host);
    if (!literal || !literal->is_v6()) return std::nullopt;
    o.ipv6 = true;
    rest = authority.substr(close + 1);
  } else {
    // An unbracketed "::1" splits into ":" and ":1", and validHostName refuses the colon left in
    // the host.
    size_t colon = authority.rfind(':');
    o.host = std::string(authority.substr(0, colon));
    if (!validHostName(o.host)) return std::nullopt;
    if (colon != std::string_view::npos) rest = authority.substr(colon);
  }
  if (!rest.empty()) {
    // "host:" leaves only ":", whose empty port is refused.
    if (rest.front() != ':' || !validPort(rest.substr(1))) return std::nullopt;
    o.port = std::string(rest.substr(1));
  }
  return o;
}

}  // namespace pellio
