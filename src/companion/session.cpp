#include "companion/session.h"

#include <algorithm>
#include <string>

#include "base/text.h"
#include "companion/console.h"
#include "companion/wsclient.h"
#include "crypto/crypto.h"
#include "endpoint/keys.h"
#include "endpoint/window.h"
#include "platform/identity.h"

namespace pellio::companion {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kScanLine =
    "请在 3 分钟内扫码。无法扫码时，在手机上手动粘贴完整连接串。";
constexpr std::string_view kClaimLine = "收到手机配对请求。";
constexpr std::string_view kCheckCodePrompt = "请输入自己手机显示的 6 位核对码，按回车确认授权 > ";
constexpr std::string_view kConnectedLine = "已连接。请保留此窗口，关闭窗口或按 Ctrl+C 断开。";
// How often settleWhenQuiet() looks at the requests within one quiet span.
constexpr int kSettleLooks = 4;
constexpr std::string_view kNewCodeLine = "上一张码已过期，正在生成新二维码。请扫最下方的新码。";
// How long a refused hub gets to answer our close before the socket goes: a
// hub that speaks WebSocket answers at once, and the reconnection waits.
constexpr auto kRefusalLinger = std::chrono::seconds(1);

// Frees a request slot on every way out of a request task.
class slotGuard {
 public:
  explicit slotGuard(std::shared_ptr<Queue<bool>> slots) : slots_(std::move(slots)) {}
  ~slotGuard() { slots_->TryReceive(); }
  slotGuard(const slotGuard&) = delete;
  slotGuard& operator=(const slotGuard&) = delete;

 private:
  std::shared_ptr<Queue<bool>> slots_;
};

// Everything one request task needs, shared so that the task may outlive its
// connection and the agent.
struct requestJob {
  ContextPtr run;   // the dispatch runs to its end even if the connection drops
  ContextPtr conn;  // the reply is skipped once the connection has ended
  std::shared_ptr<wsConn> ws;
  std::shared_ptr<const endpoint::Window> window;
  std::shared_ptr<const state> permissions;
  handler handle;
  Clock::duration sendTimeout;
  link::Frame request;
  std::string plaintext;
};

awaitable<void> handleRequest(requestJob job, std::shared_ptr<Queue<bool>> slots) {
  slotGuard slot(std::move(slots));
  auto response = co_await dispatch(job.run, job.plaintext, *job.permissions, job.handle);
  crypto::SecureWipe(job.plaintext);
  if (job.conn->Done()) co_return;
  auto sent =
      co_await reply(job.conn, *job.ws, *job.window, job.request, response, job.sendTimeout);
  if (!sent) job.conn->Cancel();
}

// Closes the socket after cancelling the connection, on every way out of a
// connection, and as soon as the connection is cancelled: a write stalled by a
// hub that stopped reading must not hold up the end of the run for its whole
// send time.
class connectionGuard {
 public:
  connectionGuard(ContextPtr conn, std::shared_ptr<wsConn> ws)
      : conn_(std::move(conn)),
        ws_(std::move(ws)),
        closer_(conn_->OnDone([ws = ws_] { ws->close(); })) {}
  ~connectionGuard() {
    conn_->Cancel();
    ws_->close();
  }
  connectionGuard(const connectionGuard&) = delete;
  connectionGuard& operator=(const connectionGuard&) = delete;

 private:
  ContextPtr conn_;
  std::shared_ptr<wsConn> ws_;
  Context::Subscription closer_;
};

// What the request gate reads of the pairing: its grants, without the secrets,
// since the copy lives as long as the slowest request task.
state grantsOf(const state& s) {
  state grants;
  grants.Projects = s.Projects;
  grants.ReadOnly = s.ReadOnly;
  grants.FollowCodex = s.FollowCodex;
  return grants;
}

}  // namespace

const Error& errNoPairingRequest() {
  static const Error e = Error::New("没有收到手机配对请求");
  return e;
}

const Error& errPairingExpired() {
  static const Error e = Error::New("配对码已过期或连接中断，请重新启动连接器获取新二维码");
  return e;
}

