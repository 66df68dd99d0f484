// Codex's approval requests while a turn runs: which reach the phone, the
// text the user checks, and the checks repeated before an "allow" goes to
// Codex; and the containment test of the paths a file change names.
#include "codex/approvals.h"

#include <gtest/gtest.h>

#include "codex/turns.h"
#include "turns_fixture.h"

namespace pellio::codex {
namespace {

namespace fs = std::filesystem;
using fixture::TurnFixture;

// Plays Codex's side of a running turn and checks three things: what read() shows the phone, what
// decide() returns, and what is written back to Codex. SetUp sends a message, so turn T1 of
// conversation "th" is already running when a test body starts, and the requests name those IDs. A
// request is either held, which gives no immediate answer and lists an approval, or answered on
// the spot. A file approval needs announce() first, because the request names just the item and
// the changes come from the earlier notification. The last test needs no client and checks
// localFile on real folders.
class ApprovalTest : public TurnFixture {
 protected:
  void SetUp() override {
    TurnFixture::SetUp();
    make();
    ASSERT_EQ(send().Turn, "T1");
  }
  // Announces the changes of file item `item` as Codex does before it asks.
  void announce(const std::string& item, const std::string& changes) {
    // `changes` is pasted in as raw JSON, so it must be a complete array. The closing braces end
    // the item and then the params.
    notify("item/started", R"({"threadId":"th","turnId":"T1","item":{"type":"fileChange","id":")" +
                               item + R"(","status":"inProgress","changes":)" + changes + "}}");
  }
  // `extra` goes in just before the closing brace and must bring its own leading comma, unlike the
  // extra members handed to commandParams.
  std::string fileParams(const std::string& item, const std::string& extra = "") {
    return R"({"threadId":"th","turnId":"T1","itemId":")" + item +
           R"(","reason":null,"grantRoot":null,"startedAtMs":5)" + extra + "}";
  }
  // Reads afresh on each call. A list taken earlier keeps its IDs, which lets a test decide on an
  // approval that has since gone.
  std::vector<rpc::Approval> approvals() { return read().Approvals; }
};

