// The device registry: its file format, its load checks and atomic saves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "relay/harness.h"
#include "relay/store.h"
#include "support/disk_faults.h"

namespace pellio::relay {
namespace {

namespace fs = std::filesystem;
using fixture::TempDir;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

device Sample(char fill = 'a') {
  device d;
  d.ID = std::string(32, fill);
  d.Name = "书房电脑 <1>";
  d.OS = "windows";
  d.Owner = 42;
  d.Phone = std::string(64, 'b');
  d.Hash = tokenHash(std::string(64, 'c'));
  return d;
}

std::vector<std::string> TempLeftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".pair-")) out.push_back(e.path().string());
  }
  return out;
}

TEST(Registry, SaveWritesCompactSortedRecordsInKeyOrder) {
  TempDir tmp;
  auto path = (tmp.Path() / "sub" / "dir" / "devices.json").string();
  registry reg(path);
  ASSERT_TRUE(reg.bind(Sample('b')));
  ASSERT_TRUE(reg.bind(Sample('a')));
  std::string a = std::string(32, 'a'), b = std::string(32, 'b');
  std::string rec = R"("name":"书房电脑 \u003c1\u003e","os":"windows","owner":42,"phoneHash":")" +
                    std::string(64, 'b') + R"(","hash":")" + tokenHash(std::string(64, 'c')) + "\"}";
  EXPECT_EQ(ReadFile(path), "{\"" + a + "\":{\"id\":\"" + a + "\"," + rec + ",\"" + b +
                                "\":{\"id\":\"" + b + "\"," + rec + "}");
  EXPECT_EQ(fs::status(tmp.Path() / "sub").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(TempLeftovers(tmp.Path() / "sub" / "dir").empty());

  auto loaded = loadRegistry(path);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->devices.size(), 2u);
  EXPECT_EQ(loaded->devices.at(a).Name, "书房电脑 <1>");

  ASSERT_TRUE(loaded->revoke(loaded->devices.at(a)));
  ASSERT_TRUE(loaded->revoke(loaded->devices.at(b)));
  EXPECT_EQ(ReadFile(path), "{}");
}

TEST(Registry, MissingFileIsEmptyAndCreatesNothing) {
  TempDir tmp;
  auto path = (tmp.Path() / "none.json").string();
  auto reg = loadRegistry(path);
  ASSERT_TRUE(reg);
  EXPECT_TRUE(reg->devices.empty());
  EXPECT_FALSE(fs::exists(path));
}

TEST(Registry, LoadRefusesDamagedAndForeignFiles) {
  const std::string id(32, 'a'), hex(64, 'b');
  auto record = [&](std::string key, std::string id_, std::string os, std::string owner,
                    std::string hash, std::string name = "pc") {
    return "{\"" + key + "\":{\"id\":\"" + id_ + "\",\"name\":\"" + name + "\",\"os\":\"" + os +
           "\",\"owner\":" + owner + ",\"phoneHash\":\"" + hex + "\",\"hash\":\"" + hash +
           "\",\"extra\":1}}";
  };
  struct Case {
    std::string text;
    const Error* want;  // nullptr: loads
  };
  const Case cases[] = {
      {"{}", nullptr},
      {record(id, id, "linux", "7", hex), nullptr},  // unknown keys are ignored
      {"null", &errRegistryDamaged()},
      {"", &errRegistryDamaged()},
      {"[]", &errRegistryDamaged()},
      {"{\"" + id + "\":5}", &errRegistryDamaged()},
      {"{} x", &errRegistryDamaged()},
      {record(id, id, "linux", "\"7\"", hex), &errRegistryDamaged()},
      {record(std::string(32, 'c'), id, "linux", "7", hex), &errRegistryForeign()},
      {record("short", "short", "linux", "7", hex), &errRegistryForeign()},
      {record(id, id, "macos", "7", hex), &errRegistryForeign()},
      {record(id, id, "linux", "0", hex), &errRegistryForeign()},
      {record(id, id, "linux", "7", "B" + std::string(63, 'b')), &errRegistryForeign()},
      {record(id, id, "linux", "7", hex, "   "), &errRegistryForeign()},
      // Names that are not valid UTF-8 never get past the JSON reader, so
      // the name rule's UTF-8 check turns away no file that loaded before;
      // a line separator, which the rule allows, still loads.
      {record(id, id, "linux", "7", hex, "pc\xFF"), &errRegistryDamaged()},
      {record(id, id, "linux", "7", hex, "pc\\udcff"), &errRegistryDamaged()},
      {record(id, id, "linux", "7", hex, "a\u2028b"), nullptr},
  };
  TempDir tmp;
  auto path = (tmp.Path() / "devices.json").string();
  for (const auto& c : cases) {
    WriteFile(path, c.text);
    auto reg = loadRegistry(path);
    if (c.want == nullptr) {
      EXPECT_TRUE(reg) << c.text << ": " << reg.error().Text();
    } else {
      ASSERT_FALSE(reg) << c.text;
      EXPECT_TRUE(reg.error().Is(*c.want)) << c.text << ": " << reg.error().Text();
    }
  }
}

