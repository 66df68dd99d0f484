// The request gate (decoding, operations, read-only rule, length limit) and
// the bounded, sealed reply.
#include <gtest/gtest.h>

#include "companion/dispatch.h"
#include "companion/foundation_util.h"
#include "companion/session.h"
#include "companion/session_fakehub.h"
#include "companion/wsclient.h"
#include "endpoint/box.h"

namespace pellio::companion::fixture {
namespace {

using namespace std::chrono_literals;

enum class DispatchMode { kReadOnly, kNoMode, kFollow, kFollowButReadOnly, kProjects };

// Sets both flags outright, because PairedState returns a state whose FollowCodex is already true.
// kNoMode therefore ends with neither flag and no projects, and the cases expect it to be refused
// just like read-only. kProjects leaves both flags false too and differs only by its one listed
// folder.
state WithMode(DispatchMode m) {
  state s = PairedState("https://relay.example", 7);
  s.FollowCodex = m == DispatchMode::kFollow || m == DispatchMode::kFollowButReadOnly;
  s.ReadOnly = m == DispatchMode::kReadOnly || m == DispatchMode::kFollowButReadOnly;
  if (m == DispatchMode::kProjects) s.Projects = {"/home/user/project"};
  return s;
}

// `n` counts repetitions of `unit`, not bytes: 4000 times "汉", three bytes each in UTF-8, gives
// 12000 bytes. The cases rely on this to show that the length limit counts characters.
std::string Repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Pastes `text` into the JSON without escaping it, so it must hold no quote, backslash or control
// character; otherwise the request could fail to decode before the rule under test is reached.
std::string SendText(std::string_view op, const std::string& text) {
  return R"({"op":")" + std::string(op) + R"(","thread":"t","text":")" + text + R"("})";
}

constexpr std::string_view kHandled = "";  // the handler answered
const std::string kFormat = "请求格式不正确，请刷新后重试";

struct GateCase {
  const char* name;
  DispatchMode mode;
  std::string plaintext;
  std::string_view want;  // the gate's error, or kHandled
};

class Gate : public ::testing::TestWithParam<GateCase> {};

// Runs one plaintext through dispatch with a handler that counts its calls. The count matters as
// much as the reply: a refused request must leave it at 0, so that an operation cannot take effect
// and still be reported as refused.
TEST_P(Gate, AnswersOrHandsOver) {
  const GateCase& tc = GetParam();
  int calls = 0;
  handler handle = [&](ContextPtr, rpc::Request r) -> awaitable<rpc::Response> {
    ++calls;
    rpc::Response resp;
    resp.Next = "handled:" + r.Op;
    co_return resp;
  };
  state s = WithMode(tc.mode);
  auto resp = RunSync(dispatch(Context::Root(), tc.plaintext, s, handle));
  if (tc.want == kHandled) {
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(resp.Error.empty()) << resp.Error;
    EXPECT_TRUE(resp.Next.starts_with("handled:"));
  } else {
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(resp.Error, tc.want);
  }
}

// The cases also fix the order of the checks: an unknown operation in read-only mode gets
// kUnsupportedOperation, not the read-only refusal. Keys are accepted in another letter case,
// operation names are not. The lambda makes each case's name the suffix of its test, so names must
// be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Gate,
    ::testing::Values(
        GateCase{"ExtraKey", DispatchMode::kFollow, R"({"op":"list","bogus":1})", kFormat},
        GateCase{"TwoObjects", DispatchMode::kFollow, R"({"op":"list"}{"op":"list"})", kFormat},
        GateCase{"TrailingData", DispatchMode::kFollow, R"({"op":"list"} x)", kFormat},
        GateCase{"InvalidUtf8", DispatchMode::kFollow, "{\"op\":\"list\",\"search\":\"\xff\"}",
                 kFormat},
        GateCase{"WrongType", DispatchMode::kFollow, R"({"op":"list","archived":"yes"})", kFormat},
        GateCase{"NotAnObject", DispatchMode::kFollow, "[]", kFormat},
        GateCase{"KeyInOtherCase", DispatchMode::kFollow, R"({"OP":"list"})", kHandled},
        GateCase{"OpInCapitals", DispatchMode::kFollow, R"({"op":"LIST"})", kUnsupportedOperation},
        GateCase{"NoOp", DispatchMode::kFollow, "{}", kUnsupportedOperation},
        GateCase{"UnknownOpReadOnly", DispatchMode::kReadOnly, R"({"op":"delete"})",
                 kUnsupportedOperation},
        GateCase{"ReadOnlyList", DispatchMode::kReadOnly, R"({"op":"list"})", kHandled},
        GateCase{"ReadOnlyRead", DispatchMode::kReadOnly, R"({"op":"read","thread":"t"})",
                 kHandled},
        GateCase{"ReadOnlyProjects", DispatchMode::kReadOnly, R"({"op":"projects"})",
                 kReadOnlyRefusal},
        GateCase{"ReadOnlySend", DispatchMode::kReadOnly, SendText("send", "hi"), kReadOnlyRefusal},
        GateCase{"ReadOnlyUpload", DispatchMode::kReadOnly, R"({"op":"upload","upload":"u"})",
                 kReadOnlyRefusal},
        GateCase{"NoModeProjects", DispatchMode::kNoMode, R"({"op":"projects"})", kReadOnlyRefusal},
        GateCase{"NoModeStop", DispatchMode::kNoMode, R"({"op":"stop","thread":"t"})",
                 kReadOnlyRefusal},
        GateCase{"NoModeList", DispatchMode::kNoMode, R"({"op":"list"})", kHandled},
        GateCase{"FollowButReadOnlySend", DispatchMode::kFollowButReadOnly, SendText("send", "hi"),
                 kReadOnlyRefusal},
        GateCase{"FollowProjects", DispatchMode::kFollow, R"({"op":"projects"})", kHandled},
        GateCase{"ProjectsModeCreate", DispatchMode::kProjects, SendText("create", "hi"), kHandled},
        GateCase{"SendOf4000Characters", DispatchMode::kFollow,
                 SendText("send", Repeat("汉", 4000)), kHandled},
        GateCase{"SendOf4001Characters", DispatchMode::kFollow,
                 SendText("send", Repeat("汉", 4001)), kTextTooLong},
        GateCase{"CreateOf4001Characters", DispatchMode::kProjects,
                 SendText("create", Repeat("a", 4001)), kTextTooLong},
        // The read-only answer comes before the length answer.
        GateCase{"ReadOnlyBeforeLength", DispatchMode::kReadOnly,
                 SendText("send", Repeat("a", 4001)), kReadOnlyRefusal}),
    [](const auto& info) { return std::string(info.param.name); });

// Records what is written and how it is closed; Read hands out `incoming`
// in order, then fails as a broken socket does.
class CapturingConn : public wsConn {
 public:
  awaitable<Status> send(std::string text, Clock::duration) override {
    if (fail) co_return Fail(errConnectionLost());
    sent.push_back(std::move(text));
    co_return Ok();
  }
  awaitable<Result<std::string>> read() override {
    if (incoming.empty()) co_return Fail(errConnectionLost());
    std::string next = std::move(incoming.front());
    incoming.erase(incoming.begin());
    co_return next;
  }
  awaitable<Status> ping(ContextPtr, Clock::duration) override { co_return Ok(); }
  // Leaves `closed` alone, so that a test can tell a close with a status from the plain close() of
  // the socket.
  awaitable<void> closeWith(uint16_t code, Clock::duration) override {
    closedWith = code;
    co_return;
  }
  void close() override { closed = true; }
  std::optional<peerClose> closedByPeer() const override { return std::nullopt; }