const Error& errPairingMismatch() {
  static const Error e = Error::New("配对设备信息不匹配，已断开");
  return e;
}

const Error& errRevoked() {
  static const Error e = Error::New("配对已失效，请用 -reset 重新配对");
  return e;
}

const Error& errPairingKey() {
  static const Error e = Error::New("无法初始化配对密钥");
  return e;
}

const Error& errCheckCodeMismatch() {
  static const Error e = Error::New("核对码不匹配，已断开。请重新配对");
  return e;
}

const Error& errNoLocalHub() {
  static const Error e =
      Error::New("请指定电脑的内网 IPv4 和端口，例如 -direct 192.168.1.23:18859");
  return e;
}

const Error& errRefusedTicketsFull() {
  static const Error e = Error::New(std::string(link::kRefusedTicketsFull));
  return e;
}

const Error& errRefusedAddressTickets() {
  static const Error e = Error::New(std::string(link::kRefusedAddressTickets));
  return e;
}

const Error& errRefusedBusy() {
  static const Error e = Error::New("中继暂时无法受理配对，请稍后再试");
  return e;
}

const Error& errRefusedRegistryFull() {
  static const Error e = Error::New(std::string(link::kRefusedRegistryFull));
  return e;
}

std::optional<Error> refusalOf(const wsConn& ws) {
  auto closed = ws.closedByPeer();
  if (!closed || closed->code != link::kCloseTryAgainLater) return std::nullopt;
  // The reason is the hub's own text: only the ones we know are shown, so a
  // hostile relay cannot put words of its choosing on the user's console.
  for (const Error* known :
       {&errRefusedTicketsFull(), &errRefusedAddressTickets(), &errRefusedRegistryFull()}) {
    if (closed->reason == known->Text()) return *known;
  }
  return errRefusedBusy();
}

