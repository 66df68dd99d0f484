// The relay session against a scripted hub on loopback: pairing, announcing,
// code expiry, reconnection back-off, heartbeat loss, answers that cannot be
// written, request slots (also across a reconnection) and the replay memory.
// Clocks and waits are injected, so nothing waits for real beyond a few
// milliseconds of heartbeat and one short write time-out.
#include "companion/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "companion/foundation_util.h"
#include "companion/session_fakehub.h"
#include "companion/wsclient.h"
#include "relay/server.h"
#include "support/wait.h"

namespace pellio::companion::fixture {

using namespace std::chrono_literals;

namespace {

constexpr int64_t kOwner = 42;
constexpr std::string_view kCode = "012345678901";
// Turns of the event loop a hub script yields so that the computer's queued
// handlers run before the script goes on.
constexpr int kSettleTurns = 100;

link::Frame CodeFrame() {
  link::Frame f;
  f.Type = "code";
  f.Code = std::string(kCode);
  return f;
}

// Writes a frame that carries only a type and an owner.
awaitable<void> Say(HubConn& c, std::string_view type, int64_t owner = 0) {
  link::Frame f;
  f.Type = std::string(type);
  f.Owner = owner;
  co_await c.Write(f);
}

class SessionTest : public ::testing::Test {
 protected:
  // Short upper bounds: they only matter when something is wrong.
  agentOptions Options() {
    agentOptions o;
    o.handshakeTimeout = 5s;
    o.sendTimeout = 5s;
    o.pingInterval = 1h;
    o.pongTimeout = 5s;
    o.readyTimeout = 5s;
    o.codeTimeout = 5s;
    o.claimTimeout = 5s;
    o.checkCodeTimeout = 5s;
    o.now = [this] { return clock.Now(); };
    o.sleep = [this](ContextPtr ctx, Clock::duration d) -> awaitable<Status> {
      slept.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      if (stopAfterSleeps > 0 && slept.size() >= stopAfterSleeps) runCtx->Cancel();
      if (auto e = ctx->Err()) co_return Fail(*e);
      co_return Ok();
    };
    return o;
  }

  handler Echo() {
    return [this](ContextPtr, rpc::Request r) -> awaitable<rpc::Response> {
      ++handled;
      rpc::Response resp;
      resp.Next = r.Op + ":" + r.Cursor;
      co_return resp;
    };
  }

  void StartHub(FakeHub::Script script, FakeHub::Admit admit = {}) {
    hub = std::make_unique<FakeHub>(io.get_executor(), std::move(script), std::move(admit));
  }

  // Runs the agent until its run ends, then stops the hub so that every task
  // finishes. A hang guard, not a time limit on the behaviour.
  // `threads` serve the io_context, as the program's pool does.
  Status Run(agent& a, int threads = 1) {
    std::optional<Status> result;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          result = co_await a.run(runCtx);
          if (scriptEnded) co_await scriptEnded->Receive(Context::Root(), test::kHangGuard);
          hub.reset();
        },
        asio::detached);
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([this] { io.run_for(test::kHangGuard); });
    io.run_for(test::kHangGuard);
    for (auto& t : pool) t.join();
    if (!result) {
      ADD_FAILURE() << "the run did not end";
      return Fail("hang");
    }
    return *result;
  }

  std::string Out() const { return fc.Text(); }
  int Count(std::string_view text) const {
    int n = 0;
    std::string out = Out();
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }

  asio::io_context io;
  FakeConsole fc;
  TempDir dir;
  std::string statePath = dir / "companion.state";
  FakeClock clock;
  ContextPtr runCtx = Context::Root();
  std::vector<int64_t> slept;
  size_t stopAfterSleeps = 0;
  std::atomic<int> handled{0};
  std::unique_ptr<FakeHub> hub;
  // Set by a test whose hub script must still read what the computer sent
  // last: Run() then stops the hub only once the script has sent to it
  // (stopping it earlier would cancel that read).
  std::shared_ptr<Queue<bool>> scriptEnded;
};

// The phone's view of a paired computer that sent `hello`.
link::Frame ListRequest(const Phone& p, const std::string& cursor, const std::string& rid) {
  rpc::Request req;
  req.Op = "list";
  req.Cursor = cursor;
  return SealRequest(p, req, rid);
}

Phone PhoneOf(const state& s, const link::Frame& hello) {
  return Phone{s.Keys, "", s.ID, hello.Session, s.Owner};
}

