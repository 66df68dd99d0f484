// Starting, sending into and stopping turns against canned app-server
// answers: what Codex is asked with, what it must report before a turn is
// started, and that a run is registered once and removed on every way out.
#include "codex/turns.h"

#include <gtest/gtest.h>

#include <future>

#include "turns_fixture.h"

namespace pellio::codex {
namespace {

namespace fs = std::filesystem;
using fixture::TurnFixture;

// Runs a client against a fake app-server and checks three things about each request: the answer,
// the methods asked in order, and the exact JSON parameters. The resume check is first tested
// alone on hand-made records, then sends, creates and stops go through the client as requests.
// Canned answers must be in place before the request that meets them. After that, notify()
// delivers the server's notifications, and running() tells whether a run is still registered.
// Tables that call SetUp() themselves do so before make().
class TurnTest : public TurnFixture {};

TEST_F(TurnTest, ResumeProblems) {
  auto c = make(true);
  const std::string other = tmp_.Make("other");
  const std::string link = tmp_ / "link";
  fs::create_directory_symlink(other, link);
  const std::string base = resumedJson(proj_, "workspaceWrite");
  // Each case replaces or adds members of the resumed record.
  auto with = [&](const std::string& members) {
    // Members are replaced whole and not merged, so a case that gives "sandbox" drops every other
    // sandbox member of the base record. The base text is parsed anew on each call, which keeps
    // one case's edits out of the next.
    json::object o = json::parse(base).as_object();
    json::value more = json::parse(members);
    for (auto& kv : more.as_object()) o[kv.key()] = kv.value();
    return json::value(o);
  };
  auto threadIn = [&](const std::string& cwd, const std::string& more = "") {
    std::string t = threadJson(cwd, "idle");
    // Cuts the closing brace off the thread's JSON, appends the extra members and closes it again.
    // This works only while threadJson() ends in "}".
    if (!more.empty()) t = t.substr(0, t.size() - 1) + "," + more + "}";
    return R"({"thread":)" + t + "}";
  };
  struct Case {
    const char* name;
    json::value res;
    // Empty means that nothing stands against the resume. "undecodable" is a marker of this table
    // and no answer of resumeProblem(): such a record already fails in decodeResult(), so the
    // check is never reached.
    std::string_view want;
  } cases[] = {
      {"as asked", with("{}"), ""},
      {"0.177.3 members", with(R"({"collaborationMode":null,"disabledPluginIds":[]})"), ""},
      {"runtime root is the directory",
       with(R"({"runtimeWorkspaceRoots":[")" + inJson(proj_) + R"("]})"), ""},
      {"another thread", with(R"({"thread":{"id":"x","cwd":")" + inJson(proj_) + R"("}})"),
       kOtherDirectory},
      {"a child thread", with(threadIn(proj_, R"("parentThreadId":"p")")), kOtherDirectory},
      {"thread elsewhere", with(threadIn(other)), kOtherDirectory},
      {"cwd is a link elsewhere", with(R"({"cwd":")" + link + R"("})"), kOtherDirectory},
      {"never asks", with(R"({"approvalPolicy":"never"})"), kNotAsking},
      {"granular policy", with(R"({"approvalPolicy":{"granular":{}}})"), "undecodable"},
      {"reviewed by a model", with(R"({"approvalsReviewer":"auto_review"})"), kNotAsking},
      {"network", with(R"({"sandbox":{"type":"workspaceWrite","networkAccess":true}})"),
       kUnconfined},
      {"full access", with(R"({"sandbox":{"type":"dangerFullAccess"}})"), kUnconfined},
      {"external sandbox",
       with(R"({"sandbox":{"type":"externalSandbox","networkAccess":"restricted"}})"), kUnconfined},
      {"additional root", with(R"({"additionalWritableRoots":[")" + other + R"("]})"), kOtherRoots},
      {"writable root elsewhere",
       with(R"({"sandbox":{"type":"workspaceWrite","writableRoots":[")" + other + R"("]}})"),
       kOtherRoots},
      {"read-only with a writable root",
       with(R"({"sandbox":{"type":"readOnly","writableRoots":[")" + inJson(proj_) + R"("]}})"),
       kOtherRoots},
      {"runtime root elsewhere", with(R"({"runtimeWorkspaceRoots":[")" + other + R"("]})"),
       kOtherRoots},
  };
  for (const auto& k : cases) {
    auto res = decodeResult<resumed>(k.res);
    if (k.want == "undecodable") {
      EXPECT_FALSE(res) << k.name;
      continue;
    }
    ASSERT_TRUE(res) << k.name;
    EXPECT_EQ(clientTesting::resumeProblem(*c, "th", proj_, *res), k.want) << k.name;
  }
}

// Starts from a switched-off client and then breaks one condition at a time. The same record is
// refused before EnableWindowsDesktop() and accepted after it, so the switch acts on a client that
// already exists. With it on, a writable sandbox is refused, and so is a second environment next
// to the local one.
TEST_F(TurnTest, DesktopNeedsItsSwitchOneLocalEnvironmentAndReadOnly) {
  auto c = make(true);
  const std::string desk = clientTesting::dirs(*c).desktop;
  fs::create_directories(desk);
  auto res = [&](const std::string& sandbox, const std::string& envs) {
    json::object o = json::parse(resumedJson(desk, sandbox)).as_object();
    o["thread"].as_object()["environments"] = json::parse(envs);
    return *decodeResult<resumed>(o);
  };
  const std::string local = R"({"environmentId":"local","cwd":")" + desk + R"("})";
  const std::string one = "[" + local + "]";
  const std::string two = "[" + local + R"(,{"environmentId":"remote","cwd":"/"}])";
  EXPECT_EQ(clientTesting::resumeProblem(*c, "th", desk, res("readOnly", one)), kNoLocalDesktop)
      << "switched off";
  c->EnableWindowsDesktop();
  EXPECT_EQ(clientTesting::resumeProblem(*c, "th", desk, res("readOnly", one)), "");
  EXPECT_EQ(clientTesting::resumeProblem(*c, "th", desk, res("workspaceWrite", one)),
            kNoLocalDesktop);
  EXPECT_EQ(clientTesting::resumeProblem(*c, "th", desk, res("readOnly", two)), kNoLocalDesktop);
}

TEST_F(TurnTest, SendResumesWithTheSafeSettingsAndCommits) {
  make();
  rpc::Response r = send("  hello ");
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(r.Turn, "T1");
  // The latest turn is listed twice, before the resume and again right before the turn starts. The
  // indexes 2 and 4 used below rest on this order.
  EXPECT_EQ(fake_->Methods(),
            (std::vector<std::string>{"thread/list", "thread/turns/list", "thread/resume",
                                      "thread/turns/list", "turn/start"}));
  auto calls = fake_->Calls();
  // The resume spells the sandbox as "workspace-write" with snake_case settings under "config",
  // while the turn start below uses "workspaceWrite" with camelCase members. Both have to carry
  // the same limits: no network, no extra writable roots, no temporary directories. Comparing
  // parsed values ignores the order of object members.
  json::value resume = json::parse(R"({"cwd":")" + inJson(proj_) + R"(","sandbox":"workspace-write",
      "runtimeWorkspaceRoots":[")" +
                                   proj_ + R"("],"approvalPolicy":"on-request",
      "approvalsReviewer":"user","config":{"sandbox_workspace_write":{"network_access":false,
      "writable_roots":[],"exclude_slash_tmp":true,"exclude_tmpdir_env_var":true}},
      "threadId":"th","excludeTurns":true})");
  EXPECT_EQ(json::value(calls[2].params), resume);
  json::value start = json::parse(R"({"threadId":"th","cwd":")" + inJson(proj_) + R"(",
      "runtimeWorkspaceRoots":[")" +
                                  proj_ + R"("],"input":[{"type":"text","text":"  hello "}],
      "approvalPolicy":"on-request","approvalsReviewer":"user",
      "sandboxPolicy":{"type":"workspaceWrite","networkAccess":false,"writableRoots":[],
      "excludeSlashTmp":true,"excludeTmpdirEnvVar":true}})");
  EXPECT_EQ(json::value(calls[4].params), start);

