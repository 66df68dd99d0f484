// Approvals against the real Codex app-server: what the phone is shown, what
// an allow and a decline do, decisions that come too late or for the wrong
// approval, file changes, and approvals whose project changed while they
// waited.
#include <gtest/gtest.h>

#include "real_bridge.h"

namespace pellio::codex {
namespace {

namespace fs = std::filesystem;

class RealApprovals : public fixture::RealBridge {};

TEST_F(RealApprovals, EscalatedCommandRunsOnlyWhenAllowed) {
  startClient({proj_}, false);
  for (bool allow : {true, false}) {
    std::string marker = outside_ + (allow ? "/allowed" : "/declined");
    std::string command = "touch " + marker;
    rpc::Response created =
        createInProject("make a marker", "[" + escalated(command) + "," + reply("over") + "]");
    ASSERT_TRUE(created.Thread);
    std::string id = created.Thread->ID;
    rpc::Response r = awaitApproval(id);
    ASSERT_EQ(r.Approvals.size(), 1u) << r.Error;
    EXPECT_EQ(r.Turn, created.Turn);
    const rpc::Approval& a = r.Approvals[0];
    EXPECT_EQ(a.Kind, "command");
    EXPECT_EQ(a.ID.size(), 32u);
    EXPECT_TRUE(a.Detail.starts_with("请核对完整命令，允许后可能在沙箱外运行。\n" + proj_ + "\n"))
        << a.Detail;
    EXPECT_NE(a.Detail.find(command), std::string::npos) << a.Detail;
    EXPECT_NE(a.Detail.find("\n请求原因 "), std::string::npos) << a.Detail;
    EXPECT_FALSE(fs::exists(marker));

    EXPECT_EQ(decide(id, a.ID, allow, created.Turn).Error, "") << allow;
    r = awaitSettled(id);
    ASSERT_EQ(r.Error, "");
    EXPECT_TRUE(r.Approvals.empty());
    EXPECT_EQ(fs::exists(marker), allow);
    ASSERT_FALSE(r.Messages.empty());
    EXPECT_EQ(r.Messages.back().Text, "over");
  }
}

// Decisions that do not answer the approval now waiting: the approval stays
// and the command does not run until the right one comes.
TEST_F(RealApprovals, DecisionsForOtherApprovalsOrTurnsAreRefused) {
  startClient({proj_}, false);
  std::string marker = outside_ + "/marker";
  // The model's next answer is held back, so that the turn still runs after
  // the allowed command.
  rpc::Response created = createInProject(
      "make a marker", "[" + escalated("touch " + marker) + "," + reply("over", 60) + "]");
  ASSERT_TRUE(created.Thread);
  std::string id = created.Thread->ID;
  rpc::Response r = awaitApproval(id);
  ASSERT_EQ(r.Approvals.size(), 1u) << r.Error;
  std::string approval = r.Approvals[0].ID;

  struct Case {
    const char* name;
    std::string thread, approval, turn;
    std::string_view error;
  } refused[] = {
      {"unknown approval", id, std::string(32, '0'), "", fixture::kApprovalGone},
      {"another turn", id, approval, "another-turn", fixture::kRunGone},
      {"another conversation", "00000000-0000-0000-0000-000000000000", approval, "",
       fixture::kRunGone},
  };
  for (const auto& c : refused)
    EXPECT_EQ(decide(c.thread, c.approval, true, c.turn).Error, c.error) << c.name;
  EXPECT_EQ(read(id).Approvals.size(), 1u);
  EXPECT_FALSE(fs::exists(marker));

  EXPECT_EQ(decide(id, approval, true).Error, "");
  ASSERT_TRUE(fixture::RealBridge::awaitFile(marker));
  // Answered once: a second decision finds nothing to answer.
  EXPECT_EQ(decide(id, approval, false).Error, fixture::kApprovalGone);
  EXPECT_TRUE(read(id).Approvals.empty());

  ASSERT_EQ(stop(id, created.Turn).Error, "");
  r = awaitSettled(id);
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(decide(id, approval, true).Error, fixture::kRunGone);
}

// A patch into the project's own Codex folder asks; the phone sees every
// path with its kind and the diff. A patch outside the project is declined
// before the phone hears of it.
TEST_F(RealApprovals, FileChangesAreWrittenOnlyWhenAllowed) {
  startClient({proj_}, false);
  auto patch = [](const std::string& path, const std::string& line) {
    return R"({"kind":"apply_patch","when":"user","patch":"*** Begin Patch\n*** Add File: )" +
           path + R"(\n+)" + line + R"(\n*** End Patch\n"})";
  };
  for (bool allow : {true, false}) {
    std::string file = proj_ + "/.codex/" + (allow ? "allowed.txt" : "declined.txt");
    rpc::Response created =
        createInProject("write a note", "[" + patch(file, "note") + "," + reply("patched") + "]");
    ASSERT_TRUE(created.Thread);
    std::string id = created.Thread->ID;
    rpc::Response r = awaitApproval(id);
    ASSERT_EQ(r.Approvals.size(), 1u) << r.Error;
    const rpc::Approval& a = r.Approvals[0];
    EXPECT_EQ(a.Kind, "file");
    EXPECT_TRUE(a.Detail.starts_with("本次文件改动\n" + file + "（新增）\n")) << a.Detail;
    EXPECT_NE(a.Detail.find("note"), std::string::npos) << a.Detail;
    EXPECT_EQ(decide(id, a.ID, allow).Error, "");
    r = awaitSettled(id);
    ASSERT_EQ(r.Error, "");
    EXPECT_EQ(fs::exists(file), allow) << file;
  }

  std::string elsewhere = outside_ + "/patched.txt";
  rpc::Response created = createInProject(
      "write elsewhere", "[" + patch(elsewhere, "x") + "," + reply("not patched") + "]");
  ASSERT_TRUE(created.Thread);
  bool asked = false;
  rpc::Response r = readUntil(created.Thread->ID, [&](const rpc::Response& x) {
    asked = asked || !x.Approvals.empty();
    return x.Error.empty() && x.Thread && !x.Thread->Running;
  });
  ASSERT_EQ(r.Error, "");
  EXPECT_FALSE(asked);
  EXPECT_FALSE(fs::exists(elsewhere));
}

