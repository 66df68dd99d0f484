#include <io.h>

#include <cstddef>
#include <cstring>
#include <utility>

#include "platform/files.h"
#include "platform/wide_windows.h"

namespace pellio::platform {
namespace {

constexpr int64_t kNsPerSecond = 1000000000;
// FILETIME counts 100 ns steps since 1601; this many lie before 1970.
constexpr int64_t kFiletimeAt1970 = 116444736000000000;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int64_t nsSince1970(FILETIME t) {
  int64_t ticks = (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return (ticks - kFiletimeAt1970) * 100;
}

bool isMissing(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME ||
         err == ERROR_BAD_NETPATH || err == ERROR_BAD_NET_NAME;
}

// Opens `path` for metadata only, or with `access`, following a final link
// unless `no_follow`. Folders open too (backup semantics).
HANDLE openPath(const std::filesystem::path& path, DWORD access, bool no_follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  return CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
}

// Only symbolic links and junctions are links; other reparse points (cloud
// placeholders, deduplicated files) are the files they stand for.
bool isLinkTag(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
}

Result<FileInfo> infoOf(HANDLE h) {
  if (GetFileType(h) != FILE_TYPE_DISK) return FileInfo{FileKind::kOther};
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!GetFileInformationByHandle(h, &bh)) return sysFail("file information");
  FileInfo info;
  if ((bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && isLinkTag(h)) {
    info.kind = FileKind::kLink;
  } else if (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    info.kind = FileKind::kDirectory;
  } else {
    info.kind = FileKind::kRegular;
  }
  info.size = (static_cast<uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
  // NTFS reuses file numbers like Linux reuses inodes: the creation time
  // tells a re-created file apart.
  info.id = FileId{bh.dwVolumeSerialNumber,
                   (static_cast<uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow,
                   static_cast<uint64_t>(nsSince1970(bh.ftCreationTime))};
  return info;
}

Status writeAll(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, bytes.data(), chunk, &n, nullptr) || n == 0) return sysFail("write");
    bytes.remove_prefix(n);
  }
  return Ok();
}

// The system's FILE_RENAME_INFO with flags and its information class, which
// the MinGW headers declare only for a newer _WIN32_WINNT than ours (Windows
// 10 from 1607 has them; older systems refuse the class, see below).
struct renameInfoEx {
  DWORD flags;
  HANDLE root;
  DWORD nameBytes;
  WCHAR name[1];
};
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Renames the open file `h` to `name` in its own folder, replacing a file
// there. POSIX semantics first: the classic rename refuses (access denied) to
// replace a file that any reader still holds open, even with delete sharing.
// Volumes without it (FAT, older systems) get the classic rename, under
// which an open reader makes the replacement fail instead.
Status renameOver(HANDLE h, const std::filesystem::path& from, const std::filesystem::path& to) {
  std::wstring name = to.filename().native();
  std::string buf(offsetof(renameInfoEx, name) + (name.size() + 1) * sizeof(wchar_t), '\0');
  auto* info = reinterpret_cast<renameInfoEx*>(buf.data());
  info->flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->root = nullptr;  // a bare name: the same folder
  info->nameBytes = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->name, name.data(), info->nameBytes);
  if (SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size())))
    return Ok();
  DWORD err = GetLastError();
  if (err != ERROR_INVALID_PARAMETER && err != ERROR_NOT_SUPPORTED && err != ERROR_INVALID_FUNCTION)
    return sysFail("rename", err);
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return sysFail("rename");
  return Ok();
}

// The path of the open file `h` as the system resolved it (every link and
// junction followed), in the plain form callers compare.
Result<std::string> finalPathOf(HANDLE h) {
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return sysFail("realpath");
    if (n < out.size()) {
      out.resize(n);
      break;
    }
    out.resize(n + 1);
  }
  // The system answers in its long-path form; callers compare plain paths.
  if (out.starts_with(L"\\\\?\\UNC\\")) {
    out = L"\\\\" + out.substr(8);
  } else if (out.starts_with(L"\\\\?\\")) {
    out = out.substr(4);
  }
  return narrow(out);
}

}  // namespace

Result<FileInfo> Lstat(const std::string& path) {
  auto p = pathOf(path);
  if (p.empty()) return FileInfo{};
  ownedHandle h(openPath(p, FILE_READ_ATTRIBUTES, /*no_follow=*/true));
  if (!h.ok()) {
    DWORD err = GetLastError();
    if (isMissing(err)) return FileInfo{};
    return sysFail("lstat", err);
  }
  return infoOf(h.h);
}

Result<std::string> ReadSameFile(const std::string& path, FileId expected, size_t limit) {
  auto p = pathOf(path);
  // The final link itself is opened, never what it points to: a link put in
  // place after the caller's Lstat then fails the kind check.
  ownedHandle h(openPath(p, GENERIC_READ, /*no_follow=*/true));
  if (!h.ok()) return sysFail("open");
  auto info = infoOf(h.h);
  if (!info) return Fail(info.error());
  // The file we opened must be the one that was checked.
  if (info->kind != FileKind::kRegular || info->id != expected)
    return Fail("file changed while opening");
  std::string buf(limit + 1, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size() - got, 1u << 30));
    if (!ReadFile(h.h, buf.data() + got, want, &n, nullptr)) {
      std::memset(buf.data(), 0, buf.size());
      return sysFail("read");
    }
    if (n == 0) break;
    got += n;
  }
  buf.resize(got);  // shrinking keeps the buffer, so the caller can wipe it
  return buf;
}

