// Who and where we run: the user id and this computer's identity.
//
// Thread safety: any thread.
#pragma once

#include <cstdint>
#include <string>

namespace pellio::platform {

// The real user id of this process.
uint32_t UserId();
// This computer's stable identity (/etc/machine-id, else the D-Bus machine
// id), without surrounding white space; empty when there is none.
std::string MachineId();

}  // namespace pellio::platform
