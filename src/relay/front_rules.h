// The HTTP front's rules on what a request looks like, apart from any
// connection: the one spelling of a path, origins, and how client addresses
// are counted.
//
// Thread safety: pure functions.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.h"

namespace pellio::relay {

// Whether `text` is an acceptable origin: exactly "scheme://host[:port]" with
// no path, query, user information or stray characters; "https", or "http"
// for localhost and loopback addresses only.
bool validOrigin(std::string_view text);

// Whether a phone's Origin names `site`: the same text, or, for an https
// site, the same with the default port written out.
bool sameSite(std::string_view origin, std::string_view site);

// The standard percent-encoding of a decoded path: what a canonical request
// path must look like.
std::string escapePath(std::string_view decoded);

// `target` decoded, or nothing when an escape in it is broken.
std::optional<std::string> unescape(std::string_view target);

// Whether `target` is a path in its one canonical spelling: it starts with
// "/", has no query (not even a bare "?"), no empty segment, and equals the
// standard encoding of its decoded form (no encoded letter or slash).
bool canonicalPath(std::string_view target);

// `a` with an IPv4-mapped IPv6 address turned into plain IPv4.
asio::ip::address unmap(asio::ip::address a);

// The client's address: `peer`, or, behind our own reverse proxy (a loopback
// peer with `proxyIP` set), the one address its X-Real-IP headers
// `realIPs` name. Nothing when that header is missing, repeated or not a
// bare address.
std::optional<asio::ip::address> clientAddress(const asio::ip::address& peer,
                                               const std::vector<std::string_view>& realIPs,
                                               bool proxyIP);

// The key under which a client address is counted: an IPv6 address by its
// /64 (one customer usually holds a whole /64), an IPv4 address by itself.
std::string addressKey(const asio::ip::address& a);

}  // namespace pellio::relay
