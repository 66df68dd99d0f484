#include <io.h>

#include "platform/lock.h"
#include "platform/wide_windows.h"

namespace pellio::platform {

Result<std::unique_ptr<FileLock>> FileLock::Acquire(const std::string& path) {
  auto p = pathOf(path);
  if (p.empty()) return Fail("open lock file: not a valid path");
  privateAttributes attrs;
  if (!attrs.get()) return sysFail("open lock file");
  // The link itself is opened, never followed: a link planted in place of the
  // lock file must not make us create or lock a file elsewhere.
  ownedHandle h(CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, attrs.get(),
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr));
  if (!h.ok()) return sysFail("open lock file");
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!GetFileInformationByHandle(h.h, &bh) ||
      (bh.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
    return Fail("open lock file: not a plain file");
  // Locks belong to the handle: a second FileLock, in this process or
  // another, is refused while this one lives.
  OVERLAPPED whole{};
  if (!LockFileEx(h.h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                  &whole))
    return sysFail("lock file busy");
  int fd = descriptorOf(h.release());
  if (fd < 0) return Fail("open lock file: no descriptor left");
  return std::unique_ptr<FileLock>(new FileLock(fd));
}

FileLock::~FileLock() {
  OVERLAPPED whole{};
  UnlockFileEx(handleOf(fd_), 0, MAXDWORD, MAXDWORD, &whole);
  _close(fd_);
}

}  // namespace pellio::platform
