// Winsock 2 before anything that would bring in the old Winsock.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <vector>

#include "platform/net.h"
#include "platform/wide_windows.h"

namespace pellio::platform {
namespace {

// The adapter list, asked for again while it grows between the two calls.
Result<std::vector<unsigned char>> adapters() {
  ULONG size = 16 * 1024;
  constexpr ULONG kFlags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<unsigned char> buf(size);
    ULONG rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc == ERROR_SUCCESS) return buf;
    if (rc == ERROR_NO_DATA) return std::vector<unsigned char>();
    if (rc != ERROR_BUFFER_OVERFLOW) return sysFail("GetAdaptersAddresses", rc);
  }
  return Fail("GetAdaptersAddresses: the list kept changing");
}

const IP_ADAPTER_ADDRESSES* first(const std::vector<unsigned char>& buf) {
  return buf.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data());
}

int indexOf(const IP_ADAPTER_ADDRESSES* a) {
  return static_cast<int>(a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex);
}

std::string prefixMask(size_t bytes, unsigned bits) {
  std::string mask(bytes, '\0');
  for (size_t i = 0; i < bytes && bits > 0; ++i) {
    unsigned take = bits >= 8 ? 8 : bits;
    mask[i] = static_cast<char>(0xFF00u >> take);
    bits -= take;
  }
  return mask;
}

}  // namespace

Result<std::vector<NetInterface>> Interfaces() {
  auto buf = adapters();
  if (!buf) return Fail(buf.error());
  std::vector<NetInterface> out;
  for (auto* a = first(*buf); a != nullptr; a = a->Next) {
    NetInterface n;
    n.index = indexOf(a);
    n.mtu = static_cast<int>(a->Mtu);
    // The name the user sees ("以太网", "Wi-Fi"), which is what the address
    // choice ranks by.
    n.name = a->FriendlyName ? narrow(a->FriendlyName) : std::string(a->AdapterName);
    n.hardware =
        std::string(reinterpret_cast<const char*>(a->PhysicalAddress), a->PhysicalAddressLength);
    n.up = a->OperStatus == IfOperStatusUp;
    n.running = n.up;
    n.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    n.pointToPoint = a->IfType == IF_TYPE_PPP || a->IfType == IF_TYPE_TUNNEL;
    // Windows has no broadcast flag; ethernet-like links carry broadcast.
    n.broadcast = !n.loopback && !n.pointToPoint;
    out.push_back(std::move(n));
  }
  return out;
}

Result<std::vector<InterfaceAddress>> InterfaceAddresses(int index) {
  auto buf = adapters();
  if (!buf) return Fail(buf.error());
  std::vector<InterfaceAddress> out;
  for (auto* a = first(*buf); a != nullptr; a = a->Next) {
    if (indexOf(a) != index) continue;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        out.push_back({std::string(reinterpret_cast<const char*>(&in->sin_addr), 4),
                       prefixMask(4, u->OnLinkPrefixLength)});
      } else if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        out.push_back({std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 16),
                       prefixMask(16, u->OnLinkPrefixLength)});
      }
    }
  }
  return out;
}

bool PeerStoppedSending(SocketHandle socket) {
  // Windows reports a half-close only through a read; the hang-up and error
  // flags show a connection that is gone.
  WSAPOLLFD p{static_cast<SOCKET>(socket), POLLRDNORM, 0};
  int n = WSAPoll(&p, 1, 0);
  return n > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace pellio::platform
