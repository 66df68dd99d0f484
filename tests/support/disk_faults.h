// Storage that runs out under a test: the test program runs one of its own
// tests again in a child, with a folder on a small file system of its own
// (a private mount namespace, so nothing outside the child sees it) or with
// a file-size limit. The child test finds its folder and role in the
// environment and skips itself when run in the ordinary way.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace pellio::test {

inline constexpr const char* kDiskFaultDirEnv = "PELLIO_DISK_FAULT_DIR";
inline constexpr const char* kDiskFaultRoleEnv = "PELLIO_DISK_FAULT_ROLE";
// The child's own file system: small enough to fill at once, large enough
// for the records a test writes before it fills the rest.
inline constexpr const char* kSmallDiskSize = "64k";
// Bytes written at most while filling that file system, a bound for the
// case where it was somehow not mounted.
inline constexpr size_t kMaxFillBytes = 16 * 1024 * 1024;

inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Whether this process may make a private mount namespace and mount in it.
inline bool CanMountPrivately() {
  return std::system("unshare -m sh -c 'mount -t tmpfs -o size=4k tmpfs /mnt' >/dev/null 2>&1") ==
         0;
}

// The environment and command that run only the test `filter` of `program`
// as the child in `role`, for `dir`.
inline std::string ChildTestCommand(const std::string& program, const std::string& filter,
                                    const std::string& dir, const std::string& role) {
  return std::string("env ") + kDiskFaultDirEnv + "=" + ShellQuote(dir) + " " + kDiskFaultRoleEnv +
         "=" + ShellQuote(role) + " " + ShellQuote(program) + " " +
         ShellQuote("--gtest_filter=" + filter);
}

// The child test runs with `dir` on a small file system of its own. Returns
// the shell's wait status (0 when the child test passed).
inline int RunOnSmallDisk(const std::string& program, const std::string& filter,
                          const std::string& dir, const std::string& role) {
  std::string script = std::string("mount -t tmpfs -o size=") + kSmallDiskSize + " tmpfs " +
                       ShellQuote(dir) + " && exec " + ChildTestCommand(program, filter, dir, role);
  return std::system(("unshare -m sh -c " + ShellQuote(script)).c_str());
}

// The child test runs unable to grow any file past zero bytes; the signal
// that would kill it is ignored, so writes fail with an error instead.
inline int RunWithNoFileGrowth(const std::string& program, const std::string& filter,
                               const std::string& dir, const std::string& role) {
  std::string script =
      "trap '' XFSZ; ulimit -f 0; exec " + ChildTestCommand(program, filter, dir, role);
  return std::system(("sh -c " + ShellQuote(script)).c_str());
}

// Fills the file system that holds `dir` with one file, until a write fails.
inline void FillDisk(const std::filesystem::path& dir) {
  std::FILE* f = std::fopen((dir / "filler").c_str(), "wb");
  if (f == nullptr) return;
  static const std::string chunk(4096, 'f');
  for (size_t n = 0; n < kMaxFillBytes; n += chunk.size()) {
    if (std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size() || std::fflush(f) != 0) break;
  }
  std::fclose(f);
}

}  // namespace pellio::test
