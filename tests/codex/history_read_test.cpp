// "read", lookup and waitUntilListed against canned app-server answers: the
// order of messages, the status and sandbox notes, what a running turn adds,
// "canSend", and how a thread is found whether or not Codex honours the id
// filter.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <filesystem>

#include "codex/client_fake.h"
#include "codex/client_testing.h"
#include "codex/history.h"

namespace pellio::codex {
namespace {

using fixture::FakeCaller;
using fixture::Loop;
namespace fs = std::filesystem;

// Items as Codex lists them: newest first.
constexpr const char* kItems = R"({"data":[
  {"turnId":"T2","item":{"type":"agentMessage","id":"m3","text":"done","phase":"final_answer"}},
  {"turnId":"T2","item":{"type":"commandExecution","id":"c1","status":"inProgress","command":"ls"}},
  {"turnId":"T2","item":{"type":"reasoning","id":"r1","text":"hidden"}},
  {"turnId":"T2","item":{"type":"userMessage","id":"u2","content":[{"type":"text","text":"again"}]}},
  {"turnId":"T1","item":{"type":"userMessage","id":"u1","content":[{"type":"text","text":"first"}]}}
],"nextCursor":"older"})";

// Gives each test a directory of its own and a fake caller with canned answers, so a whole "read"
// runs without Codex. The defaults describe an unloaded thread "th" whose newest turn T2 is
// completed; a test overrides only the answers it cares about. Some tests call SetUp again within
// a loop to start each case afresh.
class ReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named after the running test, so tests with different names do not share a directory.
    root_ = fs::temp_directory_path() /
            ("pellio-read-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an aborted run may have left, since TearDown would not have run then.
    fs::remove_all(root_);
    fs::create_directories(root_ / "proj" / "sub");
    // A new fake also starts a new call record, which the tests that count calls per case depend
    // on. A client made earlier keeps the old one.
    fake_ = std::make_shared<FakeCaller>();
    setThread("notLoaded", "null");
    setTurn("T2", "completed");
    fake_->OnJson("thread/items/list", kItems);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Lies one level below the project that make(true) grants, so access has to come from
  // containment, not from an equal path.
  std::string cwd() const { return (root_ / "proj" / "sub").string(); }

  // The honouring form of "thread/list": the one thread asked for, listed
  // only among the ordinary conversations.
  void setThread(const std::string& status, const std::string& canAccept) {
    // `status` is put inside quotes but `canAccept` is not: it must be a JSON literal such as
    // null, true or false.
    std::string t = R"({"id":"th","preview":"p","cwd":")" + cwd() +
                    R"(","updatedAt":5,"status":{"type":")" + status +
                    R"("},"canAcceptDirectInput":)" + canAccept + "}";
    json::value listed = json::parse(R"({"data":[)" + t + "]}");
    // The parsed answer is captured by value because the handler runs long after this function has
    // returned. Reading "archived" with at() makes a request without that field throw rather than
    // pass unnoticed.
    fake_->On("thread/list", [listed](const json::object& p) -> Result<json::value> {
      if (p.at("archived").as_bool()) return json::parse(R"({"data":[]})");
      return listed;
    });
  }
  void setTurn(const std::string& id, const std::string& status) {
    // An empty id stands for a thread without turns; `status` is then unused.
    if (id.empty()) {
      fake_->OnJson("thread/turns/list", R"({"data":[]})");
      return;
    }
    fake_->OnJson("thread/turns/list",
                  R"({"data":[{"id":")" + id + R"(","status":")" + status + R"("}]})");
  }

  // Without project mode the project list is empty and the client can only browse. The client
  // shares fake_, so answers set after this call still reach it. The result is dereferenced
  // unchecked: construction is expected to succeed.
  std::shared_ptr<Client> make(bool project_mode) {
    Client::Options o;
    o.dirs = pseudoDirs::from((root_ / "cfg").string(), (root_ / "cache").string());
    std::vector<std::string> projects;
    if (project_mode) projects.push_back((root_ / "proj").string());
    return *Client::withCaller(loop_.ex(), fake_, projects, false, o);
  }

  // Blocks until the request is handled. An empty cursor asks for the newest page.
  rpc::Response read(const std::shared_ptr<Client>& c, std::string cursor = "") {
    rpc::Request r;
    r.Op = "read";
    r.Thread = "th";
    r.Cursor = std::move(cursor);
    return loop_.Run(c->Handle(Context::Root(), r));
  }

  static std::vector<std::string> ids(const rpc::Response& r) {
    std::vector<std::string> out;
    for (auto& m : r.Messages) out.push_back(m.ID);
    return out;
  }

  Loop loop_;
  fs::path root_;
  std::shared_ptr<FakeCaller> fake_;
};

