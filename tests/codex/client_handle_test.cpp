// The request router: which answer each malformed or unauthorised request
// gets, in which mode, before any work is done; and the parameters of the
// listing calls it makes.
#include <gtest/gtest.h>

#include <filesystem>

#include "codex/client_fake.h"
#include "codex/history.h"

namespace pellio::codex {
namespace {

using fixture::FakeCaller;
using fixture::Loop;
namespace fs = std::filesystem;

// Sends requests through Client::Handle and checks the exact sentence or listing that comes back.
// Each fixture request goes to a newly made client in one of three modes, while the FakeCaller
// behind it supplies answers and records the calls that get through. The first tests cover
// requests that must be refused, with an empty call record as proof that no work was started. The
// later ones check the time limit, the parameters sent with "thread/list" and how its records
// become the phone's list.
constexpr std::string_view kInvalid = "请求无效，请刷新后重试";
constexpr std::string_view kBrowse =
    "此会话仅供浏览，请确认电脑上的 Codex 已信任该项目，并检查连接器权限";
constexpr std::string_view kAttachment = "附件尚未传完或已过期，请重新选择文件";

// make() turns these into constructor arguments: kBrowse passes no projects and no follow flag,
// kFollow sets only the flag, and kProject passes only the "proj" directory.
enum class Mode { kBrowse, kFollow, kProject };

class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name keeps the directories of different tests apart, and the removal below clears
    // whatever an aborted run left behind.
    root_ = fs::temp_directory_path() /
            ("pellio-handle-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "proj");
    fake_ = std::make_shared<FakeCaller>();
    // Defaults for every test: an empty listing and no trusted project. A test that needs more
    // overwrites the entry before it sends its request.
    fake_->OnJson("thread/list", R"({"data":[],"nextCursor":null})");
    fake_->OnJson("config/read", R"({"config":{"projects":{}}})");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::shared_ptr<Client> make(Mode m) {
    Client::Options o;
    o.dirs = pseudoDirs::from((root_ / "cfg").string(), (root_ / "cache").string());
    std::vector<std::string> projects;
    if (m == Mode::kProject) projects.push_back((root_ / "proj").string());
    auto c = Client::withCaller(loop_.ex(), fake_, projects, m == Mode::kFollow, o);
    EXPECT_TRUE(c);
    return *c;
  }

  // Builds a new client for each request, so nothing held in a client's memory carries over
  // between cases. The fake is shared, so its recorded calls add up over the whole test.
  rpc::Response handle(Mode m, rpc::Request r) {
    auto c = make(m);
    return loop_.Run(c->Handle(Context::Root(), std::move(r)));
  }

  Loop loop_;
  fs::path root_;
  std::shared_ptr<FakeCaller> fake_;
};

rpc::Request req(std::string op) {
  rpc::Request r;
  r.Op = std::move(op);
  return r;
}

TEST_F(HandleTest, RefusesBeforeAnyWork) {
  struct Case {
    const char* name;
    Mode mode;
    rpc::Request r;
    std::string_view want;
  };
  std::vector<Case> cases;
  // Sets the operation first and then lets the case edit the request. The expected texts can be
  // kept as views because they refer to constants that live as long as the program.
  auto add = [&](const char* name, Mode mode, std::function<void(rpc::Request&)> edit,
                 std::string op, std::string_view want) {
    rpc::Request r = req(op);
    edit(r);
    cases.push_back({name, mode, r, want});
  };
  auto thread = [](rpc::Request& r) { r.Thread = "t"; };
  add("list with thread", Mode::kFollow, thread, "list", kInvalid);
  add(
      "read without thread", Mode::kFollow, [](auto&) {}, "read", kInvalid);
  add(
      "read with offset", Mode::kFollow,
      [](auto& r) {
        r.Thread = "t";
        r.Offset = 1;
      },
      "read", kInvalid);
  add(
      "read with upload name", Mode::kBrowse,
      [](auto& r) {
        r.Thread = "t";
        r.Name = "n";
      },
      "read", kInvalid);
  // One character above the limit, like the cursor, text and thread cases below;
  // LimitsAreInclusive sends the longest accepted lengths.
  add(
      "search 513", Mode::kFollow, [](auto& r) { r.Search = std::string(513, 's'); }, "list",
      kInvalid);
  add(
      "cursor 4097", Mode::kFollow, [](auto& r) { r.Cursor = std::string(4097, 'c'); }, "list",
      kInvalid);
  add(
      "text 65537", Mode::kFollow,
      [](auto& r) {
        r.Thread = "t";
        r.Text = std::string(65537, 'x');
      },
      "read", kInvalid);
  add(
      "thread 129", Mode::kFollow, [](auto& r) { r.Thread = std::string(129, 't'); }, "read",
      kInvalid);
  // The malformed project decides here: a well-formed "create" in this mode gets kBrowse, as a
  // later case shows, so the project's length is checked before the mode.
  add(
      "project 63 even browse-only", Mode::kBrowse,
      [](auto& r) {
        r.Project = std::string(63, 'a');
        r.Text = "x";
      },
      "create", kInvalid);
  add(
      "project on list", Mode::kFollow, [](auto& r) { r.Project = std::string(64, 'a'); }, "list",
      kInvalid);
  add(
      "attachment on read", Mode::kFollow,
      [](auto& r) {
        r.Thread = "t";
        r.Attachment = "u";
      },
      "read", kInvalid);
  add(
      "attachment browse-only", Mode::kBrowse,
      [](auto& r) {
        r.Thread = "t";
        r.Attachment = "u";
      },
      "send", kBrowse);
  add(
      "attachment archived", Mode::kFollow,
      [](auto& r) {
        r.Thread = "t";
        r.Attachment = "u";
        r.Archived = true;
      },
      "send", kBrowse);
  // This mode may send, so the request passes the permission check and fails only when the
  // attachment is looked up. That still happens without a call to the app-server.
  add(
      "attachment unknown", Mode::kProject,
      [](auto& r) {
        r.Thread = "t";
        r.Attachment = "u";
      },
      "send", kAttachment);
  add(
      "projects browse-only", Mode::kBrowse, [](auto&) {}, "projects", kBrowse);
  add(
      "projects archived", Mode::kFollow, [](auto& r) { r.Archived = true; }, "projects", kInvalid);
  add(
      "projects allow", Mode::kProject, [](auto& r) { r.Allow = true; }, "projects", kInvalid);
  add(
      "projects search", Mode::kFollow, [](auto& r) { r.Search = "s"; }, "projects", kInvalid);
  add(
      "create browse-only", Mode::kBrowse, [](auto& r) { r.Text = "x"; }, "create", kBrowse);
  add(
      "create with turn", Mode::kFollow,
      [](auto& r) {
        r.Text = "x";
        r.Turn = "t";
      },
      "create", kInvalid);
  // The same request gets kInvalid in follow mode in the last case. For uploads the mode is
  // therefore judged before the remaining fields, unlike the project length above.
  add(
      "upload browse-only", Mode::kBrowse, [](auto& r) { r.Upload = "u"; }, "upload", kBrowse);
  add(
      "cancelUpload browse-only", Mode::kBrowse, [](auto& r) { r.Upload = "u"; }, "cancelUpload",
      kBrowse);
  // Operation names are matched exactly, so the upper-case spelling is unknown.
  add(
      "unknown op", Mode::kFollow, [](auto&) {}, "LIST", kInvalid);
  add(
      "upload", Mode::kFollow, [](auto& r) { r.Upload = "u"; }, "upload", kInvalid);

  // The fake records a call before it decides on an answer, so the empty record checked after this
  // loop rules out even calls that failed.
  for (const auto& c : cases) {
    rpc::Response r = handle(c.mode, c.r);
    EXPECT_EQ(r.Error, c.want) << c.name;
    EXPECT_FALSE(r.CanSend) << c.name;
  }
  // None of them reached the app-server.
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(HandleTest, LimitsAreInclusive) {
  rpc::Request r = req("list");
  r.Search = std::string(512, 's');
  r.Cursor = std::string(4096, 'c');
  EXPECT_EQ(handle(Mode::kBrowse, r).Error, "");
  rpc::Request rd = req("read");
  rd.Thread = std::string(128, 't');
  rd.Text = std::string(65536, 'x');
  fake_->OnJson("thread/list", R"({"data":[]})");
  // The fixed sentence for an unknown conversation proves that both limits were accepted: the
  // router got as far as searching for the thread and found nothing in the empty listing.
  EXPECT_EQ(handle(Mode::kBrowse, rd).Error, "未找到可访问的会话，请刷新列表");
}

TEST_F(HandleTest, EndedBridgeAnswersUnavailable) {
  fake_->SetEnded(true);
  // The bare "upload" names no upload, yet gets the same answer as the others, since the ended
  // bridge is noticed first.
  for (std::string op : {"list", "upload", "projects"}) {
    EXPECT_EQ(handle(Mode::kFollow, req(op)).Error,
              "无法连接电脑上的 Codex，请检查安装或重启连接器")
        << op;
  }
  // The fake would have recorded a call even after SetEnded, so the router itself must have
  // stopped.
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(HandleTest, TimeLimitCoversTheWork) {
  Client::Options o;
  o.requestTimeout = std::chrono::milliseconds(1);
  auto c = Client::withCaller(loop_.ex(), fake_, {}, true, o);
  ASSERT_TRUE(c);
  // "thread/read" outlasts the limit; the listing after it sees it ended.
  rpc::Request r = req("read");
  r.Thread = "t";
  fake_->OnJson("thread/list", R"({"data":[{"id":"other"}]})");
  fake_->On("thread/read", [](const json::object&) -> Result<json::value> {
    // Blocks one of the Loop's two threads for 20 ms against a limit of 1 ms, and leaves the other
    // thread free to run meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return json::parse(R"({"thread":{"id":"t","cwd":"/x"}})");
  });
  auto resp = loop_.Run((*c)->Handle(Context::Root(), r));
  EXPECT_EQ(resp.Error, "电脑上的 Codex 未及时响应，请刷新会话确认进度");
}

TEST_F(HandleTest, ListParameters) {
  struct Case {
    const char* name;
    bool archived;
    std::string cursor, search;
    // An empty optional means that the key must be left out of the parameters altogether, not sent
    // as null or as an empty string. A search of blanks alone, ideographic ones included,
    // therefore counts as no search.
    std::optional<std::string> wantCursor, wantSearch;
  } cases[] = {
      {"plain", false, "", "", std::nullopt, std::nullopt},
      {"blank search", true, "", " \t ", std::nullopt, std::nullopt},
      {"trimmed search and cursor", false, "cur", "  foo bar ", "cur", "foo bar"},
      {"ideographic spaces", false, "", "\u3000\u3000", std::nullopt, std::nullopt},
      {"trimmed of ideographic spaces", false, "", "\u3000代码\u3000", std::nullopt, "代码"},
  };
  for (const auto& c : cases) {
    // Each case has its own fake, so exactly one recorded call is expected and calls[0] belongs to
    // this case.
    auto fake = std::make_shared<FakeCaller>();
    fake->OnJson("thread/list", R"({"data":[]})");
    auto cl = Client::withCaller(loop_.ex(), fake, {}, false, Client::Options{});
    rpc::Request r = req("list");
    r.Archived = c.archived;
    r.Cursor = c.cursor;
    r.Search = c.search;
    rpc::Response resp = loop_.Run((*cl)->Handle(Context::Root(), r));
    EXPECT_EQ(resp.Error, "") << c.name;
    EXPECT_TRUE(resp.Threads.empty()) << c.name;
    auto calls = fake->Calls();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    const json::object& p = calls[0].params;
    EXPECT_EQ(p.at("limit").to_number<int>(), 30);
    EXPECT_EQ(p.at("sortKey"), "updated_at");
    EXPECT_EQ(p.at("sortDirection"), "desc");
    EXPECT_EQ(p.at("archived").as_bool(), c.archived);
    // The key must be present with an empty array, because at() throws when it is missing.
    EXPECT_TRUE(p.at("modelProviders").as_array().empty());
    // JSON arrays compare element by element, so the order of the kinds matters too.
    EXPECT_EQ(p.at("sourceKinds"), json::parse(R"(["cli","vscode","appServer","exec","unknown"])"));
    EXPECT_EQ(p.contains("cursor"), c.wantCursor.has_value()) << c.name;
    // The value is read only when the key is expected, since at() on an absent key would throw and
    // end the test early.
    if (c.wantCursor) {
      EXPECT_EQ(p.at("cursor").as_string(), *c.wantCursor);
    }
    EXPECT_EQ(p.contains("searchTerm"), c.wantSearch.has_value()) << c.name;
    if (c.wantSearch) {
      EXPECT_EQ(p.at("searchTerm").as_string(), *c.wantSearch);
    }
  }
}

TEST_F(HandleTest, ListFiltersAndSummarises) {
  // Five records go in and two come out: "b" has a parent, "c" is a subagent whatever the letter
  // case, and "d" is ephemeral.
  fake_->OnJson("thread/list", R"({"data":[
      {"id":"a","name":null,"preview":"hello","cwd":"/srv/a","updatedAt":7,"status":{"type":"active"},"source":"vscode"},
      {"id":"b","parentThreadId":"a","preview":"child"},
      {"id":"c","threadSource":"SUBAGENT"},
      {"id":"d","ephemeral":true},
      {"id":"e","name":"  named ","cwd":"relative/dir","status":{"type":"notLoaded"}}
    ],"nextCursor":"n1"})");
  rpc::Request r = req("list");
  // The records say nothing about being archived, so the flag in both results comes from the
  // request.
  r.Archived = true;
  rpc::Response resp = handle(Mode::kBrowse, r);
  ASSERT_EQ(resp.Error, "");
  ASSERT_EQ(resp.Threads.size(), 2u);
  // The null name falls back to the preview "hello", and the status "active" becomes the running
  // flag.
  EXPECT_EQ(resp.Threads[0], (rpc::Thread{"a", "hello", "/srv/a", 7, true, true}));
  // The name is trimmed to "named", the missing update time becomes 0, and "notLoaded" does not
  // count as running.
  EXPECT_EQ(resp.Threads[1], (rpc::Thread{"e", "named", "relative/dir", 0, false, true}));
  EXPECT_EQ(resp.Next, "n1");
}

TEST_F(HandleTest, ListErrorIsTheCallsMessage) {
  // The error's own text reaches the phone unchanged, with no general sentence put in its place.
  fake_->OnError("thread/list", errNotAnswered());
  EXPECT_EQ(handle(Mode::kFollow, req("list")).Error, errNotAnswered().Text());
}

}  // namespace
}  // namespace pellio::codex