Result<std::string> RealPath(const std::string& path) {
  auto p = pathOf(path);
  if (p.empty()) return Fail("realpath: not a valid path");
  ownedHandle h(openPath(p, FILE_READ_ATTRIBUTES, /*no_follow=*/false));
  if (!h.ok()) return sysFail("realpath");
  return finalPathOf(h.h);
}

bool IsDirectory(const std::string& path) {
  auto p = pathOf(path);
  if (p.empty()) return false;
  DWORD a = GetFileAttributesW(p.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) return false;
  if (!(a & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  // A link to a folder: what it points to must be one.
  ownedHandle h(openPath(p, FILE_READ_ATTRIBUTES, /*no_follow=*/false));
  BY_HANDLE_FILE_INFORMATION bh{};
  return h.ok() && GetFileInformationByHandle(h.h, &bh) &&
         (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

Status MakePrivateDirs(const std::string& path) {
  std::filesystem::path p = pathOf(path);
  if (p.empty()) return Fail(path + " is not a valid path");
  privateAttributes attrs;
  if (!attrs.get()) return sysFail("private folder permissions");
  std::filesystem::path cur = p.root_path();
  for (const auto& part : p.relative_path()) {
    if (part.empty()) continue;
    cur /= part;
    if (CreateDirectoryW(cur.c_str(), attrs.get())) continue;
    DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED) return sysFail("mkdir", err);
    // A folder that exists but may not be listed (a drive's root on some
    // systems) refuses creation with access denied: it is fine if it exists.
    if (!IsDirectory(utf8Of(cur))) {
      if (err == ERROR_ACCESS_DENIED) return sysFail("mkdir", err);
      return Fail(utf8Of(cur) + " is not a folder");
    }
  }
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view bytes,
                       const std::string& temp_name) {
  std::filesystem::path target = pathOf(path);
  if (target.empty()) return Fail(path + " is not a valid path");
  std::filesystem::path temp = target.parent_path() / pathOf(temp_name);
  privateAttributes attrs;
  if (!attrs.get()) return sysFail("private file permissions");
  bool created = false;
  Status st = [&]() -> Status {
    // CREATE_NEW: never write through a file (or link) someone else put there.
    // DELETE access: the file is renamed through this handle.
    ownedHandle f(CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, attrs.get(),
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr));
    if (!f.ok()) return sysFail("create temporary file");
    created = true;
    if (auto w = writeAll(f.h, bytes); !w) return w;
    if (!FlushFileBuffers(f.h)) return sysFail("flush");
    // Replaces the old file in one step; readers that opened it with delete
    // sharing keep reading the old bytes.
    if (auto r = renameOver(f.h, temp, target); !r) return r;
    created = false;  // the temporary name is gone with the rename
    return Ok();
  }();
  if (created) DeleteFileW(temp.c_str());
  return st;
}

const Error& FileMissing() {
  static const Error e = Error::New("no such file");
  return e;
}

const Error& FileDenied() {
  static const Error e = Error::New("permission denied");
  return e;
}

Result<ReadOnlyFile> ReadOnlyFile::Open(const std::string& path) {
  auto p = pathOf(path);
  if (p.empty()) return Fail(FileMissing());
  // Delete sharing: a served file may be replaced or removed while it is
  // being sent.
  ownedHandle h(CreateFileW(p.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.ok()) {
    DWORD err = GetLastError();
    if (isMissing(err)) return Fail(FileMissing());
    if (err == ERROR_ACCESS_DENIED) return Fail(FileDenied());
    return sysFail("open", err);
  }
  auto info = infoOf(h.h);
  if (!info) return Fail(info.error());
  // A folder or a device under a served name is not a file to send.
  if (info->kind != FileKind::kRegular) return Fail(FileMissing());
  FILETIME written{};
  if (!GetFileTime(h.h, nullptr, nullptr, &written)) return sysFail("file time");
  int fd = descriptorOf(h.release());
  if (fd < 0) return Fail("open: no descriptor left");
  return ReadOnlyFile(fd, info->size, nsSince1970(written));
}

Result<ReadOnlyFile> ReadOnlyFile::OpenWithin(const std::string& folder, const std::string& path) {
  auto f = Open(path);
  if (!f) return f;
  // Where the open file really is, asked of the handle itself: a link or
  // junction swapped in after any check cannot move it. A link in the folder
  // must not reach the rest of the disk (a TLS key, the registry): only what
  // lies below the folder itself is served.
  auto base = RealPath(folder);
  auto real = finalPathOf(handleOf(f->fd_));
  if (!base || !real) return Fail(FileMissing());
  std::string prefix = base->ends_with('\\') ? *base : *base + "\\";
  if (!real->starts_with(prefix)) return Fail(FileMissing());
  return f;
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), modifiedNs_(other.modifiedNs_) {}

int64_t ReadOnlyFile::ModifiedS() const {
  int64_t s = modifiedNs_ / kNsPerSecond;
  return modifiedNs_ % kNsPerSecond < 0 ? s - 1 : s;
}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) _close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    modifiedNs_ = other.modifiedNs_;
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) _close(fd_);
}

Result<size_t> ReadOnlyFile::ReadAt(uint64_t offset, char* buf, size_t n) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!ReadFile(handleOf(fd_), buf, want, &got, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return sysFail("read");
  }
  return static_cast<size_t>(got);
}

}  // namespace pellio::platform