// The five canned items come newest first and four messages come out oldest first: the reasoning
// item r1 is dropped. Message ids join turn and item, so c1 of turn T2 becomes "T2/c1".
TEST_F(ReadTest, OldestFirstWithTheThreeCalls) {
  auto c = make(true);
  rpc::Response r = read(c);
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(ids(r), (std::vector<std::string>{"T1/u1", "T2/u2", "T2/c1", "T2/m3"}));
  // Index 2 is c1, whose listed status is inProgress. With no run remembered, that status is shown
  // as it was listed.
  EXPECT_EQ(r.Messages[2].Text, "执行命令 · 进行中");
  EXPECT_EQ(r.Next, "older");
  ASSERT_TRUE(r.Thread);
  EXPECT_EQ(*r.Thread, (rpc::Thread{"th", "p", cwd(), 5, false, false}));
  EXPECT_TRUE(r.CanSend);
  // One "thread/list" is enough here because the ordinary conversations already hold "th"; the
  // archived ones are asked only when that answer is empty.
  EXPECT_EQ(fake_->Methods(),
            (std::vector<std::string>{"thread/list", "thread/turns/list", "thread/items/list"}));
  auto calls = fake_->Calls();
  // Only the newest turn is needed, hence limit 1 in descending order, without its items.
  // Comparing serialized text also pins the order of the keys.
  EXPECT_EQ(json::serialize(calls[1].params),
            R"({"threadId":"th","limit":1,"sortDirection":"desc","itemsView":"notLoaded"})");
  EXPECT_EQ(calls[2].params.at("limit").to_number<int>(), 32);
  // On the newest page the cursor is left out altogether, not sent as an empty string.
  EXPECT_FALSE(calls[2].params.contains("cursor"));
}

TEST_F(ReadTest, StatusNoteOnlyOnTheNewestPage) {
  struct Case {
    std::string status;
    // nullopt means that no note is expected and the last listed item stays last.
    std::optional<std::string> note;
  } cases[] = {
      {"failed", "本次任务失败，请在电脑上查看详情"},
      {"interrupted", "本次任务已停止"},
      {"completed", std::nullopt},
  };
  for (const auto& c : cases) {
    setTurn("T2", c.status);
    auto cl = make(true);
    rpc::Response first = read(cl);
    ASSERT_EQ(first.Error, "");
    if (c.note) {
      // The note follows all listed items and takes its id from the turn, here "T2/status".
      EXPECT_EQ(first.Messages.back(), (rpc::Message{"T2/status", "error", *c.note})) << c.status;
    } else {
      EXPECT_EQ(first.Messages.back().ID, "T2/m3");
    }
    // The fake gives the same items and turn status for any cursor, so the missing note can only
    // come from the request having a cursor.
    rpc::Response older = read(cl, "older");
    EXPECT_EQ(older.Messages.back().ID, "T2/m3") << c.status;
    EXPECT_EQ(fake_->Calls().back().params.at("cursor"), "older");
  }
}