  rpc::Response shown = read();
  EXPECT_TRUE(shown.Thread->Running);
  EXPECT_EQ(shown.Turn, "T1");
  EXPECT_FALSE(shown.CanSend);
  // A second message while the turn runs is refused without asking Codex.
  size_t before = fake_->Calls().size();
  EXPECT_EQ(send().Error, kBusy);
  EXPECT_EQ(fake_->Calls().size(), before);
}

TEST_F(TurnTest, SendRefusals) {
  struct Case {
    const char* name;
    std::string prevStatus, resumedStatus;
    std::string text;
    bool archived;
    std::string_view want;
    // Tells where the refusal falls. False means it came before Codex was asked to resume, true
    // that only the resumed thread's own status showed it to be busy.
    bool resumes;
  } cases[] = {
      {"blank text", "completed", "idle", " \u3000", false, kTextMissing, false},
      {"archived flag", "completed", "idle", "x", true, errBrowseOnly().Text(), false},
      {"latest turn running", "inProgress", "idle", "x", false, kBusy, false},
      {"resumed thread busy", "completed", "active", "x", false, kBusy, true},
  };
  for (const auto& k : cases) {
    // gtest has already called SetUp() once. It is called again for each case because the counts
    // below are meant for one send and need a fake without earlier calls.
    SetUp();
    answerSend(proj_, "T0", k.prevStatus, "T1", "inProgress");
    json::object res = json::parse(resumedJson(proj_, "workspaceWrite")).as_object();
    res["thread"].as_object()["status"] = json::object{{"type", k.resumedStatus}};
    // Registered after answerSend(), so that the record with the changed status is the one the
    // resume meets.
    fake_->On("thread/resume", [res](const json::object&) -> Result<json::value> { return res; });
    make();
    rpc::Request r;
    r.Op = "send";
    r.Thread = "th";
    r.Text = k.text;
    r.Archived = k.archived;
    EXPECT_EQ(handle(r).Error, k.want) << k.name;
    auto m = fake_->Methods();
    EXPECT_EQ(std::count(m.begin(), m.end(), "thread/resume"), k.resumes ? 1 : 0) << k.name;
    EXPECT_EQ(std::count(m.begin(), m.end(), "turn/start"), 0) << k.name;
    EXPECT_FALSE(running()) << k.name;
  }
}

