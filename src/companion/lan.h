// The choice of the LAN address for LAN direct mode: ranking the network
// interfaces, listing the candidate addresses, checking direct sites, and the
// interactive choice.
//
// Thread safety: plain functions; chooseLAN uses the console like any prompt.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/net.h"

namespace pellio::companion {

class console;

// The port of an automatically chosen LAN address.
inline constexpr uint16_t kDirectPort = 18859;

// Rank of an interface: 0 excludes it, higher ranks come first (at most 4).
int lanPriority(const platform::NetInterface& nic);

// The addresses of one interface (by the interface), or an error.
using addressLookup =
    std::function<Result<std::vector<platform::InterfaceAddress>>(const platform::NetInterface&)>;

// Candidates "<private ipv4>:18859" of `nics`, best-ranked interface first,
// each address once.
std::vector<std::string> lanChoices(const std::vector<platform::NetInterface>& nics,
                                    const addressLookup& addresses);
// lanChoices of this computer's interfaces; none when they cannot be listed.
std::vector<std::string> directChoices();

struct directEndpoint {
  std::array<uint8_t, 4> ip{};
  uint16_t port = 0;
  std::string text;  // canonical "<ipv4>:<port>"
};

// Whether `ip` is the dotted text of a private (10/8, 172.16/12,
// 192.168/16) or loopback IPv4 address: a peer on this computer's LAN.
bool privateOrLoopbackV4(std::string_view ip);

// Error of a direct site or option value that is not a private or loopback
// IPv4 address with a port, in canonical form.
const Error& errDirectAddressError();

// The address and port of a direct site "https://<ipv4>:<port>", which must be
// in canonical form, private or loopback, with a port other than 0.
Result<directEndpoint> directAddress(std::string_view site);

// The direct site for the -direct value ("auto": the first of `choices`).
Result<std::string> directSite(std::string_view value,
                               const std::function<std::vector<std::string>()>& choices);
Result<std::string> directSite(std::string_view value);

// One candidate of `candidates`, asked on the console when there are several.
awaitable<Result<std::string>> chooseLAN(ContextPtr ctx, console& con,
                                         std::vector<std::string> candidates);

}  // namespace pellio::companion
