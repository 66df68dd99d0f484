// Origins: "scheme://host[:port]", the one way every module writes where a
// hub is. Parsing is shared; what each side accepts (which schemes, which
// hosts for plain HTTP) stays with the module that decides it.
//
// Thread safety: Origin is a plain value; the functions are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellio {

struct Origin {
  std::string scheme;     // as written
  std::string host;       // without the brackets of an IPv6 literal
  std::string port;       // decimal as written; empty when none is written
  std::string authority;  // "host[:port]" as written, for the Host header
  bool ipv6 = false;      // the host is a bracketed IPv6 address

  // The port, or the scheme's default when none is written ("443" for
  // "https", "80" otherwise; callers compare schemes in lower case).
  std::string PortOrDefault() const;
};

// Splits an origin of exactly "scheme://host[:port]". Nothing when anything
// else is there or a part is malformed: a path (even "/"), query, fragment,
// user information, percent escape or backslash; a scheme that is not a
// letter followed by letters, digits, "+", "-" or "."; an empty host, a host
// with characters outside letters, digits, "-._~!$&'()*+,;=" and UTF-8, or
// brackets around anything but an IPv6 address; a port that is not 1 to
// 65535 in at most five digits. Letter case is kept as written.
std::optional<Origin> ParseOrigin(std::string_view text);

}  // namespace pellio
