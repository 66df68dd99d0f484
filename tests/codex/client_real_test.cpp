// The bridge against the real Codex app-server and the scripted model:
// conversations made with a real turn, listed, read and judged by the grant
// model on what Codex itself reports and on real directories, links and
// ".git" entries.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>

#include "codex/client.h"
#include "codex/client_testing.h"
#include "codex/history.h"
#include "codex_fixture.h"

namespace pellio::codex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RealClient : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = fixture::MockModel::Start(io_, tmp_.Path());
    ASSERT_NE(model_, nullptr) << "the scripted model did not start";
    // proj: a trusted repository; work: a directory two levels below it.
    proj_ = tmp_.Make("proj");
    tmp_.Make("proj/.git");
    work_ = tmp_.Make("proj/src/work");
    // nested: trusted, but inner holds its own unlisted repository.
    nested_ = tmp_.Make("nested");
    tmp_.Make("nested/.git");
    inner_ = tmp_.Make("nested/inner");
    tmp_.Write("nested/inner/.git", "gitdir: elsewhere\n");
    // other: listed with another level.
    other_ = tmp_.Make("other");
    // via: a link to proj that Codex lists as trusted under the link's name.
    via_ = tmp_ / "via";
    fs::create_directory_symlink(proj_, via_);
    home_ = fixture::WriteCodexHome(io_, tmp_.Make("home"), model_->port(), {proj_, nested_, via_},
                                    {{other_, "untrusted"}});
    ASSERT_FALSE(home_.empty());
  }

  void TearDown() override {
    if (client_) io_.Await(client_->Close());
  }

  Result<std::shared_ptr<Client>> start(std::vector<std::string> projects, bool follow) {
    Client::Options o;
    o.dirs = pseudoDirs::from(tmp_ / "cfg", tmp_ / "cache");
    o.channel = fixture::RealCodexOptions(home_);
    return io_.Await(Client::New(io_.executor(), Context::Root(), std::move(projects), follow, o));
  }

  void startClient(std::vector<std::string> projects, bool follow) {
    auto c = start(std::move(projects), follow);
    ASSERT_TRUE(c) << c.error().Text();
    client_ = *c;
  }

  Result<json::value> call(std::string method, json::object params) {
    return io_.Await(clientTesting::caller(*client_).call(Context::Root(), std::move(method),
                                                          std::move(params)));
  }

  // "thread/start" parameters for a conversation that asks before it leaves
  // its workspace.
  static json::object startParams(const std::string& cwd) {
    json::object p;
    p["cwd"] = cwd;
    p["sandbox"] = "workspace-write";
    p["approvalPolicy"] = "on-request";
    p["approvalsReviewer"] = "user";
    return p;
  }

  // A conversation in `cwd` with one finished turn (Codex lists only those).
  std::string converse(const std::string& cwd, const std::string& text, const std::string& reply) {
    json::object p = startParams(cwd);
    auto started = call("thread/start", p);
    EXPECT_TRUE(started);
    if (!started) return "";
    std::string id(started->at("thread").at("id").as_string());
    if (turnOf(id, R"([{"type":"text","text":")" + text + R"("}])",
               R"([{"kind":"text","text":")" + reply + R"("}])") != "completed")
      ADD_FAILURE() << "the turn did not complete";
    return id;
  }

  // Runs a turn of `input` (a JSON array of parts) with the model's
  // `replies` queued, and returns its status once it has "completed" or
  // "failed" (Codex may call a running turn "interrupted" for a moment), or
  // the last status seen.
  std::string turnOf(const std::string& id, const std::string& input, const std::string& replies) {
    EXPECT_TRUE(model_->Enqueue(replies));
    json::object t;
    t["threadId"] = id;
    t["input"] = json::parse(input);
    auto started = call("turn/start", t);
    EXPECT_TRUE(started);
    if (!started) return "";
    std::string turn(started->at("turn").at("id").as_string());
    std::string status;
    test::Eventually([&] {
      auto last = io_.Await(clientTesting::latest(*client_, Context::Root(), id));
      if (last && last->ID == turn) status = last->Status;
      return status == "completed" || status == "failed";
    });
    return status;
  }

  rpc::Response handle(rpc::Request r) {
    return io_.Await(client_->Handle(Context::Root(), std::move(r)));
  }
  rpc::Response read(const std::string& id) {
    rpc::Request r;
    r.Op = "read";
    r.Thread = id;
    return handle(r);
  }
  rpc::Response list(bool archived) {
    rpc::Request r;
    r.Op = "list";
    r.Archived = archived;
    return handle(r);
  }
  // A file outside every workspace that a refused command would create.
  std::string elsewhereMarker() { return tmp_.Make("outside") + "/marker"; }

  static const rpc::Thread* find(const rpc::Response& r, const std::string& id) {
    for (const auto& t : r.Threads)
      if (t.ID == id) return &t;
    return nullptr;
  }

  fixture::IoThreads io_;
  fixture::TempDir tmp_;
  std::unique_ptr<fixture::MockModel> model_;
  std::string proj_, work_, nested_, inner_, other_, via_, home_;
  std::shared_ptr<Client> client_;
};

