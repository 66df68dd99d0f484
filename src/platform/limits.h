// Limits the system sets on this process's resources.
//
// A hub holds a descriptor for every computer socket and phone connection.
// Many systems start programs with a soft limit of 1024 open files, far below
// the sockets a hub is meant to serve, while allowing each program to raise
// it up to a much higher hard limit on its own.
//
// Thread safety: any thread.
#pragma once

#include <cstdint>

namespace pellio::platform {

// Raises the soft limit of open files to the hard limit. Returns the soft
// limit in force afterwards, or 0 when it cannot be read. A limit that
// cannot be raised is left as it was.
uint64_t RaiseOpenFileLimit();

}  // namespace pellio::platform
