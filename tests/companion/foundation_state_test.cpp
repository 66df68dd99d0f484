// The pairing record, its validity, its JSON form and its protected file,
// with real files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "companion/console.h"
#include "companion/foundation_util.h"
#include "companion/state.h"
#include "platform/identity.h"
#include "platform/protect.h"
#include "support/disk_faults.h"

namespace pellio::companion {
namespace {

namespace fs = std::filesystem;
using fixture::TempDir;

state Good() {
  state s;
  s.Version = 2;
  s.Server = "https://relay.example.com";
  s.Name = "书房电脑";
  s.ID = "0123456789abcdef0123456789abcdef";
  s.Secret = std::string(32, 'a') + std::string(32, '9');
  s.Owner = 42;
  s.Keys.Up = crypto::Secret(std::string(32, '\x01'));
  s.Keys.Down = crypto::Secret(std::string(32, '\x02'));
  s.FollowCodex = true;
  return s;
}

TEST(State, Validity) {
  struct Case {
    const char* what;
    std::function<void(state&)> change;
    bool valid;
  };
  std::vector<Case> cases = {
      {"good", [](state&) {}, true},
      {"read-only", [](state& s) { s.FollowCodex = false, s.ReadOnly = true; }, true},
      {"projects", [](state& s) { s.FollowCodex = false, s.Projects = {"/srv/p"}; }, true},
      {"no mode (older file)", [](state& s) { s.FollowCodex = false; }, true},
      {"both flags", [](state& s) { s.ReadOnly = true; }, false},
      {"projects with follow", [](state& s) { s.Projects = {"/srv/p"}; }, false},
      {"version 1", [](state& s) { s.Version = 1; }, false},
      {"owner 0", [](state& s) { s.Owner = 0; }, false},
      {"keys of 16 bytes", [](state& s) { s.Keys.Up = crypto::Secret(std::string(16, 'x')); },
       false},
      {"upper-case id", [](state& s) { s.ID[0] = 'A'; }, false},
      {"short secret", [](state& s) { s.Secret.pop_back(); }, false},
      {"server not normalised", [](state& s) { s.Server = "https://Relay.example.com/"; }, false},
      {"bad name", [](state& s) { s.Name = ""; }, false},
      {"relay with certificate", [](state& s) { s.Certificate = "c"; }, false},
      {"direct",
       [](state& s) {
         s.Direct = true, s.Server = "https://192.168.1.2:18859", s.Certificate = "c",
         s.PrivateKey = "k";
       },
       true},
      {"direct without key",
       [](state& s) {
         s.Direct = true, s.Server = "https://192.168.1.2:18859", s.Certificate = "c";
       },
       false},
      {"direct public address",
       [](state& s) {
         s.Direct = true, s.Server = "https://8.8.8.8:443", s.Certificate = "c", s.PrivateKey = "k";
       },
       false},
      {"relative project", [](state& s) { s.FollowCodex = false, s.Projects = {"p"}; }, false},
      {"root project", [](state& s) { s.FollowCodex = false, s.Projects = {"/"}; }, false},
      {"65 projects",
       [](state& s) {
         s.FollowCodex = false;
         for (int i = 0; i < 65; ++i) s.Projects.push_back("/p" + std::to_string(i));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state s = Good();
    c.change(s);
    EXPECT_EQ(s.valid(), c.valid);
  }
}

TEST(State, JsonKeysAndNulls) {
  std::string text = encodeState(Good());
  for (auto key :
       {"\"Version\":2", "\"Server\"", "\"Name\"", "\"ID\"", "\"Secret\"", "\"Direct\":false",
        "\"Certificate\"", "\"PrivateKey\"", "\"Owner\":42", "\"Keys\":{\"Up\":\"AQEB", "\"Down\"",
        "\"Projects\"", "\"ReadOnly\":false", "\"FollowCodex\":true"}) {
    EXPECT_NE(text.find(key), std::string::npos) << key << " in " << text;
  }
  auto back = decodeState(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->valid());
  EXPECT_EQ(encodeState(*back), text);

  // A record far larger than the encoder's first buffer comes back whole.
  state many = Good();
  many.FollowCodex = false;
  for (int i = 0; i < 1000; ++i) many.Projects.push_back("/home/u/project-" + std::to_string(i));
  std::string long_text = encodeState(many);
  ASSERT_GT(long_text.size(), 3 * 4096u);
  auto long_back = decodeState(long_text);
  ASSERT_TRUE(long_back);
  EXPECT_EQ(long_back->Projects, many.Projects);
  EXPECT_EQ(encodeState(*long_back), long_text);

  // A file from before the permission fields: nulls, missing keys and unknown
  // keys are all fine and leave the record without a mode.
  auto old = decodeState(R"({"Version":2,"Server":"https://relay.example.com","Name":"n",)"
                         R"("ID":"0123456789abcdef0123456789abcdef","Secret":")" +
                         std::string(64, 'a') +
                         R"(","Direct":false,"Certificate":null,"PrivateKey":"","Owner":5,)"
                         R"("Keys":{"Up":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",)"
                         R"("Down":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI="},"Extra":[1]})");
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->valid());
  EXPECT_FALSE(old->ReadOnly || old->FollowCodex || !old->Projects.empty());

  // The last two break off after a key: the parser then frees that key
  // through the wiping storage, which once paired a new and a delete of
  // different alignments there (an abort under AddressSanitizer).
  for (std::string bad : {"[]", "{", R"({"Version":"2"})", R"({"Owner":1.5})",
                          R"({"Keys":{"Up":"!!"}})", R"({"Projects":[1]})", R"({"Direct":"yes"})",
                          R"({"Version":1,"Secret":7x})", R"({"Keys":{"Up":)"}) {
    EXPECT_FALSE(decodeState(bad)) << bad;
  }
}