// The first case is sendable, and the others vary the grant, the thread's status, its acceptance
// of input or its newest turn. A null canAcceptDirectInput does not block sending, but false does.
// A failed turn still allows it, while an active thread blocks it even after a completed turn, and
// an unknown status such as "queued" counts against sending.
TEST_F(ReadTest, CanSendNeedsEveryCondition) {
  struct Case {
    const char* name;
    bool project_mode;
    std::string status, canAccept, turnId, turnStatus;
    bool want;
  } cases[] = {
      {"no turn, idle, granted", true, "idle", "null", "", "", true},
      {"browse-only", false, "idle", "null", "", "", false},
      {"turn in progress", true, "notLoaded", "null", "T2", "inProgress", false},
      {"thread active", true, "active", "null", "T2", "completed", false},
      {"cannot accept input", true, "idle", "false", "T2", "completed", false},
      {"accepts input", true, "idle", "true", "T2", "failed", true},
      {"unknown turn status", true, "idle", "null", "T2", "queued", false},
  };
  for (const auto& c : cases) {
    setThread(c.status, c.canAccept);
    setTurn(c.turnId, c.turnStatus);
    // A new client for each case keeps remembered state from leaking into the next one.
    rpc::Response r = read(make(c.project_mode));
    ASSERT_EQ(r.Error, "") << c.name;
    EXPECT_EQ(r.CanSend, c.want) << c.name;
    // The turn alone marks the thread as running, although the thread's own status here says
    // notLoaded.
    if (c.turnStatus == "inProgress") {
      EXPECT_TRUE(r.Thread->Running) << c.name;
    }
  }
}

TEST_F(ReadTest, ArchivedIsReadableButNeverSendable) {
  std::string t =
      R"({"data":[{"id":"th","cwd":")" + cwd() + R"(","status":{"type":"notLoaded"}}]})";
  json::value listed = json::parse(t);
  // The reverse of setThread: the ordinary answer is empty and only the archived one holds "th",
  // so lookup needs its second call.
  fake_->On("thread/list", [listed](const json::object& p) -> Result<json::value> {
    if (!p.at("archived").as_bool()) return json::parse(R"({"data":[]})");
    return listed;
  });
  rpc::Response r = read(make(true));
  ASSERT_EQ(r.Error, "");
  EXPECT_TRUE(r.Thread->Archived);
  // The client has project mode, the thread is unloaded and its turn completed, yet being archived
  // still rules out sending.
  EXPECT_FALSE(r.CanSend);
}

// A run as the turn handling leaves it: committed on T2, read-only (so the
// sandbox note is kept), with two remembered commands and two approvals.
std::shared_ptr<run> startRun(runs& rs, const std::string& turnId, bool commit) {
  // The order matters: the run is added, prepared with its setup, told of its turn by
  // "turn/started", and only then committed on that same turn.
  auto ru = rs.add("th");
  turnSetup s;
  s.chatOnly = true;
  EXPECT_TRUE(rs.prepare("th", ru, s));
  event started;
  started.ThreadID = "th";
  started.Turn = {turnId, "inProgress"};
  rs.apply("turn/started", started, 0);
  // Without the commit the run stays in the table and has seen its turn start, which is the state
  // UncommittedRunOnlyMarksRunning needs.
  if (commit) {
    EXPECT_EQ(rs.commit("th", ru, {turnId, "inProgress"}, "", true),
              runs::commitResult::kCommitted);
  }
  return ru;
}

// Ties an approval to a turn. The table compares that turn with the run's own when storing, so
// with a run on T2 an approval for T1 is refused.
approval pendingOn(std::string turnId, rpc::Approval record) {
  approval a;
  a.turn = std::move(turnId);
  a.record = std::move(record);
  return a;
}