// Asks once per case and settles the request before the next one, so the count of shown approvals
// is 1 or 0 for that case alone.
TEST_F(ApprovalTest, WhatReachesThePhone) {
  const std::string outside = tmp_.Make("outside");
  const std::string sub = tmp_.Make("proj/sub");
  const std::string cmd = "item/commandExecution/requestApproval";
  struct Case {
    const char* name;
    std::string method, params;
    // True means Codex gets no answer yet and the approval is listed; false means an immediate
    // decline and nothing listed. Near neighbours differ: a missing decision list passes but an
    // empty one does not, and additionalPermissions may be null but not an empty object.
    bool shown;
  } cases[] = {
      {"plain command", cmd, commandParams("touch x"), true},
      {"0.177.3 members", cmd,
       commandParams("touch x", R"("kind":"command","startedAtMs":1,"commandActions":[],
           "proposedExecpolicyAmendment":null,"approvalId":null)"),
       true},
      {"in a sub-directory", cmd,
       R"({"threadId":"th","turnId":"T1","itemId":"c","cwd":")" + sub + R"(","command":"ls"})",
       true},
      {"no decision list", cmd, R"({"threadId":"th","turnId":"T1","itemId":"c","command":"ls"})",
       true},
      {"permissions null", cmd, commandParams("ls", R"("additionalPermissions":null)"), true},
      {"grant root", cmd, commandParams("ls", R"("grantRoot":"/")"), false},
      {"additional permissions", cmd, commandParams("ls", R"("additionalPermissions":{})"), false},
      {"empty decision list", cmd,
       R"({"threadId":"th","turnId":"T1","itemId":"c","command":"ls","availableDecisions":[]})",
       false},
      {"no accept offered", cmd,
       R"({"threadId":"th","turnId":"T1","itemId":"c","command":"ls","availableDecisions":["cancel"]})",
       false},
      {"cwd outside", cmd,
       R"({"threadId":"th","turnId":"T1","itemId":"c","cwd":")" + outside + R"(","command":"ls"})",
       false},
      {"relative cwd", cmd,
       R"({"threadId":"th","turnId":"T1","itemId":"c","cwd":"proj","command":"ls"})", false},
      {"another environment", cmd,
       R"({"threadId":"th","turnId":"T1","itemId":"c","cwd":")" + inJson(proj_) +
           R"(","command":"ls","environmentId":"remote"})",
       false},
      {"local without cwd", cmd,
       R"({"threadId":"th","turnId":"T1","itemId":"c","command":"ls","environmentId":"local"})",
       false},
      {"another kind", cmd, commandParams("ls", R"("kind":"network")"), false},
      {"blank command", cmd, commandParams(" \t"), false},
      {"carriage return", cmd, commandParams("echo ok\rrm -rf ~"), false},
      {"escape", cmd, commandParams("echo \x1b[2Kok"), false},
      {"right-to-left override", cmd, commandParams("echo \u202Etxt.exe"), false},
      {"over 12288 bytes", cmd, commandParams(std::string(12300, 'x')), false},
      {"another turn", cmd, R"({"threadId":"th","turnId":"T0","itemId":"c","command":"ls"})",
       false},
      {"no item", cmd, R"({"threadId":"th","turnId":"T1","command":"ls"})", false},
      {"another conversation", cmd, R"({"threadId":"x","turnId":"T1","itemId":"c","command":"ls"})",
       false},
      {"undecodable", cmd, R"({"threadId":"th","turnId":"T1","itemId":"c","command":["ls"]})",
       false},
      {"file change never announced", "item/fileChange/requestApproval", fileParams("f9"), false},
  };
  // Incremented before use, so the cases ask as 101, 102 and so on, and a late or mixed-up answer
  // would show by its number.
  int id = 100;
  for (const auto& k : cases) {
    auto answered = request(++id, k.method, k.params);
    // decisionOf gives "" when there was no answer, which is how a held request looks here.
    EXPECT_EQ(decisionOf(answered), k.shown ? "" : "decline") << k.name;
    if (answered) {
      // The decline has to carry the number of the request it answers, since that is how JSON-RPC
      // pairs the two.
      EXPECT_EQ(answered->at("id"), id) << k.name;
    }
    auto shown = approvals();
    EXPECT_EQ(shown.size(), k.shown ? 1u : 0u) << k.name;
    // Codex settles it; the phone no longer sees it.
    notify("serverRequest/resolved", R"({"threadId":"th","requestId":)" + std::to_string(id) + "}");
    // The resolved notice also follows requests that were already declined, so it must do no harm
    // when nothing is waiting under that number.
    EXPECT_TRUE(approvals().empty()) << k.name;
  }
}

TEST_F(ApprovalTest, TheDetailsTheUserChecks) {
  // A line break inside a command is acceptable and is shown as it stands, whereas the carriage
  // return in the table above leads to a decline.
  request(1, "item/commandExecution/requestApproval", commandParams("rm -rf build\nmake"));
  // One change has a relative path and a move, the other an absolute path inside the project. The
  // \n in the raw string is a JSON escape, so it becomes a real line break in the diff once
  // parsed.
  announce("f1", R"([{"path":"a.txt","kind":{"type":"update","move_path":"b.txt"},"diff":"-x\n+y"},
                     {"path":")" +
                     proj_ + R"(/new.txt","kind":{"type":"add","move_path":null},"diff":"+n"}])");
  // The params now hold "reason" twice, first null and then this text. The expected detail relies
  // on the JSON parser keeping the last of two equal keys.
  request(2, "item/fileChange/requestApproval", fileParams("f1", R"(,"reason":"rename it")"));
  auto shown = approvals();
  ASSERT_EQ(shown.size(), 2u);
  // Keyed by kind so that the test does not depend on the order in which the two approvals are
  // listed.
  std::map<std::string, std::string> byKind;
  for (const auto& a : shown) {
    EXPECT_EQ(a.ID.size(), 32u);
    // The phone gets an ID of 32 lower-case hex digits, not Codex's own request numbers 1 and 2.
    EXPECT_EQ(a.ID.find_first_not_of("0123456789abcdef"), std::string::npos);
    byKind[a.Kind] = a.Detail;
  }
  EXPECT_EQ(byKind["command"], "请核对完整命令，允许后可能在沙箱外运行。\n" + proj_ +
                                   "\nrm -rf build\nmake\n请求原因 needs it");
  // Each change gives a line with its path and kind, followed by its diff, and the reason closes
  // the text. A moved file shows both paths yet still counts as modified. Paths appear as Codex
  // wrote them, relative or absolute.
  EXPECT_EQ(byKind["file"], "本次文件改动\na.txt → b.txt（修改）\n-x\n+y\n" + proj_ +
                                "/new.txt（新增）\n+n\n请求原因 rename it");
}