namespace {

// Whole seconds of `d`, for the console.
std::string secondsText(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Refusals that end once the hub's pending pairings expire.
bool isTemporaryRefusal(const Error& e) {
  return e.Is(errRefusedTicketsFull()) || e.Is(errRefusedAddressTickets()) ||
         e.Is(errRefusedBusy());
}

}  // namespace

std::string connectionString(const state& s, std::string_view code) {
  if (!s.Direct) return s.Server + "#code=" + std::string(code);
  // The phone pins the LAN server's self-signed certificate by this digest.
  return s.Server + "#sha256=" + Hex(crypto::Sha256(s.Certificate)) + "&code=" + std::string(code);
}

// ---------------------------------------------------------------------------
// Socket primitives.

awaitable<Result<std::shared_ptr<wsConn>>> dial(ContextPtr ctx, std::string_view origin,
                                                const agentOptions& opts) {
  dialSettings settings;
  settings.handshakeTimeout = opts.handshakeTimeout;
  settings.maxMessageBytes = opts.maxMessageBytes;
  co_return co_await dialWebSocket(std::move(ctx), origin, link::kConnectPath, settings);
}

awaitable<Status> send(wsConn& ws, const link::Frame& f, Clock::duration timeout) {
  co_return co_await ws.send(link::EncodeFrameMessage(f), timeout);
}

awaitable<void> receive(ContextPtr conn, std::shared_ptr<wsConn> ws,
                        std::shared_ptr<frameQueue> frames) {
  for (;;) {
    auto message = co_await ws->read();
    if (!message && !message.error().Is(errNotTextMessage())) break;
    // A message that is not a frame (a binary one included) means the peer
    // does not speak our protocol: end the connection rather than guess,
    // with the status that tells the hub why.
    Result<link::Frame> frame = Fail(link::NotFrame());
    if (message) frame = link::DecodeFrame(*message);
    if (!frame) {
      // Closed first: a pairing that is waiting for the check code must see
      // the connection gone before it saves anything.
      frames->Close();
      co_await ws->closeWith(link::kCloseInvalidPayload, kRefusalLinger);
      break;
    }
    auto queued = co_await frames->Send(conn, std::move(*frame));
    if (!queued) break;
  }
  frames->Close();
  ws->close();
}

awaitable<Result<link::Frame>> next(ContextPtr ctx, frameQueue& frames, Clock::duration timeout) {
  auto frame = co_await frames.Receive(ctx, timeout);
  if (!frame) {
    if (frame.error().Is(TimedOut()) || frame.error().Is(QueueClosed()))
      co_return Fail(errConnectionLost());
    co_return Fail(frame.error());
  }
  if (frame->Type == link::kTypeRevoked) co_return Fail(errRevoked());
  co_return std::move(*frame);
}

awaitable<void> heartbeat(ContextPtr conn, std::shared_ptr<wsConn> ws, std::function<void()> cancel,
                          Clock::duration interval, Clock::duration pong) {
  for (;;) {
    auto waited = co_await Sleep(conn, interval);
    if (!waited) break;
    auto answered = co_await ws->ping(conn, pong);
    if (!answered) {
      if (!conn->Done()) cancel();
      break;
    }
  }
}

awaitable<void> settleWhenQuiet(ContextPtr conn,
                                std::shared_ptr<const std::atomic<uint64_t>> served,
                                std::shared_ptr<Queue<bool>> slots, std::function<void()> settle,
                                Clock::duration quiet) {
  // Looked at a few times per quiet span, so memory goes back soon after the
  // span has passed rather than up to a span later.
  const Clock::duration step = std::max<Clock::duration>(quiet / kSettleLooks, 1ms);
  uint64_t settled = served->load(), seen = settled;
  Clock::time_point changed = Clock::now();
  for (;;) {
    auto waited = co_await Sleep(conn, step);
    if (!waited) break;
    uint64_t now = served->load();
    if (now != seen || slots->Size() != 0) {
      seen = now;
      changed = Clock::now();
      continue;
    }
    // Only after a burst of requests has ended: the connection's own idle
    // work (pings) leaves nothing worth handing back.
    if (now == settled || Clock::now() - changed < quiet) continue;
    settle();
    settled = now;
  }
}

// ---------------------------------------------------------------------------
// The agent.

agent::agent(state s, std::string path, console& con, handler handle, agentOptions opts)
    : state_(std::move(s)),
      path_(std::move(path)),
      console_(con),
      handle_(std::move(handle)),
      opts_(std::move(opts)),
      slots_(std::make_shared<Queue<bool>>(std::max<size_t>(1, opts_.requestSlots))) {}

agent::~agent() { wipe(state_); }

awaitable<Status> agent::run(ContextPtr ctx) {
  int expired = 0, refused = 0;
  Clock::duration delay = opts_.firstDelay;
  while (!ctx->Done()) {
    outcome o = co_await connect(ctx);
    if (ctx->Done()) co_return Ok();
    if (o.err.Is(errNoPairingRequest()) && state_.Owner == 0) {
      // Each run shows a bounded number of codes, so an unattended connector
      // does not keep a pairing offer open for ever.
      if (expired >= opts_.maxExpiredCodes) co_return Fail(errPairingExpired());
      console_.line(kNewCodeLine);
      ++expired;
      continue;
    }
    Clock::duration wait = o.connected ? opts_.firstDelay : delay;
    if (isTemporaryRefusal(o.err)) {
      // The hub's pending pairings expire within minutes, so asking again
      // later, for about as long, is what the user was told to do.
      if (refused >= opts_.maxRefusals) co_return Fail(o.err);
      ++refused;
      console_.line(o.err.Text() + "。" + secondsText(wait) + " 秒后自动重试。");
    } else {
      if (!o.err.Is(errConnectionLost())) co_return Fail(o.err);
      if (state_.Owner == 0) co_return Fail(endOfUnpaired());
      console_.line("连接中断，" + secondsText(wait) + " 秒后自动重连。");
    }
    auto waited = co_await opts_.sleep(ctx, wait);
    if (!waited) co_return Ok();
    delay = std::min<Clock::duration>(wait * 2, opts_.maxDelay);
  }
  co_return Ok();
}

Error agent::endOfUnpaired() const {
  if (state_.Direct) return Error::New("无法连接本机直连服务，请重新启动连接器");
  return Error::New("无法连接Pellio中继 " + state_.Server +
                    "。请检查电脑网络，确认浏览器能打开该地址后重试");
}

awaitable<agent::outcome> agent::connect(ContextPtr ctx) {
  if (state_.Direct && local.empty()) co_return outcome{false, errNoLocalHub()};
  const std::string& origin = state_.Direct ? local : state_.Server;
  auto ws = co_await dial(ctx, origin, opts_);
  if (!ws) co_return outcome{false, ws.error()};

  auto conn = Context::WithCancel(ctx);
  connectionGuard guard(conn, *ws);
  auto frames = std::make_shared<frameQueue>(1);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, receive(conn, *ws, frames), asio::detached);
  const std::string session = link::Random(link::kIdBytes);

