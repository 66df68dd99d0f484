// The platform layer against the real system: file checks, atomic writes,
// locks, private folders and data protection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "crypto/crypto.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/identity.h"
#include "platform/lock.h"
#include "platform/protect.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace pellio::platform {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Files, LstatKinds) {
  TempDir d;
  std::ofstream(d / "f") << "abc";
  fs::create_directory(d / "dir");
  fs::create_symlink(d / "f", d / "link");
  EXPECT_EQ(Lstat(d / "missing")->kind, FileKind::kMissing);
  EXPECT_EQ(Lstat(d / "f")->kind, FileKind::kRegular);
  EXPECT_EQ(Lstat(d / "f")->size, 3u);
  EXPECT_EQ(Lstat(d / "dir")->kind, FileKind::kDirectory);
  EXPECT_EQ(Lstat(d / "link")->kind, FileKind::kLink);
}

TEST(Files, ReadSameFileNoticesASwap) {
  TempDir d;
  std::ofstream(d / "a") << "first";
  std::ofstream(d / "b") << "second";
  auto a = Lstat(d / "a");
  EXPECT_EQ(ReadSameFile(d / "a", a->id, 100).value(), "first");
  EXPECT_EQ(ReadSameFile(d / "a", a->id, 3).value(), "firs");  // limit + 1 bytes at most
  fs::rename(d / "b", d / "a");                                // swapped after the check
  EXPECT_FALSE(ReadSameFile(d / "a", a->id, 100));
  fs::create_symlink(d / "a", d / "l");
  auto now = Lstat(d / "a");
  EXPECT_FALSE(ReadSameFile(d / "l", now->id, 100));  // never through a link
}

TEST(Files, AtomicWriteReplacesAndCleansUp) {
  TempDir d;
  std::string target = d / "state";
  ASSERT_TRUE(WriteFileAtomic(target, "one", ".tmp-1"));
  ASSERT_TRUE(WriteFileAtomic(target, "two", ".tmp-2"));
  EXPECT_EQ(ReadAll(target), "two");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A failed rename (a folder in the way) reports the failure and leaves no
  // temporary file.
  fs::create_directories(d.Path() / "busy" / "x");
  EXPECT_FALSE(WriteFileAtomic(d / "busy", "three", ".tmp-3"));
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(d.Path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);  // state and busy
}

TEST(Files, PrivateDirs) {
  TempDir d;
  std::string deep = d / "a/b/c";
  ASSERT_TRUE(MakePrivateDirs(deep));
  EXPECT_TRUE(IsDirectory(deep));
  EXPECT_EQ(fs::status(d / "a/b").permissions() & fs::perms::all, fs::perms::owner_all);
  std::ofstream(d / "file") << "x";
  EXPECT_FALSE(MakePrivateDirs(d / "file/sub"));
  EXPECT_EQ(RealPath(d / "a/b/../b/c").value(), fs::canonical(deep).string());
  EXPECT_FALSE(RealPath(d / "nope"));
}

TEST(Lock, ExcludesAndStays) {
  TempDir d;
  std::string path = d / "x.lock";
  auto first = FileLock::Acquire(path);
  ASSERT_TRUE(first);
  EXPECT_FALSE(FileLock::Acquire(path));  // a second holder fails at once
  first->reset();
  EXPECT_TRUE(fs::exists(path));  // never deleted
  EXPECT_TRUE(FileLock::Acquire(path));
}

// Each of the ways a user or the system asks the program to stop reaches
// the callback instead of ending the program on the spot, which would leave
// a hidden prompt's terminal without echo.
TEST(InterruptWatch, SeesEveryStopRequest) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    asio::io_context io;
    int seen = 0;
    InterruptWatch watch(io.get_executor(), [&] {
      ++seen;
      io.stop();
    });
    std::raise(sig);
    io.run_for(test::kHangGuard);
    EXPECT_EQ(seen, 1);
  }
}

// Started with hang-ups ignored (nohup), the program keeps ignoring them.
TEST(InterruptWatch, LeavesAnIgnoredHangUpIgnored) {
  auto before = std::signal(SIGHUP, SIG_IGN);
  int seen = 0;
  {
    asio::io_context io;
    InterruptWatch watch(io.get_executor(), [&] { ++seen; });
    std::raise(SIGHUP);
    io.poll();
  }
  std::signal(SIGHUP, before);
  EXPECT_EQ(seen, 0);
}

