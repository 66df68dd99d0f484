// Figures a process's status file gives on Linux, for the tests and
// benchmarks that watch memory.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace pellio::test {

// A field of /proc/`pid`/status in KiB ("VmRSS", "VmHWM"); `pid` may be
// "self". -1 where the file or the field is missing.
inline long StatusKiB(const std::string& pid, std::string_view field) {
  std::ifstream in("/proc/" + pid + "/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return -1;
}

}  // namespace pellio::test
