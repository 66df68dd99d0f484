// The channel against a scripted stand-in for the app-server, for the answers
// the real one never gives: string ids, answers without result or error,
// out-of-order answers, lines at the size limit, a child that dies mid-call
// or ignores the end of its input.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "codex/channel.h"
#include "codex/client.h"
#include "codex/client_testing.h"
#include "codex_fixture.h"

namespace pellio::codex {
namespace {

using namespace asio::experimental::awaitable_operators;

std::string FakeScript() {
  return std::string(PELLIO_SOURCE_DIR) + "/tests/codex/fake_app_server.py";
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class FakeAppServer : public ::testing::Test {
 protected:
  Channel::Options Options(const std::string& mode) {
    Channel::Options o;
    o.program = fixture::Python();
    o.leadingArgs = {FakeScript(), mode, record_};
    return o;
  }
  std::shared_ptr<Channel> Start(Channel::Options o) {
    auto ch = io_.Await(Channel::start(io_.executor(), Context::Root(), std::move(o)));
    EXPECT_TRUE(ch) << ch.error().Text();
    return ch ? *ch : nullptr;
  }
  Result<json::value> Call(const std::shared_ptr<Channel>& ch, std::string method,
                           json::object params = {}, ContextPtr ctx = Context::Root()) {
    return io_.Await(ch->call(ctx, std::move(method), std::move(params)));
  }

  fixture::IoThreads io_;
  fixture::TempDir tmp_;
  std::string record_ = tmp_ / "record.jsonl";
};

TEST_F(FakeAppServer, SendsFixedArgumentsHandshakeAndSortedLines) {
  auto ch = Start(Options("plain"));
  ASSERT_TRUE(ch);
  json::object params{{"b", 1}, {"a", json::object{{"d", 2}, {"c", 3}}}};
  auto r = Call(ch, "thread/list", params);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(json::serialize(*r), R"({"echo":"thread/list","params":{"a":{"c":3,"d":2},"b":1}})");
  io_.Await(ch->Close());

  auto lines = ReadLines(record_);
  ASSERT_GE(lines.size(), 4u);
  json::array want_args;
  for (const auto& a : appServerArgs()) want_args.emplace_back(a);
  EXPECT_EQ(want_args.size(), 17u);
  EXPECT_EQ(json::parse(lines[0]), json::value(want_args));
  EXPECT_EQ(want_args[4].as_string(), "sandbox_mode=\"workspace-write\"");
  EXPECT_EQ(lines[1],
            R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true,)"
            R"("optOutNotificationMethods":["item/reasoning/textDelta",)"
            R"("item/reasoning/summaryTextDelta","item/reasoning/summaryPartAdded",)"
            R"("item/commandExecution/outputDelta","item/fileChange/outputDelta",)"
            R"("item/agentMessage/delta"]},"clientInfo":{"name":"pellio","title":"Pellio",)"
            R"("version":"1.0"}}})");
  EXPECT_EQ(lines[2], R"({"method":"initialized"})");
  EXPECT_EQ(lines[3], R"({"id":2,"method":"thread/list","params":{"a":{"c":3,"d":2},"b":1}})");
}

TEST_F(FakeAppServer, AnswerFormsMapToResultsAndFixedErrors) {
  struct Case {
    std::string mode, method;
    const Error* want_error;  // null: success
    std::string want_result;
  };
  const std::vector<Case> cases = {
      {"null-result", "thread/list", nullptr, "null"},
      {"error-null", "thread/list", nullptr, R"({"ok":true})"},
      {"no-result", "thread/list", &errUnprocessed(), ""},
      {"resume-busy", "thread/resume", &errResumeBusy(), ""},
      {"resume-busy", "thread/start", &errUnprocessed(), ""},
      {"no-result", "thread/resume", &errResumeFailed(), ""},
      // An id written as a string never completes the call: it runs into the
      // caller's limit, and the answer is dropped.
      {"string-id", "thread/list", &errNotAnswered(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.method);
    auto ch = Start(Options(c.mode));
    ASSERT_TRUE(ch);
    // Only the call that can never be answered gets a limit.
    ContextPtr ctx = Context::Root();
    if (c.want_error == &errNotAnswered())
      ctx = Context::WithTimeout(ctx, io_.executor(), std::chrono::milliseconds(300));
    auto r = Call(ch, c.method, {}, ctx);
    if (c.want_error == nullptr) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(json::serialize(*r), c.want_result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(*c.want_error)) << r.error().Text();
    }
    EXPECT_FALSE(ch->ended());
    io_.Await(ch->Close());
  }
}

TEST_F(FakeAppServer, RefusesWhatCannotBeSentAndCallersAlreadyGone) {
  auto ch = Start(Options("plain"));
  ASSERT_TRUE(ch);
  auto bad = Call(ch, "thread/list", {{"x", std::numeric_limits<double>::infinity()}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(errInvalidRequest()));

  auto gone = Context::WithCancel(Context::Root());
  gone->Cancel();
  auto late = Call(ch, "thread/list", {}, gone);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(errNotAnswered()));
  // Neither broke the channel.
  EXPECT_TRUE(Call(ch, "thread/list"));
  io_.Await(ch->Close());
}

TEST_F(FakeAppServer, AnswersOutOfOrderReachTheirOwnCalls) {
  auto ch = Start(Options("reverse"));
  ASSERT_TRUE(ch);
  auto both = io_.Await([&]() -> awaitable<std::tuple<Result<json::value>, Result<json::value>>> {
    co_return co_await (ch->call(Context::Root(), "first", {}) &&
                        ch->call(Context::Root(), "second", {}));
  }());
  auto& [a, b] = both;
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->at("echo"), "first");
  EXPECT_EQ(b->at("echo"), "second");
  io_.Await(ch->Close());
}

TEST_F(FakeAppServer, ChildDyingFailsWaitingAndLaterCalls) {
  auto ch = Start(Options("die"));
  ASSERT_TRUE(ch);
  // No time limit: only the channel's end can release this call.
  auto r = Call(ch, "thread/list");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errUnavailable()));
  io_.Await(ch->done());
  EXPECT_TRUE(ch->ended());
  auto later = Call(ch, "thread/list");
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(errUnavailable()));
  auto w = io_.Await(ch->write(Context::Root(), json::object{{"method", "x"}}));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(errUnavailable()));
}

