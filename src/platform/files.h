// File metadata and the careful reads and writes the state files need.
//
// Thread safety: every function may be called from any thread; they share no
// state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellio::platform {

// Paths of this system are Windows paths ("C:\...", names that ignore
// letter case), not POSIX ones.
#ifdef _WIN32
inline constexpr bool kWindowsPaths = true;
#else
inline constexpr bool kWindowsPaths = false;
#endif

enum class FileKind { kMissing, kRegular, kDirectory, kLink, kOther };

// Identity of a file on this computer (device and inode).
// Identity of a file: device and inode, plus the creation time where the file
// system records one. Linux reuses a freed inode number at once, so a folder
// deleted and re-created under the same name would otherwise look unchanged.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t birthNs = 0;  // 0 where the file system keeps no creation time
  bool operator==(const FileId&) const = default;
};

struct FileInfo {
  FileKind kind = FileKind::kMissing;
  uint64_t size = 0;
  FileId id;
};

// Metadata of `path` itself, not following a final link. A missing path is
// kind kMissing, not an error.
Result<FileInfo> Lstat(const std::string& path);

// Opens `path` without following a final link, requires the open file to be a
// regular file with identity `expected` (so a swap after an Lstat is noticed)
// and reads at most `limit` + 1 bytes. The caller checks the size.
Result<std::string> ReadSameFile(const std::string& path, FileId expected, size_t limit);

// The absolute path of an existing `path` with every link resolved.
Result<std::string> RealPath(const std::string& path);

// True when `path` (links followed) is an existing directory.
bool IsDirectory(const std::string& path);

// Creates `path` and its missing ancestors, each readable only by the owner.
// Existing folders are left as they are.
Status MakePrivateDirs(const std::string& path);

// Replaces `path` with `bytes` in one step: writes a new owner-only file named
// `temp_name` in the same folder, flushes it to the disk, and renames it over
// `path`. The temporary file is removed on every way out; a failure leaves
// the old file intact.
Status WriteFileAtomic(const std::string& path, std::string_view bytes,
                       const std::string& temp_name);

// A regular file opened for reading, a final link followed (a served folder
// may link its files in from elsewhere).
//
// Thread safety: one user at a time; distinct objects are independent.
class ReadOnlyFile {
 public:
  // The file at `path`. Fails with FileMissing() when there is none or it is
  // not a regular file, FileDenied() when the file may not be read, and a
  // plain error otherwise.
  static Result<ReadOnlyFile> Open(const std::string& path);
  // As Open, for a file that must lie inside `folder`: `path` and `folder`
  // are resolved through every link first, and a file that then lies
  // anywhere else is FileMissing(), as if it were not there. The resolved
  // path is opened without following a link in its last part.
  static Result<ReadOnlyFile> OpenWithin(const std::string& folder, const std::string& path);

  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  // The size and the time of the last change (since 1970, UTC) as they were
  // when the file was opened.
  uint64_t size() const { return size_; }
  int64_t ModifiedNs() const { return modifiedNs_; }
  int64_t ModifiedS() const;  // rounded down to the second

  // Reads up to `n` bytes at `offset` into `buf`; 0 at the end of the file.
  Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n);

 private:
  ReadOnlyFile(int fd, uint64_t size, int64_t modifiedNs)
      : fd_(fd), size_(size), modifiedNs_(modifiedNs) {}
  int fd_ = -1;
  uint64_t size_ = 0;
  int64_t modifiedNs_ = 0;
};

// Identities of ReadOnlyFile::Open's failures that callers tell apart.
const Error& FileMissing();
const Error& FileDenied();

}  // namespace pellio::platform
