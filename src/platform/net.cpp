/*
 * Reads the system's interface list through getifaddrs and polls sockets for a half-close. The
 * list holds an entry per address, so Interfaces() folds entries with the same index into one
 * NetInterface, while InterfaceAddresses() picks out the entries of one index. Each call takes a
 * fresh list and shares no state: an index that has vanished since the first call yields an empty
 * vector, not a failure.
 */
#include "platform/net.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pellio::platform {
namespace {

// Frees the list on every way out.
struct ifAddrs {
  struct ifaddrs* head = nullptr;
  ~ifAddrs() {
    if (head) ::freeifaddrs(head);
  }
};

// The ioctl needs a socket merely as a handle into the network stack; nothing is sent. An MTU that
// cannot be read comes back as 0, so one bad interface does not fail the whole listing.
int mtuOf(const char* name) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  struct ifreq req;
  std::memset(&req, 0, sizeof req);
  // strncpy does not terminate a name that fills its bound; the zeroed last byte does.
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  int mtu = ::ioctl(s, SIOCGIFMTU, &req) == 0 ? req.ifr_mtu : 0;
  ::close(s);
  return mtu;
}

std::string bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

}  // namespace

Result<std::vector<NetInterface>> Interfaces() {
  ifAddrs list;
  if (::getifaddrs(&list.head) != 0)
    return Fail(std::string("getifaddrs: ") + std::strerror(errno));
  std::vector<NetInterface> out;
  // The pointer goes into `out`, so the next push_back may invalidate it; the loop looks it up
  // afresh for each entry.
  auto find = [&](int index) -> NetInterface* {
    for (auto& i : out)
      if (i.index == index) return &i;
    return nullptr;
  };
  for (auto* a = list.head; a != nullptr; a = a->ifa_next) {
    int index = static_cast<int>(::if_nametoindex(a->ifa_name));
    // 0 is never a valid index: the name no longer resolves.
    if (index == 0) continue;
    NetInterface* it = find(index);
    if (it == nullptr) {
      NetInterface n;
      n.index = index;
      n.name = a->ifa_name;
      n.mtu = mtuOf(a->ifa_name);
      unsigned flags = a->ifa_flags;
      n.up = flags & IFF_UP;
      n.broadcast = flags & IFF_BROADCAST;
      n.running = flags & IFF_RUNNING;
      n.loopback = flags & IFF_LOOPBACK;
      n.pointToPoint = flags & IFF_POINTOPOINT;
      out.push_back(std::move(n));
      it = &out.back();
    }
    // The link-layer entry carries the hardware address.
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<const struct sockaddr_ll*>(a->ifa_addr);
      it->hardware = bytes(ll->sll_addr, ll->sll_halen);
    }
  }
  return out;
}

Result<std::vector<InterfaceAddress>> InterfaceAddresses(int index) {
  ifAddrs list;
  if (::getifaddrs(&list.head) != 0)
    return Fail(std::string("getifaddrs: ") + std::strerror(errno));
  std::vector<InterfaceAddress> out;
  for (auto* a = list.head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || static_cast<int>(::if_nametoindex(a->ifa_name)) != index)
      continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* ip = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
      auto* mask = reinterpret_cast<const struct sockaddr_in*>(a->ifa_netmask);
      // Bytes stay in network order, so a /24 mask reads FF FF FF 00. Without a netmask it stays
      // all zeros.
      InterfaceAddress x{bytes(&ip->sin_addr, 4), std::string(4, '\0')};
      if (mask) x.mask = bytes(&mask->sin_addr, 4);
      out.push_back(std::move(x));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* ip = reinterpret_cast<const struct sockaddr_in6*>(a->ifa_addr);
      auto* mask = reinterpret_cast<const struct sockaddr_in6*>(a->ifa_netmask);
      InterfaceAddress x{bytes(&ip->sin6_addr, 16), std::string(16, '\0')};
      if (mask) x.mask = bytes(&mask->sin6_addr, 16);
      out.push_back(std::move(x));
    }
  }
  return out;
}

bool PeerStoppedSending(SocketHandle socket) {
  // A plain read cannot tell: the end of the stream only shows once the
  // data before it has been read. The half-close flag shows at once.
  struct pollfd p = {socket, POLLRDHUP, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  // A failed poll also answers false.
  return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace pellio::platform