TEST(Registry, SomethingElseAtThePathIsAReadErrorNotDamage) {
  TempDir tmp;
  std::ofstream(tmp.Path() / "plain") << "x";
  // A folder at the path, and a path through a plain file: neither is a
  // missing file that a first save would create.
  for (auto path : {tmp.Path() / "devices.json", tmp.Path() / "plain" / "devices.json"}) {
    fs::create_directory(tmp.Path() / "devices.json");
    auto reg = loadRegistry(path.string());
    ASSERT_FALSE(reg) << path;
    EXPECT_FALSE(reg.error().Is(errRegistryDamaged())) << reg.error().Text();
    EXPECT_NE(reg.error().Text().find("无法读取设备记录 " + path.string()), std::string::npos)
        << reg.error().Text();
  }
}

TEST(Registry, FailedSaveRestoresMemoryAndLeavesNoTemporaryFile) {
  TempDir tmp;
  // A folder where the file should be: the rename over it fails, even for root.
  auto path = tmp.Path() / "devices.json";
  fs::create_directory(path);
  registry reg(path.string());
  reg.devices[Sample('a').ID] = Sample('a');

  EXPECT_FALSE(reg.bind(Sample('b')));
  EXPECT_FALSE(reg.devices.contains(Sample('b').ID));
  // The map's own entry, as a caller that looked it up passes it.
  EXPECT_FALSE(reg.revoke(reg.devices.at(Sample('a').ID)));
  ASSERT_TRUE(reg.devices.contains(Sample('a').ID));
  EXPECT_EQ(reg.devices.at(Sample('a').ID).Name, Sample('a').Name);
  EXPECT_TRUE(TempLeftovers(tmp.Path()).empty());
}

// ---- Storage that runs out, in a child process -------------------------

std::string TestProgram() { return std::string(PELLIO_BINARY_DIR) + "/tests/relay/test_relay"; }

// Runs only as the child of the tests below: a pairing and a forgetting that
// cannot be saved are refused and undone in memory, and the file on disk
// keeps the registry it had, byte for byte.
TEST(RegistryDiskChild, Run) {
  const char* dir = std::getenv(test::kDiskFaultDirEnv);
  const char* role = std::getenv(test::kDiskFaultRoleEnv);
  if (dir == nullptr || role == nullptr) GTEST_SKIP() << "run by other tests";
  const fs::path path = fs::path(dir) / "devices.json";
  if (std::string_view(role) == "full-disk") {
    registry first(path.string());
    ASSERT_TRUE(first.bind(Sample('a')));  // fits while there is room
    test::FillDisk(dir);
  }
  const std::string before = ReadFile(path);
  auto reg = loadRegistry(path.string());
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->devices.size(), 1u);

  EXPECT_FALSE(reg->bind(Sample('b')));
  EXPECT_FALSE(reg->devices.contains(Sample('b').ID));
  EXPECT_FALSE(reg->revoke(reg->devices.at(Sample('a').ID)));
  ASSERT_TRUE(reg->devices.contains(Sample('a').ID));
  EXPECT_EQ(encodeRegistry(reg->devices), before);
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_TRUE(TempLeftovers(dir).empty());
}

TEST(RegistryDisk, AFullDiskRefusesTheChangeAndKeepsTheFile) {
  if (!test::CanMountPrivately())
    GTEST_SKIP() << "needs the right to make a private mount namespace (root)";
  TempDir tmp;
  EXPECT_EQ(test::RunOnSmallDisk(TestProgram(), "RegistryDiskChild.Run", tmp.Path(), "full-disk"),
            0);
}

TEST(RegistryDisk, AFileSizeLimitRefusesTheChangeAndKeepsTheFile) {
  TempDir tmp;
  registry first((tmp.Path() / "devices.json").string());
  ASSERT_TRUE(first.bind(Sample('a')));
  EXPECT_EQ(
      test::RunWithNoFileGrowth(TestProgram(), "RegistryDiskChild.Run", tmp.Path(), "size-limit"),
      0);
}

TEST(Registry, MatchesNeedsExactly64BytesAndTheSameDigest) {
  device d = Sample();
  const std::string secret(64, 'c');
  struct Case {
    std::string secret;
    bool want;
  };
  const Case cases[] = {
      {secret, true},
      {std::string(64, 'd'), false},
      {std::string(63, 'c'), false},
      {secret + "c", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(d.matches(c.secret), c.want) << c.secret;
  // The length rule holds even when the digest would match.
  device short_secret = d;
  short_secret.Hash = tokenHash("abc");
  EXPECT_FALSE(short_secret.matches("abc"));
  EXPECT_EQ(tokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Registry, ValidName) {
  std::string zh64, zh65;
  for (int i = 0; i < 64; ++i) zh64 += "电";
  zh65 = zh64 + "脑";
  struct Case {
    std::string name;
    bool want;
  };
  const Case cases[] = {
      {"My PC", true},
      {zh64, true},
      {zh65, false},
      {"   ", false},
      {"\xE3\x80\x80", false},         // ideographic space only
      {"", false},
      {"a\xE2\x80\x8B" "b", false},    // U+200B
      {"a\xC2\xAD", false},            // U+00AD
      {"\xEF\xBB\xBF" "pc", false},    // U+FEFF
      {"a\tb", false},
      {"a\xC2\x85", false},            // U+0085, a C1 control
      {"pc\xFF", false},               // not UTF-8
      {"\xED\xB3\xBF", false},          // an encoded lone surrogate
      {std::string(64, 'x') + "\xFF", false},
      {"a\u2028b", true},              // a line separator is neither control nor Cf
  };
  for (const auto& c : cases) EXPECT_EQ(link::ValidDeviceName(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace pellio::relay
