#include "relay/front_rules.h"

#include <cctype>

#include "base/ip.h"
#include "base/origin.h"

namespace pellio::relay {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

asio::ip::address unmap(asio::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::string addressKey(const asio::ip::address& a) {
  if (!a.is_v6()) return a.to_string();
  auto bytes = a.to_v6().to_bytes();
  for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return asio::ip::address_v6(bytes).to_string();  // zone dropped
}

std::string escapePath(std::string_view decoded) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : decoded) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<asio::ip::address> clientAddress(const asio::ip::address& peer,
                                               const std::vector<std::string_view>& realIPs,
                                               bool proxyIP) {
  if (!proxyIP || !peer.is_loopback()) return peer;
  // Behind our own reverse proxy everything comes from loopback; the proxy's
  // header is trusted from there only, and must be unambiguous.
  if (realIPs.size() != 1) return std::nullopt;
  auto forwarded = ParseAddress(realIPs[0]);
  if (!forwarded) return std::nullopt;
  return unmap(*forwarded);
}

bool canonicalPath(std::string_view path) {
  // One spelling per path: no query, no alternative encodings, no empty
  // segments, so routing and proxies cannot disagree.
  if (path.find('?') != std::string_view::npos || !path.starts_with('/') ||
      path.find("//") != std::string_view::npos) {
    return false;
  }
  auto decoded = unescape(path);
  return decoded && escapePath(*decoded) == path;
}

bool sameSite(std::string_view origin, std::string_view site) {
  return origin == site || (site.starts_with("https://") && std::string(origin) + ":443" == site);
}

bool validOrigin(std::string_view text) {
  auto o = ParseOrigin(text);
  if (!o) return false;
  // The scheme and host as written must already be canonical: lower-case
  // ASCII, as browsers send them.
  for (char c : o->scheme)
    if (std::isupper(static_cast<unsigned char>(c))) return false;
  for (char c : o->host)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  if (o->scheme == "https") return true;
  if (o->scheme != "http") return false;
  // Plain HTTP only where nothing crosses a network.
  if (o->host == "localhost") return true;
  auto a = ParseAddress(o->host);
  return a && a->is_loopback();
}

}  // namespace pellio::relay