TEST_F(TurnTest, TwoSendsAtOnceOneProceedsTheOtherIsRefusedAtOnce) {
  make();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  json::value listed = json::parse(R"({"data":[)" + threadJson(proj_, "notLoaded") + "]}");
  std::atomic<bool> first{true};
  fake_->On("thread/list", [&, listed](const json::object&) -> Result<json::value> {
    // Only the first listing blocks. Later ones must pass straight through, since a second
    // set_value() on the same promise would throw.
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return listed;
  });
  rpc::Request r;
  r.Op = "send";
  r.Thread = "th";
  r.Text = "one";
  auto a = asio::co_spawn(io_.executor(), client_->Handle(Context::Root(), r), asio::use_future);
  // Waits until the first send is held inside "thread/list". Without this the second send could
  // get in first, and the test would no longer show that a conversation counts as busy before its
  // turn exists.
  entered.get_future().wait();
  size_t calls = fake_->Calls().size();
  EXPECT_EQ(send("two").Error, kBusy);
  EXPECT_EQ(fake_->Calls().size(), calls);
  release.set_value();
  EXPECT_EQ(a.get().Turn, "T1");
}

TEST_F(TurnTest, TurnStartAnswersThatLeaveNoRun) {
  struct Case {
    const char* name;
    // A non-empty `announced` is the turn id that "turn/started" reports before "turn/start" is
    // answered. The answer must then name the same turn: T1 after T1 is a run, T1 after T9 is not.
    std::string turn, status, announced;
    std::string_view wantError;
    // Empty means that no run may remain. That is not always an error: a turn answered as already
    // completed gives neither an error nor a turn to follow.
    std::string wantTurn;
  } cases[] = {
      {"running", "T1", "inProgress", "", "", "T1"},
      {"announced first", "T1", "inProgress", "T1", "", "T1"},
      {"previous turn's id", "T0", "inProgress", "", kTurnEnded, ""},
      {"another turn than announced", "T1", "inProgress", "T9", kTurnEnded, ""},
      {"no id", "", "inProgress", "", kTurnEnded, ""},
      {"already completed", "T1", "completed", "", "", ""},
  };
  for (const auto& k : cases) {
    SetUp();
    make();
    json::value answer =
        json::parse(R"({"turn":{"id":")" + k.turn + R"(","status":")" + k.status + R"("}})");
    std::string announced = k.announced;
    // Notifying from inside the handler guarantees the order, because the answer is returned only
    // afterwards. The answer and the id are captured by value, as the fake keeps the handler
    // beyond this statement.
    fake_->On("turn/start", [this, answer, announced](const json::object&) -> Result<json::value> {
      // "turn/started" may come before the answer to "turn/start".
      if (!announced.empty())
        notify("turn/started", R"({"threadId":"th","turn":{"id":")" + announced + R"("}})");
      return answer;
    });
    rpc::Response r = send();
    EXPECT_EQ(r.Error, k.wantError) << k.name;
    EXPECT_EQ(r.Turn, k.wantTurn) << k.name;
    EXPECT_EQ(running(), !k.wantTurn.empty()) << k.name;
  }
}