TEST_F(ApprovalTest, FileChangesThatCannotBeShownAreDeclined) {
  // "link/x" looks as if it lies in the project, but writing it would land in the folder the link
  // points to.
  fs::create_directory_symlink(tmp_.Make("elsewhere"), proj_ + "/link");
  struct Case {
    const char* name;
    std::string changes;
  } cases[] = {
      {"outside", R"([{"path":"../x","kind":{"type":"add"},"diff":""}])"},
      {"through a link", R"([{"path":"link/x","kind":{"type":"add"},"diff":""}])"},
      {"moved outside",
       R"([{"path":"a","kind":{"type":"update","move_path":"/etc/a"},"diff":""}])"},
      {"unknown kind", R"([{"path":"a","kind":{"type":"chmod"},"diff":""}])"},
      {"65 changes",
       [] {
         // Built by a lambda called on the spot; the comma is left out before the first element so
         // that the array stays valid JSON.
         std::string s = "[";
         for (int i = 0; i < 65; ++i)
           s += std::string(i ? "," : "") + R"({"path":"a","kind":{"type":"add"}})";
         return s + "]";
       }()},
      {"a 12288-byte notification",
       R"([{"path":"a","kind":{"type":"add"},"diff":")" + std::string(12288, 'd') + R"("}])"},
  };
  // The counter serves as request ID and as item name, f1 to f6, so no case can pick up the
  // changes announced for an earlier one.
  int id = 0;
  for (const auto& k : cases) {
    std::string item = "f" + std::to_string(++id);
    announce(item, k.changes);
    EXPECT_EQ(decisionOf(request(id, "item/fileChange/requestApproval", fileParams(item))),
              "decline")
        << k.name;
  }
  // Checked once after the loop: had any of the six requests been held, it would still be listed,
  // as nothing settles them.
  EXPECT_TRUE(approvals().empty());
}

TEST_F(ApprovalTest, EightPendingAtMost) {
  // None of these is decided or resolved, so all eight are still waiting when the ninth arrives.
  // The ninth is declined and leaves the others as they were.
  for (int i = 1; i <= 8; ++i)
    EXPECT_FALSE(request(i, "item/commandExecution/requestApproval", commandParams("ls")));
  EXPECT_EQ(decisionOf(request(9, "item/commandExecution/requestApproval", commandParams("ls"))),
            "decline");
  EXPECT_EQ(approvals().size(), 8u);
}

TEST_F(ApprovalTest, UnsupportedRequestsGetAnErrorAtOnce) {
  // The method is not an approval, so a decline would not be a fitting result. The reply is a
  // JSON-RPC error with the code for an unknown method, and it repeats the request's ID so that
  // Codex does not wait.
  auto answered = request(7, "item/tool/requestUserInput", R"({"threadId":"th","questions":[]})");
  ASSERT_TRUE(answered);
  EXPECT_EQ(json::serialize(*answered),
            R"({"error":{"code":-32601,"message":"Unsupported request"},"id":7})");
}

TEST_F(ApprovalTest, DecideAnswersCodexOnce) {
  request(41, "item/commandExecution/requestApproval", commandParams("ls"));
  auto shown = approvals();
  ASSERT_EQ(shown.size(), 1u);
  // A wrong turn or an unknown ID is refused without using up the approval, which is still there
  // for the valid decision below.
  EXPECT_EQ(decide(shown[0].ID, true, "T0").Error, kTurnEnded) << "another turn";
  EXPECT_EQ(decide("0123", true).Error, kApprovalStale);
  // Counted after the two refused decisions, so the single extra write belongs to the accepted one
  // and the repeated decision is shown to write nothing.
  size_t before = fake_->Writes().size();
  EXPECT_EQ(decide(shown[0].ID, true, "T1").Error, "");
  EXPECT_EQ(decide(shown[0].ID, true).Error, kApprovalStale);
  auto writes = fake_->Writes();
  ASSERT_EQ(writes.size(), before + 1);
  EXPECT_EQ(json::serialize(writes.back()), R"({"id":41,"result":{"decision":"accept"}})");
}