TEST_F(ReadTest, RunningTurnAddsRecentApprovalsAndSandboxNote) {
  auto c = make(true);
  // This must be the table of the client that is read below, or the read would see no run.
  runs& rs = clientTesting::runsOf(*c);
  auto ru = startRun(rs, "T2", true);
  // Builds a command event for T2; only the item's id and status differ between the two uses.
  auto cmd = [](std::string id, std::string status) {
    event e;
    e.ThreadID = "th";
    e.TurnID = "T2";
    e.Item.ID = std::move(id);
    e.Item.Type = "commandExecution";
    e.Item.Status = std::move(status);
    return e;
  };
  rs.apply("item/completed", cmd("c1", "completed"), 0);  // updates the stale listed entry
  rs.apply("item/started", cmd("c2", "inProgress"), 0);   // not listed yet
  // Stored as b, then a, while the answer below lists a before b: the order of storing is not the
  // order shown.
  ASSERT_TRUE(rs.store("th", ru, "b", pendingOn("T2", {"b", "command", "second"})));
  ASSERT_TRUE(rs.store("th", ru, "a", pendingOn("T2", {"a", "file", "first"})));
  // An approval of another turn is never stored.
  EXPECT_FALSE(rs.store("th", ru, "z", pendingOn("T1", {"z", "command", "old turn"})));
  rpc::Response r = read(c);
  ASSERT_EQ(r.Error, "");
  // c1 keeps its listed place and takes only the newer status. The sandbox note follows the listed
  // items, and c2, which the page lacks, comes after the note.
  EXPECT_EQ(ids(r),
            (std::vector<std::string>{"T1/u1", "T2/u2", "T2/c1", "T2/m3", "T2/sandbox", "T2/c2"}));
  EXPECT_EQ(r.Messages[2].Text, "执行命令 · 已完成");
  EXPECT_EQ(r.Messages[4].Role, "action");
  // The canned turn list still calls T2 completed; the committed run outweighs it, which also
  // makes CanSend false.
  EXPECT_TRUE(r.Thread->Running);
  EXPECT_EQ(r.Turn, "T2");
  ASSERT_EQ(r.Approvals.size(), 2u);
  EXPECT_EQ(r.Approvals[0].ID, "a");
  EXPECT_EQ(r.Approvals[1].ID, "b");
  EXPECT_FALSE(r.CanSend);

  // An older page keeps the approvals but takes no recent messages or notes.
  rpc::Response older = read(c, "older");
  EXPECT_EQ(ids(older), (std::vector<std::string>{"T1/u1", "T2/u2", "T2/c1", "T2/m3"}));
  EXPECT_EQ(older.Approvals.size(), 2u);

  // A settled listed entry is kept even when the remembered one differs.
  fake_->OnJson(
      "thread/items/list",
      R"({"data":[{"turnId":"T2","item":{"type":"commandExecution","id":"c2","status":"failed"}}]})");
  rpc::Response settled = read(c);
  // c2 is remembered as inProgress but listed as failed, and the listed status wins. For c1 above
  // it was the other way round: a remembered status replaces a listed one that is still
  // inProgress, not one that has settled.
  EXPECT_EQ(settled.Messages[0], (rpc::Message{"T2/c2", "action", "执行命令 · 未完成"}));
}

TEST_F(ReadTest, UncommittedRunOnlyMarksRunning) {
  auto c = make(true);
  runs& rs = clientTesting::runsOf(*c);
  auto ru = startRun(rs, "T3", false);
  // Storing succeeds before the commit, so the empty approval list below comes from the read
  // holding them back, not from a refusal.
  ASSERT_TRUE(rs.store("th", ru, "a", pendingOn("T3", {"a", "command", "x"})));
  rpc::Response r = read(c);
  EXPECT_TRUE(r.Thread->Running);
  // The turn id is withheld until the commit, although the run has already seen T3 start.
  EXPECT_EQ(r.Turn, "");
  EXPECT_TRUE(r.Approvals.empty());
}