TEST_F(TurnTest, OnlyTheEndOfItsOwnTurnEndsARun) {
  make();
  ASSERT_EQ(send().Turn, "T1");
  // Another client's turn of the same conversation, undecodable params and
  // another conversation.
  notify("turn/completed", R"({"threadId":"th","turn":{"id":"T0","status":"completed"}})");
  // Here "turn" is a string where an object is expected, so the message must be ignored even
  // though it reads T1.
  notify("turn/completed", R"({"threadId":"th","turn":"T1"})");
  notify("turn/completed", R"({"threadId":"other","turn":{"id":"T1"}})");
  notify("item/started",
         R"({"threadId":"th","turnId":"T0","item":{"type":"commandExecution","id":"x"}})");
  EXPECT_TRUE(running());
  EXPECT_TRUE(read().Messages.empty());
  notify("turn/completed",
         R"({"threadId":"th","turn":{"id":"T1","status":"completed"},"emittedAtMs":1})");
  EXPECT_FALSE(running());

  // The canned answer gives T1 again. That it is accepted shows that the ended run no longer
  // blocks the conversation. "thread/closed" then ends the new run without naming any turn.
  ASSERT_EQ(send().Turn, "T1");
  notify("thread/closed", R"({"threadId":"th"})");
  EXPECT_FALSE(running());
}

