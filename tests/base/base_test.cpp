#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/origin.h"
#include "base/queue.h"
#include "base/text.h"
#include "support/run.h"

namespace pellio {
namespace {

using namespace std::chrono_literals;

TEST(Error, IdentityNotText) {
  Error a = Error::New("x");
  Error b = Error::New("x");
  EXPECT_TRUE(a.Is(a));
  EXPECT_FALSE(a.Is(b));
  Error w = Error::Wrap("outer", a);
  EXPECT_TRUE(w.Is(a));
  EXPECT_FALSE(a.Is(w));
  EXPECT_EQ(w.Text(), "outer");
}

TEST(Context, CancelPropagatesToChildrenOnly) {
  auto root = Context::Root();
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithCancel(child);
  child->Cancel();
  EXPECT_FALSE(root->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_TRUE(grandchild->Err()->Is(errCanceled()));
  // A child made from a done parent starts done.
  EXPECT_TRUE(Context::WithCancel(child)->Done());
}

TEST(Context, DeadlineCancelsWithDeadlineExceeded) {
  asio::io_context io;
  auto root = Context::Root();
  auto ctx = Context::WithTimeout(root, io.get_executor(), 5ms);
  ASSERT_TRUE(ctx->deadline().has_value());
  io.run();
  ASSERT_TRUE(ctx->Done());
  EXPECT_TRUE(ctx->Err()->Is(errDeadlineExceeded()));
  EXPECT_FALSE(root->Done());
}

// A deadline child made while another thread cancels its parent, on an
// executor that several threads run: the child ends up done, and its timer
// is touched by one thread at a time (what a thread checker verifies).
TEST(Context, DeadlineChildOfAParentCancelledElsewhere) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < 3; ++i) runners.emplace_back([&io] { io.run(); });
  for (int round = 0; round < 2000; ++round) {
    auto parent = Context::Root();
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      while (!go.load()) {
      }
      parent->Cancel();
    });
    go = true;
    auto child = Context::WithTimeout(parent, io.get_executor(), 1h);
    canceller.join();
    EXPECT_TRUE(child->Done());
  }
  work.reset();
  for (auto& t : runners) t.join();
}

TEST(Context, SleepEndsEarlyOnCancel) {
  auto ctx = Context::Root();
  auto st = test::RunSync([&]() -> awaitable<Status> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, 5ms);
    t.async_wait([ctx](auto) { ctx->Cancel(); });
    co_return co_await Sleep(ctx, 1h);
  }());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errCanceled()));
}

TEST(Queue, ReceiveOutcomes) {
  auto ctx = Context::Root();
  Queue<int> q(1);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_FALSE(q.TrySend(2));  // full
  auto r = test::RunSync(q.Receive(ctx, 1s));
  EXPECT_EQ(r.value(), 1);

  r = test::RunSync(q.Receive(ctx, 5ms));
  EXPECT_TRUE(r.error().Is(TimedOut()));

  // Buffered items survive Close; then QueueClosed.
  q.TrySend(7);
  q.Close();
  EXPECT_FALSE(q.TrySend(8));
  r = test::RunSync(q.Receive(ctx));
  EXPECT_EQ(r.value(), 7);
  r = test::RunSync(q.Receive(ctx));
  EXPECT_TRUE(r.error().Is(QueueClosed()));
}

TEST(Queue, CancellationWakesWaitingReceiver) {
  auto ctx = Context::Root();
  Queue<int> q(1);
  asio::io_context io;
  auto fut = asio::co_spawn(
      io, [&]() -> awaitable<Result<int>> { co_return co_await q.Receive(ctx); }, asio::use_future);
  std::thread canceller([&] {
    std::this_thread::sleep_for(5ms);
    ctx->Cancel();
  });
  io.run();
  // Cancel may still hold the receiver's waker, which needs `io` to go.
  canceller.join();
  auto r = fut.get();
  EXPECT_TRUE(r.error().Is(errCanceled()));
}