TEST_F(ReadTest, ErrorsOfEachStep) {
  struct Case {
    const char* method;
    // How many calls are recorded when this method fails, the failing one included: a failure at
    // any step must stop the later ones.
    size_t calls;
  } cases[] = {{"thread/list", 1}, {"thread/turns/list", 2}, {"thread/items/list", 3}};
  for (const auto& c : cases) {
    // Brings back the good answers and an empty call record; otherwise the failure set for the
    // previous case would stop this one too early.
    SetUp();
    fake_->OnError(c.method, errNotAnswered());
    rpc::Response r = read(make(true));
    EXPECT_EQ(r.Error, errNotAnswered().Text()) << c.method;
    // Even when "thread/list" succeeded and only a later step failed, the response carries no
    // thread.
    EXPECT_FALSE(r.Thread) << c.method;
    EXPECT_EQ(fake_->Calls().size(), c.calls) << c.method;
  }
}

// ---- lookup ------------------------------------------------------------

class LookupTest : public ReadTest {
 protected:
  // `id` is held by value here and Run blocks until the lookup ends, so the view passed on stays
  // valid throughout.
  Result<clientTesting::found> lookup(const std::shared_ptr<Client>& c, std::string id) {
    return loop_.Run(clientTesting::lookup(*c, Context::Root(), id));
  }
};

TEST_F(LookupTest, HonouredFilterArchivedAfterTwoCalls) {
  fake_->On("thread/list", [](const json::object& p) -> Result<json::value> {
    // These checks run on both calls, so the archived request must carry the same limit and id
    // filter as the ordinary one.
    EXPECT_EQ(p.at("limit").to_number<int>(), 1);
    EXPECT_EQ(p.at("includedThreadIds"), json::parse(R"(["th"])"));
    if (!p.at("archived").as_bool()) return json::parse(R"({"data":[]})");
    return json::parse(R"({"data":[{"id":"th"}]})");
  });
  auto f = lookup(make(false), "th");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->archived);
  EXPECT_EQ(fake_->Calls().size(), 2u);
}

// An error is not an empty answer: it is returned unchanged and the archived threads are not asked
// for.
TEST_F(LookupTest, FirstFailureStopsAtOnce) {
  fake_->OnError("thread/list", errUnavailable());
  auto f = lookup(make(false), "th");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(errUnavailable()));
  EXPECT_EQ(fake_->Calls().size(), 1u);
}

// The first two cases have the right id but belong to another thread or a subagent. The third
// shows that ids are compared exactly, "TH" not being "th". The last repeats the id although the
// request allows one result.
TEST_F(LookupTest, HiddenOrDifferentThreadsAreNotFound) {
  struct Case {
    const char* name;
    const char* answer;
  } cases[] = {
      {"child", R"({"data":[{"id":"th","parentThreadId":"x"}]})"},
      {"subagent", R"({"data":[{"id":"th","threadSource":"subagent"}]})"},
      {"case differs", R"({"data":[{"id":"TH"}]})"},
      {"two threads", R"({"data":[{"id":"th"},{"id":"th"}]})"},
  };
  for (const auto& c : cases) {
    SetUp();
    fake_->OnJson("thread/list", c.answer);
    // Makes the search by directory fail as well, so no second route can turn up the thread; the
    // caller sees "not found" instead of this error.
    fake_->OnError("thread/read", errUnprocessed());
    auto f = lookup(make(false), "th");
    ASSERT_FALSE(f) << c.name;
    EXPECT_TRUE(f.error().Is(errThreadNotFound())) << c.name;
  }
}

