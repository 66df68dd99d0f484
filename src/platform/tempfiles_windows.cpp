#include <cstdint>
#include <cstring>
#include <utility>

#include "crypto/crypto.h"
#include "platform/tempfiles.h"
#include "platform/wide_windows.h"

namespace pellio::platform {
namespace {

// Tries this many fresh names before giving up; a clash of 64 random bits is
// only ever a sign that something else is wrong.
constexpr int kNameAttempts = 16;
constexpr DWORD kWriteChunkBytes = 1u << 30;

std::unexpected<Error> sys(std::string_view what, DWORD err) {
  auto e = sysFail(what, err);
  if (err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL || err == ERROR_FILE_TOO_LARGE)
    return Fail(Error::Wrap(e.error().Text(), errNoSpace()));
  return e;
}

bool isMissing(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

std::string randomDecimal() {
  std::string bytes = crypto::RandomBytes(sizeof(uint64_t));
  uint64_t v = 0;
  std::memcpy(&v, bytes.data(), sizeof v);
  return std::to_string(v);
}

Status writeAll(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), kWriteChunkBytes));
    DWORD n = 0;
    if (!WriteFile(h, bytes.data(), chunk, &n, nullptr)) return sys("write", GetLastError());
    if (n == 0) return sys("write", ERROR_DISK_FULL);
    bytes.remove_prefix(n);
  }
  return Ok();
}

// Removes the entry `p` whose attributes are `attrs`. A link (symbolic link
// or junction) is removed itself and never entered: what it points to is
// not ours to delete.
Status removeEntry(const std::filesystem::path& p, DWORD attrs);

Status removeChildren(const std::filesystem::path& dir) {
  WIN32_FIND_DATAW e{};
  HANDLE find = FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &e, FindExSearchNameMatch,
                                 nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return Ok();
    return sys("list " + utf8Of(dir), err);
  }
  Status st = Ok();
  do {
    std::wstring_view name = e.cFileName;
    if (name == L"." || name == L"..") continue;
    st = removeEntry(dir / name, e.dwFileAttributes);
  } while (st && FindNextFileW(find, &e));
  FindClose(find);
  return st;
}

Status removeEntry(const std::filesystem::path& p, DWORD attrs) {
  bool dir = attrs & FILE_ATTRIBUTE_DIRECTORY;
  bool link = attrs & FILE_ATTRIBUTE_REPARSE_POINT;
  if (dir && !link) {
    if (auto st = removeChildren(p); !st) return st;
  }
  // A read-only file (as copies of outside files can be) refuses deletion.
  if (attrs & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesW(p.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  BOOL ok = dir ? RemoveDirectoryW(p.c_str()) : DeleteFileW(p.c_str());
  if (!ok && !isMissing(GetLastError())) return sys("remove " + utf8Of(p), GetLastError());
  return Ok();
}

}  // namespace

const Error& errNoSpace() {
  static const Error e = Error::New("no space left for the file");
  return e;
}

Result<std::string> MakeUniqueDir(const std::string& parent, std::string_view prefix) {
  auto base = pathOf(parent);
  if (base.empty()) return Fail(parent + " is not a valid path");
  // Only the owner may enter it, as with mode 0700.
  privateAttributes attrs;
  if (!attrs.get()) return sysFail("private folder permissions");
  for (int i = 0; i < kNameAttempts; ++i) {
    auto p = base / pathOf(std::string(prefix) + randomDecimal());
    if (CreateDirectoryW(p.c_str(), attrs.get())) return utf8Of(p);
    DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return sys("mkdir", err);
  }
  return sys("mkdir", ERROR_ALREADY_EXISTS);
}

Result<std::string> WriteNewFile(const std::string& dir, std::string_view prefix,
                                 std::string_view suffix, std::string_view bytes) {
  auto base = pathOf(dir);
  if (base.empty()) return Fail(dir + " is not a valid path");
  privateAttributes attrs;
  if (!attrs.get()) return sysFail("private file permissions");
  std::filesystem::path path;
  ownedHandle f;
  for (int i = 0; i < kNameAttempts && !f.ok(); ++i) {
    path = base / pathOf(std::string(prefix) + randomDecimal() + std::string(suffix));
    // CREATE_NEW without following a final link: a name someone else put
    // there is never written through; a fresh name is drawn instead.
    f.reset(CreateFileW(path.c_str(), GENERIC_WRITE, 0, attrs.get(), CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!f.ok() && GetLastError() != ERROR_FILE_EXISTS) return sys("create file", GetLastError());
  }
  if (!f.ok()) return sys("create file", ERROR_FILE_EXISTS);
  Status st = writeAll(f.h, bytes);
  // A close can report a write that the disk refused late (network shares do).
  if (!CloseHandle(f.release()) && st) st = sys("close", GetLastError());
  if (!st) {
    DeleteFileW(path.c_str());
    return Fail(st.error());
  }
  return utf8Of(path);
}

Status RemoveFile(const std::string& path) {
  auto p = pathOf(path);
  if (!DeleteFileW(p.c_str()) && !isMissing(GetLastError())) return sys("unlink", GetLastError());
  return Ok();
}

Status RemoveEmptyDir(const std::string& path) {
  auto p = pathOf(path);
  if (!RemoveDirectoryW(p.c_str()) && !isMissing(GetLastError()))
    return sys("rmdir", GetLastError());
  return Ok();
}

Status RemoveTree(const std::string& path) {
  auto p = pathOf(path);
  if (p.empty()) return Fail(path + " is not a valid path");
  DWORD attrs = GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    if (isMissing(GetLastError())) return Ok();
    return sys("remove " + path, GetLastError());
  }
  // Our own walk, not std::filesystem::remove_all: MinGW's runtime does not
  // take a junction for a link and would empty the folder it points to.
  return removeEntry(p, attrs);
}

Result<std::vector<std::string>> ListSubdirs(const std::string& dir) {
  auto p = pathOf(dir);
  if (p.empty()) return Fail(dir + " is not a valid path");
  WIN32_FIND_DATAW e{};
  HANDLE find =
      FindFirstFileExW((p / L"*").c_str(), FindExInfoBasic, &e, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return sys("opendir", GetLastError());
  std::vector<std::string> out;
  do {
    std::wstring_view name = e.cFileName;
    if (name == L"." || name == L"..") continue;
    // A link or junction to a folder is not one of ours.
    if ((e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(e.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      out.push_back(narrow(name));
  } while (FindNextFileW(find, &e));
  FindClose(find);
  return out;
}

}  // namespace pellio::platform
