// The Windows path rules as tables (they are pure, so they run here too),
// and a real project folder with a Chinese name granted and offered by the
// bridge with the rules of the system the tests run on.
#include "codex/path_forms.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "codex/client_fake.h"
#include "codex/client_testing.h"
#include "codex/trust.h"
#include "codex_fixture.h"
#include "platform/tempfiles.h"

namespace pellio::codex {
namespace {

// Checks path handling at two levels. The table tests name the path style in each call, so their
// results do not depend on the system running them; an empty result there stands for a refused
// path. The last test uses the native style on real temporary folders and follows one project from
// checkRoots, through a client on a fake connection, to the choices offered and the grants given
// for working folders.
constexpr pathStyle kWin = pathStyle::kWindows;

// The path is normalised before it is judged. In the first row "." goes, ".." removes b and the
// last separator is dropped, leaving C:\a\c. "C:/a/.." shrinks to the drive root and is therefore
// refused, while ".." directly at the root is simply ignored.
TEST(WindowsPathForms, LocalFormIsADrivePathBelowItsRoot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\a\\.\\b\\..\\c\\", "C:\\a\\c"},
      {"C:/a//b/", "C:\\a\\b"},
      {"c:\\工作\\示例项目", "c:\\工作\\示例项目"},
      {"\\\\?\\C:\\a\\b", "C:\\a\\b"},
      {"C:\\..\\a", "C:\\a"},
      // Roots, relative and drive-relative paths, shares and devices.
      {"C:\\", ""},
      {"C:/a/..", ""},
      {"C:", ""},
      {"C:a", ""},
      {"\\a", ""},
      {"a\\b", ""},
      {"1:\\a", ""},
      {"\\\\server\\share\\a", ""},
      {"\\\\?\\UNC\\server\\share\\a", ""},
      {"\\\\.\\C:\\a", ""},
      {"\\\\.\\pipe\\x", ""},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\a", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(localPathAs(kWin, in), want) << in;
}

TEST(WindowsPathForms, AbsolutePathsRootsAndParents) {
  // A root is its own parent, so a walk upwards has to stop on VolumeRoot, not on an empty string.
  // Paths that are not absolute have an empty parent.
  struct Case {
    std::string path;
    bool absolute, root;
    std::string parent;
  };
  const std::vector<Case> cases = {
      {"C:\\a\\b", true, false, "C:\\a"},
      {"C:\\a", true, false, "C:\\"},
      {"C:\\", true, true, "C:\\"},
      {"d:/", true, true, "d:\\"},
      {"\\\\?\\C:\\", true, true, "C:\\"},
      {"\\\\server\\share\\a", true, false, "\\\\server\\share\\"},
      {"\\\\server\\share", true, true, "\\\\server\\share\\"},
      {"\\\\?\\UNC\\server\\share\\", true, true, "\\\\server\\share\\"},
      {"\\\\server", false, false, ""},
      {"\\\\server\\\\a", false, false, ""},
      {"\\\\.\\PhysicalDrive0", false, false, ""},
      {"\\\\?\\Volume{1234}\\a", false, false, ""},
      {"C:a", false, false, ""},
      {"\\a", false, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(absolutePath(kWin, c.path), c.absolute) << c.path;
    EXPECT_EQ(VolumeRoot(kWin, c.path), c.root) << c.path;
    EXPECT_EQ(parentPath(kWin, c.path), c.parent) << c.path;
  }
  EXPECT_EQ(parentPath(pathStyle::kPosix, "/a"), "/");
  EXPECT_TRUE(VolumeRoot(pathStyle::kPosix, "//"));
  // A root already ends in a separator, so joining must not add a second one.
  EXPECT_EQ(joinPath(kWin, "C:\\", "a"), "C:\\a");
  EXPECT_EQ(joinPath(kWin, "C:\\a", ".git"), "C:\\a\\.git");
}

// Names are compared one by one after normalising, so Workshop is not inside Work and ".." cannot
// lead out of it. Names Windows treats specially are refused below the base: devices even with an
// extension, streams after a colon, and trailing dots or blanks, which Windows drops. "nullable"
// passes because the whole name counts.
TEST(WindowsPathForms, WithinIgnoresCaseAndRefusesWhatIsNotAPlainName) {
  struct Case {
    std::string base, target;
    bool want;
  };
  const std::vector<Case> cases = {
      {"C:\\Work", "C:\\Work", true},
      {"C:\\Work", "c:\\WORK\\Sub", true},
      {"C:\\Work\\", "C:/Work/./项目/", true},
      {"\\\\?\\C:\\Work", "C:\\work\\a", true},
      {"C:\\ÄRGER\\ПРОЕКТ", "C:\\ärger\\проект\\x", true},
      {"C:\\Work", "C:\\Work\\nullable", true},
      {"C:\\", "C:\\x", true},
      {"\\\\server\\share\\p", "\\\\SERVER\\Share\\P\\x", true},
      {"C:\\Work", "C:\\Workshop", false},
      {"C:\\Work", "D:\\Work\\x", false},
      {"C:\\Work\\a", "C:\\Work", false},
      {"C:\\Work", "C:\\Work\\..\\Other", false},
      {"\\\\server\\share\\p", "\\\\server\\other\\p\\x", false},
      {"C:\\Work", "\\\\.\\C:\\Work\\x", false},
      {"C:\\Work", "Work\\x", false},
      {"C:\\Work", "", false},
      // The part below the base must be plain names.
      {"C:\\Work", "C:\\Work\\NUL", false},
      {"C:\\Work", "C:\\Work\\a\\con.txt", false},
      {"C:\\Work", "C:\\Work\\Com1 ", false},
      {"C:\\Work", "C:\\Work\\LPT\u00B2", false},
      {"C:\\Work", "C:\\Work\\CONOUT$", false},
      {"C:\\Work", "C:\\Work\\file.txt:hidden", false},
      {"C:\\Work", "C:\\Work\\a.", false},
      {"C:\\Work", "C:\\Work\\a \\b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(withinAs(kWin, c.base, c.target), c.want) << c.base << " " << c.target;
  // POSIX names keep their case.
  EXPECT_FALSE(withinAs(pathStyle::kPosix, "/Work", "/work/a"));
  // NUL is an ordinary file name here; the device rules belong to the Windows style alone.
  EXPECT_TRUE(withinAs(pathStyle::kPosix, "/w", "/w/NUL"));
}

// Folding maps one character to one, so ß never equals SS, while both small sigmas match the
// capital. The last row holds two different invalid bytes, which must not become equal by both
// being read as a replacement character.
TEST(WindowsPathForms, CaseEqualFoldsLettersOnly) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"Work", "wORK", true},
      {"ÄÖÜÉ", "äöüé", true},
      {"ΣΟΦΊΑ", "σοφία", true},
      {"ΟΔΌΣ", "οδός", true},  // final sigma
      {"ПРОЕКТ Ёж", "проект ёж", true},
      {"ＡＢＣ", "ａｂｃ", true},
      {"Łódź", "ŁÓDŹ", true},
      {"工作", "工作", true},
      {"Straße", "STRASSE", false},  // simple folding only
      {"a", "ab", false},
      {"工作", "工做", false},
      {"\xff", "\xfe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(caseEqual(c.a, c.b), c.want) << c.a << " " << c.b;
}

// A user's spelling of `p`: "/" for separators and (with `upper`) letters
// upper-cased where the system ignores case; `p` itself elsewhere.
std::string userSpelling(std::string p, bool upper = true) {
  // Elsewhere a backslash can be part of a name and case matters, so a respelled path would be a
  // different one.
  if (kNativeStyle != pathStyle::kWindows) return p;
  std::replace(p.begin(), p.end(), '\\', '/');
  // Changes ASCII letters only. The bytes of a Chinese character in UTF-8 all lie outside a to z,
  // so those names come through intact.
  if (upper)
    std::transform(p.begin(), p.end(), p.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  return p;
}

TEST(NativeProject, AChineseProjectFolderIsGrantedAndOffered) {
  fixture::TempDir tmp;
  fixture::IoThreads io;
  auto at = [](std::string dir, std::initializer_list<std::string_view> names) {
    for (auto n : names) dir = joinPath(kNativeStyle, dir, n);
    return dir;
  };
  // Expected paths are built on this result, not on the raw temporary path, because the checks
  // below compare strings exactly.
  const std::string root = directory(tmp.Path().string());
  ASSERT_FALSE(root.empty()) << tmp.Path();
  const std::string proj = at(root, {"工作", "示例项目"});
  const std::string sub = at(proj, {"子目录"});
  // Creates the missing parents as well, the project folder among them.
  ASSERT_TRUE(platform::MakePrivateDirs(sub));
  // A sibling that really exists, so its refusal at the end is not due to a missing folder.
  ASSERT_TRUE(platform::MakePrivateDirs(at(root, {"其他"})));

  auto roots = checkRoots({userSpelling(proj)});
  ASSERT_TRUE(roots) << roots.error().Text();
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ((*roots)[0].path, proj);  // resolved to the name stored on disk
  EXPECT_TRUE((*roots)[0].current());
  auto names = platform::ListSubdirs(proj);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"子目录"});

  // The root of the drive (or of the file system) is never a project.
  std::string disk = root;
  while (!VolumeRoot(kNativeStyle, disk)) disk = parentPath(kNativeStyle, disk);
  // The project was accepted on its own above; one refused root fails the whole list.
  auto refused = checkRoots({proj, disk});
  ASSERT_FALSE(refused) << disk;
  EXPECT_TRUE(refused.error().Is(errRootError())) << disk;

  Client::Options o;
  // Keeps the application folders inside the temporary directory, away from the real ones of
  // whoever runs the tests.
  o.dirs = pseudoDirs::from(at(root, {"Roaming"}), at(root, {"Local"}));
  EXPECT_EQ(desktopPath(o.dirs), at(root, {"Local", "pellio", "windows-desktop"}));
  // Letters stay as they are because the folder does not exist yet; separators and a trailing
  // slash must match without asking the disk.
  EXPECT_TRUE(isDesktop(o.dirs, userSpelling(desktopPath(o.dirs), false) + "/"));
  // Another letter case is the same folder only once the system says so.
  EXPECT_EQ(isDirect(o.dirs, userSpelling(directPath(o.dirs))), kNativeStyle == pathStyle::kPosix);
  // The same question is asked before and after this call. On Windows the upper-cased spelling
  // matches only from here on; on POSIX it is the identical string both times.
  ASSERT_TRUE(platform::MakePrivateDirs(directPath(o.dirs)));
  EXPECT_TRUE(isDirect(o.dirs, userSpelling(directPath(o.dirs))));
  auto fake = std::make_shared<fixture::FakeCaller>();
  auto c = Client::withCaller(io.executor(), fake, {userSpelling(proj)}, false, o);
  ASSERT_TRUE(c) << c.error().Text();
  auto choices = io.Await(clientTesting::projectChoices(**c, Context::Root()));
  ASSERT_TRUE(choices) << choices.error().Text();
  ASSERT_EQ(choices->size(), 1u);
  EXPECT_EQ((*choices)[0].Path, proj);
  // The id comes from the stored path, so the spelling used in the settings does not change it.
  EXPECT_EQ((*choices)[0].ID, projectId(proj));

  auto grantOf = [&](const std::string& cwd) {
    return io.Await(clientTesting::conversationGrant(**c, Context::Root(), cwd));
  };
  // A folder below the project is granted too, and the grant carries the stored spelling, not the
  // one asked with.
  grant g = grantOf(userSpelling(sub));
  EXPECT_TRUE(g.granted);
  EXPECT_EQ(g.path, sub);
  // Takes path and info from the grant just made, so the later check is tied to that same folder.
  EXPECT_TRUE(io.Await(clientTesting::authorized(**c, Context::Root(), g.path, g.info)));
  EXPECT_TRUE(grantOf(proj).granted);
  EXPECT_FALSE(grantOf(at(root, {"其他"})).granted);
  // Grants reach downwards only: the folder holding the project gets none.
  EXPECT_FALSE(grantOf(root).granted);
  // Lies inside the project by name but was never created, so the name alone is not enough.
  EXPECT_FALSE(grantOf(at(proj, {"缺少"})).granted);
}

}  // namespace
}  // namespace pellio::codex
