// The grant checks on real directories, links and replaced folders, with
// Codex's configuration given as a canned "config/read" answer.
#include <gtest/gtest.h>

#include <filesystem>

#include "codex/client_fake.h"
#include "codex/client_testing.h"
#include "codex_fixture.h"

namespace pellio::codex {
namespace {

namespace fs = std::filesystem;
using fixture::FakeCaller;

// Checks which directories a Client will let a conversation work in, using real folders and
// symbolic links under a temporary directory. The trust list comes from a FakeCaller, so a test
// can change it between two checks on the same client. conversation() asks for a grant, which
// carries a path and the identity of the directory found there, and authorized() later checks that
// pair again. The tests swap, rename or remove folders between the two steps to show that a name
// alone is not enough.
class GrantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proj_ = tmp_.Make("proj");
    // Makes proj a repository root, so trust in proj_ also covers sub_ two levels below it.
    tmp_.Make("proj/.git");
    sub_ = tmp_.Make("proj/a/b");
    elsewhere_ = tmp_.Make("elsewhere");
    link_ = tmp_ / "link";
    // The link points into the trusted tree, so a refusal of link_ is due to the link itself and
    // not to where it leads.
    fs::create_directory_symlink(sub_, link_);
    fake_ = std::make_shared<FakeCaller>();
    trust({{proj_, "trusted"}});
  }

  // Replaces the whole canned configuration, since On overwrites the entry for the method. Clients
  // already made share fake_, so they see the new list at their next "config/read". The answer
  // holds its own copy of the JSON and does not depend on the arguments.
  void trust(const std::vector<std::pair<std::string, std::string>>& entries) {
    json::object projects;
    for (const auto& [path, level] : entries) projects[path] = json::object{{"trust_level", level}};
    json::value v = json::object{{"config", json::object{{"projects", projects}}}};
    fake_->On("config/read", [v](const json::object&) -> Result<json::value> { return v; });
  }

  std::shared_ptr<Client> make(std::vector<std::string> projects, bool follow) {
    Client::Options o;
    // Keeps the bridge's own folders inside the temporary directory, away from those of the user
    // who runs the tests.
    o.dirs = pseudoDirs::from(tmp_ / "cfg", tmp_ / "cache");
    auto c = Client::withCaller(io_.executor(), fake_, std::move(projects), follow, o);
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    return c ? *c : nullptr;
  }

  grant conversation(const std::shared_ptr<Client>& c, const std::string& cwd) {
    return io_.Await(clientTesting::conversationGrant(*c, Context::Root(), cwd));
  }
  // Takes the path and identity from an earlier grant, so a test can keep a grant, change the disk
  // and ask whether it still holds.
  bool authorized(const std::shared_ptr<Client>& c, const grant& g,
                  ContextPtr ctx = Context::Root()) {
    return io_.Await(clientTesting::authorized(*c, ctx, g.path, g.info));
  }

  fixture::IoThreads io_;
  fixture::TempDir tmp_;
  std::string proj_, sub_, elsewhere_, link_;
  std::shared_ptr<FakeCaller> fake_;
};

TEST_F(GrantTest, FollowModeGrantsOnlyTheRealTrustedDirectory) {
  auto c = make({}, true);
  // A link in the trusted tree to a directory outside it: "out/.." is the
  // outside directory's parent, not the trusted one.
  fs::create_directory_symlink(tmp_.Make("elsewhere/x"), proj_ + "/out");
  // The unclean spelling resolves step by step: "/." stays in proj/a/b, "/.." goes up to proj/a,
  // and "/b/" comes back to proj/a/b. It is granted, and the grant must carry the clean path sub_
  // and not the spelling that was asked for.
  struct Case {
    const char* name;
    std::string cwd;
    bool want;
  } cases[] = {
      {"below a trusted repository", sub_, true},
      {"unclean spelling of it", sub_ + "/./../b/", true},
      {"through a link", link_, false},
      {"'..' after a link", proj_ + "/out/..", false},
      {"not trusted", elsewhere_, false},
      {"missing", proj_ + "/gone", false},
      {"relative", "proj/a/b", false},
      {"other letter case", tmp_ / "PROJ/a/b", false},
  };
  for (const auto& c2 : cases) {
    grant g = conversation(c, c2.cwd);
    EXPECT_EQ(g.granted, c2.want) << c2.name;
    if (c2.want) {
      EXPECT_EQ(g.path, sub_) << c2.name;
      EXPECT_EQ(g.info, platform::Lstat(sub_)->id) << c2.name;
    } else {
      EXPECT_EQ(g.path, "") << c2.name;
      EXPECT_FALSE(g.info) << c2.name;
    }
  }
  // Trust withdrawn or unreadable: refused on the very next check.
  trust({{proj_, "untrusted"}});
  EXPECT_FALSE(conversation(c, sub_).granted);
  // With no readable configuration there is no trust to rely on, so a failed call refuses just as
  // a withdrawn entry does.
  fake_->OnError("config/read", errNotAnswered());
  EXPECT_FALSE(conversation(c, sub_).granted);
}