// Codex 0.169.0 ignores "includedThreadIds" and answers its newest thread.
TEST_F(LookupTest, IgnoredFilterPagesWithinTheThreadsDirectory) {
  // The trace is: the filtered call answers "newest", "thread/read" gives directory /w, two
  // ordinary pages there yield x1 and x2, and the archived page holds "th". That makes four list
  // calls and one read.
  fake_->On("thread/list", [](const json::object& p) -> Result<json::value> {
    if (p.contains("includedThreadIds")) return json::parse(R"({"data":[{"id":"newest"}]})");
    EXPECT_EQ(p.at("cwd"), "/w");
    bool archived = p.at("archived").as_bool();
    if (!archived) {
      if (!p.contains("cursor")) return json::parse(R"({"data":[{"id":"x1"}],"nextCursor":"c2"})");
      // A repeated cursor ends the search instead of looping.
      return json::parse(R"({"data":[{"id":"x2"}],"nextCursor":"c2"})");
    }
    return json::parse(R"({"data":[{"id":"x3"},{"id":"th","cwd":"/w"}]})");
  });
  fake_->OnJson("thread/read", R"({"thread":{"id":"th","cwd":"/w"}})");
  auto f = lookup(make(false), "th");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->archived);
  EXPECT_EQ(f->t.Cwd, "/w");
  // The archived pass knows the filter is ignored and searches at once.
  EXPECT_EQ(fake_->Methods(), (std::vector<std::string>{"thread/list", "thread/read", "thread/list",
                                                        "thread/list", "thread/list"}));
}

// The directory filter of Codex 0.169.0 matches where a conversation
// started; "thread/read" and the whole list name where its latest turn ran.
// A conversation resumed in another directory is still found, with the
// whole list's record.
TEST_F(LookupTest, IgnoredFilterFindsAConversationResumedInAnotherDirectory) {
  fake_->On("thread/list", [](const json::object& p) -> Result<json::value> {
    if (p.contains("includedThreadIds")) return json::parse(R"({"data":[{"id":"newest"}]})");
    if (p.at("archived").as_bool()) return json::parse(R"({"data":[]})");
    const json::value* cwd = p.if_contains("cwd");
    // No "cwd" means the whole list, the one place where this fake shows the thread with its
    // latest directory. The search in /b, the directory "thread/read" names, finds nothing.
    if (cwd == nullptr) return json::parse(R"({"data":[{"id":"newest"},{"id":"th","cwd":"/b"}]})");
    if (*cwd == "/a") return json::parse(R"({"data":[{"id":"th","cwd":"/a"}]})");
    return json::parse(R"({"data":[]})");
  });
  fake_->OnJson("thread/read", R"({"thread":{"id":"th","cwd":"/b"}})");
  auto f = lookup(make(false), "th");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_FALSE(f->archived);
  // Tells the two records apart: one from the directory filter would say /a.
  EXPECT_EQ(f->t.Cwd, "/b");
}

TEST_F(LookupTest, IgnoredFilterUnknownIdIsNotFound) {
  // The same answer serves every list call, so a search that went on would not fail by itself; the
  // method list at the end is what shows that it stopped.
  fake_->OnJson("thread/list", R"({"data":[{"id":"newest"}]})");
  fake_->OnError("thread/read", errUnprocessed());
  auto f = lookup(make(false), "nope");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(errThreadNotFound()));
  // Once Codex has shown it ignores the filter and does not know the id,
  // nothing more is asked.
  EXPECT_EQ(fake_->Methods(), (std::vector<std::string>{"thread/list", "thread/read"}));
}