TEST_F(RealClient, FollowModeListsReadsAndGrantsOnCodexsTrust) {
  startClient({}, true);
  std::string inWork = converse(work_, "hello work", "hi from work");
  std::string inOther = converse(other_, "hello other", "hi from other");
  std::string inInner = converse(inner_, "hello inner", "hi from inner");
  std::string inVia = converse(via_, "hello via", "hi from via");
  // Starting a conversation in an unlisted repository makes Codex trust it;
  // put the user's own configuration back. Every check reads it afresh.
  ASSERT_FALSE(fixture::WriteCodexHome(io_, home_, model_->port(), {proj_, nested_, via_},
                                       {{other_, "untrusted"}})
                   .empty());

  rpc::Response l = list(false);
  ASSERT_EQ(l.Error, "");
  for (const auto& [id, title, label] :
       {std::tuple{inWork, "hello work", work_},
        {inOther, "hello other", other_},
        // Codex resolves the link: the conversation runs in proj itself.
        {inInner, "hello inner", inner_},
        {inVia, "hello via", proj_}}) {
    const rpc::Thread* t = find(l, id);
    ASSERT_NE(t, nullptr) << title;
    EXPECT_EQ(t->Title, title);
    EXPECT_EQ(t->Project, label);
    EXPECT_FALSE(t->Archived);
    EXPECT_GT(t->Updated, 0);
  }

  // Reading works for every conversation, including the older ones that
  // Codex does not answer for its id filter; only trusted places may send.
  struct Case {
    std::string id;
    std::string reply;
    bool canSend;
  } cases[] = {
      {inWork, "hi from work", true},     // below a trusted repository root
      {inOther, "hi from other", false},  // listed as untrusted
      {inInner, "hi from inner", false},  // its own repository, not listed
      {inVia, "hi from via", true},       // Codex ran it in the resolved proj
  };
  for (const auto& c : cases) {
    rpc::Response r = read(c.id);
    ASSERT_EQ(r.Error, "") << c.reply;
    ASSERT_TRUE(r.Thread);
    EXPECT_EQ(r.Thread->ID, c.id);
    ASSERT_EQ(r.Messages.size(), 2u) << c.reply;
    EXPECT_EQ(r.Messages[0].Role, "user");
    EXPECT_EQ(r.Messages[1], (rpc::Message{r.Messages[1].ID, "assistant", c.reply}));
    EXPECT_EQ(r.CanSend, c.canSend) << c.reply;
  }

  rpc::Request p;
  p.Op = "projects";
  rpc::Response choices = handle(p);

  ASSERT_EQ(choices.Error, "");
  EXPECT_EQ(choices.Projects,
            (std::vector<rpc::Project>{{projectId(nested_), nested_}, {projectId(proj_), proj_}}));

  EXPECT_TRUE(client_->EnableWindowsDesktop());
  choices = handle(p);
  ASSERT_EQ(choices.Projects.size(), 3u);
  EXPECT_EQ(choices.Projects[0], desktopChoice());
}

TEST_F(RealClient, ArchivedAndUnknownConversations) {
  startClient({}, true);
  std::string older = converse(work_, "first", "one");
  std::string newer = converse(work_, "second", "two");
  json::object a;
  a["threadId"] = older;
  ASSERT_TRUE(call("thread/archive", a));

  rpc::Response r = read(older);
  ASSERT_EQ(r.Error, "");
  EXPECT_TRUE(r.Thread->Archived);
  EXPECT_FALSE(r.CanSend);
  EXPECT_NE(find(list(true), older), nullptr);
  EXPECT_EQ(find(list(false), older), nullptr);
  EXPECT_TRUE(read(newer).CanSend);

  for (std::string id : {"00000000-0000-0000-0000-000000000000", "not-an-id"})
    EXPECT_EQ(read(id).Error, "未找到可访问的会话，请刷新列表") << id;

  // waitUntilListed finds the listed conversation and returns.
  io_.Await(clientTesting::waitUntilListed(*client_, Context::Root(), newer));
}

