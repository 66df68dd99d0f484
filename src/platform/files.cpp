#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

namespace pellio::platform {
namespace {

constexpr int64_t kNsPerSecond = 1000000000;

std::unexpected<Error> sys(std::string_view what) {
  return Fail(std::string(what) + ": " + std::strerror(errno));
}

FileKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISLNK(mode)) return FileKind::kLink;
  return FileKind::kOther;
}

// The creation time of `path` relative to `dirfd` (statx flags as given), or
// 0 when the file system does not record it.
uint64_t birthOf(int dirfd, const char* path, int flags) {
  struct statx sx;
  if (::statx(dirfd, path, flags, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) return 0;
  return static_cast<uint64_t>(sx.stx_btime.tv_sec) * 1000000000u + sx.stx_btime.tv_nsec;
}

FileId idOf(const struct stat& st, uint64_t birthNs) {
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), birthNs};
}

// Closes a descriptor on every way out.
struct ownedFd {
  int fd = -1;
  ~ownedFd() {
    if (fd >= 0) ::close(fd);
  }
};

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sys("write");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

std::string parentOf(const std::string& path) {
  auto p = std::filesystem::path(path).parent_path().string();
  return p.empty() ? "." : p;
}

}  // namespace

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileInfo{};
    return sys("lstat");
  }
  uint64_t birth = birthOf(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
  return FileInfo{kindOf(st.st_mode), static_cast<uint64_t>(st.st_size), idOf(st, birth)};
}

Result<std::string> ReadSameFile(const std::string& path, FileId expected, size_t limit) {
  // O_NOFOLLOW refuses a link put in place after the caller's Lstat;
  // O_NONBLOCK keeps a FIFO swapped in from blocking the open.
  ownedFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (f.fd < 0) return sys("open");
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return sys("fstat");
  // The file we opened must be the one that was checked.
  if (!S_ISREG(st.st_mode) || idOf(st, birthOf(f.fd, "", AT_EMPTY_PATH)) != expected) {
    return Fail("file changed while opening");
  }
  std::string buf(limit + 1, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(f.fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::memset(buf.data(), 0, buf.size());
      return sys("read");
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);  // shrinking keeps the buffer, so the caller can wipe it
  return buf;
}

Result<std::string> RealPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return sys("realpath");
  std::string out(r);
  std::free(r);
  return out;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status MakePrivateDirs(const std::string& path) {
  std::filesystem::path p(path);
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return sys("mkdir");
    if (!IsDirectory(cur.string())) return Fail(cur.string() + " is not a folder");
  }
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view bytes,
                       const std::string& temp_name) {
  std::string dir = parentOf(path);
  std::string temp = dir + "/" + temp_name;
  bool created = false;
  Status st = [&]() -> Status {
    // O_EXCL: never write through a file (or link) someone else put there.
    ownedFd f{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (f.fd < 0) return sys("create temporary file");
    created = true;
    if (auto w = writeAll(f.fd, bytes); !w) return w;
    if (::fsync(f.fd) != 0) return sys("fsync");
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) return sys("close");
    if (::rename(temp.c_str(), path.c_str()) != 0) return sys("rename");
    created = false;  // the temporary name is gone with the rename
    return Ok();
  }();
  if (created) ::unlink(temp.c_str());
  if (!st) return st;
  // Make the rename itself durable; the new file is in place either way.
  ownedFd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
  return Ok();
}

const Error& FileMissing() {
  static const Error e = Error::New("no such file");
  return e;
}

const Error& FileDenied() {
  static const Error e = Error::New("permission denied");
  return e;
}

namespace {

// A regular file opened read-only with `extra` flags: its descriptor, owned
// by the caller, and its status.
Result<std::pair<int, struct stat>> openRegular(const std::string& path, int extra) {
  // O_NONBLOCK: a FIFO put where a file belongs must not hang the open.
  ownedFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra)};
  if (f.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return Fail(FileMissing());
    if (errno == EACCES || errno == EPERM) return Fail(FileDenied());
    return sys("open");
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return sys("fstat");
  // A folder or a device under a served name is not a file to send.
  if (!S_ISREG(st.st_mode)) return Fail(FileMissing());
  return std::make_pair(std::exchange(f.fd, -1), st);
}

int64_t modifiedNsOf(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * kNsPerSecond + st.st_mtim.tv_nsec;
}

// `p` with every link resolved, or nothing (errno tells why).
std::optional<std::string> resolved(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

}  // namespace

Result<ReadOnlyFile> ReadOnlyFile::Open(const std::string& path) {
  auto f = openRegular(path, 0);
  if (!f) return Fail(f.error());
  return ReadOnlyFile(f->first, static_cast<uint64_t>(f->second.st_size), modifiedNsOf(f->second));
}

Result<ReadOnlyFile> ReadOnlyFile::OpenWithin(const std::string& folder, const std::string& path) {
  auto base = resolved(folder);
  auto real = resolved(path);
  if (!real) return Fail(errno == EACCES ? FileDenied() : FileMissing());
  // A link in the folder must not reach the rest of the disk (a TLS key, the
  // registry): only what lies below the folder itself is served.
  if (!base || !real->starts_with(*base + "/")) return Fail(FileMissing());
  auto f = openRegular(*real, O_NOFOLLOW);
  if (!f) return Fail(f.error());
  return ReadOnlyFile(f->first, static_cast<uint64_t>(f->second.st_size), modifiedNsOf(f->second));
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), modifiedNs_(other.modifiedNs_) {}

int64_t ReadOnlyFile::ModifiedS() const {
  int64_t s = modifiedNs_ / kNsPerSecond;
  return modifiedNs_ % kNsPerSecond < 0 ? s - 1 : s;
}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    modifiedNs_ = other.modifiedNs_;
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> ReadOnlyFile::ReadAt(uint64_t offset, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return sys("read");
    return static_cast<size_t>(got);
  }
}

}  // namespace pellio::platform