TEST_F(SessionTest, PairsSavesBeforeConfirmAndServesRequests) {
  state fresh = UnpairedState("");
  int readyHooks = 0;
  std::optional<ClaimPlan> plan;
  std::string rid = link::Random(16);
  StartHub([&](int, HubConn& c) -> awaitable<void> {
    auto pair = co_await c.Read();
    EXPECT_TRUE(pair && pair->Type == "pair" && pair->OS == "linux" && pair->ID == fresh.ID &&
                pair->Secret == fresh.Secret && link::IsHexId32(pair->Session));
    if (!pair) co_return;
    link::Frame code = CodeFrame();
    co_await c.Write(code);
    plan = *PlanClaim(*pair, kOwner);
    co_await c.Write(plan->claim);
    fc.lines->push("  " + plan->phone.check + " ");  // outer blanks are trimmed
    auto confirm = co_await c.Read();
    EXPECT_TRUE(confirm && confirm->Type == "confirm" && confirm->Owner == kOwner);
    // The pairing is on disk before the hub hears "confirm".
    auto saved = loadState(statePath);
    EXPECT_TRUE(saved && *saved && (*saved)->Owner == kOwner &&
                (*saved)->Keys.Up.View() == plan->phone.keys.Up.View() &&
                (*saved)->Keys.Down.View() == plan->phone.keys.Down.View());
    co_await Say(c, "ready", kOwner);
    link::Frame request = ListRequest(plan->phone, "c1", rid);
    co_await c.Write(request);
    auto answer = co_await c.Read();
    EXPECT_TRUE(answer && answer->Type == "response" && answer->RID == rid &&
                answer->Session == pair->Session);
    if (answer) {
      auto resp = OpenResponse(plan->phone, *answer);
      EXPECT_TRUE(resp && resp->Next == "list:c1");
    }
    co_await Say(c, "revoked");
  });
  fresh.Server = hub->origin();
  agent a(fresh, statePath, fc.con, Echo(), Options());
  a.onReady = [&] { ++readyHooks; };

  auto st = Run(a, 4);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errRevoked())) << st.error().Text();
  EXPECT_EQ(a.current().Owner, kOwner);
  EXPECT_EQ(readyHooks, 1);
  EXPECT_EQ(handled, 1);
  std::string out = Out();
  EXPECT_NE(out.find("请在 3 分钟内扫码。无法扫码时，在手机上手动粘贴完整连接串。\n"),
            std::string::npos);
  EXPECT_NE(out.find("配对码 0123 4567 8901\n"), std::string::npos);
  EXPECT_NE(out.find(fresh.Server + "#code=" + std::string(kCode) + "\n"), std::string::npos);
  EXPECT_NE(out.find("收到手机配对请求。\n"), std::string::npos);
  EXPECT_NE(out.find("请输入自己手机显示的 6 位核对码，按回车确认授权 > "), std::string::npos);
  EXPECT_NE(out.find("已连接。请保留此窗口，关闭窗口或按 Ctrl+C 断开。\n"), std::string::npos);
  // The phone shows the check code; the computer never does.
  ASSERT_TRUE(plan);
  EXPECT_EQ(out.find(plan->phone.check), std::string::npos);
}

// On a terminal the QR code comes before the pairing code and the connection
// string, so that a small terminal keeps those two in view; the order of the
// lines themselves is as without a terminal (above).
TEST_F(SessionTest, OnATerminalTheCodeAndTheStringFollowTheQrCode) {
  FakeConsole term(true);
  state fresh = UnpairedState("");
  StartHub([&](int, HubConn& c) -> awaitable<void> {
    auto pair = co_await c.Read();
    if (!pair) co_return;
    link::Frame code = CodeFrame();
    co_await c.Write(code);
    co_await Say(c, "ready");  // not a claim: the pairing ends here
  });
  fresh.Server = hub->origin();
  agent a(fresh, statePath, term.con, Echo(), Options());
  auto st = Run(a);
  ASSERT_FALSE(st);
  const std::string out = term.Text();
  const size_t scan = out.find("请在 3 分钟内扫码。");
  const size_t qr = out.find("打开Pellio App，点「扫一扫连接电脑」");
  const size_t code = out.find("配对码 0123 4567 8901\n");
  const size_t link = out.find("\n" + fresh.Server + "#code=" + std::string(kCode) + "\n");
  ASSERT_NE(qr, std::string::npos) << out;
  ASSERT_NE(code, std::string::npos) << out;
  ASSERT_NE(link, std::string::npos) << out;
  EXPECT_LT(scan, qr);
  EXPECT_LT(qr, code);
  EXPECT_LT(code, link);
  EXPECT_EQ(out.find("█", code), std::string::npos) << out;  // nothing of the code below
}

TEST_F(SessionTest, NoOriginHeaderIsSent) {
  bool origin = true;
  StartHub([&](int, HubConn& c) -> awaitable<void> {
    origin = hub->sawOrigin();
    co_await c.Read();
    co_await Say(c, "revoked");
  });
  agent a(PairedState(hub->origin(), kOwner), statePath, fc.con, Echo(), Options());
  auto st = Run(a);
  EXPECT_TRUE(!st && st.error().Is(errRevoked()));
  EXPECT_FALSE(origin);
}

enum class PairingEnd {
  kWrongCode,
  kHubGoneWhileTyping,
  kNonFrameWhileTyping,
  kCloseFrameKeepsTcp,  // the hub's close, its TCP connection left open
  kBadTextKeepsTcp,     // a message the computer must refuse, TCP left open
  kClaimWithoutOwner,
  kNoCode,
  kInputEnded,
  kReadyForOtherOwner,
  kSaveUnderAFile,  // the state file's folder is a regular file
  kSaveOntoAFolder  // a folder stands where the state file goes
};

