// Path forms, project roots and the trust walk, on real directories, links
// and ".git" entries.
#include "codex/trust.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.h"
#include "codex_fixture.h"

namespace pellio::codex {
namespace {

namespace fs = std::filesystem;

// The empty string is the refusal: relative input gives it, and so does input that cleans down to
// the root itself. A ".." above the root is dropped, so "/../a" becomes "/a" while "/.." has
// nothing left.
TEST(LocalPath, CleansAbsolutePathsAndRefusesTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/./b/../c/", "/a/c"},
      {"//a//b", "/a/b"},
      {"/a/b", "/a/b"},
      {"/../a", "/a"},
      {"/", ""},
      {"/..", ""},
      {"/a/..", ""},
      {"rel/x", ""},
      {"./a", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(localPath(in), want) << in;
}

// Both sides are cleaned and then compared by whole components, so "/a" does not hold "/ab", and
// "/a/b/../../c" counts as "/c". A base of "/" holds "/x" although localPath turns "/" into the
// empty string, which as a base holds nothing.
TEST(Within, IsLexicalAndCaseSensitive) {
  struct Case {
    std::string base, target;
    bool want;
  };
  const std::vector<Case> cases = {
      {"/a", "/a", true},
      {"/a", "/a/b", true},
      {"/a/", "/a/./b/", true},
      {"/a", "/ab", false},
      {"/a/b", "/a", false},
      {"/a", "/a/../b", false},
      {"/a", "/a/b/../../c", false},
      {"/A", "/a/b", false},
      {"/", "/x", true},
      {"", "/a", false},
      {"/a", "a/b", false},
      {"/a", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(within(c.base, c.target), c.want) << c.base << " " << c.target;
}

// Each test gets a fresh tree with one directory per shape of ".git": a directory, one repository
// inside another, a file, a link, and none at all.
class TrustTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected results are built from this prefix and compared with resolved paths, so it must not
    // itself run through a link.
    root_ = tmp_.Path();
    tmp_.Make("repo/.git");
    tmp_.Make("repo/a/b");
    tmp_.Make("nested/.git");
    tmp_.Make("nested/inner/.git");
    tmp_.Make("nested/inner/x");
    tmp_.Write("worktree/.git", "gitdir: /elsewhere\n");
    tmp_.Make("worktree/x");
    tmp_.Make("linkgit/x");
    tmp_.Make("elsewhere");
    fs::create_directory_symlink(root_ + "/elsewhere", root_ + "/linkgit/.git");
    tmp_.Make("plain/sub");
    tmp_.Make("REPO2");
    tmp_.Make("repo2/.git");
    // "repo" already exists, so on a file system that ignores case this call throws and the set-up
    // fails. The case-variant tests need a file system that tells the names apart.
    fs::create_directory_symlink(root_ + "/repo", root_ + "/Repo");
    fs::create_directory_symlink(root_ + "/repo", root_ + "/repolink");
  }

  // Keys and levels go in exactly as written, so any cleaning of a key, such as its trailing
  // slash, has to happen inside the code under test.
  static trustConfig Config(std::vector<std::pair<std::string, std::string>> entries) {
    trustConfig c;
    for (auto& [k, v] : entries) c.Projects.push_back({k, trustEntry{v}});
    return c;
  }

  fixture::TempDir tmp_;
  std::string root_;
};

// For repo/a/b with only repo trusted, neither b nor a has an entry, and repo holds ".git" and is
// listed, so the answer is yes. An entry with another level on the way up refuses. Under
// nested/inner/x the walk ends at inner, the nearest root, so trusting the outer repository does
// not help.
TEST_F(TrustTree, PermitsListedDirectoriesAndRepositoriesBelowListedRoots) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string path;
    bool want;
  };
  const std::string r = root_;
  const std::vector<Case> cases = {
      {"root listed, two levels below", {{r + "/repo", "trusted"}}, r + "/repo/a/b", true},
      {"key written with a trailing slash", {{r + "/repo/", "trusted"}}, r + "/repo/a", true},
      {"the listed root itself", {{r + "/repo", "trusted"}}, r + "/repo", true},
      {"parent vetoes with another level",
       {{r + "/repo", "trusted"}, {r + "/repo/a", "untrusted"}},
       r + "/repo/a/b",
       false},
      {"start vetoes although the root trusts",
       {{r + "/repo", "trusted"}, {r + "/repo/a/b", "untrusted"}},
       r + "/repo/a/b",
       false},
      {"level is compared exactly", {{r + "/repo", "Trusted"}}, r + "/repo/a", false},
      {"nearest repository root is not listed",
       {{r + "/nested", "trusted"}},
       r + "/nested/inner/x",
       false},
      {"work tree whose .git is a file", {{r + "/worktree", "trusted"}}, r + "/worktree/x", true},
      {".git that is a link", {{r + "/linkgit", "trusted"}}, r + "/linkgit/x", false},
      {"listed directory without a repository", {{r + "/plain", "trusted"}}, r + "/plain", true},
      {"below a listed directory without a repository",
       {{r + "/plain", "trusted"}},
       r + "/plain/sub",
       false},
      {"an entry naming a link to the root", {{r + "/repolink", "trusted"}}, r + "/repo/a", false},
      {"case variant that is a link to the root", {{r + "/Repo", "trusted"}}, r + "/repo/a", false},
      {"case variant that is another directory", {{r + "/REPO2", "trusted"}}, r + "/repo2", false},
      {"case variant that does not exist", {{r + "/PLAIN", "trusted"}}, r + "/plain", false},
      {"nothing listed", {}, r + "/repo/a", false},
      {"a path that is not in local form", {{r + "/repo", "trusted"}}, r + "/repo/a/", false},
  };
  for (const auto& c : cases) {
    // The path is handed over uncleaned: "/repo/a/" is refused for its trailing slash, whereas a
    // listed key written that way still matches.
    EXPECT_EQ(Config(c.entries).permits(c.path), c.want) << c.name;
  }
}

TEST_F(TrustTree, CheckRootsResolvesInOrderAndRefusesUnusableRoots) {
  auto ok = checkRoots({root_ + "/repolink", root_ + "/plain/../plain", root_ + "/repo"});
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].path, root_ + "/repo");
  EXPECT_EQ((*ok)[1].path, root_ + "/plain");
  EXPECT_EQ((*ok)[2].path, root_ + "/repo");  // duplicates are kept
  EXPECT_TRUE((*ok)[0].current());

  // Each of these follows a usable root in the call below, which shows that a single bad entry
  // fails the whole list instead of being skipped.
  const std::vector<std::string> bad = {"/", root_ + "/missing", root_ + "/worktree/.git",
                                        "relative/dir", ""};
  for (const auto& b : bad) {
    auto r = checkRoots({root_ + "/repo", b});
    ASSERT_FALSE(r) << b;
    EXPECT_TRUE(r.error().Is(errRootError())) << b;
  }
}