TEST(Queue, SenderWaitsForRoomAcrossThreads) {
  auto ctx = Context::Root();
  Queue<int> q(1);
  constexpr int kItems = 2000;
  asio::io_context io;
  auto sent = asio::co_spawn(
      io,
      [&]() -> awaitable<Status> {
        for (int i = 0; i < kItems; ++i) {
          auto st = co_await q.Send(ctx, i);
          if (!st) co_return st;
        }
        co_return Ok();
      },
      asio::use_future);
  int sum = 0;
  std::thread consumer([&] {
    asio::io_context io2;
    asio::co_spawn(
        io2,
        [&]() -> awaitable<void> {
          for (int i = 0; i < kItems; ++i) sum += (co_await q.Receive(ctx, 10s)).value();
        },
        asio::detached);
    io2.run();
  });
  io.run();
  consumer.join();
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(sum, kItems * (kItems - 1) / 2);
}

TEST(Text, Utf8Rules) {
  struct Case {
    std::string in;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{{"abc", true},
                                         {"中文", true},
                                         {"\xC0\x80", false},
                                         {"\xED\xA0\x80", false},
                                         {"\xF4\x90\x80\x80", false},
                                         {"\xE4\xB8", false},
                                         {"😀", true}}) {
    EXPECT_EQ(ValidUtf8(c.in), c.valid) << c.in;
  }
  EXPECT_EQ(CodePoints("a中😀"), 3u);
}

// Long texts are checked eight bytes at a time: a bad byte must be found
// wherever it falls in a word, and a good sequence across words kept.
TEST(Text, Utf8RulesHoldAtEveryOffsetOfALongText) {
  for (std::string_view bad : {"\xC0\x80", "\xFF", "\xE4\xB8", "\x80"}) {
    for (size_t at = 0; at < 20; ++at) {
      std::string s(24, 'a');
      s.replace(at, bad.size(), bad);
      EXPECT_FALSE(ValidUtf8(s)) << "at " << at;
    }
  }
  for (size_t at = 0; at < 20; ++at) {
    std::string s(24, 'a');
    s.replace(at, 4, "😀");
    EXPECT_TRUE(ValidUtf8(s)) << "at " << at;
  }
}

TEST(Text, ShortenNeverSplitsACharacter) {
  std::string s = "ab中文";  // 2 + 3 + 3 bytes
  EXPECT_EQ(Shorten(s, 8), s);
  EXPECT_EQ(Shorten(s, 7), "ab中" + std::string(kShortenedSuffix));
  EXPECT_EQ(Shorten(s, 4), "ab" + std::string(kShortenedSuffix));
  EXPECT_EQ(Shorten(s, 0), std::string(kShortenedSuffix));
}

TEST(Json, EscapesHtmlAndRefusesNonFinite) {
  json::object o;
  o["a<b"] = "x>y&z";
  EXPECT_EQ(WriteJson(o).value(), R"({"a\u003cb":"x\u003ey\u0026z"})");
  EXPECT_EQ(WriteJson(o, false).value(), R"({"a<b":"x>y&z"})");
  o["n"] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(WriteJson(o));
}

// The writer spells every value as the library's serializer does, the HTML
// characters escaped afterwards: readers on the other side compare texts.
TEST(Json, WritesWhatTheLibraryWritesWithHtmlEscaped) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  json::object inner;
  inner[every_byte] = every_byte;
  inner["empty"] = json::object();
  inner["none"] = json::array();
  json::array numbers = {0,
                         -1,
                         std::numeric_limits<int64_t>::min(),
                         std::numeric_limits<int64_t>::max(),
                         std::numeric_limits<uint64_t>::max(),
                         1.5,
                         -0.0,
                         1e300,
                         0.1};
  json::object o;
  o["op"] = "upload";
  o["data"] = std::string(40000, 'Q') + "<&>";
  o["numbers"] = numbers;
  o["flags"] = json::array{true, false, nullptr};
  o["inner"] = inner;
  o["list"] = json::array{inner, json::array{json::array{}}, ""};
  for (const json::value& v : {json::value(o), json::value(numbers), json::value("a<b"),
                               json::value(nullptr), json::value(7)}) {
    const std::string library = json::serialize(v);
    EXPECT_EQ(WriteJson(v).value(), escapeHtmlInJson(library));
    EXPECT_EQ(WriteJson(v, false).value(), library);
  }
}