TEST_F(RealClient, ProjectModeFollowsTheDirectoryNotItsName) {
  startClient({proj_}, false);
  std::string inWork = converse(work_, "in project", "ok");
  std::string inOther = converse(other_, "outside", "ok");
  EXPECT_TRUE(read(inWork).CanSend);
  EXPECT_FALSE(read(inOther).CanSend);

  rpc::Request p;
  p.Op = "projects";
  EXPECT_EQ(handle(p).Projects, (std::vector<rpc::Project>{{projectId(proj_), proj_}}));
  EXPECT_FALSE(client_->EnableWindowsDesktop());

  // The same name, another directory: the project is no longer granted.
  fs::rename(proj_, tmp_ / "proj-old");
  tmp_.Make("proj/src/work");
  EXPECT_FALSE(read(inWork).CanSend);
  EXPECT_TRUE(handle(p).Projects.empty());
}

TEST_F(RealClient, NewRefusesBadSetups) {
  struct Case {
    const char* name;
    std::vector<std::string> projects;
    bool follow;
    const Error* want;
  } cases[] = {
      {"follow with projects", {"/tmp"}, true, &errInvalidRequest()},
      {"the root", {"/"}, false, &errRootError()},
      {"missing", {"/no/such/dir"}, false, &errRootError()},
      {"a file", {tmp_.Write("file", "x")}, false, &errRootError()},
      {"relative", {"proj"}, false, &errRootError()},
  };
  for (const auto& c : cases) {
    auto r = start(c.projects, c.follow);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.name << ": " << r.error().Text();
  }

  Client::Options o;
  o.channel = fixture::RealCodexOptions(home_);
  o.channel.program = tmp_ / "no-codex";
  auto r = io_.Await(Client::New(io_.executor(), Context::Root(), {}, false, o));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errUnavailable()));
}

TEST_F(RealClient, EightRequestsAtOnceEachGetTheirOwnAnswer) {
  startClient({proj_}, false);
  std::string a = converse(work_, "alpha", "one");
  std::string b = converse(other_, "beta", "two");
  std::vector<std::future<rpc::Response>> answers;
  std::vector<std::string> wanted;
  for (int i = 0; i < 8; ++i) {
    rpc::Request r;
    r.Op = i == 7 ? "list" : "read";
    if (i < 7) r.Thread = i % 2 ? a : b;
    wanted.push_back(r.Thread);
    answers.push_back(
        asio::co_spawn(io_.executor(), client_->Handle(Context::Root(), r), asio::use_future));
  }
  for (int i = 0; i < 8; ++i) {
    rpc::Response r = answers[i].get();
    ASSERT_EQ(r.Error, "") << i;
    if (i == 7) {
      EXPECT_NE(find(r, a), nullptr);
      EXPECT_NE(find(r, b), nullptr);
      continue;
    }
    ASSERT_TRUE(r.Thread);
    EXPECT_EQ(r.Thread->ID, wanted[i]);
    EXPECT_EQ(r.Messages.back().Text, wanted[i] == a ? "one" : "two");
    EXPECT_EQ(r.CanSend, wanted[i] == a);
  }
}