// A grant is returned as the resolved path, and a refusal as the empty string. It depends on the
// identity recorded by checkRoots still matching the directory on disk.
TEST_F(TrustTree, WorkspaceGrantsBelowCurrentProjectsOnly) {
  auto projects = checkRoots({root_ + "/plain", root_ + "/repo"});
  ASSERT_TRUE(projects);
  EXPECT_EQ(workspace(*projects, root_ + "/repo/a/b"), root_ + "/repo/a/b");
  EXPECT_EQ(workspace(*projects, root_ + "/repolink/a"), root_ + "/repo/a");  // resolved
  EXPECT_EQ(workspace(*projects, root_ + "/plain"), root_ + "/plain");
  EXPECT_EQ(workspace(*projects, root_ + "/nested"), "");
  EXPECT_EQ(workspace(*projects, root_ + "/repo/missing"), "");

  // The same name, but a new directory: the grant is gone. (The old one is
  // moved aside rather than deleted, so the file system cannot hand its
  // inode number straight to the new one.)
  fs::rename(root_ + "/plain", root_ + "/plain.old");
  // The subdirectory is recreated too, so the refusal below comes from the project's changed
  // identity and not from a missing path. The other project keeps its grant.
  tmp_.Make("plain/sub");
  EXPECT_FALSE((*projects)[0].current());
  EXPECT_EQ(workspace(*projects, root_ + "/plain/sub"), "");
  EXPECT_TRUE((*projects)[1].current());

  // A project reached through a link is not current under its link name.
  auto id = platform::Lstat(root_ + "/repo");
  // This is the identity of the very directory that "repolink" leads to, so the refusal below is
  // due to the link and not to a mismatch. Without an identity nothing is current.
  ASSERT_TRUE(id);
  EXPECT_FALSE(current(root_ + "/repolink", id->id));
  EXPECT_FALSE(current(root_ + "/repo", std::nullopt));
}

