// IP addresses read from text that others wrote: headers, URLs, settings.
//
// Asio leaves the parsing to the system, and the systems disagree: Windows
// reads "198.51.100.1:80" as an address (the port is dropped) and accepts
// shortened forms such as "127.1", where Linux refuses both. A rule that
// turns on whether a text is an address must answer the same everywhere.
//
// Thread safety: pure functions.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string_view>

namespace pellio {

// The address `text` spells in the standard form, and nothing for anything
// else: four dot-separated decimal numbers of 0 to 255 without leading zeros,
// or an IPv6 address (hexadecimal groups, "::", a dotted IPv4 tail) with an
// optional "%zone". No brackets, no port, no surrounding space.
std::optional<boost::asio::ip::address> ParseAddress(std::string_view text);

}  // namespace pellio