TEST_F(FakeAppServer, LinesUpToTheLargestBufferAreReadLongerOnesEndTheChannel) {
  struct Case {
    size_t first, max, line;  // buffer sizes and the line's length with its line feed
    bool read;
  };
  const std::vector<Case> cases = {
      {16, 128, 128, true},   // grows 16, 32, 64, 128 and fits exactly
      {16, 128, 129, false},  // one byte more than the largest buffer
      {16, 100, 100, true},   // the last step is capped at the maximum
      {Channel::kFirstLineBufferBytes, Channel::kMaxLineBufferBytes, Channel::kMaxLineBufferBytes,
       true},
      {Channel::kFirstLineBufferBytes, Channel::kMaxLineBufferBytes,
       Channel::kMaxLineBufferBytes + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.line) + " bytes into " + std::to_string(c.max));
    auto o = Options("long=" + std::to_string(c.line));
    o.firstLineBufferBytes = c.first;
    o.maxLineBufferBytes = c.max;
    std::mutex mu;
    size_t got = 0;
    o.handlers.notify = [&](packet p) -> awaitable<void> {
      std::lock_guard lock(mu);
      if (p.method == "long") got = p.params->as_string().size();
      co_return;
    };
    auto ch = Start(o);
    ASSERT_TRUE(ch);
    auto r = Call(ch, "thread/list");
    if (c.read) {
      EXPECT_TRUE(r);
      std::lock_guard lock(mu);
      EXPECT_EQ(got, c.line - 1 - std::string_view(R"({"method":"long","params":""})").size());
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(errUnavailable()));
      EXPECT_TRUE(ch->ended());
    }
    io_.Await(ch->Close());
  }
}

TEST_F(FakeAppServer, RoutesNotificationsAndServerRequestsSkipsNoise) {
  auto ch = Start(Options("noise"));
  ASSERT_TRUE(ch);
  std::mutex mu;
  std::vector<std::string> notes, requests;
  std::weak_ptr<Channel> weak = ch;
  ch->setHandlers(handlerSet{
      .notify = [&](packet p) -> awaitable<void> {
        std::lock_guard lock(mu);
        notes.push_back(p.method);
        co_return;
      },
      .request = [&, weak](packet p) -> awaitable<void> {
        {
          std::lock_guard lock(mu);
          requests.push_back(p.method + " " + p.idKey());
        }
        auto c = weak.lock();
        json::object answer;
        answer["id"] = *p.id;  // the request's id, copied as it came
        answer["result"] = json::object{{"decision", "decline"}};
        (void)co_await c->write(Context::Root(), std::move(answer));
      },
  });
  auto r = Call(ch, "thread/list");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(json::serialize(r->at("answer")), R"({"id":"srv-1","result":{"decision":"decline"}})");
  std::lock_guard lock(mu);
  EXPECT_EQ(notes, std::vector<std::string>{"note/one"});
  EXPECT_EQ(requests, std::vector<std::string>{"item/commandExecution/requestApproval \"srv-1\""});
  io_.Await(ch->Close());
}

TEST_F(FakeAppServer, CloseKillsAChildThatIgnoresTheEndOfItsInput) {
  auto o = Options("linger");
  o.killGrace = std::chrono::milliseconds(100);
  auto ch = Start(o);
  ASSERT_TRUE(ch);
  ASSERT_TRUE(Call(ch, "thread/list"));
  io_.Await(ch->Close());  // returns only once the child has been reaped
  EXPECT_TRUE(ch->ended());
}