  if (state_.Owner != 0) {
    link::Frame hello{.Type = std::string(link::kTypeHello),
                      .ID = state_.ID,
                      .Secret = state_.Secret,
                      .Session = session};
    auto sent = co_await send(**ws, hello, opts_.sendTimeout);
    if (!sent) co_return outcome{false, sent.error()};
  } else {
    auto paired = co_await pair(conn, *ws, *frames, session);
    if (!paired) co_return outcome{false, paired.error()};
  }

  auto ready = co_await next(conn, *frames, opts_.readyTimeout);
  if (!ready) co_return outcome{false, ready.error()};
  // The hub must confirm the very phone account this pairing belongs to.
  if (ready->Type != link::kTypeReady || ready->Owner != state_.Owner)
    co_return outcome{false, errPairingMismatch()};

  console_.line(kConnectedLine);
  if (onReady) {
    auto once = std::move(onReady);
    onReady = nullptr;
    once();
  }
  co_return co_await serve(ctx, conn, *ws, frames, session);
}

awaitable<agent::outcome> agent::serve(ContextPtr ctx, ContextPtr conn, std::shared_ptr<wsConn> ws,
                                       std::shared_ptr<frameQueue> frames,
                                       const std::string& session) {
  auto window = std::make_shared<endpoint::Window>(state_.ID, session, state_.Keys, opts_.unixNow);
  auto permissions = std::make_shared<const state>(grantsOf(state_));
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex,
                 heartbeat(
                     conn, ws, [conn] { conn->Cancel(); }, opts_.pingInterval, opts_.pongTimeout),
                 asio::detached);
  auto served = std::make_shared<std::atomic<uint64_t>>(0);
  if (opts_.settle) {
    opts_.settle();
    asio::co_spawn(ex, settleWhenQuiet(conn, served, slots_, opts_.settle, opts_.settleAfter),
                   asio::detached);
  }

  while (!conn->Done()) {
    auto frame = co_await frames->Receive(conn);
    // A frame still queued when the connection was cancelled is not served:
    // its answer could not be sent.
    if (!frame || conn->Done()) break;
    if (frame->Type == link::kTypeRevoked) co_return outcome{true, errRevoked()};
    // Stale, replayed, misrouted or unauthentic frames are dropped without an
    // answer: answering would tell a forger which check failed.
    // This loop is the window's only receiver, so it owns the replay memory.
    auto plaintext = window->Receive(*frame);
    if (!plaintext) continue;
    // Opened, the sealed box is not needed again (the answer names only the
    // request's id and time): an upload chunk's 55 KB is not copied or held.
    frame->Box = {};
    if (slots_->TrySend(true)) {
      served->fetch_add(1);
      requestJob job{ctx,
                     conn,
                     ws,
                     window,
                     permissions,
                     handle_,
                     opts_.sendTimeout,
                     std::move(*frame),
                     std::move(*plaintext)};
      asio::co_spawn(ex, handleRequest(std::move(job), slots_), asio::detached);
      continue;
    }
    crypto::SecureWipe(*plaintext);
    const rpc::Response busyAnswer = rpc::ErrorResponse(kBusyAnswer);
    auto busy = co_await reply(conn, *ws, *window, *frame, busyAnswer, opts_.sendTimeout);
    if (!busy) break;
  }
  co_return outcome{true, errConnectionLost()};
}

