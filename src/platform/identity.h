// Who and where we run: the user id and this computer's identity.
//
// Thread safety: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pellio::platform {

// The real user id of this process.
uint32_t UserId();
// This computer's stable identity (/etc/machine-id, else the D-Bus machine
// id), without surrounding white space; empty when there is none.
std::string machineId();
// The operating system's name as the hub knows it ("pair" frames).
std::string_view OsName();
// The device name a new pairing shows on the phone when the user names
// none: this kind of computer, in the user's language ("Linux 电脑").
std::string_view DefaultDeviceName();

}  // namespace pellio::platform
