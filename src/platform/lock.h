// An exclusive, non-blocking lock on a file, held while the object lives.
//
// The lock file is created when missing and never deleted: deleting it would
// let a second process lock a fresh file while the first still holds the old
// one.
//
// Thread safety: a FileLock is owned by one holder; Acquire may be called from
// any thread. Two FileLocks on the same file exclude each other even within
// one process.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace pellio::platform {

class FileLock {
 public:
  // Opens or creates `path` (owner read/write) and locks it exclusively.
  // Fails at once, without waiting, when another holder has the lock.
  static Result<std::unique_ptr<FileLock>> Acquire(const std::string& path);

  ~FileLock();  // releases the lock and closes the file
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace pellio::platform
