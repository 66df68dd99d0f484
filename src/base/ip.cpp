/*
 * Decides from the text alone whether it spells an IPv4 or IPv6 address, and only then lets Asio
 * convert it, so a port or a shortened IPv4 form never reaches the conversion. A dotted quad is
 * tried first; whatever fails that must have the shape of an IPv6 address, with an optional zone
 * after '%'. No state is kept between calls.
 */
#include "base/ip.h"

#include <string>

namespace pellio {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool hexDigit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool dottedQuad(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t start = i;
    unsigned value = 0;
    while (i < s.size() && digit(s[i]) && i - start < 3) value = value * 10 + (s[i++] - '0');
    size_t n = i - start;
    // "0" passes but "01" does not. A fourth digit is left unread by the loop above, so "1234"
    // fails at the dot or end check instead.
    if (n == 0 || value > 255 || (n > 1 && s[start] == '0')) return false;
    ++parts;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

// The characters an IPv6 address may hold, with its dotted tail checked as
// a whole; what the groups mean is left to the parser.
bool ipv6Shape(std::string_view s) {
  if (s.find(':') == std::string_view::npos) return false;
  size_t last_colon = s.rfind(':');
  std::string_view tail = s.substr(last_colon + 1);
  if (tail.find('.') != std::string_view::npos && !dottedQuad(tail)) return false;
  for (char c : s.substr(0, last_colon + 1))
    if (!hexDigit(c) && c != ':') return false;
  if (tail.find('.') == std::string_view::npos)
    for (char c : tail)
      if (!hexDigit(c)) return false;
  return true;
}

bool zoneName(std::string_view z) {
  if (z.empty()) return false;
  for (char c : z)
    if (!(digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  return true;
}

}  // namespace

std::optional<boost::asio::ip::address> ParseAddress(std::string_view text) {
  boost::system::error_code ec;
  if (dottedQuad(text)) {
    auto a = boost::asio::ip::make_address_v4(std::string(text), ec);
    if (ec) return std::nullopt;
    return boost::asio::ip::address(a);
  }
  size_t percent = text.find('%');
  // Without a '%', `percent` is npos and substr yields the whole text.
  std::string_view bare = text.substr(0, percent);
  if (!ipv6Shape(bare)) return std::nullopt;
  // A bare trailing '%' leaves an empty zone name, which is refused.
  if (percent != std::string_view::npos && !zoneName(text.substr(percent + 1))) return std::nullopt;
  auto a = boost::asio::ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  return boost::asio::ip::address(a);
}

}  // namespace pellio