  bool fail = false;
  std::vector<std::string> sent;
  std::vector<std::string> incoming;
  std::optional<uint16_t> closedWith;
  bool closed = false;
};

// The encoded size of a response carrying only `error` of `n` ASCII bytes.
size_t ErrorResponseSize(size_t n) {
  return rpc::Encode(rpc::ErrorResponse(std::string(n, 'a')))->size();
}

// Each 'a' adds exactly one byte to the encoding, so the rest is a fixed overhead. If the one-byte
// probe encoded to 15 bytes, the overhead would be 14 and a size of 100 would take 86 characters.
// `bytes` must exceed the overhead, as the unsigned subtraction would wrap.
rpc::Response ResponseOfSize(size_t bytes) {
  size_t overhead = ErrorResponseSize(1) - 1;
  return rpc::ErrorResponse(std::string(bytes - overhead, 'a'));
}

TEST(Reply, BoundsTheEncodedResponse) {
  auto exact = ResponseOfSize(kMaxResponseBytes);
  // Checks the helper first: were its size off by one, the expectations below would no longer sit
  // on the two sides of the limit.
  ASSERT_EQ(rpc::Encode(exact)->size(), kMaxResponseBytes);
  EXPECT_EQ(boundedResponse(exact), *rpc::Encode(exact));
  auto over = ResponseOfSize(kMaxResponseBytes + 1);
  EXPECT_EQ(boundedResponse(over), *rpc::Encode(rpc::ErrorResponse(kResponseTooLarge)));
}

// Window and phone are built from the same ID, session and keys, so that what one side seals the
// other can open. Members are initialised in the order written and use earlier ones, so `s` and
// `session` must stay in front and `request`, sealed with `phone`, after it.
struct Sealed {
  state s = PairedState("https://relay.example", 7);
  std::string session = link::Random(16);
  endpoint::Window window{s.ID, session, s.Keys};
  Phone phone{s.Keys, "", s.ID, session, 7};
  link::Frame request = SealPlain(phone, R"({"op":"list"})", link::Random(16));
};

// One byte over the limit makes reply swap the answer for the kResponseTooLarge error before
// sealing. The frame must still carry the RID and At of the request, and opening it with the
// phone's keys shows that the replacement went out sealed.
TEST(Reply, TooLargeAnswerStillReachesThePhoneUnderTheSameRequest) {
  Sealed k;
  CapturingConn conn;
  auto st = RunSync(
      reply(Context::Root(), conn, k.window, k.request, ResponseOfSize(kMaxResponseBytes + 1), 1s));
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(conn.sent.size(), 1u);
  EXPECT_TRUE(conn.sent[0].ends_with("\n"));
  auto frame = link::DecodeFrame(conn.sent[0]);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Type, "response");
  EXPECT_EQ(frame->RID, k.request.RID);
  EXPECT_EQ(frame->At, k.request.At);
  EXPECT_EQ(frame->Session, k.session);
  auto resp = OpenResponse(k.phone, *frame);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Error, kResponseTooLarge);
}