TEST_F(ApprovalTest, AnAllowIsDeclinedWhenWhatTheUserSawChanged) {
  struct Case {
    const char* name;
    // Runs between the moment the user sees the approval and the moment the allow arrives.
    std::function<void()> change;
  } cases[] = {
      {"changes updated",
       [&] {
         // The same item now holds another diff, so an allow would cover text the user never read.
         notify(
             "item/fileChange/patchUpdated",
             R"({"threadId":"th","turnId":"T1","itemId":"f1","changes":[{"path":"a","kind":{"type":"add"},"diff":"+evil"}]})");
       }},
      {"changes forgotten",
       [&] {
         // Once the item is completed its changes are no longer kept, and there is nothing left to
         // compare with what was shown.
         notify(
             "item/completed",
             R"({"threadId":"th","turnId":"T1","item":{"type":"fileChange","id":"f1","status":"declined"}})");
       }},
      {"project replaced",
       [&] {
         // The new folder has the same path as the old one, so a check that compared paths alone
         // would not notice the swap.
         fs::remove_all(proj_);
         fs::create_directory(proj_);
       }},
      {"path now through a link",
       [&] { fs::create_directory_symlink(tmp_.Make("elsewhere"), proj_ + "/d"); }},
  };
  for (const auto& k : cases) {
    // GoogleTest has already run SetUp once; running it again gives each case a new client and
    // turn, free of what the previous case changed.
    SetUp();
    // The folder "d" does not exist yet, which is fine for an added file. The last case then
    // creates "d" as a link leading out of the project.
    announce("f1", R"([{"path":"d/a","kind":{"type":"add"},"diff":"+ok"}])");
    request(5, "item/fileChange/requestApproval", fileParams("f1"));
    auto shown = approvals();
    ASSERT_EQ(shown.size(), 1u) << k.name;
    k.change();
    // The caller learns that the allow was not carried out, and Codex still gets an answer, a
    // decline, so the request does not stay open.
    EXPECT_EQ(decide(shown[0].ID, true).Error, kChangedDeclined) << k.name;
    EXPECT_EQ(json::serialize(fake_->Writes().back()),
              R"({"id":5,"result":{"decision":"decline"}})")
        << k.name;
  }
}

TEST_F(ApprovalTest, DeclineNeedsNoCheck) {
  request(6, "item/commandExecution/requestApproval", commandParams("ls"));
  auto shown = approvals();
  ASSERT_EQ(shown.size(), 1u);
  // With the project folder gone a decline must still go through, because it permits nothing that
  // would have to be verified first.
  fs::remove_all(proj_);
  EXPECT_EQ(decide(shown[0].ID, false).Error, "");
  EXPECT_EQ(json::serialize(fake_->Writes().back()), R"({"id":6,"result":{"decision":"decline"}})");
}

TEST_F(ApprovalTest, AnAnswerThatCouldNotBeQueuedCanBeGivenAgain) {
  request(8, "item/commandExecution/requestApproval", commandParams("ls"));
  auto shown = approvals();
  ASSERT_EQ(shown.size(), 1u);
  // The write to Codex fails, so the decision never left. If the approval were dropped at this
  // point, Codex would go on waiting with no way for the user to answer.
  fake_->SetWriteFails(true);
  EXPECT_EQ(decide(shown[0].ID, true).Error, errNotAnswered().Text());
  fake_->SetWriteFails(false);
  ASSERT_EQ(approvals().size(), 1u) << "still waiting in Codex, so still shown";
  EXPECT_EQ(decide(shown[0].ID, true).Error, "");
  EXPECT_EQ(json::serialize(fake_->Writes().back()), R"({"id":8,"result":{"decision":"accept"}})");
}

