#include "relay/front_rules.h"

#include <cctype>

#include "base/ip.h"

namespace pellio::relay {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

asio::ip::address Unmap(asio::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::string AddressKey(const asio::ip::address& a) {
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

std::optional<asio::ip::address> ClientAddress(const asio::ip::address& peer,
                                               const std::vector<std::string_view>& realIPs,
                                               bool proxyIP) {
  if (!proxyIP || !peer.is_loopback()) return peer;
  // Behind our own reverse proxy everything comes from loopback; the proxy's
  // header is trusted from there only, and must be unambiguous.
  if (realIPs.size() != 1) return std::nullopt;
  auto forwarded = ParseAddress(realIPs[0]);
  if (!forwarded) return std::nullopt;
  return Unmap(*forwarded);
}

bool CanonicalPath(std::string_view path) {
  // One spelling per path: no query, no alternative encodings, no empty
  // segments, so routing and proxies cannot disagree.
  if (path.find('?') != std::string_view::npos || !path.starts_with('/') ||
      path.find("//") != std::string_view::npos) {
    return false;
  }
  auto decoded = Unescape(path);
  return decoded && escapePath(*decoded) == path;
}

bool SameSite(std::string_view origin, std::string_view site) {
  return origin == site || (site.starts_with("https://") && std::string(origin) + ":443" == site);
}

bool validOrigin(std::string_view text) {
  if (text.find_first_of("?#%\\") != std::string_view::npos || text.ends_with(':')) return false;
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string_view scheme = text.substr(0, sep);
  // The scheme as written must already be canonical (lower case).
  for (char c : scheme) {
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      return false;
    }
  }
  std::string_view authority = text.substr(sep + 3);
  // No path (not even "/") and no user information.
  if (authority.find_first_of("/@") != std::string_view::npos) return false;
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return false;
  }
  std::string hostname(host);
  if (host.starts_with('[')) {
    hostname = std::string(host.substr(1, host.size() - 2));
    auto literal = ParseAddress(hostname);
    if (!literal || !literal->is_v6()) return false;
  } else {
    if (host.empty()) return false;
    for (char c : host) {
      if (!HostChar(c)) return false;
    }
  }
  if (hostname.empty()) return false;
  if (authority.find(':') != std::string_view::npos && !host.starts_with('[') && port.empty()) {
    return false;
  }
  if (!port.empty() || (host.starts_with('[') && authority.size() > host.size())) {
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return false;
  }
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  // Plain HTTP only where nothing crosses a network.
  if (hostname == "localhost") return true;
  auto a = ParseAddress(hostname);
  return a && a->is_loopback();
}

}  // namespace pellio::relay