// Whether thread `tid` of this process is asleep in the kernel, waiting.
bool Asleep(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// Standard input that another program left non-blocking still waits for the
// user's line: an empty read there is not the end of the input, which would
// skip every prompt. The line is written only once the reader waits for it
// (or has given up), so no timing decides the outcome.
TEST(Terminal, NonBlockingInputStillWaits) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(p[0], STDIN_FILENO), STDIN_FILENO);
  ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
  std::atomic<long> tid{0};
  std::atomic<bool> done{false};
  long got = -2;
  char c = 0;
  std::thread reader([&] {
    tid = ::syscall(SYS_gettid);
    got = ReadStdin(&c, 1);
    done = true;
  });
  while (!done && (tid == 0 || !Asleep(tid))) std::this_thread::yield();
  const bool gave_up = done;
  EXPECT_EQ(::write(p[1], "x", 1), 1);
  reader.join();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_FALSE(gave_up) << "read gave " << got << " on an empty non-blocking input";
  EXPECT_EQ(got, 1);
  EXPECT_EQ(c, 'x');
}

TEST(Folders, XdgRules) {
  // Only absolute settings count; this process's own environment decides.
  auto c = ConfigHome();
  if (c) {
    EXPECT_EQ(c->front(), '/');
  }
}

class Protection : public ::testing::Test {
 protected:
  ProtectionScope Scope(std::string machine = "machine-a", uint32_t user = 1000,
                        std::string folder = "keys") {
    return ProtectionScope{dir / folder, std::move(machine), user};
  }
  TempDir dir;
};

TEST_F(Protection, RoundTripAndBinding) {
  auto sealed = Protect(Scope(), "the record");
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_EQ(static_cast<unsigned char>((*sealed)[0]), 1);
  EXPECT_EQ(sealed->find("the record"), std::string::npos);
  EXPECT_EQ(Unprotect(Scope(), *sealed).value(), "the record");

  EXPECT_FALSE(Unprotect(Scope("machine-b"), *sealed));          // another computer
  EXPECT_FALSE(Unprotect(Scope("machine-a", 1001), *sealed));    // another user
  ASSERT_TRUE(Protect(Scope("machine-a", 1000, "other"), "x"));  // another key
  EXPECT_FALSE(Unprotect(Scope("machine-a", 1000, "other"), *sealed));
  EXPECT_FALSE(Unprotect(Scope("machine-a", 1000, "none"), *sealed));  // no key at all
  EXPECT_FALSE(fs::exists(dir / "none/protect.key"));                  // opening never creates one

  std::string tampered = *sealed;
  tampered.back() ^= 1;
  EXPECT_FALSE(Unprotect(Scope(), tampered));
  std::string version = *sealed;
  version[0] = 2;
  EXPECT_FALSE(Unprotect(Scope(), version));
  EXPECT_FALSE(Protect(Scope(), ""));
  EXPECT_FALSE(Unprotect(Scope(), ""));
  EXPECT_FALSE(Unprotect(Scope(), sealed->substr(0, 20)));
}

TEST_F(Protection, KeyFileIsPrivate) {
  ASSERT_TRUE(Protect(Scope(), "x"));
  auto key = dir / "keys/protect.key";
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir / "keys").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::file_size(key), 32u);
  // A key readable by others is refused rather than trusted.
  auto sealed = Protect(Scope(), "y").value();
  fs::permissions(key, fs::perms::group_read, fs::perm_options::add);
  EXPECT_FALSE(Unprotect(Scope(), sealed));
}

TEST(Identity, MachineAndUser) {
  EXPECT_EQ(machineId(), std::string(TrimSpace(machineId())));
  (void)UserId();
}

}  // namespace
}  // namespace pellio::platform

namespace pellio::platform {
namespace {

// Linux hands a re-created folder the inode number just freed; the identity
// must still tell the two apart, or a replaced project folder would keep its
// grant. Runs where the file system records creation times (the build folder).
TEST(Files, RecreatedFolderHasNewIdentity) {
  auto base = fs::path(PELLIO_BINARY_DIR) / ("pellio-id-" + Hex(crypto::RandomBytes(8)));
  fs::create_directories(base);
  auto dir = (base / "project").string();
  fs::create_directory(dir);
  auto before = Lstat(dir).value().id;
  fs::remove(dir);
  fs::create_directory(dir);
  auto after = Lstat(dir).value().id;
  fs::remove_all(base);
  if (before.birthNs == 0) GTEST_SKIP() << "no creation times on this file system";
  EXPECT_NE(before, after);
}

}  // namespace
}  // namespace pellio::platform