awaitable<Status> agent::pair(ContextPtr conn, std::shared_ptr<wsConn> ws, frameQueue& frames,
                              const std::string& session) {
  auto key = crypto::PrivateKey::Generate();
  if (!key) co_return Fail(errPairingKey());
  link::Frame offer{.Type = std::string(link::kTypePair),
                    .ID = state_.ID,
                    .Name = state_.Name,
                    .OS = std::string(platform::OsName()),
                    .Public = link::PublicText(key->PublicHalf()),
                    .Secret = state_.Secret,
                    .Session = session};
  auto offered = co_await send(*ws, offer, opts_.sendTimeout);
  if (!offered) co_return Fail(errPairingExpired());

  auto code = co_await next(conn, frames, opts_.codeTimeout);
  if (!code) {
    // A computer that the hub's own limits turn away is told so in the
    // hub's close; the user must not take that for an expired code.
    if (auto refused = refusalOf(*ws)) co_return Fail(*refused);
    co_return Fail(errPairingExpired());
  }
  if (code->Type != link::kTypeCode || !link::IsCode12(code->Code))
    co_return Fail(errPairingExpired());
  const std::string& c = code->Code;
  const std::string link = connectionString(state_, c);
  console_.line(kScanLine);
  // The QR code (drawn on terminals only) comes before the code and the
  // string, so that on a small terminal it pushes the scan line off the top
  // rather than the two lines a user must be able to read or copy. Elsewhere
  // (a pipe, the window's reader) the lines come in the same order as ever.
  printQR(console_.out(), link);
  console_.line("配对码 " + c.substr(0, 4) + " " + c.substr(4, 4) + " " + c.substr(8, 4));
  console_.line(link);

  const Clock::time_point shown = opts_.now();
  auto claim = co_await next(conn, frames, opts_.claimTimeout);
  if (!claim) {
    // The hub drops an unclaimed ticket (and with it the socket) after three
    // minutes, which may reach us a little before our own wait ends.
    if (!conn->Done() && opts_.now() - shown >= opts_.codeExpiredAfter)
      co_return Fail(errNoPairingRequest());
    co_return Fail(errPairingExpired());
  }
  if (claim->Type != link::kTypeClaim || claim->Owner <= 0) co_return Fail(errPairingExpired());

  auto derived = endpoint::Derive(*key, claim->Public, state_.ID, claim->Owner);
  if (!derived) co_return Fail(errPairingMismatch());

  state paired = state_;
  paired.Owner = claim->Owner;
  paired.Keys = derived->keys;
  console_.line(kClaimLine);
  paired.permissions(console_.out());

  auto answer = co_await console_.ask(conn, kCheckCodePrompt, true, opts_.checkCodeTimeout);
  if (!answer) {
    wipe(paired);
    co_return Fail(answer.error());
  }
  // The check code exposes a hub that swapped the public keys: only the
  // user's own phone shows the same six digits. Compared in constant time.
  bool match = crypto::ConstantTimeEqual(*answer, derived->check);
  crypto::SecureWipe(*answer);
  crypto::SecureWipe(derived->check);
  if (!match) {
    wipe(paired);
    co_return Fail(errCheckCodeMismatch());
  }
  // The hub may have given up (or the socket broken) while the user typed:
  // then nothing is saved, since the phone's side of the pairing is gone.
  if (auto e = conn->Err()) {
    wipe(paired);
    co_return Fail(*e);
  }
  if (frames.Size() > 0 || frames.Closed()) {
    wipe(paired);
    co_return Fail(errPairingExpired());
  }
  if (auto saved = saveState(path_, paired); !saved) {
    wipe(paired);
    co_return Fail(saved.error());
  }
  wipe(state_);
  state_ = std::move(paired);

  link::Frame confirm{.Type = std::string(link::kTypeConfirm), .Owner = state_.Owner};
  co_return co_await send(*ws, confirm, opts_.sendTimeout);
}

}  // namespace pellio::companion
