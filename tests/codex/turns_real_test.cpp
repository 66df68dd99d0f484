// Turns driven from the phone against the real Codex app-server: a
// conversation created and continued in a trusted project, the direct chat,
// the desktop choice, stopping a turn that runs a slow command, and the
// Codex child dying in the middle of a turn.
#include <gtest/gtest.h>

#include <future>

#include "codex/history.h"
#include "real_bridge.h"

namespace pellio::codex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RealTurns : public fixture::RealBridge {};

TEST_F(RealTurns, CreateThenSendInATrustedProject) {
  startClient({proj_}, false);
  ASSERT_TRUE(model_->Enqueue(R"([{"kind":"text","text":"hello phone","when":"user"}])"));
  rpc::Response created = create("  first words ", projectId(proj_));
  ASSERT_EQ(created.Error, "");
  ASSERT_TRUE(created.Thread);
  EXPECT_NE(created.Turn, "");
  EXPECT_EQ(created.Thread->Title, "first words");
  EXPECT_EQ(created.Thread->Project, proj_);
  EXPECT_TRUE(created.Thread->Running);
  const std::string id = created.Thread->ID;

  rpc::Response r = awaitSettled(id);
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(texts(r), (std::vector<std::string>{"user:   first words ", "assistant: hello phone"}));
  EXPECT_TRUE(r.CanSend);
  EXPECT_EQ(r.Turn, "");
  // The conversation is listed at once (create waited for Codex to list it).
  rpc::Request l;
  l.Op = "list";
  rpc::Response listed = handle(l);
  ASSERT_FALSE(listed.Threads.empty());
  EXPECT_EQ(listed.Threads[0].ID, id);

  ASSERT_TRUE(model_->Enqueue(R"([{"kind":"text","text":"second answer","when":"user"}])"));
  rpc::Response sent = send(id, "more");
  ASSERT_EQ(sent.Error, "");
  EXPECT_NE(sent.Turn, "");
  EXPECT_NE(sent.Turn, created.Turn);
  r = awaitSettled(id);
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(texts(r), (std::vector<std::string>{"user:   first words ", "assistant: hello phone",
                                                "user: more", "assistant: second answer"}));
  // What Codex ran the turn with is what the phone's turns must have:
  // asking the user, no network.
  auto requests = modelRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].find("workspace-write"), std::string::npos);
}

// The direct chat runs read-only: Codex is told so, and anything it would
// have to ask for is declined at once, without reaching the phone. Its
// read-only sandbox is what the user chose, so no note is shown for it.
TEST_F(RealTurns, DirectChatIsReadOnlyAndNeverAsks) {
  startClient({proj_}, false);
  std::string marker = outside_ + "/from-chat";
  ASSERT_TRUE(model_->Enqueue("[" + escalated("touch " + marker) + "," + reply("refused") + "]"));
  rpc::Response created = create("just chat", "");
  ASSERT_EQ(created.Error, "");
  ASSERT_TRUE(created.Thread);
  EXPECT_NE(created.Turn, "");
  std::string id = created.Thread->ID;

  bool asked = false;
  rpc::Response r = readUntil(id, [&](const rpc::Response& x) {
    asked = asked || !x.Approvals.empty();
    return x.Error.empty() && x.Thread && !x.Thread->Running;
  });
  ASSERT_EQ(r.Error, "");
  EXPECT_FALSE(asked);
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_FALSE(r.Messages.empty());
  EXPECT_EQ(r.Messages.back(), (rpc::Message{r.Messages.back().ID, "assistant", "refused"}));
  for (const auto& m : r.Messages) EXPECT_FALSE(m.ID.ends_with("/sandbox")) << m.Text;
  auto requests = modelRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests[0].find("read-only"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(directPath(clientTesting::dirs(*client_))));
}

TEST_F(RealTurns, DesktopOnlyOnceSwitchedOn) {
  startClient({}, true);
  rpc::Response refused = create("look at the desktop", desktopChoice().ID);
  EXPECT_EQ(refused.Error,
            "请用当前登录的 Windows 账号打开Pellio连接器，输入 2 并按回车开启桌面任务，"
            "再重新打开会话");
  EXPECT_FALSE(refused.Thread);
  EXPECT_FALSE(fs::exists(desktopPath(clientTesting::dirs(*client_))));

  ASSERT_TRUE(client_->EnableWindowsDesktop());
  ASSERT_TRUE(model_->Enqueue(R"([{"kind":"text","text":"desktop seen","when":"user"}])"));
  rpc::Response created = create("look at the desktop", desktopChoice().ID);
  ASSERT_EQ(created.Error, "");
  ASSERT_TRUE(created.Thread);
  EXPECT_NE(created.Turn, "");
  EXPECT_TRUE(fs::is_directory(desktopPath(clientTesting::dirs(*client_))));
  rpc::Response r = awaitSettled(created.Thread->ID);
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(r.Messages.back().Text, "desktop seen");
  auto requests = modelRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("read-only"), std::string::npos);
}