TEST(Reply, ReportsFailuresAndSkipsEndedConnections) {
  Sealed k;
  CapturingConn broken;
  broken.fail = true;
  auto st = RunSync(reply(Context::Root(), broken, k.window, k.request, rpc::Response{}, 1s));
  EXPECT_TRUE(!st && st.error().Is(errConnectionLost()));

  CapturingConn idle;
  auto ended = Context::Root();
  // Cancelled before reply starts. `idle` would accept a message, so its empty `sent` shows that
  // the ended context alone held the reply back.
  ended->Cancel();
  st = RunSync(reply(ended, idle, k.window, k.request, rpc::Response{}, 1s));
  EXPECT_FALSE(st);
  EXPECT_TRUE(idle.sent.empty());
}

// The reader hands frames on in order and ends the connection when the
// stream breaks; a message that is not a frame is refused with close status
// 1007, so the hub learns that it was not understood, and nothing after it is
// read.
TEST(Receive, QueuesFramesAndRefusesAMessageThatIsNotAFrame) {
  link::Frame ready;
  ready.Type = std::string(link::kTypeReady);
  ready.Owner = 7;
  struct Case {
    std::string name;
    std::vector<std::string> incoming;
    std::optional<uint16_t> closedWith;
  };
  // In the "not json" case a good frame waits behind the bad message; if receive read on, the
  // second TryReceive below would return it. The broken stream expects no close status, because
  // there the read itself failed and no message was refused.
  for (const auto& tc : std::vector<Case>{
           {"broken stream", {link::EncodeFrameMessage(ready)}, std::nullopt},
           {"not json",
            {link::EncodeFrameMessage(ready), "{not json", link::EncodeFrameMessage(ready)},
            1007},
           {"json but not a frame", {link::EncodeFrameMessage(ready), "[1,2]\n"}, 1007},
       }) {
    SCOPED_TRACE(tc.name);
    auto conn = std::make_shared<CapturingConn>();
    conn->incoming = tc.incoming;
    // receive runs to its end before anything is taken out, so the queue needs room for the good
    // frames without a reader's help.
    auto frames = std::make_shared<frameQueue>(4);
    RunSync(receive(Context::Root(), conn, frames));
    auto first = frames->TryReceive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Type, link::kTypeReady);
    EXPECT_EQ(first->Owner, 7);
    EXPECT_FALSE(frames->TryReceive());  // nothing after the refused message
    EXPECT_TRUE(frames->Closed());
    EXPECT_EQ(conn->closedWith, tc.closedWith);
    EXPECT_TRUE(conn->closed);
  }
}

}  // namespace
}  // namespace pellio::companion::fixture