struct PairingCase {
  const char* name;
  PairingEnd end;
  const Error& (*want)();
  bool saved;
};

class PairingFailure : public SessionTest, public ::testing::WithParamInterface<PairingCase> {};

// Everything below `root`, as paths relative to it.
std::set<std::string> Entries(const std::filesystem::path& root) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    names.insert(e.path().lexically_relative(root).string());
  return names;
}

TEST_P(PairingFailure, EndsTheRun) {
  const PairingCase& tc = GetParam();
  // Permissions do not stop root, so the failing saves are made to fail by
  // what stands in the file's way.
  if (tc.end == PairingEnd::kSaveUnderAFile) {
    std::ofstream(dir / "blocked") << "not a folder";
    statePath = dir / "blocked/companion.state";
  }
  if (tc.end == PairingEnd::kSaveOntoAFolder)
    std::filesystem::create_directories(std::filesystem::path(statePath) / "inside");
  if (tc.end == PairingEnd::kSaveUnderAFile || tc.end == PairingEnd::kSaveOntoAFolder)
    scriptEnded = std::make_shared<Queue<bool>>(1);
  const std::set<std::string> before = Entries(dir.Path());
  // A run that goes on to reconnect has already failed; it ends there.
  stopAfterSleeps = 1;
  StartHub([&](int, HubConn& c) -> awaitable<void> {
    auto pair = co_await c.Read();
    if (!pair) co_return;
    if (tc.end == PairingEnd::kNoCode) {
      co_await Say(c, "ready", kOwner);
      co_await c.WaitGone();
      co_return;
    }
    link::Frame code = CodeFrame();
    co_await c.Write(code);
    auto plan = *PlanClaim(*pair, kOwner);
    if (tc.end == PairingEnd::kClaimWithoutOwner) plan.claim.Owner = 0;
    co_await c.Write(plan.claim);
    std::string typed = plan.phone.check;
    switch (tc.end) {
      case PairingEnd::kWrongCode:
        typed.back() = typed.back() == '9' ? '0' : typed.back() + 1;
        fc.lines->push(typed);
        break;
      case PairingEnd::kHubGoneWhileTyping:
        // The hub gives up while the prompt waits; the right code typed
        // afterwards must not save anything.
        c.HalfClose();
        co_await c.WaitGone();
        fc.lines->push(typed);
        co_return;
      case PairingEnd::kNonFrameWhileTyping:
        // A hub that stops speaking frames while the prompt waits: once the
        // computer's close arrives, the right code must not save anything.
        co_await c.WriteText("not a frame");
        co_await c.Read();
        fc.lines->push(typed);
        co_await c.WaitGone();
        co_return;
      case PairingEnd::kCloseFrameKeepsTcp:
      case PairingEnd::kBadTextKeepsTcp: {
        // The hub ends the WebSocket but not its TCP connection (a broken
        // proxy, a lost FIN): the connection is over all the same, and the
        // right code typed once the computer has answered must not save
        // anything.
        const std::string ending = tc.end == PairingEnd::kCloseFrameKeepsTcp
                                       ? std::string("\x88\x02\x03\xe8", 4)  // close 1000
                                       : std::string("\x81\x01\xff", 3);     // text, not UTF-8
        co_await c.WriteRaw(ending);
        co_await c.DrainRaw();
        // The computer's reader learns of the end a few handlers after its
        // socket goes; one thread serves hub and computer here, so letting
        // the queued handlers run first is enough (no clock involved).
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < kSettleTurns; ++i) co_await asio::post(ex, asio::use_awaitable);
        fc.lines->push(typed);
        co_return;
      }
      case PairingEnd::kInputEnded:
        fc.lines->Close();
        break;
      case PairingEnd::kReadyForOtherOwner:
        fc.lines->push(typed);
        co_await c.Read();  // confirm
        co_await Say(c, "ready", kOwner + 1);
        break;
      case PairingEnd::kSaveUnderAFile:
      case PairingEnd::kSaveOntoAFolder: {
        // The right code, but the pairing cannot be kept: the hub must not
        // hear "confirm", only the socket closing.
        fc.lines->push(typed);
        auto after = co_await c.Read();
        EXPECT_FALSE(after) << "the hub got \"" << after->Type << "\"";
        scriptEnded->TrySend(true);
        co_return;
      }
      default:
        break;
    }
    co_await c.WaitGone();
  });
  agent a(UnpairedState(hub->origin()), statePath, fc.con, Echo(), Options());
  auto st = Run(a);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(tc.want())) << st.error().Text();
  EXPECT_EQ(std::filesystem::is_regular_file(statePath), tc.saved);
  // Nothing written, not even a temporary file left behind.
  if (!tc.saved) {
    EXPECT_EQ(Entries(dir.Path()), before);
  }
  // Only a kept pairing becomes the agent's.
  EXPECT_EQ(a.current().Owner, tc.saved ? kOwner : 0);
  EXPECT_TRUE(slept.empty());
}

