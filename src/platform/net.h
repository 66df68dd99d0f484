// The network interfaces of this computer, with their flags, hardware
// addresses and IP addresses.
//
// Thread safety: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace pellio::platform {

struct NetInterface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::string hardware;  // raw bytes of the hardware address; may be empty
  bool up = false;
  bool broadcast = false;
  bool running = false;
  bool loopback = false;
  bool pointToPoint = false;
};

struct InterfaceAddress {
  std::string ip;    // 4 or 16 raw bytes
  std::string mask;  // the same length as ip
};

// The interfaces in the order the system lists them.
Result<std::vector<NetInterface>> Interfaces();
// The IP addresses of the interface with `index`, in the system's order.
Result<std::vector<InterfaceAddress>> InterfaceAddresses(int index);

// A connected stream socket, as the system names it.
using SocketHandle = int;

// Whether the peer of `socket` has shut down its sending side (or the
// connection is broken), even while data it sent before is still unread.
// Never waits.
bool PeerStoppedSending(SocketHandle socket);

}  // namespace pellio::platform