// Which answers to the filtered call are taken as they stand, and which
// show the filter was ignored and start the search.
TEST_F(LookupTest, OnlyAnAnswerWithAnotherThreadStartsTheSearch) {
  // An empty answer counts as a filter that worked, so only the archived list is asked next. Any
  // other thread in the answer, even beside the wanted one, shows an ignored filter: the thread is
  // then looked up with "thread/read" and searched for.
  struct Case {
    const char* name;
    const char* ordinary;  // the filtered answer among the ordinary threads
    bool found;
    std::vector<std::string> methods;
  } cases[] = {
      {"exactly the wanted", R"({"data":[{"id":"th","cwd":"/w"}]})", true, {"thread/list"}},
      {"nothing, then archived", R"({"data":[]})", false, {"thread/list", "thread/list"}},
      {"the wanted among others",
       R"({"data":[{"id":"x"},{"id":"th","cwd":"/w"}]})",
       true,
       {"thread/list", "thread/read", "thread/list"}},
      {"another thread",
       R"({"data":[{"id":"x"}]})",
       true,
       {"thread/list", "thread/read", "thread/list"}},
  };
  for (const auto& c : cases) {
    SetUp();
    json::value ordinary = json::parse(c.ordinary);
    fake_->On("thread/list", [ordinary](const json::object& p) -> Result<json::value> {
      if (p.at("archived").as_bool()) return json::parse(R"({"data":[]})");
      if (p.contains("includedThreadIds")) return ordinary;
      // Unfiltered lists always hold "th", so the case expected to find nothing passes only if no
      // search was started.
      return json::parse(R"({"data":[{"id":"th","cwd":"/w"}]})");
    });
    fake_->OnJson("thread/read", R"({"thread":{"id":"th","cwd":"/w"}})");
    auto f = lookup(make(false), "th");
    EXPECT_EQ(f.has_value(), c.found) << c.name;
    if (f) {
      EXPECT_FALSE(f->archived) << c.name;
    }
    EXPECT_EQ(fake_->Methods(), c.methods) << c.name;
  }
}

// ---- waitUntilListed ----------------------------------------------------

TEST_F(LookupTest, WaitUntilListedIsNeverSatisfiedByAnotherThread) {
  // Counts every list call, the filtered one included. Call 1 is filtered, calls 2 to 9 show only
  // other threads, and call 10 is the first to list "th".
  std::atomic<int> n{0};
  // Other threads: the filtered call shows the filter ignored, then only
  // the first page is asked for, until the wanted one appears there.
  fake_->On("thread/list", [&n](const json::object& p) -> Result<json::value> {
    int k = ++n;
    if (p.contains("includedThreadIds")) return json::parse(R"({"data":[{"id":"other"}]})");
    if (k < 10) return json::parse(R"({"data":[{"id":"other"},{"id":"more"}]})");
    return json::parse(R"({"data":[{"id":"other"},{"id":"th"}]})");
  });
  Client::Options o;
  // The limit is far beyond what the test needs, so only finding the thread can end the wait; the
  // tiny delays keep the polling quick.
  o.listWait = std::chrono::hours(1);
  o.listFirstDelay = std::chrono::milliseconds(1);
  o.listMaxDelay = std::chrono::milliseconds(2);
  auto c = *Client::withCaller(loop_.ex(), fake_, {}, false, o);
  loop_.Run(clientTesting::waitUntilListed(*c, Context::Root(), "th"));
  // Exactly 10: the wait ends with the first page that holds the thread and asks for nothing after
  // it.
  EXPECT_EQ(n.load(), 10);
}

TEST_F(LookupTest, WaitUntilListedStopsOnFailureOrTimeLimit) {
  fake_->OnError("thread/list", errUnprocessed());
  auto c = make(false);
  loop_.Run(clientTesting::waitUntilListed(*c, Context::Root(), "th"));
  // A failed list call ends the wait at once instead of being tried again after a delay.
  EXPECT_EQ(fake_->Calls().size(), 1u);

  // Never listed: returns once its own limit ends.
  fake_->OnJson("thread/list", R"({"data":[]})");
  Client::Options o;
  // The wait reports no result, so returning at all is what is checked; a short limit keeps that
  // quick, and a first delay of 5 ms fits well within its 50 ms.
  o.listWait = std::chrono::milliseconds(50);
  o.listFirstDelay = std::chrono::milliseconds(5);
  auto c2 = *Client::withCaller(loop_.ex(), fake_, {}, false, o);
  loop_.Run(clientTesting::waitUntilListed(*c2, Context::Root(), "th"));
  EXPECT_GT(fake_->Calls().size(), 1u);
}

}  // namespace
}  // namespace pellio::codex