// An allow for a project that changed while the approval waited is sent to
// Codex as a decline: trust withdrawn in follow mode, or the project's
// folder replaced by a link to another one.
TEST_F(RealApprovals, AllowForAChangedProjectIsDeclined) {
  struct Case {
    const char* name;
    bool follow;
    std::function<void()> change;
  } cases[] = {
      {"trust withdrawn", true, [&] { ASSERT_FALSE(writeHome({}).empty()); }},
      {"folder replaced by a link", false,
       [&] {
         fs::rename(proj_, tmp_ / "proj-old");
         fs::create_directory(tmp_ / "proj-other");
         fs::create_directory_symlink(tmp_ / "proj-other", proj_);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(writeHome({proj_}).empty());
    startClient(c.follow ? std::vector<std::string>{} : std::vector<std::string>{proj_}, c.follow);
    std::string marker = outside_ + "/" + (c.follow ? "withdrawn" : "replaced");
    rpc::Response created =
        createInProject("make a marker", "[" + escalated("touch " + marker) + "," +
                                             reply("declined after all") + "]");
    ASSERT_TRUE(created.Thread);
    std::string id = created.Thread->ID;
    rpc::Response r = awaitApproval(id);
    ASSERT_EQ(r.Approvals.size(), 1u) << r.Error;
    c.change();
    EXPECT_EQ(decide(id, r.Approvals[0].ID, true).Error, fixture::kChanged);
    // The conversation may be unreadable now; the command's fate is what
    // counts, once Codex has had the answer.
    for (auto until = Clock::now() + fixture::kTurnWait; Clock::now() < until;) {
      auto last = io_.Await(clientTesting::latest(*client_, Context::Root(), id));
      if (last && last->Status != "inProgress") break;
      std::this_thread::sleep_for(fixture::kPollGap);
    }
    EXPECT_FALSE(fs::exists(marker));
    io_.Await(client_->Close());
    client_.reset();
  }
}

}  // namespace
}  // namespace pellio::codex