// The strict reader refuses a key named twice in one object, wherever the
// object sits and however the key is spelled, and otherwise reads what the
// library's own parser reads.
// The escaping of one byte, whatever its place among plain bytes.
TEST(Json, StringEscapesHoldAtEveryOffsetOfALongText) {
  struct Case {
    char c;
    std::string_view escaped;
  } cases[] = {{'"', "\\\""},       {'\\', "\\\\"},   {'\n', "\\n"},    {'\x01', "\\u0001"},
               {'\x1f', "\\u001f"}, {'<', "\\u003c"}, {'>', "\\u003e"}, {'&', "\\u0026"},
               {' ', " "},          {'\x7f', "\x7f"}, {'\xe4', "\xe4"}};
  // Long enough for two whole blocks of the widest scan and a tail.
  constexpr size_t kLength = 41;
  for (const Case& c : cases) {
    for (size_t at = 0; at < kLength; ++at) {
      std::string s(kLength, 'a');
      s[at] = c.c;
      std::string out;
      AppendJsonString(out, s);
      std::string want = "\"" + std::string(at, 'a') + std::string(c.escaped) +
                         std::string(kLength - 1 - at, 'a') + "\"";
      EXPECT_EQ(out, want) << "byte " << static_cast<int>(c.c) << " at " << at;
    }
  }
}

TEST(Json, ParseRefusesAKeyNamedTwice) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"owner":5,"secret":"s"})", true},
      {R"({"a":{"k":1},"b":{"k":2},"c":[{"k":1},{"k":2}]})", true},  // one per object
      {R"({"owner":5,"owner":0})", false},
      {R"({"owner":5,"\u006fwner":0})", false},  // the same key once decoded
      {R"({"a":{"k":1,"k":1}})", false},
      {R"([1,{"x":[{"k":null,"k":null}]}])", false},
      {R"({"a":1} {"a":1})", false},  // trailing data
      {R"({"a":1)", false},
      {"{\"a\":\"\xFF\"}", false},  // invalid UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    boost::system::error_code ec;
    ParseArena arena;
    json::value v = ParseJson(c.text, ec, arena.Storage());
    EXPECT_EQ(!ec, c.ok) << ec.message();
    if (c.ok) {
      EXPECT_EQ(v, json::parse(c.text));
    }
  }
  boost::system::error_code ec;
  ParseJson(R"({"k":1,"k":2})", ec);
  EXPECT_EQ(ec, errDuplicateKey());
}

}  // namespace
}  // namespace pellio

namespace pellio {
namespace {

// The one origin parser: what it splits out, and what it refuses whatever the
// caller's own rules would say.
TEST(Origin, SplitsOnlyExactOrigins) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view host, port, portOrDefault;
    bool ipv6 = false;
  };
  const Case cases[] = {
      {"https://relay.example", true, "relay.example", "", "443"},
      {"HTTP://Relay.Example:8080", true, "Relay.Example", "8080", "8080"},
      {"http://[::1]:9", true, "::1", "9", "9", true},
      {"https://[::1]", true, "::1", "", "443", true},
      {"https://电脑.example", true, "电脑.example", "", "443"},
      {"https://relay.example/", false},
      {"https://relay.example/x", false},
      {"https://relay.example?", false},
      {"https://relay.example#x", false},
      {"https://user@relay.example", false},
      {"https://relay%2eexample", false},
      {"https://relay.example\\x", false},
      {"https://relay.example:", false},
      {"https://relay.example:0", false},
      {"https://relay.example:65536", false},
      {"https://relay.example:123456", false},
      {"https://[::1", false},
      {"https://[relay.example]", false},
      {"https://[::1]x", false},
      {"https://a:b:1", false},
      {"https://", false},
      {"https://:443", false},
      {"relay.example", false},
      {"1http://relay.example", false},
      {"://relay.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto o = ParseOrigin(c.text);
    ASSERT_EQ(o.has_value(), c.ok);
    if (!o) continue;
    EXPECT_EQ(o->host, c.host);
    EXPECT_EQ(o->port, c.port);
    EXPECT_EQ(o->PortOrDefault(), c.portOrDefault);
    EXPECT_EQ(o->ipv6, c.ipv6);
    EXPECT_EQ(o->authority, c.text.substr(c.text.find("://") + 3));
  }
}

}  // namespace
}  // namespace pellio
