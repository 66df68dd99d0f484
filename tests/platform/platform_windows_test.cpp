// The Windows platform layer against the real system (under Wine in CI):
// UTF-8 paths, atomic replacement under readers, the lock, data
// protection, children with pipes and their whole tree, PATH search.
#include <gtest/gtest.h>
#include <windows.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "crypto/crypto.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/identity.h"
#include "platform/lock.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/protect.h"
#include "platform/tempfiles.h"
#include "platform/terminal.h"

namespace pellio::platform {
namespace {

namespace fs = std::filesystem;

// Paths here are built from UTF-16, as the layer itself does.
fs::path Wide(std::string_view utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return fs::path(w);
}

std::string Utf8(const fs::path& p) {
  const std::wstring& w = p.native();
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

struct TempDir {
  TempDir() : path(fs::temp_directory_path() / ("pellio-win-" + Hex(crypto::RandomBytes(8)))) {
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(std::string_view n) const { return Utf8(path / Wide(n)); }
  fs::path path;
};

std::string ReadAll(const std::string& p) {
  std::ifstream in(Wide(p), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WindowsFiles, ChinesePathsRoundTrip) {
  TempDir d;
  std::string dir = d / "项目\\子目录";
  ASSERT_TRUE(MakePrivateDirs(dir));
  ASSERT_TRUE(MakePrivateDirs(dir));  // existing folders are fine
  EXPECT_TRUE(IsDirectory(dir));
  // The names on disk are the UTF-16 of the UTF-8 given, not its bytes.
  EXPECT_TRUE(fs::is_directory(d.path / L"项目" / L"子目录"));

  std::string file = dir + "\\状态.state";
  ASSERT_TRUE(WriteFileAtomic(file, "one", ".tmp-1"));
  ASSERT_TRUE(WriteFileAtomic(file, "two", ".tmp-2"));
  EXPECT_EQ(ReadAll(file), "two");
  EXPECT_FALSE(fs::exists(Wide(dir + "\\.tmp-2")));

  auto info = Lstat(file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, FileKind::kRegular);
  EXPECT_EQ(info->size, 3u);
  EXPECT_EQ(Lstat(dir)->kind, FileKind::kDirectory);
  EXPECT_EQ(Lstat(d / "无此文件")->kind, FileKind::kMissing);
  EXPECT_EQ(ReadSameFile(file, info->id, 100).value(), "two");
  EXPECT_EQ(ReadSameFile(file, info->id, 1).value(), "tw");  // limit + 1 bytes at most

  // A new file under the same name is another file.
  ASSERT_TRUE(WriteFileAtomic(file, "three", ".tmp-3"));
  EXPECT_FALSE(ReadSameFile(file, info->id, 100));

  auto real = RealPath(file);
  ASSERT_TRUE(real) << real.error().Text();
  EXPECT_NE(real->find("子目录\\状态.state"), std::string::npos) << *real;
  EXPECT_FALSE(real->starts_with("\\\\?\\"));
  EXPECT_FALSE(RealPath(d / "无此文件"));
}

// Wine answers for a few things differently from Windows itself; the tests
// that meet one say which.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(WindowsFiles, ReplaceUnderAnOpenReader) {
  TempDir d;
  std::string file = d / "served.txt";
  ASSERT_TRUE(WriteFileAtomic(file, "old bytes", ".tmp-a"));
  auto reader = ReadOnlyFile::Open(file);
  ASSERT_TRUE(reader) << reader.error().Text();
  EXPECT_EQ(reader->size(), 9u);
  auto replaced = WriteFileAtomic(file, "new", ".tmp-b");
  if (UnderWine()) {
    // Wine 8 refuses the POSIX rename (FileRenameInfoEx: error 87), and the
    // classic rename over an open file is refused by Windows too (error 5,
    // delete sharing or not). What remains to check: the failure is clean.
    ASSERT_FALSE(replaced);
    EXPECT_EQ(ReadAll(file), "old bytes");
    EXPECT_FALSE(fs::exists(d.path / L".tmp-b"));
    GTEST_SKIP() << "Wine has no POSIX rename: a file open for reading cannot be replaced";
  }
  // The reader opened with delete sharing: the rename over it succeeds and
  // the reader keeps the old bytes.
  ASSERT_TRUE(replaced) << replaced.error().Text();
  char buf[16] = {};
  auto n = reader->ReadAt(4, buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "bytes");
  EXPECT_EQ(reader->ReadAt(9, buf, sizeof buf).value(), 0u);
  EXPECT_EQ(ReadAll(file), "new");
}

TEST(WindowsFiles, OpenRefusesMissingFilesAndFolders) {
  TempDir d;
  EXPECT_TRUE(ReadOnlyFile::Open(d / "missing").error().Is(FileMissing()));
  EXPECT_TRUE(ReadOnlyFile::Open(Utf8(d.path)).error().Is(FileMissing()));  // a folder

  // Within a folder: what lies below it, whatever the path's spelling, and
  // nothing beside it.
  std::string folder = d / "站点";
  ASSERT_TRUE(MakePrivateDirs(folder + "\\子"));
  ASSERT_TRUE(WriteFileAtomic(folder + "\\子\\页.txt", "inside", ".tmp-1"));
  ASSERT_TRUE(WriteFileAtomic(d / "站点外.txt", "outside", ".tmp-2"));
  auto inside = ReadOnlyFile::OpenWithin(folder, folder + "/子/../子/页.txt");
  ASSERT_TRUE(inside) << inside.error().Text();
  EXPECT_EQ(inside->size(), 6u);
  EXPECT_TRUE(
      ReadOnlyFile::OpenWithin(folder, folder + "\\..\\站点外.txt").error().Is(FileMissing()));
  EXPECT_TRUE(ReadOnlyFile::OpenWithin(folder, d / "站点外.txt").error().Is(FileMissing()));
  EXPECT_TRUE(ReadOnlyFile::OpenWithin(folder, folder).error().Is(FileMissing()));
  EXPECT_TRUE(ReadOnlyFile::OpenWithin(folder, folder + "\\无").error().Is(FileMissing()));
}

TEST(WindowsTempFiles, MakeListRemove) {
  TempDir d;
  auto dir = MakeUniqueDir(Utf8(d.path), "附件-");
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_NE(*dir, MakeUniqueDir(Utf8(d.path), "附件-").value());
  auto file = WriteNewFile(*dir, "文档-", ".docx", "zip bytes");
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_TRUE(file->ends_with(".docx"));
  EXPECT_EQ(ReadAll(*file), "zip bytes");
  EXPECT_NE(*file, WriteNewFile(*dir, "文档-", ".docx", "").value());
  ASSERT_TRUE(MakePrivateDirs(*dir + "\\子\\孙"));
  SetFileAttributesW(Wide(*file).c_str(), FILE_ATTRIBUTE_READONLY);

  auto subdirs = ListSubdirs(Utf8(d.path));
  ASSERT_TRUE(subdirs);
  EXPECT_EQ(subdirs->size(), 2u);
  EXPECT_EQ(ListSubdirs(*dir).value(), std::vector<std::string>{"子"});
  EXPECT_TRUE(RemoveTree(*dir));  // read-only files and nested folders too
  EXPECT_FALSE(fs::exists(Wide(*dir)));
  EXPECT_TRUE(RemoveTree(*dir));  // missing is no failure
  EXPECT_TRUE(RemoveFile(d / "无此文件"));
  EXPECT_TRUE(RemoveEmptyDir(d / "无此目录"));
  EXPECT_FALSE(ListSubdirs(d / "无此目录"));
}

TEST(WindowsLock, ExclusiveWithinOneProcess) {
  TempDir d;
  std::string path = d / "锁.lock";
  auto first = FileLock::Acquire(path);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(FileLock::Acquire(path));
  first->reset();
  EXPECT_TRUE(FileLock::Acquire(path));
}

TEST(WindowsProtect, RoundTripAndTamper) {
  const std::string plain = "配对密钥 secret";
  auto sealed = Protect(plain);
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_EQ(sealed->find("secret"), std::string::npos);
  EXPECT_EQ(Unprotect(*sealed).value(), plain);
  // No changed byte anywhere may give other bytes back. Windows refuses
  // every change; Wine 8 ignores a few header fields (the master key's id,
  // some lengths and algorithm words) and still opens the blob, always to
  // the same plain text, while the encrypted part and its signature at the
  // end are checked there too.
  const bool wine = UnderWine();
  const size_t checked_tail = 64;
  ASSERT_GT(sealed->size(), checked_tail);
  for (size_t i = 0; i < sealed->size(); ++i) {
    std::string bad = *sealed;
    bad[i] ^= 0x20;
    auto opened = Unprotect(bad);
    if (!wine || i >= sealed->size() - checked_tail) {
      EXPECT_FALSE(opened) << "byte " << i;
    } else if (opened) {
      EXPECT_EQ(*opened, plain) << "byte " << i;
    }
  }
  EXPECT_FALSE(Unprotect(sealed->substr(0, sealed->size() - 1)));
  EXPECT_FALSE(Protect(""));
  EXPECT_FALSE(Unprotect(""));
}

TEST(WindowsSystem, IdentityFoldersArguments) {
  EXPECT_EQ(OsName(), "windows");
  EXPECT_FALSE(machineId().empty());
  auto config = ConfigHome();
  ASSERT_TRUE(config);
  EXPECT_TRUE(Wide(*config).is_absolute()) << *config;
  auto args = ProgramArguments(0, nullptr);
  ASSERT_FALSE(args.empty());
  EXPECT_TRUE(AsciiCaseEqual(Wide(args[0]).filename().string(), "test_platform.exe")) << args[0];
  auto nics = Interfaces();
  ASSERT_TRUE(nics) << nics.error().Text();
  for (const auto& n : *nics) {
    auto addrs = InterfaceAddresses(n.index);
    ASSERT_TRUE(addrs);
    for (const auto& a : *addrs) {
      EXPECT_TRUE(a.ip.size() == 4 || a.ip.size() == 16);
      EXPECT_EQ(a.mask.size(), a.ip.size());
    }
  }
}

TEST(WindowsPath, SearchTriesExtensionsAndSkipsRelativeEntries) {
  TempDir d;
  fs::create_directories(d.path / L"bin");
  std::ofstream(d.path / L"bin" / L"tool.exe") << "x";
  std::ofstream(d.path / L"bin" / L"codex.cmd") << "x";
  std::string bin = d / "bin";
  auto tool = FindOnPath("tool", "relative;" + bin);
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->filename(), L"tool.exe");
  EXPECT_EQ(FindOnPath("codex", ";" + bin)->filename(), L"codex.cmd");
  EXPECT_EQ(FindOnPath("tool.exe", bin)->filename(), L"tool.exe");
  EXPECT_FALSE(FindOnPath("tool", "bin"));  // relative only
  EXPECT_FALSE(FindOnPath("..\\tool", bin));
  // A command script is never started: cmd.exe would read the arguments.
  asio::io_context io;
  EXPECT_FALSE(Process::Spawn(io.get_executor(), d.path / L"bin" / L"codex.cmd", {}));
}

// Runs `child` with `args`, feeding `input`, and returns what it printed
// and its exit code.
struct Ran {
  std::string out;
  int code = -1;
};
Ran RunChild(const std::vector<std::string>& args, const std::string& input = "",
             const std::vector<std::string>& env = {}) {
  asio::io_context io;
  Ran r;
  auto proc = Process::Spawn(io.get_executor(), Wide(PELLIO_CHILD_EXE), args, env);
  EXPECT_TRUE(proc) << (proc ? "" : proc.error().Text());
  if (!proc) return r;
  Process& p = **proc;
  asio::co_spawn(
      p.Executor(),
      [&]() -> awaitable<void> {
        if (!input.empty()) EXPECT_TRUE(co_await p.WriteAll(input));
        p.CloseStdin();
        char buf[1024];
        for (;;) {
          auto n = co_await p.ReadSome(buf);
          if (!n) break;
          r.out.append(buf, *n);
        }
        r.code = co_await p.Wait();
      },
      asio::detached);
  io.run();
  return r;
}

TEST(WindowsProcess, PipesArgumentsEnvironment) {
  std::string big(300000, 'x');  // more than a pipe buffer either way
  EXPECT_EQ(RunChild({"echo"}, big).out, big);
  EXPECT_EQ(RunChild({"echo"}).code, 0);
  const std::vector<std::string> args = {"plain",      "two words", "quote\"inside", "trail\\",
                                         "back\\\\\"", "",          "中文 路径",     "a\\b c"};
  std::vector<std::string> with_mode = {"args"};
  with_mode.insert(with_mode.end(), args.begin(), args.end());
  std::string expected;
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(RunChild(with_mode).out, expected);
  EXPECT_EQ(RunChild({"env", "PELLIO_TEST_VALUE"}, "", {"PELLIO_TEST_VALUE=值 1"}).out, "值 1");
  EXPECT_EQ(RunChild({"nonsense"}).code, 2);
}

TEST(WindowsProcess, KillEndsTheWholeTree) {
  TempDir d;
  std::string pidfile = d / "grandchild.pid";
  asio::io_context io;
  auto proc = Process::Spawn(io.get_executor(), Wide(PELLIO_CHILD_EXE), {"tree", pidfile});
  ASSERT_TRUE(proc);
  Process& p = **proc;
  std::string seen;
  int code = 0;
  asio::co_spawn(
      p.Executor(),
      [&]() -> awaitable<void> {
        char buf[64];
        while (seen.find("ready\n") == std::string::npos) {
          auto n = co_await p.ReadSome(buf);
          if (!n) break;
          seen.append(buf, *n);
        }
        p.Kill();
        code = co_await p.Wait();
      },
      asio::detached);
  io.run();
  ASSERT_EQ(seen, "ready\n");
  EXPECT_TRUE(p.Exited());
  EXPECT_NE(code, 0);
  DWORD grandchild = std::stoul(ReadAll(pidfile));
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, grandchild);
  if (h != nullptr) {  // already gone and its id released is fine too
    EXPECT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
    CloseHandle(h);
  }
}

}  // namespace
}  // namespace pellio::platform