TEST_F(TurnTest, StopOnlyTheRunningTurnOnce) {
  make();
  EXPECT_EQ(stop("T1").Error, kTurnEnded) << "nothing runs yet";
  ASSERT_EQ(send().Turn, "T1");
  EXPECT_EQ(stop("T0").Error, kTurnEnded);
  EXPECT_EQ(stop("").Error, kTurnEnded);

  // A failing interrupt leaves the turn stoppable.
  fake_->OnError("turn/interrupt", errNotAnswered());
  EXPECT_EQ(stop("T1").Error, errNotAnswered().Text());
  fake_->OnJson("turn/interrupt", "{}");
  EXPECT_EQ(stop("T1").Error, "");
  // This compares text and not parsed values, so the order of the two members counts as well.
  EXPECT_EQ(json::serialize(fake_->Calls().back().params), R"({"threadId":"th","turnId":"T1"})");
  // Once an interrupt has been accepted, a further stop is answered as if the turn had ended,
  // although the run stays registered until "turn/completed" arrives.
  EXPECT_EQ(stop("T1").Error, kTurnEnded) << "second stop";
  EXPECT_TRUE(running()) << "until Codex reports the turn ended";
  notify("turn/completed", R"({"threadId":"th","turn":{"id":"T1","status":"interrupted"}})");
  EXPECT_FALSE(running());
}

TEST_F(TurnTest, GrantChangedBeforeTheTurn) {
  make();
  // Replaced between the resume and the turn: refused right before it.
  int n = 0;
  fake_->On("thread/turns/list", [this, &n](const json::object&) -> Result<json::value> {
    // The first listing comes before the resume and the second after it, so the directory is
    // swapped exactly between the resume and the start. The new directory has the same path, so
    // comparing paths alone would not notice the change.
    if (++n == 2) {
      fs::remove_all(proj_);
      fs::create_directory(proj_);
    }
    return json::parse(R"({"data":[{"id":"T0","status":"completed"}]})");
  });
  EXPECT_EQ(send().Error, kGrantChanged);
  EXPECT_FALSE(running());
  auto m = fake_->Methods();
  EXPECT_EQ(std::count(m.begin(), m.end(), "turn/start"), 0);
  // From then on the conversation's directory is not granted at all.
  EXPECT_EQ(send().Error, errBrowseOnly().Text());
}

// Adds what creating needs on top of the turn fixture: a configuration that lists the project, and
// a "thread/start" that echoes the requested directory and sandbox. The base SetUp() has to run
// first, since the answers are then put into its fake. A test can replace either answer before it
// calls create().
class CreateTest : public TurnFixture {
 protected:
  void SetUp() override {
    TurnFixture::SetUp();
    fake_->OnJson("config/read", R"({"config":{"projects":{")" + inJson(proj_) +
                                     R"(":{"trust_level":"trusted"}}}})");
    // "thread/start" answers a new thread "th" in whatever directory it was
    // asked for, read-only for the two private folders.
    fake_->On("thread/start", [](const json::object& p) -> Result<json::value> {
      std::string cwd(p.at("cwd").as_string());
      std::string sandbox = p.at("sandbox") == "read-only" ? "readOnly" : "workspaceWrite";
      return json::parse(resumedJson(cwd, sandbox));
    });
  }
  rpc::Response create(const std::string& project, const std::string& text = " hi ") {
    rpc::Request r;
    r.Op = "create";
    r.Project = project;
    r.Text = text;
    return handle(r);
  }
  // Returns the parameters of the first "turn/start". ADD_FAILURE() does not stop the test, but
  // the callers' at() on the empty object then throws.
  json::object turnStart() {
    for (auto& c : fake_->Calls())
      if (c.method == "turn/start") return c.params;
    ADD_FAILURE() << "no turn/start";
    return {};
  }
  // Ends the run and then makes the listing show T1 as completed, so that a following read() finds
  // a finished turn.
  void finish() {
    notify("turn/completed", R"({"threadId":"th","turn":{"id":"T1","status":"completed"}})");
    fake_->OnJson("thread/turns/list", R"({"data":[{"id":"T1","status":"completed"}]})");
  }
};

TEST_F(CreateTest, TextMustHoldOneTo4000Characters) {
  make(true);
  for (std::string text : {std::string(" \t "), std::string(4001, 'x')})
    EXPECT_EQ(create("", text).Error, kTextLength);
  EXPECT_TRUE(fake_->Calls().empty());
  // The limit counts characters and not bytes: this text is 4000 characters but 12,000 bytes of
  // UTF-8, and it is accepted.
  std::string cjk;
  for (int i = 0; i < 4000; ++i) cjk += "字";
  EXPECT_EQ(create("", cjk).Error, "");
}