const Error& AnyNoInput() { return errNoInput(); }

INSTANTIATE_TEST_SUITE_P(
    Cases, PairingFailure,
    ::testing::Values(
        PairingCase{"WrongCheckCode", PairingEnd::kWrongCode, errCheckCodeMismatch, false},
        PairingCase{"HubGoneWhileTyping", PairingEnd::kHubGoneWhileTyping, errPairingExpired,
                    false},
        PairingCase{"NonFrameWhileTyping", PairingEnd::kNonFrameWhileTyping, errPairingExpired,
                    false},
        PairingCase{"CloseFrameKeepsTcp", PairingEnd::kCloseFrameKeepsTcp, errPairingExpired,
                    false},
        PairingCase{"BadTextKeepsTcp", PairingEnd::kBadTextKeepsTcp, errPairingExpired, false},
        PairingCase{"ClaimWithoutOwner", PairingEnd::kClaimWithoutOwner, errPairingExpired, false},
        PairingCase{"NoCodeFrame", PairingEnd::kNoCode, errPairingExpired, false},
        PairingCase{"InputEnded", PairingEnd::kInputEnded, AnyNoInput, false},
        // Saved but refused by the hub: the next start learns the outcome.
        PairingCase{"ReadyForOtherOwner", PairingEnd::kReadyForOtherOwner, errPairingMismatch,
                    true},
        PairingCase{"SaveUnderAFile", PairingEnd::kSaveUnderAFile, errStateSaveError, false},
        PairingCase{"SaveOntoAFolder", PairingEnd::kSaveOntoAFolder, errStateSaveError, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ExpiryCase {
  const char* name;
  std::chrono::seconds closedAfter;  // when the hub drops the unclaimed code
  int connections;
  int newCodeLines;
};

class CodeExpiry : public SessionTest, public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(CodeExpiry, ShowsAtMostThreeCodes) {
  const ExpiryCase& tc = GetParam();
  clock.SetStep(tc.closedAfter);
  StartHub([&](int, HubConn& c) -> awaitable<void> {
    auto pair = co_await c.Read();
    if (!pair) co_return;
    link::Frame code = CodeFrame();
    co_await c.Write(code);
    c.Close();
  });
  agent a(UnpairedState(hub->origin()), statePath, fc.con, Echo(), Options());
  auto st = Run(a);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errPairingExpired())) << st.error().Text();
  EXPECT_EQ(Count("配对码 0123 4567 8901"), tc.connections);
  EXPECT_EQ(Count("上一张码已过期，正在生成新二维码。请扫最下方的新码。\n"), tc.newCodeLines);
}

INSTANTIATE_TEST_SUITE_P(Cases, CodeExpiry,
                         ::testing::Values(ExpiryCase{"AtTheHubsExpiry", 175s, 3, 2},
                                           ExpiryCase{"JustUnderTheRule", 169s, 1, 0},
                                           ExpiryCase{"EarlyDrop", 60s, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, BackOffDoublesToThirtyAndRestartsAfterReady) {
  int readyHooks = 0;
  StartHub(
      [&](int, HubConn& c) -> awaitable<void> {
        co_await c.Read();
        co_await Say(c, "ready", kOwner);
        c.Close();
      },
      [](int index) { return index == 8 ? Admission::kUpgrade : Admission::kDrop; });
  stopAfterSleeps = 10;
  agent a(PairedState(hub->origin(), kOwner), statePath, fc.con, Echo(), Options());
  a.onReady = [&] { ++readyHooks; };
  auto st = Run(a);
  EXPECT_TRUE(st) << st.error().Text();  // cancelled: no error
  EXPECT_EQ(slept, (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30, 1, 2, 4}));
  EXPECT_EQ(Count("连接中断，30 秒后自动重连。\n"), 2);
  EXPECT_EQ(Count("连接中断，1 秒后自动重连。\n"), 2);
  EXPECT_EQ(readyHooks, 1);
}

enum class HubAnswer {
  kDrop,
  kRedirect,
  kRevokedAfterHello,
  kReadyOtherOwner,
  kRevokedWhenReady,
  kNoLocalHub
};

struct EndCase {
  const char* name;
  bool paired;
  HubAnswer answer;
  std::string_view wantText;  // checked by text when no identity is named
  const Error& (*want)();
};

class RunEnds : public SessionTest, public ::testing::WithParamInterface<EndCase> {};

const Error& Unnamed() {
  static const Error e = Error::New("");
  return e;
}

TEST_P(RunEnds, AtOnceWithoutRetrying) {
  const EndCase& tc = GetParam();
  StartHub(
      [&](int, HubConn& c) -> awaitable<void> {
        co_await c.Read();
        if (tc.answer == HubAnswer::kRevokedAfterHello) co_await Say(c, "revoked");
        if (tc.answer == HubAnswer::kReadyOtherOwner) co_await Say(c, "ready", kOwner + 1);
        if (tc.answer == HubAnswer::kRevokedWhenReady) {
          co_await Say(c, "ready", kOwner);
          co_await Say(c, "revoked");
        }
        co_await c.WaitGone();
      },
      [&](int) {
        if (tc.answer == HubAnswer::kDrop) return Admission::kDrop;
        if (tc.answer == HubAnswer::kRedirect) return Admission::kRedirect;
        return Admission::kUpgrade;
      });
  const std::string origin = hub->origin();
  state s = tc.paired ? PairedState(origin, kOwner) : UnpairedState(origin);
  if (tc.answer == HubAnswer::kNoLocalHub) s.Direct = true;
  agent a(s, statePath, fc.con, Echo(), Options());
  auto st = Run(a);
  ASSERT_FALSE(st);
  if (tc.want == Unnamed) {
    EXPECT_EQ(st.error().Text(), std::string(tc.wantText.substr(0, tc.wantText.find('%'))) +
                                     origin +
                                     std::string(tc.wantText.substr(tc.wantText.find('%') + 1)));
  } else {
    EXPECT_TRUE(st.error().Is(tc.want())) << st.error().Text();
  }
  EXPECT_TRUE(slept.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunEnds,
    ::testing::Values(
        EndCase{"UnpairedRelayDown", false, HubAnswer::kDrop,
                "无法连接Pellio中继 %。请检查电脑网络，确认浏览器能打开该地址后重试", Unnamed},
        EndCase{"RedirectPaired", true, HubAnswer::kRedirect, "", errRedirectAnswer},
        EndCase{"RedirectUnpaired", false, HubAnswer::kRedirect, "", errRedirectAnswer},
        EndCase{"RevokedAfterHello", true, HubAnswer::kRevokedAfterHello, "", errRevoked},
        EndCase{"ReadyForOtherOwner", true, HubAnswer::kReadyOtherOwner, "", errPairingMismatch},
        EndCase{"RevokedWhenReady", true, HubAnswer::kRevokedWhenReady, "", errRevoked},
        EndCase{"DirectWithoutLocalHub", true, HubAnswer::kNoLocalHub, "", errNoLocalHub}),
    [](const auto& info) { return std::string(info.param.name); });

// A hub that turns the pairing away says why in its close; the user reads
// the hub's reason (only when it is one the connector knows), and the
// connector asks again later while the refusal is one that passes.
struct RefusalCase {
  const char* name;
  uint16_t closeCode;
  std::string_view reason;
  int refusals;     // connections refused before one is given a code
  int maxRefusals;  // the agent's bound
  const Error& (*want)();
  std::vector<int64_t> slept;
  std::string_view shownLine;  // what the console says meanwhile ("": nothing)
};

class HubRefusal : public SessionTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(HubRefusal, TellsTheUserWhyAndRetriesOnlyWhatPasses) {
  const RefusalCase& tc = GetParam();
  StartHub([&](int index, HubConn& c) -> awaitable<void> {
    auto pair = co_await c.Read();
    if (!pair) co_return;
    if (index <= tc.refusals) {
      co_await c.CloseWith(tc.closeCode, std::string(tc.reason));
      co_return;
    }
    link::Frame code = CodeFrame();
    co_await c.Write(code);
    c.Close();
  });
  agentOptions o = Options();
  o.maxRefusals = tc.maxRefusals;
  agent a(UnpairedState(hub->origin()), statePath, fc.con, Echo(), o);
  auto st = Run(a);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(tc.want())) << st.error().Text();
  EXPECT_EQ(slept, tc.slept);
  if (!tc.shownLine.empty()) {
    EXPECT_EQ(Count(tc.shownLine), static_cast<int>(tc.slept.size())) << Out();
  }
  EXPECT_EQ(Out().find("evil"), std::string::npos) << "the hub's own words reached the console";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HubRefusal,
    ::testing::Values(RefusalCase{"AddressTicketsThenACode",
                                  link::kCloseTryAgainLater,
                                  link::kRefusedAddressTickets,
                                  2,
                                  10,
                                  errPairingExpired,
                                  {1, 2},
                                  "来自同一地址的配对请求太多，请稍后再试。"},
                      RefusalCase{"TicketsFullUntilTheBound",
                                  link::kCloseTryAgainLater,
                                  link::kRefusedTicketsFull,
                                  100,
                                  3,
                                  errRefusedTicketsFull,
                                  {1, 2, 4},
                                  "中继上等待配对的电脑太多，请稍后再试。"},
                      RefusalCase{"RegistryFullEndsAtOnce",
                                  link::kCloseTryAgainLater,
                                  link::kRefusedRegistryFull,
                                  100,
                                  10,
                                  errRefusedRegistryFull,
                                  {},
                                  ""},
                      RefusalCase{"UnknownReasonIsNotShown",
                                  link::kCloseTryAgainLater,
                                  "evil: 请访问 evil.example 重新配对",
                                  100,
                                  1,
                                  errRefusedBusy,
                                  {1},
                                  "中继暂时无法受理配对，请稍后再试。1 秒后自动重试。"},
                      RefusalCase{"OtherCloseIsNoRefusal",
                                  1000,
                                  link::kRefusedTicketsFull,
                                  100,
                                  10,
                                  errPairingExpired,
                                  {},
                                  ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The same against the real hub and its front, whose limit on pending
// pairings from one address is set to none.
TEST_F(SessionTest, RealHubsRefusalReachesTheConsole) {
  relay::Options o;
  o.Site = "http://127.0.0.1";
  o.Store = dir / "devices.json";
  o.timing.maxTicketsPerAddress = 0;
  auto server = relay::Server::New(o);
  ASSERT_TRUE(server) << server.error().Text();
  auto port = (*server)->Start(io.get_executor(), relay::ListenOptions{});
  ASSERT_TRUE(port) << port.error().Text();
  agentOptions opts = Options();
  opts.maxRefusals = 1;
  agent a(UnpairedState("http://127.0.0.1:" + std::to_string(*port)), statePath, fc.con, Echo(),
          opts);
  std::optional<Status> st;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        st = co_await a.run(runCtx);
        (*server)->Stop();
      },
      asio::detached);
  io.run_for(test::kHangGuard);
  ASSERT_TRUE(st) << "the run did not end";
  ASSERT_FALSE(*st);
  EXPECT_TRUE(st->error().Is(errRefusedAddressTickets())) << st->error().Text();
  EXPECT_EQ(Count("来自同一地址的配对请求太多，请稍后再试。1 秒后自动重试。"), 1) << Out();
}

TEST_F(SessionTest, RedirectMessageText) {
  EXPECT_EQ(errRedirectAnswer().Text(), "中继返回跳转，请直接填写最终 HTTPS 地址");
  EXPECT_EQ(errRevoked().Text(), "配对已失效，请用 -reset 重新配对");
}

enum class Drop { kLostPong, kOversizedMessage, kNotAFrame };

struct DropCase {
  const char* name;
  Drop drop;
};

class ReadyConnectionDrops : public SessionTest, public ::testing::WithParamInterface<DropCase> {};

// A ready connection that breaks is re-established after one second; the
// second connection is then revoked to end the run.
TEST_P(ReadyConnectionDrops, ReconnectsAfterOneSecond) {
  const DropCase& tc = GetParam();
  Queue<int> arrivals(4);
  int readyHooks = 0;
  StartHub([&](int index, HubConn& c) -> awaitable<void> {
    arrivals.TrySend(index);
    co_await c.Read();
    if (index > 1) {
      co_await Say(c, "revoked");
      co_return;
    }
    co_await Say(c, "ready", kOwner);
    if (tc.drop == Drop::kOversizedMessage) {
      std::string big(link::kMaxMessageBytes + 1, ' ');
      big[0] = '{';
      big[big.size() - 1] = '}';
      co_await c.WriteText(big);
    }
    if (tc.drop == Drop::kNotAFrame) co_await c.WriteText("not a frame\n");
    // Not reading: the computer's pings go unanswered, and only its return
    // ends this connection.
    while (auto got = co_await arrivals.Receive(Context::Root())) {
      if (*got == 2) break;
    }
  });
  auto opts = Options();
  if (tc.drop == Drop::kLostPong) {
    opts.pingInterval = 10ms;
    opts.pongTimeout = 30ms;
  }
  agent a(PairedState(hub->origin(), kOwner), statePath, fc.con, Echo(), opts);
  a.onReady = [&] { ++readyHooks; };
  auto st = Run(a);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errRevoked())) << st.error().Text();
  EXPECT_EQ(slept, (std::vector<int64_t>{1}));
  EXPECT_EQ(Count("连接中断，1 秒后自动重连。\n"), 1);
  EXPECT_EQ(readyHooks, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadyConnectionDrops,
                         ::testing::Values(DropCase{"LostPong", Drop::kLostPong},
                                           DropCase{"OversizedMessage", Drop::kOversizedMessage},
                                           DropCase{"NotAFrame", Drop::kNotAFrame}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, NinthConcurrentRequestIsAnsweredBusy) {
  auto gate = std::make_shared<Queue<bool>>(16);
  std::atomic<int> started{0};
  handler blocking = [gate, &started](ContextPtr ctx, rpc::Request r) -> awaitable<rpc::Response> {
    ++started;
    co_await gate->Receive(ctx);
    rpc::Response resp;
    resp.Next = "done:" + r.Cursor;
    co_return resp;
  };
  std::vector<std::string> rids;
  for (int i = 0; i < 9; ++i) rids.push_back(link::Random(16));
  std::set<std::string> answered;
  std::string busyRid;
  state s;
  StartHub([&](int, HubConn& c) -> awaitable<void> {
    auto hello = co_await c.Read();
    if (!hello) co_return;
    Phone phone = PhoneOf(s, *hello);
    co_await Say(c, "ready", kOwner);
    for (int i = 0; i < 9; ++i) {
      link::Frame request = ListRequest(phone, rids[i], rids[i]);
      co_await c.Write(request);
    }
    // The ninth finds every slot taken and is answered at once, while the
    // other eight are still being handled.
    auto first = co_await c.Read();
    if (first) {
      auto resp = OpenResponse(phone, *first);
      EXPECT_TRUE(resp && resp->Error == kBusyAnswer);
      busyRid = first->RID;
    }
    EXPECT_EQ(started, 8);
    for (int i = 0; i < 8; ++i) gate->TrySend(true);
    for (int i = 0; i < 8; ++i) {
      auto f = co_await c.Read();
      if (!f) break;
      auto resp = OpenResponse(phone, *f);
      EXPECT_TRUE(resp && resp->Error.empty() && resp->Next == "done:" + f->RID);
      answered.insert(f->RID);
    }
    co_await Say(c, "revoked");
    co_await c.WaitGone();
  });
  s = PairedState(hub->origin(), kOwner);
  agent a(s, statePath, fc.con, blocking, Options());
  auto st = Run(a, 4);
  EXPECT_TRUE(!st && st.error().Is(errRevoked()));
  EXPECT_EQ(busyRid, rids[8]);
  EXPECT_EQ(answered, std::set<std::string>(rids.begin(), rids.begin() + 8));
}

TEST_F(SessionTest, RepeatedRequestIdIsHandledOnce) {
  std::string again = link::Random(16), other = link::Random(16);
  std::set<std::string> answers;
  state s;
  StartHub([&](int, HubConn& c) -> awaitable<void> {
    auto hello = co_await c.Read();
    if (!hello) co_return;
    Phone phone = PhoneOf(s, *hello);
    co_await Say(c, "ready", kOwner);
    for (auto [cursor, rid] : {std::pair{"1", again}, {"2", again}, {"3", other}}) {
      link::Frame request = ListRequest(phone, cursor, rid);
      co_await c.Write(request);
    }
    for (int i = 0; i < 2; ++i) {
      auto f = co_await c.Read();
      if (!f) break;
      if (auto resp = OpenResponse(phone, *f)) answers.insert(resp->Next);
    }
    co_await Say(c, "revoked");
    co_await c.WaitGone();
  });
  s = PairedState(hub->origin(), kOwner);
  agent a(s, statePath, fc.con, Echo(), Options());
  auto st = Run(a, 4);
  EXPECT_TRUE(!st && st.error().Is(errRevoked()));
  EXPECT_EQ(answers, (std::set<std::string>{"list:1", "list:3"}));
  EXPECT_EQ(handled, 2);
}

TEST(ConnectionString, RelayAndDirectForms) {
  state relay = UnpairedState("https://relay.example");
  EXPECT_EQ(connectionString(relay, "000000000001"), "https://relay.example#code=000000000001");
  state direct = relay;
  direct.Direct = true;
  direct.Server = "https://192.168.1.23:18859";
  direct.Certificate = "abc";
  EXPECT_EQ(connectionString(direct, "123456789012"),
            "https://192.168.1.23:18859"
            "#sha256=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
            "&code=123456789012");
}

// Waits (a hang guard, not a time limit) until `n` reaches `want`.
awaitable<bool> Reaches(const std::atomic<int>& n, int want) {
  const auto until = std::chrono::steady_clock::now() + test::kHangGuard;
  while (n.load() < want && std::chrono::steady_clock::now() < until)
    co_await Sleep(Context::Root(), test::kPollInterval);
  co_return n.load() >= want;
}

// Requests run with the run's context, so a connection that drops under them
// does not abort them: they finish, their answers go nowhere, and their slots
// stay taken across the reconnection until then.
TEST_F(SessionTest, RequestsOutliveTheirConnectionAndKeepTheirSlots) {
  auto gate = std::make_shared<Queue<bool>>(16);
  std::atomic<int> started{0}, finished{0}, cut{0};
  handler slow = [gate, &started, &finished, &cut](ContextPtr ctx,
                                                   rpc::Request r) -> awaitable<rpc::Response> {
    rpc::Response resp;
    resp.Next = "done:" + r.Cursor;
    if (r.Cursor != "slow") co_return resp;
    ++started;
    // The time-out only keeps a broken run from hanging the test.
    auto released = co_await gate->Receive(ctx, test::kHangGuard);
    if (released) {
      ++finished;
    } else {
      ++cut;
    }
    co_return resp;
  };
  state s;
  std::string busy, afterwards;
  int finishedWhenBusy = -1;
  StartHub([&](int index, HubConn& c) -> awaitable<void> {
    auto hello = co_await c.Read();
    if (!hello) co_return;
    Phone phone = PhoneOf(s, *hello);
    co_await Say(c, "ready", kOwner);
    if (index == 1) {
      for (int i = 0; i < 8; ++i) {
        link::Frame request = ListRequest(phone, "slow", link::Random(16));
        co_await c.Write(request);
      }
      EXPECT_TRUE(co_await Reaches(started, 8));
      c.Close();  // every slot is taken when the connection drops
      co_return;
    }
    auto ask = [&](std::string cursor) -> awaitable<std::string> {
      link::Frame request = ListRequest(phone, cursor, link::Random(16));
      co_await c.Write(request);
      auto answer = co_await c.Read();
      if (!answer) co_return "no answer";
      auto resp = OpenResponse(phone, *answer);
      if (!resp) co_return "unreadable";
      co_return resp->Error.empty() ? resp->Next : resp->Error;
    };
    busy = co_await ask("first");
    finishedWhenBusy = finished;
    for (int i = 0; i < 8; ++i) gate->TrySend(true);
    EXPECT_TRUE(co_await Reaches(finished, 8));
    afterwards = co_await ask("second");
    co_await Say(c, "revoked");
    co_await c.WaitGone();
  });
  s = PairedState(hub->origin(), kOwner);
  agent a(s, statePath, fc.con, slow, Options());
  auto st = Run(a);
  EXPECT_TRUE(!st && st.error().Is(errRevoked())) << (st ? "" : st.error().Text());
  EXPECT_EQ(busy, kBusyAnswer);
  EXPECT_EQ(finishedWhenBusy, 0);
  EXPECT_EQ(finished, 8);
  EXPECT_EQ(cut, 0);  // the dropped connection did not cancel them
  EXPECT_EQ(afterwards, "done:second");
  // One break, one reconnection: the old requests' ends did not disturb the
  // new connection.
  EXPECT_EQ(slept, (std::vector<int64_t>{1}));
}

// A hub that stops reading makes the computer's answers pile up until a write
// cannot finish in time; that connection is given up and a new one made.
TEST_F(SessionTest, AnswerThatCannotBeWrittenEndsTheConnection) {
  // Five answers of nearly the largest size a response may have are far more
  // than the two sockets' buffers hold.
  constexpr int kAnswers = 5;
  handler bulky = [this](ContextPtr, rpc::Request) -> awaitable<rpc::Response> {
    ++handled;
    rpc::Response resp;
    resp.Next = std::string(1'900'000, 'x');
    co_return resp;
  };
  Queue<int> arrivals(4);
  state s;
  StartHub([&](int index, HubConn& c) -> awaitable<void> {
    arrivals.TrySend(index);
    auto hello = co_await c.Read();
    if (!hello) co_return;
    if (index > 1) {
      co_await Say(c, "revoked");
      co_return;
    }
    Phone phone = PhoneOf(s, *hello);
    co_await Say(c, "ready", kOwner);
    for (int i = 0; i < kAnswers; ++i) {
      link::Frame request = ListRequest(phone, std::to_string(i), link::Random(16));
      co_await c.Write(request);
    }
    // Not reading and not closing: only the computer's failed write can end
    // this connection. The time-out keeps a broken build from hanging.
    bool replaced = false;
    while (auto got = co_await arrivals.Receive(Context::Root(), test::kHangGuard)) {
      if ((replaced = *got == 2)) break;
    }
    EXPECT_TRUE(replaced) << "the computer kept the stalled connection";
  });
  s = PairedState(hub->origin(), kOwner);
  agentOptions o = Options();
  o.sendTimeout = 300ms;
  agent a(s, statePath, fc.con, bulky, o);
  auto st = Run(a);
  EXPECT_TRUE(!st && st.error().Is(errRevoked())) << (st ? "" : st.error().Text());
  EXPECT_EQ(handled, kAnswers);
  EXPECT_EQ(slept, (std::vector<int64_t>{1}));
  EXPECT_EQ(Count("连接中断，1 秒后自动重连。\n"), 1);
}

TEST_F(SessionTest, HandsMemoryBackWhenConnectedAndAfterRequestsGoQuiet) {
  std::atomic<int> settled{0};
  int afterConnect = -1, afterRequest = -1, whileIdle = -1;
  state s;
  StartHub([&](int, HubConn& c) -> awaitable<void> {
    auto hello = co_await c.Read();
    if (!hello) co_return;
    Phone phone = PhoneOf(s, *hello);
    co_await Say(c, "ready", kOwner);
    co_await Reaches(settled, 1);
    afterConnect = settled;
    link::Frame request = ListRequest(phone, "1", link::Random(16));
    co_await c.Write(request);
    auto answer = co_await c.Read();
    EXPECT_TRUE(answer && OpenResponse(phone, *answer));
    co_await Reaches(settled, 2);
    afterRequest = settled;
    // Quiet spans without requests hand nothing back again.
    co_await Sleep(Context::Root(), 200ms);
    whileIdle = settled;
    co_await Say(c, "revoked");
    co_await c.WaitGone();
  });
  s = PairedState(hub->origin(), kOwner);
  agentOptions o = Options();
  o.settle = [&settled] { ++settled; };
  o.settleAfter = 20ms;
  agent a(s, statePath, fc.con, Echo(), o);
  auto st = Run(a);
  EXPECT_TRUE(!st && st.error().Is(errRevoked()));
  EXPECT_EQ(afterConnect, 1);
  EXPECT_EQ(afterRequest, 2);
  EXPECT_EQ(whileIdle, 2);
}

}  // namespace
}  // namespace pellio::companion::fixture