TEST(State, PermissionLines) {
  memorySink follow, listed, ro;
  Good().permissions(follow);
  EXPECT_EQ(follow.Text(),
            "手机可以查看当前电脑用户的 Codex 会话和归档。\n"
            "已跟随 Codex 项目权限。手机可在已信任的项目中继续会话、发起任务和处理审批。\n"
            "未信任的项目和归档仅供浏览。需要全部只读时可用 -read-only 启动。\n");
  state l = Good();
  l.FollowCodex = false;
  l.Projects = {"/srv/a", "/srv/b"};
  l.permissions(listed);
  EXPECT_EQ(listed.Text(),
            "手机可以查看当前电脑用户的 Codex 会话和归档。\n"
            "允许手机在以下项目及其子目录续聊、发起任务并处理审批\n  · /srv/a\n  · /srv/b\n");
  state r = Good();
  r.FollowCodex = false;
  r.permissions(ro);
  EXPECT_EQ(ro.Text(),
            "手机可以查看当前电脑用户的 Codex 会话和归档。\n"
            "当前为只读模式。如需跟随 Codex 已信任的项目，请用 -follow-codex 启动。\n");
}

// Real files under a private configuration folder (which also holds the
// protection key).
class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) home_ = h;
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    path = statePath(dir / "s/companion.state").value();
  }
  void ExpectReadError() {
    auto r = loadState(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "无法读取配对文件，请检查文件权限或使用 -state 指定新的私密文件");
  }
  void WriteRaw(const std::string& bytes) {
    fs::remove_all(path);
    std::ofstream(path, std::ios::binary) << bytes;
  }
  void TearDown() override { ::setenv("HOME", home_.c_str(), 1); }
  TempDir dir;
  std::string path;
  std::string home_;
};