TEST_F(ApprovalTest, ApprovalsEndWithTheirTurn) {
  request(9, "item/commandExecution/requestApproval", commandParams("ls"));
  auto shown = approvals();
  ASSERT_EQ(shown.size(), 1u);
  // Stopping does not end the turn at once; that happens with turn/completed below. In between,
  // decisions are already refused and new requests are declined.
  ASSERT_EQ(stop("T1").Error, "");
  EXPECT_EQ(decide(shown[0].ID, true).Error, kTurnEnded) << "while stopping";
  EXPECT_EQ(decisionOf(request(10, "item/commandExecution/requestApproval", commandParams("ls"))),
            "decline");
  notify("turn/completed", R"({"threadId":"th","turn":{"id":"T1","status":"interrupted"}})");
  EXPECT_EQ(decide(shown[0].ID, true).Error, kTurnEnded);
  // Codex 0.169.0 reports the request resolved after the turn ended.
  notify("serverRequest/resolved", R"({"threadId":"th","requestId":9})");
  // Request 9 is never answered: neither the stop, nor the end of the turn, nor the refused
  // decisions wrote anything for it.
  EXPECT_EQ(fake_->Writes().size(), 1u) << "only the decline of the second request";
}

TEST_F(ApprovalTest, CodexMayAskBeforeTheTurnIsCommitted) {
  SetUp();
  std::optional<json::object> early;
  // Codex's reply to turn/start is what commits the turn. This handler sends the start notice and
  // a request before returning that reply, so the client has to hold an approval for a turn it has
  // not confirmed yet.
  fake_->On("turn/start", [this, &early](const json::object&) -> Result<json::value> {
    notify("turn/started", R"({"threadId":"th","turn":{"id":"T1"}})");
    early = request(3, "item/commandExecution/requestApproval", commandParams("ls"));
    EXPECT_TRUE(read().Approvals.empty()) << "not shown before the commit";
    return json::parse(R"({"turn":{"id":"T1","status":"inProgress"}})");
  });
  // Ends the turn that SetUp started, so that the next send begins a new one. The handler gives
  // that one the ID T1 again.
  notify("turn/completed", R"({"threadId":"th","turn":{"id":"T1","status":"completed"}})");
  ASSERT_EQ(send().Turn, "T1");
  EXPECT_FALSE(early) << "recorded, not declined";
  EXPECT_EQ(approvals().size(), 1u);
}

TEST(LocalFile, OnlyInsideTheRootWithoutLinks) {
  fixture::TempDir tmp;
  const std::string root = tmp.Make("root");
  tmp.Make("root/dir");
  tmp.Make("other");
  fs::create_directory_symlink(tmp / "other", root + "/link");
  // This link stays within the root, yet "inner/f" is refused as well: the rule is no links on the
  // way, not just none that lead out.
  fs::create_directory_symlink(root + "/dir", root + "/inner");
  std::ofstream(root + "/dir/f") << "x";
  // A path may name something that does not exist yet, since changes add files. Forms such as
  // "dir/../f", "./dir/f" and "dir//f" are refused although they would end up inside. "rootx/f"
  // shows that sharing the root's leading characters is not enough; the match must end at a
  // separator.
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"dir/f", true},
      {"dir/new/deeper/f", true},
      {root + "/dir/f", true},
      {"new.txt", true},
      {"../other/f", false},
      {"dir/../../other/f", false},
      {"dir/../f", false},
      {"./dir/f", false},
      {"dir//f", false},
      {"dir/", false},
      {"", false},
      {".", false},
      {root, false},
      {root + "/", false},
      {"link/f", false},
      {"inner/f", false},
      {"link", false},
      {tmp / "other/f", false},
      {tmp / "rootx/f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(localFile(root, c.path), c.want) << c.path;
  // A root that is gone holds nothing.
  fs::remove_all(root);
  // The same "new.txt" was accepted while the root existed, so the result depends on the folder on
  // disk and not on the text of the path.
  EXPECT_FALSE(localFile(root, "new.txt"));
}

}  // namespace
}  // namespace pellio::codex
