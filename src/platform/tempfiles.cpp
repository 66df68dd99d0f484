#include "platform/tempfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "crypto/crypto.h"

namespace pellio::platform {
namespace {

std::unexpected<Error> sys(std::string_view what, int err) {
  if (err == ENOSPC || err == EDQUOT || err == EFBIG)
    return Fail(Error::Wrap(std::string(what) + ": " + std::strerror(err), errNoSpace()));
  return Fail(std::string(what) + ": " + std::strerror(err));
}

// Tries this many fresh names before giving up; a clash of 64 random bits is
// only ever a sign that something else is wrong.
constexpr int kNameAttempts = 16;

std::string randomDecimal() {
  std::string bytes = crypto::RandomBytes(sizeof(uint64_t));
  uint64_t v = 0;
  std::memcpy(&v, bytes.data(), sizeof v);
  return std::to_string(v);
}

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys("write", errno);
    if (n == 0) return sys("write", ENOSPC);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

const Error& errNoSpace() {
  static const Error e = Error::New("no space left for the file");
  return e;
}

Result<std::string> MakeUniqueDir(const std::string& parent, std::string_view prefix) {
  std::string pattern = parent + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp makes the folder with 0700 and never reuses an existing name.
  if (::mkdtemp(pattern.data()) == nullptr) return sys("mkdtemp", errno);
  return pattern;
}

Result<std::string> WriteNewFile(const std::string& dir, std::string_view prefix,
                                 std::string_view suffix, std::string_view bytes) {
  std::string path;
  int fd = -1;
  for (int i = 0; i < kNameAttempts && fd < 0; ++i) {
    path = dir + "/" + std::string(prefix) + randomDecimal() + std::string(suffix);
    // O_EXCL with O_NOFOLLOW: a name someone else put there (a file or a
    // link) is never written through; a fresh name is drawn instead.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return sys("create file", errno);
  }
  if (fd < 0) return sys("create file", EEXIST);
  Status st = writeAll(fd, bytes);
  // A close can report a write that the disk refused late (network and
  // quota-checking file systems do).
  if (::close(fd) != 0 && st) st = sys("close", errno);
  if (!st) {
    ::unlink(path.c_str());
    return Fail(st.error());
  }
  return path;
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sys("unlink", errno);
  return Ok();
}

Status RemoveEmptyDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return sys("rmdir", errno);
  return Ok();
}

Status RemoveTree(const std::string& path) {
  std::error_code ec;
  // remove_all removes a link itself and never descends through one.
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail("remove " + path + ": " + ec.message());
  return Ok();
}

Result<std::vector<std::string>> ListSubdirs(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return sys("opendir", errno);
  std::vector<std::string> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // fstatat without following: a link to a folder is not one of ours.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

}  // namespace pellio::platform