TEST_F(GrantTest, ProjectModeGrantsBelowTheRootsWhileTheyAreTheSame) {
  auto c = make({proj_}, false);
  EXPECT_TRUE(conversation(c, sub_).granted);
  EXPECT_TRUE(conversation(c, proj_).granted);
  EXPECT_FALSE(conversation(c, elsewhere_).granted);
  // The parent of a root is refused: a grant reaches down from a root, never up.
  EXPECT_FALSE(conversation(c, tmp_.Path()).granted);
  grant g = conversation(c, sub_);
  EXPECT_TRUE(authorized(c, g));
  // Another directory's identity for the same path is not authorised.
  EXPECT_FALSE(io_.Await(
      clientTesting::authorized(*c, Context::Root(), sub_, platform::Lstat(elsewhere_)->id)));

  // Moved away and made again under the same name: a different directory.
  fs::rename(proj_, tmp_ / "proj-old");
  // The new tree has the same path as the old one but another identity, so both a new request and
  // the grant taken before the rename must fail.
  tmp_.Make("proj/a/b");
  EXPECT_FALSE(conversation(c, sub_).granted);
  EXPECT_FALSE(authorized(c, g));
  EXPECT_TRUE(fake_->Calls().empty()) << "project mode never asks Codex";
}

TEST_F(GrantTest, BrowseOnlyGrantsNothing) {
  // No projects and no follow mode together make a browse-only client.
  auto c = make({}, false);
  for (std::string cwd : {sub_, clientTesting::dirs(*c).direct, clientTesting::dirs(*c).desktop})
    EXPECT_FALSE(conversation(c, cwd).granted) << cwd;
  EXPECT_FALSE(c->EnableWindowsDesktop());
}