// An approval that Codex asks for a turn the phone did not start is declined
// at once: what it asks permission for is never done.
TEST_F(RealClient, ApprovalsOfTurnsThePhoneDidNotStartAreDeclined) {
  startClient({proj_}, false);
  std::string marker = elsewhereMarker();
  ASSERT_TRUE(model_->Enqueue(R"([{"kind":"shell","command":"touch )" + marker +
                              R"(","escalate":true,"justification":"needs it"},)"
                              R"({"kind":"text","text":"gave up","when":"tool_output"}])"));
  json::object p = startParams(work_);
  auto started = call("thread/start", p);
  ASSERT_TRUE(started);
  std::string id(started->at("thread").at("id").as_string());
  json::object t;
  t["threadId"] = id;
  t["input"] = json::parse(R"([{"type":"text","text":"make the marker"}])");
  ASSERT_TRUE(call("turn/start", t));
  // Codex did ask, and the model was told the command was refused (as Codex
  // words it), so the test is not passing vacuously.
  auto rejected = [&] {
    std::ifstream log(tmp_ / "mock-model.jsonl");
    for (std::string line; std::getline(log, line);) {
      if (line.find("function_call_output") != std::string::npos &&
          line.find("Rejected") != std::string::npos)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(test::Eventually(rejected)) << "Codex was never refused";
  // The model then gives up and the turn completes; Codex may report it
  // "interrupted" for a moment while it still runs.
  std::string status;
  test::Eventually([&] {
    auto last = io_.Await(clientTesting::latest(*client_, Context::Root(), id));
    if (last) status = last->Status;
    return status == "completed" || status == "failed";
  });
  EXPECT_EQ(status, "completed");
  EXPECT_FALSE(fs::exists(marker));
}

// One real turn with every kind of item Codex records, as the phone reads
// it: attachments and mentions in the user's message, a preamble, a command,
// a patch, reasoning (left out) and the answer.
TEST_F(RealClient, EveryKindOfItemAsThePhoneSeesIt) {
  startClient({proj_}, false);
  json::object p;
  p["cwd"] = proj_;
  auto started = call("thread/start", p);
  ASSERT_TRUE(started);
  std::string id(started->at("thread").at("id").as_string());
  std::string png = proj_ + "/a.png";
  std::ofstream(png, std::ios::binary) << "\x89PNG\r\n\x1a\n";
  std::string input =
      R"([{"type":"text","text":"hello\n\n[Pellio附件] a.txt（12 字节）\n路径: /x\ncontent"},
          {"type":"localImage","path":")" +
      png + R"("}, {"type":"mention","name":"MyMention","path":"app://x"}])";
  std::string replies = R"([
    {"kind":"shell","command":"echo hi","preamble":"I will run a command","when":"user"},
    {"kind":"apply_patch","when":"tool_output",
     "patch":"*** Begin Patch\n*** Add File: new.txt\n+hello\n*** End Patch\n"},
    {"kind":"raw","when":"tool_output","items":[
      {"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"thinking"}],
       "content":null,"encrypted_content":null},
      {"type":"message","role":"assistant","id":"m9","phase":"final_answer",
       "content":[{"type":"output_text","text":"done","annotations":[]}]}]}])";
  ASSERT_EQ(turnOf(id, input, replies), "completed");

  rpc::Response r = read(id);
  ASSERT_EQ(r.Error, "");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : r.Messages) got.emplace_back(m.Role, m.Text);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"user", "hello\n\n[Pellio附件] a.txt（12 字节）\n[图片]\nMyMention"},
                     {"progress", "I will run a command"},
                     {"action", "执行命令 · 已完成"},
                     {"action", "修改文件 · 已完成"},
                     {"assistant", "done"},
                 }));
  ASSERT_TRUE(r.Thread);
  EXPECT_EQ(r.Thread->Title, "hello\n\n[Pellio附件] a.txt（12 字节）");
  // Codex reports the thread idle a moment after its turn completed.
  EXPECT_TRUE(test::Eventually([&] { return read(id).CanSend; }));
}

// Codex marks a conversation "systemError" after a failed turn, and takes
// the next turn all the same: the phone may send again at once.
TEST_F(RealClient, FailedTurnLeavesTheConversationOpenToSend) {
  startClient({proj_}, false);
  std::string id = converse(work_, "one", "ok");
  turnOf(id, R"([{"type":"text","text":"two"}])",
         R"([{"kind":"error","status":500,"body":"boom"}])");
  // Codex may call the turn "interrupted" for a moment before "failed".
  const std::string failed = "本次任务失败，请在电脑上查看详情";
  rpc::Response r;
  test::Eventually([&] {
    r = read(id);
    return r.Error.empty() && !r.Messages.empty() && r.Messages.back().Text == failed && r.Thread &&
           !r.Thread->Running;
  });
  ASSERT_EQ(r.Error, "");
  ASSERT_FALSE(r.Messages.empty());
  EXPECT_EQ(r.Messages.back().Text, failed);
  ASSERT_TRUE(r.Thread);
  EXPECT_FALSE(r.Thread->Running);
  // Codex reports the thread idle a moment after its turn completed.
  EXPECT_TRUE(test::Eventually([&] { return read(id).CanSend; }));

  EXPECT_EQ(turnOf(id, R"([{"type":"text","text":"three"}])", R"([{"kind":"text","text":"ok3"}])"),
            "completed");
  // Codex reports the thread idle a moment after its turn completed.
  EXPECT_TRUE(test::Eventually([&] { return read(id).CanSend; }));
}

TEST_F(RealClient, EndedBridgeAnswersEveryRequestAtOnce) {
  startClient({}, false);
  io_.Await(client_->Close());
  rpc::Response r = list(false);
  EXPECT_EQ(r.Error, "无法连接电脑上的 Codex，请检查安装或重启连接器");
}

}  // namespace
}  // namespace pellio::codex