TEST_F(StateFile, PathRules) {
  EXPECT_EQ(statePath("").value(), dir / "config/pellio/companion.state");
  EXPECT_EQ(fs::status(dir / "config/pellio").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(statePath("/"));
  EXPECT_FALSE(statePath(dir / "bad\u200B/x"));
  // A relative XDG setting is ignored in favour of the home folder.
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  EXPECT_EQ(statePath("").value(), dir / "home/.config/pellio/companion.state");
}

TEST_F(StateFile, SaveLoadAndFaults) {
  EXPECT_FALSE(loadState(path).value().has_value());  // no file: a new pairing
  ASSERT_TRUE(saveState(path, Good()));
  auto loaded = loadState(path);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(encodeState(**loaded), encodeState(Good()));
  std::string sealed = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_EQ(sealed.find("书房电脑"), std::string::npos);  // nothing in the clear
  for (auto& e : fs::directory_iterator(fs::path(path).parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".companion-"));

  WriteRaw(std::string(kMaxStateBytes + 1, 'x'));
  ExpectReadError();
  WriteRaw("garbage");
  ExpectReadError();
  fs::remove(path);
  fs::create_directory(path);
  ExpectReadError();
  fs::remove(path);
  fs::path elsewhere = dir / "elsewhere";
  WriteRaw(sealed);
  fs::rename(path, elsewhere);
  fs::create_symlink(elsewhere, path);
  ExpectReadError();  // even a link to a good file
  fs::remove(path);

  // Sealed on another computer (or for another user): unreadable here.
  auto scope = platform::CurrentScope().value();
  scope.machine += "-other";
  WriteRaw(platform::Protect(scope, encodeState(Good())).value());
  ExpectReadError();
  scope = platform::CurrentScope().value();
  scope.user += 1;
  WriteRaw(platform::Protect(scope, encodeState(Good())).value());
  ExpectReadError();

  // Properly sealed but invalid: an unpaired record is never accepted.
  state unpaired = Good();
  unpaired.Owner = 0;
  WriteRaw(platform::Protect(encodeState(unpaired)).value());
  ExpectReadError();
  EXPECT_FALSE(saveState(path, unpaired));
}

TEST_F(StateFile, FailedSaveKeepsTheOldFile) {
  ASSERT_TRUE(saveState(path, Good()));
  state changed = Good();
  changed.FollowCodex = false;
  changed.ReadOnly = true;
  if (platform::UserId() == 0) {
    // Permissions do not stop root; a folder in the file's place still makes
    // the save fail, and the failure is reported.
    std::string blocked = dir / "s/blocked";
    fs::create_directories(fs::path(blocked) / "x");
    auto st = saveState(blocked, changed);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "无法安全保存配对文件，请检查目录和写入权限");
    GTEST_SKIP() << "running as root: a read-only folder does not stop writes";
  }
  fs::permissions(fs::path(path).parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto st = saveState(path, changed);
  fs::permissions(fs::path(path).parent_path(), fs::perms::owner_all);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "无法安全保存配对文件，请检查目录和写入权限");
  auto still = loadState(path);
  ASSERT_TRUE(still && *still);
  EXPECT_TRUE((*still)->FollowCodex);
}

// ---- Storage that runs out, in a child process -------------------------

std::string TestProgram() {
  return std::string(PELLIO_BINARY_DIR) + "/tests/companion/test_companion";
}

std::vector<std::string> TempLeftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".companion-")) out.push_back(e.path());
  return out;
}

// Runs only as the child of the tests below: a save that does not fit is
// refused with the message the user sees, and the paired record stays.
TEST(StateDiskChild, Run) {
  const char* dir = std::getenv(test::kDiskFaultDirEnv);
  const char* role = std::getenv(test::kDiskFaultRoleEnv);
  if (dir == nullptr || role == nullptr) GTEST_SKIP() << "run by other tests";
  auto path = statePath((fs::path(dir) / "s/companion.state").string());
  ASSERT_TRUE(path);
  if (std::string_view(role) == "full-disk") {
    ASSERT_TRUE(saveState(*path, Good()));  // fits while there is room
    test::FillDisk(dir);
  }
  state changed = Good();
  changed.FollowCodex = false;
  changed.ReadOnly = true;
  auto st = saveState(*path, changed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "无法安全保存配对文件，请检查目录和写入权限");
  auto still = loadState(*path);
  ASSERT_TRUE(still && *still) << (still ? "no file" : still.error().Text());
  EXPECT_EQ(encodeState(**still), encodeState(Good()));
  EXPECT_TRUE(TempLeftovers(fs::path(*path).parent_path()).empty());
}

// The parent seals with the protection key of the folder every test program
// starts with, which is where the child looks for it; the tests above moved
// that folder elsewhere.
class StateDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string start = std::string(PELLIO_BINARY_DIR) + "/test-home/config";
    ::setenv("XDG_CONFIG_HOME", start.c_str(), 1);
  }
  TempDir tmp;
};

TEST_F(StateDisk, AFullDiskKeepsThePairedRecord) {
  if (!test::CanMountPrivately())
    GTEST_SKIP() << "needs the right to make a private mount namespace (root)";
  EXPECT_EQ(test::RunOnSmallDisk(TestProgram(), "StateDiskChild.Run", tmp.Path(), "full-disk"), 0);
}

TEST_F(StateDisk, AFileSizeLimitKeepsThePairedRecord) {
  ASSERT_TRUE(saveState(statePath((tmp.Path() / "s/companion.state").string()).value(), Good()));
  EXPECT_EQ(
      test::RunWithNoFileGrowth(TestProgram(), "StateDiskChild.Run", tmp.Path(), "size-limit"), 0);
}

TEST_F(StateFile, LockExcludesSecondHolder) {
  auto first = lockState(path);
  ASSERT_TRUE(first);
  EXPECT_FALSE(lockState(path));
  first->reset();
  EXPECT_TRUE(fs::exists(path + ".lock"));
  EXPECT_TRUE(lockState(path));
}

}  // namespace
}  // namespace pellio::companion