TEST_F(GrantTest, DirectChatIsCreatedOnlyOnAskAndMustBeReal) {
  auto c = make({proj_}, false);
  const std::string direct = clientTesting::dirs(*c).direct;
  EXPECT_FALSE(conversation(c, direct).granted) << "checks never create it";
  EXPECT_FALSE(fs::exists(direct));
  grant g = clientTesting::directGrant(*c, true);
  ASSERT_TRUE(g.granted);
  EXPECT_EQ(g.path, direct);
  // The owner has full access and nobody else has any. The mask drops the set-id and sticky bits,
  // which a parent directory may pass on, so they can't upset the comparison.
  EXPECT_EQ(fs::status(direct).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(conversation(c, direct).granted);

  // A link planted in its place is refused, also when asked to create.
  fs::remove(direct);
  fs::create_directory_symlink(elsewhere_, direct);
  EXPECT_FALSE(clientTesting::directGrant(*c, false).granted);
  EXPECT_FALSE(clientTesting::directGrant(*c, true).granted);
}

// The user's own folders may be reached through a link (a linked /home, an
// automounted home); only our folders below them must be real. Codex names
// a conversation's folder in its resolved form.
TEST_F(GrantTest, UserFoldersReachedThroughALinkStillServe) {
  std::string real = tmp_.Make("real-home");
  std::string home = tmp_ / "home";
  fs::create_directory_symlink(real, home);
  Client::Options o;
  o.dirs = pseudoDirs::from(home + "/.config", home + "/.cache");
  auto made = Client::withCaller(io_.executor(), fake_, {}, true, o);
  ASSERT_TRUE(made);
  auto c = *made;
  EXPECT_TRUE(clientTesting::directGrant(*c, true).granted);
  // Looks through the real path, which proves that the folder was created behind the link.
  EXPECT_TRUE(fs::is_directory(real + "/.config/pellio/chat"));
  // The client's own folder is spelled through the link while this path is resolved, yet the label
  // must still recognise it as the direct chat.
  EXPECT_EQ(projectLabel(clientTesting::dirs(*c), real + "/.config/pellio/chat"), "直接聊天");
  ASSERT_TRUE(c->EnableWindowsDesktop());
  EXPECT_TRUE(clientTesting::desktopGrant(*c, true).granted);

  // Below the user's folder, a link is still refused.
  fs::remove_all(real + "/.config/pellio");
  // The link now sits at "pellio", a parent of the chat folder and not the folder itself, so the
  // check must cover each of the bridge's own levels.
  fs::create_directory_symlink(elsewhere_, real + "/.config/pellio");
  EXPECT_FALSE(clientTesting::directGrant(*c, true).granted);
}

TEST_F(GrantTest, DesktopOnlyInFollowModeOnceEnabled) {
  auto project = make({proj_}, false);
  EXPECT_FALSE(project->EnableWindowsDesktop());
  EXPECT_FALSE(clientTesting::desktopGrant(*project, true).granted);

  auto c = make({}, true);
  const std::string desktop = clientTesting::dirs(*c).desktop;
  EXPECT_FALSE(clientTesting::desktopGrant(*c, true).granted) << "off until enabled";
  EXPECT_TRUE(c->EnableWindowsDesktop());
  // Enabling only permits the desktop folder; it does not make it. Without the create flag the
  // grant still fails until the folder exists.
  EXPECT_FALSE(clientTesting::desktopGrant(*c, false).granted) << "not created yet";
  grant g = clientTesting::desktopGrant(*c, true);
  ASSERT_TRUE(g.granted);
  EXPECT_EQ(g.path, desktop);
  EXPECT_EQ(fs::status(desktop).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(conversation(c, desktop).granted);
  EXPECT_TRUE(authorized(c, g));
  // The folder is unchanged here, so the cancelled context alone makes the check fail.
  auto ended = Context::Root();
  ended->Cancel();
  EXPECT_FALSE(authorized(c, g, ended));

  // The folder swapped for a link: refused.
  fs::remove(desktop);
  fs::create_directory_symlink(elsewhere_, desktop);
  EXPECT_FALSE(clientTesting::desktopGrant(*c, false).granted);
  EXPECT_FALSE(clientTesting::desktopGrant(*c, true).granted);
  // The old grant names the same path, but a link now stands there, so its remembered identity no
  // longer helps.
  EXPECT_FALSE(authorized(c, g));
}

TEST_F(GrantTest, FollowModeProjectChoices) {
  std::string longPath = "/" + std::string(2100, 'x');
  auto c = make({}, true);
  // Nine entries go in and one choice comes out. The two spellings of proj_ are different keys in
  // the JSON object, so both reach the client and must be merged there.
  trust({
      {proj_, "trusted"},
      {proj_ + "/./", "trusted"},  // the same directory spelled otherwise
      {sub_, "Trusted"},           // not exactly "trusted"
      {link_, "trusted"},          // a link's name
      {elsewhere_, "untrusted"},
      {tmp_ / "missing", "trusted"},
      {clientTesting::dirs(*c).direct, "trusted"},
      {longPath, "trusted"},
      {"relative/dir", "trusted"},
  });
  // The direct chat folder has to exist, or its absence from the choices could be put down to a
  // missing directory.
  fs::create_directories(clientTesting::dirs(*c).direct);
  auto choices = io_.Await(clientTesting::projectChoices(*c, Context::Root()));
  ASSERT_TRUE(choices);
  EXPECT_EQ(*choices, (std::vector<rpc::Project>{{projectId(proj_), proj_}}));

  // Several, sorted by path; the desktop first once enabled.
  std::string zeta = tmp_.Make("zeta"), alpha = tmp_.Make("alpha");
  // Given in the order zeta, proj, alpha, so the expected alpha, proj, zeta can't come from
  // keeping the configuration's order.
  trust({{zeta, "trusted"}, {proj_, "trusted"}, {alpha, "trusted"}});
  ASSERT_TRUE(c->EnableWindowsDesktop());
  choices = io_.Await(clientTesting::projectChoices(*c, Context::Root()));
  ASSERT_TRUE(choices);
  EXPECT_EQ(*choices, (std::vector<rpc::Project>{desktopChoice(),
                                                 {projectId(alpha), alpha},
                                                 {projectId(proj_), proj_},
                                                 {projectId(zeta), zeta}}));
  EXPECT_EQ(desktopChoice().ID.size(), 64u);

  auto ended = Context::Root();
  // The fake checks the context before it looks at its answer, so a cancelled one gives
  // errNotAnswered even though the trust list is still set.
  ended->Cancel();
  auto late = io_.Await(clientTesting::projectChoices(*c, ended));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(errNotAnswered()));
  fake_->OnError("config/read", errUnprocessed());
  late = io_.Await(clientTesting::projectChoices(*c, Context::Root()));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(errUnprocessed()));
}

}  // namespace
}  // namespace pellio::codex