TEST_F(CreateTest, DirectChatIsReadOnlyWithoutEnvironments) {
  make(true);
  rpc::Response r = create("");
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(r.Turn, "T1");
  ASSERT_TRUE(r.Thread);
  EXPECT_EQ(r.Thread->Title, "hi");
  EXPECT_EQ(r.Thread->Project, "直接聊天");
  EXPECT_TRUE(r.Thread->Running);
  const std::string direct = clientTesting::dirs(*client_).direct;
  EXPECT_TRUE(fs::is_directory(direct));
  // The very first call already carries the sandbox, so a direct chat starts its thread without
  // reading the configuration.
  EXPECT_EQ(fake_->Calls()[0].params.at("sandbox"), "read-only");
  json::object start = turnStart();
  EXPECT_EQ(start.at("sandboxPolicy"), json::parse(R"({"type":"readOnly","networkAccess":false})"));
  // An empty list is sent explicitly here, whereas the desktop conversation below must leave the
  // member out altogether.
  EXPECT_EQ(start.at("environments"), json::array());
  EXPECT_FALSE(start.contains("additionalContext"));
  // No sandbox note: the direct chat is read-only by design.
  finish();
  fake_->OnJson("thread/list", R"({"data":[)" + threadJson(direct, "notLoaded") + "]}");
  EXPECT_TRUE(read().Messages.empty());
}

TEST_F(CreateTest, ProjectConversationThatCodexKeepsReadOnlyGetsTheNote) {
  make(true);
  // Answers read-only whatever was asked for. The turn has to follow the sandbox that Codex
  // reported and not the requested one, and the conversation then shows a note whose id is the
  // turn's id plus "/sandbox".
  fake_->OnJson("thread/start", resumedJson(proj_, "readOnly"));
  rpc::Response r = create(projectId(proj_));
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(turnStart().at("sandboxPolicy").at("type"), "readOnly");
  finish();
  rpc::Response shown = read();
  ASSERT_EQ(shown.Messages.size(), 1u);
  EXPECT_EQ(shown.Messages[0].ID, "T1/sandbox");
}

TEST_F(CreateTest, DesktopOnlyOnceSwitchedOnAndWithItsInstruction) {
  make(true);
  const std::string desktopId = desktopChoice().ID;
  EXPECT_EQ(create(desktopId).Error, kDesktopOff);
  EXPECT_TRUE(fake_->Calls().empty());
  ASSERT_TRUE(client_->EnableWindowsDesktop());
  rpc::Response r = create(desktopId);
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(r.Thread->Project, "Windows 桌面");
  json::object start = turnStart();
  EXPECT_EQ(start.at("sandboxPolicy"), json::parse(R"({"type":"readOnly","networkAccess":false})"));
  EXPECT_FALSE(start.contains("environments"));
  const auto& note = start.at("additionalContext").at("pellio_windows_desktop");
  EXPECT_EQ(note.at("kind"), "application");
  EXPECT_EQ(note.at("value").as_string(), kDesktopInstruction);
}

TEST_F(CreateTest, ProjectChoiceMustStillBeOffered) {
  make(true);
  EXPECT_EQ(create(std::string(64, 'a')).Error, kProjectGone);
  // The same project was on offer under the configuration from SetUp(). With the list emptied its
  // id is refused, so the choice is checked against the configuration at the time of the request.
  fake_->OnJson("config/read", R"({"config":{"projects":{}}})");
  EXPECT_EQ(create(projectId(proj_)).Error, kProjectGone);
  auto m = fake_->Methods();
  EXPECT_EQ(std::count(m.begin(), m.end(), "thread/start"), 0);
}

}  // namespace
}  // namespace pellio::codex