// The list must hold exactly one environment, so an empty list and even two identical valid
// entries are refused. The id is matched with its case, and a relative directory never matches.
TEST_F(TrustTree, OnlyLocalWantsOneLocalEnvironmentInTheDirectory) {
  auto env = [](std::string id, std::string cwd) {
    return environment{std::move(id), std::move(cwd)};
  };
  struct Case {
    std::vector<environment> envs;
    bool want;
  };
  const std::string repo = root_ + "/repo";
  const std::vector<Case> cases = {
      {{env("local", repo)}, true},
      {{env("local", root_ + "/repolink")}, true},  // resolved to the same directory
      {{env("local", repo + "/a")}, false},
      {{env("remote", repo)}, false},
      {{env("Local", repo)}, false},
      {{env("local", repo), env("local", repo)}, false},
      {{}, false},
      {{env("local", "repo")}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    thread t;
    t.Environments = cases[i].envs;
    // The cases have no names, so the index identifies a failing one.
    EXPECT_EQ(onlyLocal(repo, t), cases[i].want) << i;
  }
}

TEST(PseudoDirs, LabelsIdsAndUnknownFolders) {
  // The trailing slash on the cache folder must not show up as a double slash in the paths derived
  // from it.
  auto d = pseudoDirs::from("/home/u/.config", "/home/u/.cache/");
  EXPECT_EQ(directPath(d), "/home/u/.config/pellio/chat");
  EXPECT_EQ(desktopPath(d), "/home/u/.cache/pellio/windows-desktop");
  EXPECT_TRUE(isDirect(d, "/home/u/.config/pellio/chat/"));
  EXPECT_TRUE(isDesktop(d, "/home/u/.cache/./pellio/windows-desktop"));
  EXPECT_FALSE(isDirect(d, "/home/u/.config/pellio/chat/x"));
  // Another letter case names another directory here.
  EXPECT_FALSE(isDirect(d, "/home/u/.config/pellio/CHAT"));
  EXPECT_FALSE(isDesktop(d, "/home/u/.cache/pellio/Windows-Desktop"));

  // A relative or empty base yields no folder. The empty result must then match nothing, neither
  // an empty path nor "/", which localPath also reduces to empty.
  auto none = pseudoDirs::from("relative", "");
  EXPECT_EQ(directPath(none), "");
  EXPECT_EQ(desktopPath(none), "");
  EXPECT_FALSE(isDirect(none, ""));
  EXPECT_FALSE(isDesktop(none, "/"));

  const std::string ascii(3000, 'a');
  std::string cjk;
  for (int i = 0; i < 700; ++i) cjk += "项";  // 2,100 bytes
  struct Case {
    std::string cwd, want;
  };
  // Long labels keep at most 2,048 bytes before the suffix and never split a character. In ASCII
  // that is the slash plus 2,047 letters. With three-byte characters, the slash plus 682 of them
  // makes 2,047 bytes, and one more would reach 2,050, so the cut falls at 2,046 bytes after the
  // slash.
  const std::vector<Case> cases = {
      {"/home/u/.cache/pellio/windows-desktop", "Windows 桌面"},
      {"/home/u/.config/pellio/chat", "直接聊天"},
      {"/w/./p/", "/w/p"},
      {"relative/p", "relative/p"},
      {"/" + ascii, "/" + ascii.substr(0, 2047) + std::string(kShortenedSuffix)},
      {"/" + cjk, "/" + cjk.substr(0, 2046) + std::string(kShortenedSuffix)},
  };
  // Only the first 40 bytes are printed, to keep a failure on the long inputs readable.
  for (const auto& c : cases) EXPECT_EQ(projectLabel(d, c.cwd), c.want) << c.cwd.substr(0, 40);

  // Independently computed SHA-256 values.
  EXPECT_EQ(desktopChoice().ID, "0494a26550aad93d0bbf9aa8afba30c061f7079a9fd959bee24dbe115f130be9");
  EXPECT_EQ(desktopChoice().Path, "Windows 桌面");
  EXPECT_EQ(projectId(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace pellio::codex