// While a turn runs a slow command: a second message is refused, only the
// running turn can be stopped, and stopping ends the turn without the model
// being asked to go on. (Older Codex lets the command itself run on.)
TEST_F(RealTurns, StopEndsATurnThatRunsASlowCommand) {
  startClient({proj_}, false);
  std::string late = proj_ + "/late";
  rpc::Response created = createInProject(
      "run slowly", R"([{"kind":"shell","command":"sleep 40; echo late > late","timeout_ms":90000,
                         "when":"user"},)" +
                        reply("should never be asked") + "]");
  ASSERT_TRUE(created.Thread);
  std::string id = created.Thread->ID;
  rpc::Response r = readUntil(id, [](const rpc::Response& x) {
    for (const auto& m : x.Messages)
      if (m.Text == "执行命令 · 进行中") return true;
    return false;
  });
  ASSERT_EQ(r.Error, "");
  ASSERT_EQ(r.Turn, created.Turn) << ::testing::PrintToString(texts(r));
  EXPECT_FALSE(r.CanSend);

  EXPECT_EQ(send(id, "again").Error, fixture::kBusy);
  EXPECT_EQ(stop(id, "another-turn").Error, fixture::kRunGone);
  EXPECT_EQ(stop(id, created.Turn).Error, "");
  EXPECT_EQ(stop(id, created.Turn).Error, fixture::kRunGone);

  r = awaitSettled(id);
  ASSERT_EQ(r.Error, "");
  ASSERT_FALSE(r.Messages.empty());
  EXPECT_EQ(r.Messages.back(),
            (rpc::Message{created.Turn + "/status", "error", std::string(fixture::kStopped)}))
      << ::testing::PrintToString(texts(r));
  auto last = io_.Await(clientTesting::latest(*client_, Context::Root(), id));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Status, "interrupted");
  EXPECT_TRUE(r.CanSend);
  // The model was asked once, for the command, and never with its output.
  EXPECT_EQ(modelRequests().size(), 1u);
  EXPECT_FALSE(fs::exists(late));
}

// The Codex child dies while a turn waits for an approval: every request
// gets the bridge's "unavailable" answer at once, including one that was
// already waiting for Codex, and nothing hangs.
TEST_F(RealTurns, CodexDyingMidTurnEndsEverything) {
  // A wrapper that records its process id, which the app-server keeps (the
  // child leads a process group of its own).
  std::string pidFile = tmp_ / "codex.pid";
  std::string wrapper =
      tmp_.Write("codex-wrapper", "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec codex \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  Client::Options o = options();
  o.channel.program = wrapper;
  startClient({proj_}, false, o);
  rpc::Response created =
      createInProject("ask me", "[" + escalated("touch " + outside_ + "/never") + "]");
  ASSERT_TRUE(created.Thread);
  std::string id = created.Thread->ID;
  rpc::Response r = awaitApproval(id);
  ASSERT_EQ(r.Approvals.size(), 1u) << r.Error;
  std::string pid;
  std::ifstream(pidFile) >> pid;
  ASSERT_FALSE(pid.empty());

  // Stopped first, so that a request is surely waiting for an answer that
  // will never come when the group is killed.
  ASSERT_EQ(fixture::RunToEnd(io_, "/bin/kill", {"-STOP", "--", "-" + pid}), 0);
  rpc::Request waiting;
  waiting.Op = "read";
  waiting.Thread = id;
  auto pending =
      asio::co_spawn(io_.executor(), client_->Handle(Context::Root(), waiting), asio::use_future);
  ASSERT_EQ(fixture::RunToEnd(io_, "/bin/kill", {"-KILL", "--", "-" + pid}), 0);
  ASSERT_EQ(pending.wait_for(fixture::kTurnWait), std::future_status::ready);
  const std::string unavailable(errUnavailable().Text());
  EXPECT_EQ(pending.get().Error, unavailable);

  EXPECT_EQ(decide(id, r.Approvals[0].ID, true).Error, unavailable);
  EXPECT_EQ(read(id).Error, unavailable);
  EXPECT_EQ(send(id, "still there?").Error, unavailable);
  EXPECT_EQ(stop(id, created.Turn).Error, unavailable);
  EXPECT_FALSE(fs::exists(outside_ + "/never"));
}

}  // namespace
}  // namespace pellio::codex