TEST_F(FakeAppServer, HandshakeFailuresCloseTheChildAndReportTheCallsError) {
  using std::chrono::milliseconds;
  struct Case {
    std::string mode;
    Clock::duration limit;  // only "silent" may run into it
    const Error* want;
  };
  const std::vector<Case> cases = {
      {"silent", milliseconds(300), &errNotAnswered()},             // no answer within the limit
      {"bad-init", Channel::kHandshakeTimeout, &errUnprocessed()},  // an answer of the wrong form
      {"exit", Channel::kHandshakeTimeout, &errUnavailable()},      // gone before answering
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto o = Options(c.mode);
    o.handshakeTimeout = c.limit;
    o.killGrace = milliseconds(100);
    // Start returns only after the child has been waited for.
    auto ch = io_.Await(Channel::start(io_.executor(), Context::Root(), o));
    ASSERT_FALSE(ch);
    EXPECT_TRUE(ch.error().Is(*c.want)) << ch.error().Text();
  }
}

TEST_F(FakeAppServer, AFullInputQueueHoldsWritersUntilTheirOwnLimit) {
  auto o = Options("deaf");
  o.killGrace = std::chrono::milliseconds(100);
  auto ch = Start(o);
  ASSERT_TRUE(ch);
  // The child reads nothing more: the pipe, then the queue of 32 lines fill
  // up, and a writer finally runs into its own limit.
  const std::string big(100 * 1024, 'x');
  std::optional<Error> failed;
  int queued = 0;
  for (; queued < 1000 && !failed; ++queued) {
    auto ctx =
        Context::WithTimeout(Context::Root(), io_.executor(), std::chrono::milliseconds(200));
    auto st = io_.Await(ch->write(ctx, json::object{{"method", "fill"}, {"params", big}}));
    if (!st) failed = st.error();
  }
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->Is(errNotAnswered())) << failed->Text();
  EXPECT_GE(queued, static_cast<int>(Channel::kSendQueueLines));
  EXPECT_FALSE(ch->ended());  // a slow child is not a dead one
  io_.Await(ch->Close());     // the blocked writer does not hold up the end
}

// An answer to Codex's own request that cannot be queued ends the bridge:
// Codex would otherwise wait for it forever while every phone request
// looked answerable.
TEST_F(FakeAppServer, AnAnswerToCodexThatCannotBeQueuedEndsTheBridge) {
  Client::Options o;
  o.channel = Options("ask-deaf");
  o.channel.killGrace = std::chrono::milliseconds(100);
  auto cl = io_.Await(Client::New(io_.executor(), Context::Root(), {}, false, o));
  ASSERT_TRUE(cl) << cl.error().Text();
  Caller& ch = clientTesting::caller(**cl);
  ASSERT_TRUE(io_.Await(ch.write(Context::Root(), json::object{{"method", "go"}})));
  // The child reads no more: fill the pipe and the queue until a writer
  // runs into its own limit, then let the child ask.
  const std::string big(100 * 1024, 'x');
  bool full = false;
  for (int i = 0; i < 1000 && !full; ++i) {
    auto ctx =
        Context::WithTimeout(Context::Root(), io_.executor(), std::chrono::milliseconds(200));
    full = !io_.Await(ch.write(ctx, json::object{{"method", "fill"}, {"params", big}}));
  }
  ASSERT_TRUE(full);
  ASSERT_FALSE(ch.ended());
  std::ofstream(record_ + ".go") << "";
  EXPECT_TRUE(test::Eventually([&] { return ch.ended(); }));
  io_.Await((*cl)->Close());
}

TEST(Packet, DecodesMembersInAnyCaseAndKeepsNulls) {
  // An answer whose item holds tool arguments nested `depth` levels deep.
  auto nested = [](int depth) {
    return R"({"id":5,"result":{"data":[{"item":{"arguments":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}}]}}";
  };
  struct Case {
    std::string line;
    bool ok;
    std::string method, id_key;
    bool has_result, has_error;
  };
  const std::vector<Case> cases = {
      {R"({"ID":7,"Result":{"a":1}})", true, "", "7", true, false},
      {R"({"id":7,"result":null})", true, "", "7", true, false},
      {R"({"id":"7","result":{}})", true, "", "\"7\"", true, false},
      {R"({"id":7.0,"result":{}})", true, "", "7E0", true, false},
      {R"({"Method":"turn/started","PARAMS":{}})", true, "turn/started", "", false, false},
      {R"({"id":null,"method":"x"})", true, "x", "null", false, false},
      {R"({"id":3,"error":null,"result":1})", true, "", "3", true, true},
      {R"({"method":5})", false, "", "", false, false},
      {R"([1,2])", false, "", "", false, false},
      {R"({"id":1} trailing)", false, "", "", false, false},
      {"", false, "", "", false, false},
      {nested(40), true, "", "5", true, false},
      {nested(1000), true, "", "5", true, false},
      {nested(5000), false, "", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto p = decodePacket(c.line);
    ASSERT_EQ(p.has_value(), c.ok);
    if (!p) continue;
    EXPECT_EQ(p->method, c.method);
    EXPECT_EQ(p->idKey(), c.id_key);
    EXPECT_EQ(p->result.has_value(), c.has_result);
    EXPECT_EQ(p->error.has_value(), c.has_error);
  }
}

}  // namespace
}  // namespace pellio::codex
