#include "relay/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <variant>

#include "base/http_wire.h"
#include "base/json.h"
#include "base/text.h"
#include "link/frame.h"
#include "platform/files.h"
#include "platform/net.h"
#include "relay/file_serving.h"

namespace pellio::relay {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

using StringResponse = http::response<http::string_body>;
using HeaderParser = http::request_parser<http::empty_body>;
using UpgradeRequest = std::unique_ptr<http::request<http::empty_body>>;

inline constexpr size_t kApiBodyMaxBytes = 1024;
inline constexpr size_t kCallBodyMaxBytes = 66560;
inline constexpr int kClaimsPerAddressWindow = 30;
inline constexpr size_t kMaxTrackedAddresses = 8192;
inline constexpr Clock::duration kSocketHandshakeTimeout = 10s;
inline constexpr Clock::duration kCloseFrameTimeout = 1s;
// Chunk-size lines and trailers that a chunked body may add to its data,
// which the body limit alone does not count.
inline constexpr size_t kChunkFramingBytes = 16 * 1024;
// Under TLS, how often a waiting call looks again whether a phone that has
// sent more bytes has also hung up.
inline constexpr Clock::duration kTlsHangUpRecheck = 200ms;
// The first read of a kept-alive connection's next request.
inline constexpr size_t kFirstReadBytes = 4096;
inline constexpr size_t kLingerBytes = 256 * 1024;
inline constexpr Clock::duration kLingerTime = 1s;
// A file answer is read and written in pieces of this size; each piece has
// the whole write time-out, so a large download on a slow link is not cut.
inline constexpr size_t kFileChunkBytes = 64 * 1024;
// A phone's connection follows the computer it calls to that computer's
// thread at most this often, so one calling several computers settles.
inline constexpr int kMaxMoves = 4;
// Addresses remembered for placing their next connection (see `hints`).
inline constexpr size_t kMaxHints = 4096;

constexpr std::string_view kApiPrefix = "/mobile/api/";
constexpr std::string_view kConnectPath = "/mobile/api/connect";
constexpr std::string_view kCsp =
    "default-src 'self'; object-src 'none'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'none'";

// ---------------------------------------------------------------------------
// Small rules.

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

asio::ip::address Unmap(asio::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// The peer's IP address, an IPv4-mapped IPv6 address turned into IPv4.
asio::ip::address remoteIP(const tcp::endpoint& peer) { return Unmap(peer.address()); }

// The key under which claims of `a` are counted: an IPv6 address by its /64
// (one customer usually holds a whole /64), an IPv4 address by itself.
std::string AddressKey(const asio::ip::address& a) {
  if (!a.is_v6()) return a.to_string();
  auto bytes = a.to_v6().to_bytes();
  for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return asio::ip::address_v6(bytes).to_string();  // zone dropped
}

// True when any copy of header `f` has a value.
bool AnyNonEmpty(const http::fields& h, http::field f) {
  auto [first, last] = h.equal_range(f);
  return std::any_of(first, last, [](const auto& e) { return !e.value().empty(); });
}

bool HostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The entry of `table` (pairs of a key and a value) named `key`, or null.
template <class Table>
auto Lookup(const Table& table, std::string_view key) -> decltype(&table[0]) {
  for (const auto& e : table) {
    if (e.first == key) return &e;
  }
  return nullptr;
}

// Strict decoding of a phone's body: one JSON object whose keys are all link
// frame keys, with the right types; the caller checks owner and secret.
std::optional<link::Frame> DecodeStrictFrame(std::string_view body) {
  boost::system::error_code ec;
  ParseArena arena;
  json::value v = ParseJson(body, ec, arena.storage());
  if (ec || !v.is_object()) return std::nullopt;
  link::Frame f;
  static constexpr std::pair<std::string_view, std::string link::Frame::*> kTexts[] = {
      {"type", &link::Frame::Type},     {"id", &link::Frame::ID},
      {"name", &link::Frame::Name},     {"os", &link::Frame::OS},
      {"code", &link::Frame::Code},     {"public", &link::Frame::Public},
      {"secret", &link::Frame::Secret}, {"session", &link::Frame::Session},
      {"rid", &link::Frame::RID},       {"box", &link::Frame::Box}};
  static constexpr std::pair<std::string_view, int64_t link::Frame::*> kInts[] = {
      {"owner", &link::Frame::Owner}, {"at", &link::Frame::At}};
  for (const auto& m : v.get_object()) {
    std::string_view key = m.key();
    const json::value& val = m.value();
    if (const auto* t = Lookup(kTexts, key)) {
      if (val.is_null()) continue;
      if (!val.is_string()) return std::nullopt;
      (f.*(t->second)).assign(val.get_string().data(), val.get_string().size());
    } else if (const auto* i = Lookup(kInts, key)) {
      if (val.is_null()) continue;
      if (val.is_int64()) {
        f.*(i->second) = val.get_int64();
      } else if (val.is_uint64() && val.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
        f.*(i->second) = static_cast<int64_t>(val.get_uint64());
      } else {
        return std::nullopt;
      }
    } else {
      return std::nullopt;  // unknown keys are refused on the phone's side
    }
  }
  return f;
}

// ---------------------------------------------------------------------------
// Answers.

void SecurityHeaders(http::fields& h) {
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Referrer-Policy", "no-referrer");
  h.set("X-Frame-Options", "DENY");
  h.set(http::field::cache_control, "no-store");
  h.set("Content-Security-Policy", kCsp);
}

StringResponse Answer(http::status status, std::string body, std::string_view type) {
  StringResponse res{status, 11};
  SecurityHeaders(res.base());
  if (!type.empty()) res.set(http::field::content_type, type);
  res.body() = std::move(body);
  return res;
}

StringResponse writeJSON(int status, const json::value& v) {
  return Answer(static_cast<http::status>(status), WriteJson(v).value_or("null") + "\n",
                "application/json");
}

StringResponse writeJSON(int status, const link::Frame& f) {
  return Answer(static_cast<http::status>(status), link::EncodeFrameMessage(f), "application/json");
}

StringResponse NotFound() {
  return Answer(http::status::not_found, "404 page not found\n", "text/plain; charset=utf-8");
}

StringResponse MethodNotAllowed(std::string_view allow) {
  auto res =
      Answer(http::status::method_not_allowed, "Method Not Allowed\n", "text/plain; charset=utf-8");
  res.set(http::field::allow, allow);
  return res;
}

json::value SummariesJson(const std::vector<summary>& list) {
  json::array out;
  for (const auto& s : list) {
    json::object o;
    o["id"] = s.ID;
    o["os"] = s.OS;
    o["name"] = s.Name;
    o["online"] = s.Online;
    if (!s.Session.empty()) o["session"] = s.Session;
    out.push_back(std::move(o));
  }
  return out;
}

std::string_view ContentTypeOf(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

// A static file of the web front or the downloads area.
struct FileAnswer {
  std::string path;
  std::string type;
  std::string disposition;
};

// A file answer ready to send: the open file, the header, and the bytes of
// the file that follow it.
struct FileSend {
  platform::ReadOnlyFile file;
  http::response<http::empty_body> header;
  uint64_t offset = 0;
  uint64_t length = 0;
};

FileConditions ConditionsOf(const http::fields& req) {
  auto get = [&](http::field f) -> std::optional<std::string_view> {
    auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value());
  };
  return FileConditions{get(http::field::if_match),      get(http::field::if_unmodified_since),
                        get(http::field::if_none_match), get(http::field::if_modified_since),
                        get(http::field::range),         get(http::field::if_range)};
}

StringResponse FileOpenFailure(const Error& e) {
  if (e.Is(platform::FileMissing())) return NotFound();
  if (e.Is(platform::FileDenied())) {
    return Answer(http::status::forbidden, "403 Forbidden\n", "text/plain; charset=utf-8");
  }
  return Answer(http::status::internal_server_error, "500 Internal Server Error\n",
                "text/plain; charset=utf-8");
}

// What a GET or HEAD of `f` answers: the file or a part of it in `send`, or
// a bodiless or short answer in `res`.
void AnswerFile(const FileAnswer& f, const http::fields& req, std::optional<FileSend>& send,
                std::optional<StringResponse>& res) {
  auto opened = platform::ReadOnlyFile::Open(f.path);
  if (!opened) {
    res = FileOpenFailure(opened.error());
    return;
  }
  const FileStamp stamp{opened->size(), opened->modified_s(),
                        FileTag(opened->size(), opened->modified_ns())};
  FilePlan plan = PlanFileAnswer(ConditionsOf(req), stamp);
  http::response<http::empty_body> h{static_cast<http::status>(plan.status), 11};
  SecurityHeaders(h.base());
  // Date lets a client judge whether Last-Modified, to the second, can tell
  // this file from one put in place within the same second.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  h.set(http::field::date, FormatHttpDate(std::chrono::floor<std::chrono::seconds>(now).count()));
  h.set(http::field::etag, stamp.tag);
  if (stamp.modified_s > 0) h.set(http::field::last_modified, FormatHttpDate(stamp.modified_s));
  h.set(http::field::accept_ranges, "bytes");
  if (!plan.contentRange.empty()) h.set(http::field::content_range, plan.contentRange);
  if (plan.status == 304 || plan.status == 412 || plan.status == 416) {
    res = StringResponse(std::move(h.base()));
    if (plan.status == 416) {
      res->set(http::field::content_type, "text/plain; charset=utf-8");
      res->body() = "416 Requested Range Not Satisfiable\n";
    }
    return;
  }
  h.set(http::field::content_type, f.type);
  if (!f.disposition.empty()) h.set(http::field::content_disposition, f.disposition);
  h.content_length(plan.length);
  send.emplace(FileSend{std::move(*opened), std::move(h), plan.offset, plan.length});
}

// ---------------------------------------------------------------------------
// A computer's WebSocket, seen by the hub through Socket.

template <class Stream>
class WsSocket : public Socket, public std::enable_shared_from_this<WsSocket<Stream>> {
 public:
  using Ws = websocket::stream<Stream>;

  explicit WsSocket(Ws ws)
      : ws_(std::move(ws)), strand_(ws_.get_executor()), watch_(strand_), ping_(strand_) {
    // Runs inside a read on the strand, while the socket (a member) lives.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) Ponged();
    });
  }

  Ws& ws() { return ws_; }

  void Send(std::string message, Clock::duration timeout,
            std::weak_ptr<const void> wanted) override {
    Out o{Out::kText, std::move(message), Clock::now() + timeout, nullptr};
    o.wanted = std::move(wanted);
    o.conditional = true;
    Enqueue(std::move(o));
  }

  awaitable<Status> Write(const link::Frame& f, Clock::duration timeout) override {
    auto done = std::make_shared<Written>(co_await asio::this_coro::executor);
    Enqueue(Out{Out::kText, link::EncodeFrameMessage(f), Clock::now() + timeout, done});
    co_await done->waker.async_receive(as_tuple(use_awaitable));
    co_return done->status;
  }

  awaitable<Result<link::Frame>> Read(std::optional<Clock::duration> timeout) override {
    auto self = this->shared_from_this();
    std::optional<asio::steady_timer> limit;
    if (timeout) {
      // Closing is the only safe way to bound a read: a cancelled read
      // leaves the stream unusable anyway.
      limit.emplace(strand_, *timeout);
      limit->async_wait([self](boost::system::error_code ec) {
        if (!ec) self->CloseNow();
      });
    }
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, as_tuple(use_awaitable));
    if (limit) limit->cancel();
    if (ec) co_return Fail(ec.message());
    Result<link::Frame> f = Fail(link::ErrNotFrame());
    if (ws_.got_text()) {
      f = link::DecodeFrame(std::string_view(static_cast<const char*>(buf.data().data()), n));
    }
    if (!f) {
      // Not a frame: the connection ends with "invalid payload".
      auto done = std::make_shared<Written>(strand_);
      Enqueue(Out{Out::kClose, {}, Clock::now() + kCloseFrameTimeout, done});
      co_await done->waker.async_receive(as_tuple(use_awaitable));
    }
    co_return f;
  }

  void KeepAlive(Clock::duration every, Clock::duration wait) override {
    auto self = this->shared_from_this();
    asio::dispatch(strand_, [self, every, wait] {
      self->pingEvery_ = every;
      self->pingWait_ = wait;
      self->nextPing_ = Clock::now() + every;
      self->ArmPing(self->nextPing_);
    });
  }

  void SetReadLimit(size_t bytes) override {
    auto self = this->shared_from_this();
    asio::dispatch(strand_, [self, bytes] { self->ws_.read_message_max(bytes); });
  }

  void Close() override {
    auto self = this->shared_from_this();
    asio::dispatch(strand_, [self] { self->CloseNow(); });
  }

  asio::any_io_executor executor() const override { return strand_; }

 private:
  // Tells a waiting Write how its message went.
  struct Written {
    explicit Written(asio::any_io_executor ex) : waker(std::move(ex), 1) {}
    Waker waker;
    Status status = Ok();
  };
  // One queued message: a text frame, a ping, or the 1007 close.
  struct Out {
    enum Kind { kText, kPing, kClose } kind;
    std::string text;
    Clock::time_point deadline;
    std::shared_ptr<Written> done;  // may be empty
    std::weak_ptr<const void> wanted;
    bool conditional = false;  // written only while `wanted` lives
    bool Unwanted() const { return conditional && wanted.expired(); }
  };

  static void Finish(Out& o, Status st) {
    if (!o.done) return;
    o.done->status = std::move(st);
    Fire(o.done->waker);
  }

  void Enqueue(Out o) {
    auto self = this->shared_from_this();
    asio::dispatch(strand_, [self, o = std::move(o)]() mutable { self->Push(std::move(o)); });
  }

  // The members below run on the strand only.

  void Push(Out o) {
    if (closed_) {
      Finish(o, Fail(QueueClosed()));
      return;
    }
    DropUnwanted();
    outbox_.push_back(std::move(o));
    ArmWatchdog();
    if (!writing_) {
      writing_ = true;
      WriteFront();
    }
  }

  // Drops the queued messages nobody waits for any more, except the one being
  // written (the front while `writing_`). Whatever a slow computer makes
  // wait is then bounded by the calls still waiting.
  void DropUnwanted() {
    auto first = outbox_.begin();
    if (writing_ && first != outbox_.end()) ++first;
    auto kept = std::remove_if(first, outbox_.end(), [](const Out& q) { return q.Unwanted(); });
    outbox_.erase(kept, outbox_.end());
  }

  // REQUIRES: the front is not being written.
  void WriteFront() {
    while (!outbox_.empty() && outbox_.front().Unwanted()) outbox_.pop_front();
    if (outbox_.empty()) {
      writing_ = false;
      return;
    }
    ArmWatchdog();  // the new front's own limit may be nearer than the armed one
    auto self = this->shared_from_this();
    auto wrote = [self](boost::system::error_code ec, size_t = 0) { self->Wrote(ec); };
    Out& o = outbox_.front();
    switch (o.kind) {
      case Out::kText:
        ws_.text(true);
        ws_.async_write(asio::buffer(o.text), wrote);
        break;
      case Out::kPing:
        ws_.async_ping({}, wrote);
        break;
      case Out::kClose:
        ws_.async_close(websocket::close_code::bad_payload, wrote);
        break;
    }
  }

  void Wrote(boost::system::error_code ec) {
    Out done = std::move(outbox_.front());
    outbox_.pop_front();
    Finish(done, ec ? Fail(ec.message()) : Ok());
    // A failed write leaves the stream unusable, and a close ends it.
    if (ec || closed_ || done.kind == Out::kClose) {
      writing_ = false;
      CloseNow();
      return;
    }
    if (outbox_.empty()) {
      writing_ = false;
      return;
    }
    WriteFront();
  }

  // One timer for all writes, armed at the oldest message's limit and looked
  // at again when it fires, so a busy socket does not pay a timer per message.
  // A ping's limit is its pong's, later than a write's: once it has gone, the
  // message behind it re-arms the timer nearer, or its stalled write would
  // hold the socket until the ping's limit.
  void ArmWatchdog() {
    if (outbox_.empty() || closed_) return;
    const Clock::time_point due = outbox_.front().deadline;
    if (watchArmed_ && watchDue_ <= due) return;  // looked at again when it fires
    watchArmed_ = true;
    watchDue_ = due;
    const uint64_t generation = ++watchGeneration_;
    auto self = this->shared_from_this();
    watch_.expires_at(due);
    watch_.async_wait([self, generation](boost::system::error_code ec) {
      if (generation != self->watchGeneration_) return;  // re-armed nearer since
      self->watchArmed_ = false;
      if (ec || self->closed_ || self->outbox_.empty()) return;
      // A write that cannot finish must not hold the socket forever.
      if (Clock::now() >= self->outbox_.front().deadline) {
        self->CloseNow();
        return;
      }
      self->ArmWatchdog();
    });
  }

  void ArmPing(Clock::time_point at) {
    auto self = this->shared_from_this();
    ping_.expires_at(at);
    ping_.async_wait([self](boost::system::error_code ec) {
      if (!ec) self->PingTimer();
    });
  }

  void PingTimer() {
    if (closed_) return;
    auto now = Clock::now();
    if (awaitingPong_) {
      if (now >= pongDeadline_) {
        CloseNow();  // no pong in time: the computer is gone
        return;
      }
      ArmPing(pongDeadline_);
      return;
    }
    if (now < nextPing_) {
      ArmPing(nextPing_);
      return;
    }
    awaitingPong_ = true;
    pongDeadline_ = now + pingWait_;  // sending the ping counts toward it
    Push(Out{Out::kPing, {}, pongDeadline_, nullptr});
    ArmPing(pongDeadline_);
  }

  void Ponged() {
    if (!awaitingPong_) return;  // a pong nobody asked for proves nothing
    awaitingPong_ = false;
    nextPing_ = Clock::now() + pingEvery_;
  }

  void CloseNow() {
    if (!closed_) {
      closed_ = true;
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      watch_.cancel();
      ping_.cancel();
    }
    // A write in progress still uses the front message; Wrote ends it.
    if (writing_) return;
    while (!outbox_.empty()) {
      Finish(outbox_.front(), Fail(QueueClosed()));
      outbox_.pop_front();
    }
  }

  Ws ws_;
  asio::any_io_executor strand_;
  asio::steady_timer watch_;
  asio::steady_timer ping_;
  std::deque<Out> outbox_;
  bool writing_ = false;
  bool watchArmed_ = false;
  Clock::time_point watchDue_{};
  uint64_t watchGeneration_ = 0;
  bool closed_ = false;
  bool awaitingPong_ = false;
  Clock::duration pingEvery_{};
  Clock::duration pingWait_{};
  Clock::time_point nextPing_{};
  Clock::time_point pongDeadline_{};
};

// Cancels `phone` when the peer of `sock` closes its side while a call waits.
// Readiness can be reported without data, so the peek never blocks and the
// wait is armed again until something definite is seen. On plain TCP,
// pipelined data ends the watch: that phone is evidently still there. Under
// TLS the bytes may be the phone's close_notify, which is sealed like any
// record, so the watch goes on until the half-close behind it shows.
void WatchHangUp(tcp::socket& sock, ContextPtr phone, std::shared_ptr<std::atomic<bool>> watching,
                 bool tls);

// WatchHangUp under TLS again after kTlsHangUpRecheck. `watching` is cleared
// before `sock` can go away, and the timer looks at it before touching `sock`.
void RecheckHangUp(tcp::socket& sock, ContextPtr phone,
                   std::shared_ptr<std::atomic<bool>> watching) {
  auto later = std::make_shared<asio::steady_timer>(sock.get_executor(), kTlsHangUpRecheck);
  later->async_wait([&sock, phone, watching, later](boost::system::error_code ec) {
    if (ec || !watching->load()) return;
    WatchHangUp(sock, phone, watching, true);
  });
}

void WatchHangUp(tcp::socket& sock, ContextPtr phone, std::shared_ptr<std::atomic<bool>> watching,
                 bool tls) {
  sock.async_wait(tcp::socket::wait_read,
                  [&sock, phone, watching, tls](boost::system::error_code ec) {
                    if (ec || !watching->load()) return;
                    char c;
                    boost::system::error_code pec;
                    sock.non_blocking(true, pec);
                    size_t got = sock.receive(asio::buffer(&c, 1), tcp::socket::message_peek, pec);
                    boost::system::error_code ignored;
                    sock.non_blocking(false, ignored);
                    if (pec == asio::error::would_block || pec == asio::error::try_again) {
                      WatchHangUp(sock, phone, watching, tls);
                    } else if (got == 0 || pec) {
                      phone->Cancel();
                    } else if (tls) {
                      if (platform::PeerStoppedSending(sock.native_handle())) {
                        phone->Cancel();
                      } else {
                        // The unread bytes keep the socket readable, so
                        // waiting for readiness again would return at once
                        // and spin: look again a little later instead.
                        RecheckHangUp(sock, phone, watching);
                      }
                    }
                  });
}

// The execution context behind `ex`, through any strand.
const asio::execution_context* ContextOf(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

// `sock`'s descriptor on `to`'s reactor instead of its own. Nothing when the
// hand-over failed; the descriptor is closed then.
// REQUIRES: no operation is pending on `sock`.
std::optional<tcp::socket> Rehome(tcp::socket& sock, const asio::any_io_executor& to) {
  boost::system::error_code ec;
  auto protocol = sock.local_endpoint(ec).protocol();
  if (ec) return std::nullopt;
  auto fd = sock.release(ec);
  if (ec) return std::nullopt;
  tcp::socket moved(to);
  moved.assign(protocol, fd, ec);
  if (ec) {
    // Nobody owns the descriptor now: adopt it here again only to close it.
    tcp::socket orphan(sock.get_executor());
    boost::system::error_code ignored;
    orphan.assign(protocol, fd, ignored);
    return std::nullopt;
  }
  return moved;
}

// A call that has passed every check of its request, carried with its
// connection to the computer's thread: the call waits for its answer there,
// and the connection stays there for the phone's next call.
struct PendingCall {
  phoneId who;
  link::Frame frame;
  bool keep = false;           // the request allowed the connection to stay open
  asio::any_io_executor home;  // the computer's
};

// The phone API's answer, or its call to be made on the computer's thread.
using ApiAnswer = std::variant<StringResponse, PendingCall>;

// What a connection carries from one request to the next, also when it
// moves to another thread: unread input and whether a request was seen.
struct Carry {
  beast::flat_buffer buf;
  bool first = true;
  int moves = 0;
  // The connection's own context (a child of the server's): each call's
  // context hangs below it, so calls do not all take the server context's
  // lock.
  ContextPtr conn;
  // Set while the connection moves with a call still to be made. Held
  // apart: a computer's socket keeps its Carry for as long as it lives.
  std::unique_ptr<PendingCall> call;
  // Whether this connection left its hint already: once is enough, and
  // kept-alive calls take no shared lock for it.
  bool hinted = false;
};

// What one request came to: an answer to write, or the connection handed on
// (to the computer socket, or with a call to another thread).
struct Outcome {
  std::optional<StringResponse> res;
  std::optional<FileSend> file;
  bool head = false;      // HEAD: the header only
  bool keep = false;      // the connection may serve another request
  bool bodyRead = false;  // the request's body was read to its end
  bool unread = false;    // part of the body is still on the wire
  UpgradeRequest upgrade;
  std::optional<asio::any_io_executor> moveTo;  // with Carry::call
};

// How Serve ended: with an upgrade to the computer socket, with a move of the
// connection to `moveTo` (a computer's executor), or with neither (the
// connection is done).
struct ServeEnd {
  UpgradeRequest upgrade;
  std::optional<asio::any_io_executor> moveTo;
};

// Half-closes and discards at most kLingerBytes of input, for kLingerTime.
awaitable<void> Linger(beast::tcp_stream& lowest) {
  boost::system::error_code ec;
  lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
  lowest.expires_after(kLingerTime);
  std::array<char, 4096> sink;
  size_t total = 0;
  while (total < kLingerBytes) {
    auto [rec, n] = co_await lowest.async_read_some(asio::buffer(sink), as_tuple(use_awaitable));
    if (rec) break;
    total += n;
  }
}

// Writes the header of `f` and, unless `headOnly`, its bytes of the file.
// A file that cannot be read to the promised length fails the answer: the
// connection must then close, as the peer counts on that length.
template <class Stream>
awaitable<beast::error_code> SendFile(Stream& s, FileSend& f, bool headOnly,
                                      const ListenOptions& lo) {
  auto& lowest = beast::get_lowest_layer(s);
  std::string head = HeaderBytes(f.header.base());
  uint64_t left = headOnly ? 0 : f.length;
  std::vector<char> chunk(static_cast<size_t>(std::min<uint64_t>(left, kFileChunkBytes)));
  uint64_t at = f.offset;
  bool headSent = false;
  do {
    size_t n = 0;
    if (left > 0) {
      auto got = f.file.ReadAt(at, chunk.data(),
                               static_cast<size_t>(std::min<uint64_t>(left, chunk.size())));
      if (!got || *got == 0)
        co_return boost::system::errc::make_error_code(boost::system::errc::io_error);
      n = *got;
    }
    auto wire = WireOf(std::string_view(head).substr(headSent ? head.size() : 0),
                       std::string_view(chunk.data(), n));
    lowest.expires_after(lo.writeTimeout);
    auto [wec, written] = co_await asio::async_write(s, wire, as_tuple(use_awaitable));
    if (wec) co_return wec;
    headSent = true;
    at += n;
    left -= n;
  } while (left > 0);
  co_return beast::error_code{};
}

// Writes `out`'s answer. False when the connection cannot go on: the write
// failed, or the answer closes it.
template <class Stream>
awaitable<bool> Respond(Stream& s, Outcome& out, const ListenOptions& lo) {
  auto& lowest = beast::get_lowest_layer(s);
  lowest.expires_after(lo.writeTimeout);
  beast::error_code wec;
  if (out.file) {
    out.file->header.keep_alive(out.keep);
    wec = co_await SendFile(s, *out.file, out.head, lo);
  }
  if (out.res) {
    out.res->keep_alive(out.keep);
    out.res->prepare_payload();
    // A 304 stands for the 200 it replaces: a length of 0 would misstate it.
    if (out.res->result() == http::status::not_modified)
      out.res->erase(http::field::content_length);
    // The header's bytes and the body in one gathered write: the same bytes
    // as Beast's serializer, for a fraction of its work.
    std::string head = HeaderBytes(out.res->base());
    // A HEAD answer is the header alone, its length that of the body it
    // stands for; a body after it would be read as the next answer.
    auto wire = WireOf(head, out.head ? std::string_view() : std::string_view(out.res->body()));
    std::tie(wec, std::ignore) = co_await asio::async_write(s, wire, as_tuple(use_awaitable));
  }
  if (wec) co_return false;
  if (out.keep) co_return true;
  // Closing on an unread body would reset the connection and could destroy
  // our answer before the peer reads it: stop sending, then swallow a
  // bounded amount of what is still coming.
  if (out.unread) co_await Linger(lowest);
  co_return false;
}

// Closes a connection from outside (Stop) whatever shape it has now.
struct Closer {
  std::mutex mu;
  std::function<void()> fn;
  void set(std::function<void()> f) {
    std::lock_guard lock(mu);
    fn = std::move(f);
  }
  void run() {
    std::lock_guard lock(mu);
    if (fn) fn();
  }
};

}  // namespace

// ---------------------------------------------------------------------------

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Options opts;
  std::shared_ptr<Hub> hub;
  ContextPtr root = Context::Root();  // cancelled by Stop

  std::mutex mu;
  std::map<std::string, limiter> attempts;  // guarded by mu
  Clock::time_point sweep{};                // guarded by mu

  std::mutex listenMu;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;  // guarded by listenMu

  // Where the next connection from an address starts, with workers: on the
  // thread of the computer that this address's phone last called, so that a
  // phone opening a connection per call needs no hand-off between threads.
  // Each hint is taken once: another connection from the same address (a
  // computer's own socket, say) can follow at most one of them.
  std::mutex hintMu;
  std::map<asio::ip::address, asio::any_io_executor> hints;  // guarded by hintMu

  void rememberHome(const tcp::endpoint& peer, const std::string& id);
  std::optional<asio::any_io_executor> takeHint(const tcp::endpoint& peer);

  Clock::time_point now() const { return opts.timing.now ? opts.timing.now() : Clock::now(); }

  bool claimAllowed(const http::fields& h, const tcp::endpoint& peer);

  // `self` is this object: a connection winds down on its own thread after
  // Stop, possibly after the Server handle is gone, and must not outlive the
  // hub it calls into.
  template <class Stream>
  awaitable<void> Session(std::shared_ptr<Impl> self, std::shared_ptr<Stream> s, tcp::endpoint peer,
                          std::shared_ptr<const ListenOptions> lo, Carry carry);

  template <class Stream>
  awaitable<ServeEnd> Serve(std::shared_ptr<Stream> s, tcp::endpoint peer, const ListenOptions& lo,
                            Carry& carry);

  // The web front's or the downloads area's file at `path`, if it is one
  // (there are none in LAN direct mode).
  std::optional<FileAnswer> StaticFile(std::string_view path) const;

  // The answer to one request whose header `hp` holds.
  template <class Stream>
  awaitable<Outcome> Route(Stream& s, HeaderParser& hp, const tcp::endpoint& peer,
                           const ListenOptions& lo, Carry& carry);

  void Move(std::shared_ptr<beast::tcp_stream> s, tcp::endpoint peer,
            std::shared_ptr<const ListenOptions> lo, Carry carry, asio::any_io_executor to);

  template <class Stream>
  awaitable<void> Socket(std::shared_ptr<Stream> s, UpgradeRequest req,
                         std::shared_ptr<Closer> closer);

  // The phone API. Sets `out.keep` and `out.bodyRead`, not its answer.
  template <class Stream>
  awaitable<ApiAnswer> Api(Stream& s, HeaderParser& hp, std::string_view method,
                           const tcp::endpoint& peer, const ListenOptions& lo, Carry& carry,
                           Outcome& out);

  // Forwards one checked call and answers with the computer's response.
  template <class Stream>
  awaitable<StringResponse> Call(Stream& s, const tcp::endpoint& peer, const ListenOptions& lo,
                                 phoneId who, link::Frame f, Carry& carry);

  // `self` as for Session: held from the call on, since the coroutine starts later.
  awaitable<void> Accept(std::shared_ptr<Impl> self, std::shared_ptr<tcp::acceptor> acc,
                         asio::any_io_executor ex, std::shared_ptr<const ListenOptions> lo,
                         std::shared_ptr<ssl::context> tls);
};

bool Server::Impl::claimAllowed(const http::fields& h, const tcp::endpoint& peer) {
  auto addr = remoteIP(peer);
  if (opts.ProxyIP && addr.is_loopback()) {
    // Behind our own reverse proxy every claim comes from loopback; the
    // proxy's header is trusted from there only, and must be unambiguous.
    if (h.count("X-Real-IP") != 1) return false;
    boost::system::error_code ec;
    auto forwarded = asio::ip::make_address(std::string(h["X-Real-IP"]), ec);
    if (ec) return false;
    addr = Unmap(forwarded);
  }
  std::string key = AddressKey(addr);
  auto t = now();
  const auto window = opts.timing.claimWindow;
  std::lock_guard lock(mu);
  if (t - sweep > window) {
    std::erase_if(attempts, [&](const auto& e) { return t - e.second.start >= window; });
    sweep = t;
  }
  auto it = attempts.find(key);
  if (it == attempts.end()) {
    if (attempts.size() >= kMaxTrackedAddresses) return false;
    attempts[key] = limiter{t, 1};
    return true;
  }
  if (t - it->second.start < window) {
    if (it->second.count >= kClaimsPerAddressWindow) return false;
    ++it->second.count;
    return true;
  }
  it->second = limiter{t, 1};
  return true;
}

template <class Stream>
awaitable<ApiAnswer> Server::Impl::Api(Stream& s, HeaderParser& hp, std::string_view method,
                                       const tcp::endpoint& peer, const ListenOptions& lo,
                                       Carry& carry, Outcome& out) {
  const auto& req = hp.get();
  if (method != "call" && method != "claim" && method != "forget" && method != "devices") {
    co_return writeJSON(404, json::object{});
  }
  // Browsers attach Origin on their own: pinning it to our site keeps other
  // pages from driving a signed-in phone's token.
  bool origin_ok = false;
  if (req.count(http::field::origin) == 1) {
    std::string_view origin = req[http::field::origin];
    origin_ok = origin == opts.Site ||
                (opts.Site.starts_with("https://") && std::string(origin) + ":443" == opts.Site);
  }
  std::string_view type = req[http::field::content_type];
  type = TrimSpace(type.substr(0, type.find(';')));
  if (!origin_ok || !AsciiCaseEqual(type, "application/json"))
    co_return writeJSON(403, json::object{});
  // Exactly one Authorization: two could be read differently by a proxy.
  std::optional<phoneId> who;
  if (req.count(http::field::authorization) == 1) who = identify(req[http::field::authorization]);
  if (!who) co_return writeJSON(401, json::object{});
  if (method == "claim" && !claimAllowed(req, peer)) co_return writeJSON(429, json::object{});

  const size_t limit = method == "call" ? kCallBodyMaxBytes : kApiBodyMaxBytes;
  // The header is already parsed, so a declared length is checked here; the
  // parser's own limit covers chunked bodies.
  if (auto len = hp.content_length(); len && *len > limit) {
    out.keep = false;
    co_return writeJSON(400, json::object{});
  }
  // A client that waits to be asked for its body is asked, now that its
  // header has passed every check that needs no body.
  if (req.version() >= 11 && !hp.is_done() &&
      AsciiCaseEqual(TrimSpace(req[http::field::expect]), "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [cec, cn] =
        co_await asio::async_write(s, asio::buffer(kContinue), as_tuple(use_awaitable));
    if (cec) {
      out.keep = false;
      co_return writeJSON(400, json::object{});
    }
  }
  http::request_parser<http::string_body> bp(std::move(hp));
  bp.body_limit(limit);
  // The body limit counts chunk data only: without a bound on the buffer, a
  // chunk-size line or a trailer that never ends would grow it until the
  // request's time runs out.
  carry.buf.max_size(carry.buf.size() + limit + kChunkFramingBytes);
  auto [ec, n] = co_await http::async_read(s, carry.buf, bp, as_tuple(use_awaitable));
  carry.buf.max_size(std::numeric_limits<size_t>::max());
  if (ec) {
    out.keep = false;  // the rest of the body is still on the wire
    co_return writeJSON(400, json::object{});
  }
  out.bodyRead = true;
  auto f = DecodeStrictFrame(bp.get().body());
  // The frame holds its own copy of the box: the body is not kept while a
  // call waits.
  std::string().swap(bp.get().body());
  // A phone never speaks for an owner or holds a computer's secret.
  if (!f || f->Owner != 0 || !f->Secret.empty()) co_return writeJSON(400, json::object{});

  if (method == "claim") {
    auto r = hub->claim(*who, *f);
    co_return writeJSON(r.status, r.frame);
  }
  if (method == "devices") co_return writeJSON(200, SummariesJson(hub->list(*who)));
  if (method == "forget") {
    int status = co_await hub->forget(carry.conn, *who, f->ID);
    co_return writeJSON(status, json::object{});
  }

  // The call waits for its answer on the computer's thread: a connection
  // that is elsewhere moves there first, with the call, and then stays for
  // the phone's next one. Only plain TCP moves; a TLS session stays where it
  // was set up.
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    auto home = hub->homeOf(f->ID);
    if (home && ContextOf(*home) != ContextOf(s.get_executor()) && carry.moves < kMaxMoves)
      co_return PendingCall{std::move(*who), std::move(*f), out.keep, std::move(*home)};
  }
  co_return co_await Call(s, peer, lo, std::move(*who), std::move(*f), carry);
}

template <class Stream>
awaitable<StringResponse> Server::Impl::Call(Stream& s, const tcp::endpoint& peer,
                                             const ListenOptions& lo, phoneId who, link::Frame f,
                                             Carry& carry) {
  // A phone that hangs up ends its call: watch the connection for its end
  // while the call waits (readability without data means the peer closed).
  auto phone = Context::WithCancel(carry.conn);
  auto& sock = beast::get_lowest_layer(s).socket();
  beast::get_lowest_layer(s).expires_never();
  auto watching = std::make_shared<std::atomic<bool>>(true);
  WatchHangUp(sock, phone, watching, !std::is_same_v<Stream, beast::tcp_stream>);
  // Only a connection's first answered call leaves a hint (the phone owns
  // that computer); kept-alive calls copy nothing for it.
  bool hint = !lo.workers.empty() && !carry.hinted;
  std::string id = hint ? f.ID : std::string();
  auto r = co_await hub->call(phone, std::move(who), std::move(f));
  watching->store(false);
  boost::system::error_code cec;
  sock.cancel(cec);
  if (hint && r.status == 200) {
    rememberHome(peer, id);
    carry.hinted = true;
  }
  co_return writeJSON(r.status, r.frame);
}

template <class Stream>
awaitable<void> Server::Impl::Socket(std::shared_ptr<Stream> s, UpgradeRequest req,
                                     std::shared_ptr<Closer> closer) {
  using Sock = WsSocket<Stream>;
  auto ctx = Context::WithCancel(root);
  beast::get_lowest_layer(*s).expires_never();
  // The socket exists before the upgrade, so that a Stop during it closes
  // the connection it is made on. The plain stream is left empty by the
  // move, and dropped: a close already queued for it then finds nothing
  // (an emptied TLS stream has no socket to reach at all).
  auto sock = std::make_shared<Sock>(websocket::stream<Stream>(std::move(*s)));
  s.reset();
  std::weak_ptr<Sock> weak = sock;
  closer->set([weak] {
    if (auto p = weak.lock()) p->Close();
  });
  if (root->Done()) co_return;  // its close went to the plain stream
  auto& ws = sock->ws();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = kSocketHandshakeTimeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { SecurityHeaders(res.base()); }));
  ws.read_message_max(kFirstFrameMaxBytes);
  // Each message in one frame: cut into pieces of the write buffer's size,
  // a request cost the computer a read (and the hub a write) per piece.
  // Unmasked and uncompressed, a whole frame needs no write buffer at all.
  ws.auto_fragment(false);
  auto [ec] = co_await ws.async_accept(*req, as_tuple(use_awaitable));
  req.reset();
  if (ec) co_return;
  co_await hub->connect(ctx, sock);
  ctx->Cancel();
  sock->Close();
}

template <class Stream>
awaitable<ServeEnd> Server::Impl::Serve(std::shared_ptr<Stream> s, tcp::endpoint peer,
                                        const ListenOptions& lo, Carry& carry) {
  for (;;) {
    Outcome out;
    if (carry.call) {
      // The call that came here with the connection: its request was read
      // and checked on the thread it came from.
      PendingCall call = std::move(*carry.call);
      carry.call.reset();
      out.keep = call.keep;
      out.bodyRead = true;
      out.res = co_await Call(*s, peer, lo, std::move(call.who), std::move(call.frame), carry);
    } else {
      auto& lowest = beast::get_lowest_layer(*s);
      // A kept-alive connection has the idle time to start its next request;
      // once it has, the header must come within the header time, as on a
      // fresh connection, or a slow client holds the connection for ever.
      if (!carry.first && carry.buf.size() == 0) {
        lowest.expires_after(lo.idleTimeout);
        auto [ec, n] = co_await s->async_read_some(carry.buf.prepare(kFirstReadBytes),
                                                   as_tuple(use_awaitable));
        if (ec) co_return ServeEnd{};
        carry.buf.commit(n);
      }
      HeaderParser hp;
      hp.header_limit(static_cast<uint32_t>(lo.maxHeaderBytes));
      lowest.expires_after(lo.headerTimeout);
      auto [ec, n] = co_await http::async_read_header(*s, carry.buf, hp, as_tuple(use_awaitable));
      if (ec) co_return ServeEnd{};
      carry.first = false;
      lowest.expires_after(lo.requestTimeout);
      out = co_await Route(*s, hp, peer, lo, carry);
    }
    // The socket runs in Session, so this frame and its buffers are gone
    // while the socket lives.
    if (out.upgrade) co_return ServeEnd{std::move(out.upgrade), {}};
    if (out.moveTo) co_return ServeEnd{nullptr, std::move(out.moveTo)};
    bool more = co_await Respond(*s, out, lo);
    if (!more) co_return ServeEnd{};
  }
}

std::optional<FileAnswer> Server::Impl::StaticFile(std::string_view path) const {
  if (!opts.LocalID.empty()) return std::nullopt;
  static constexpr std::string_view kWebFiles[] = {"/",
                                                   "/mobile/",
                                                   "/mobile/updates.json",
                                                   "/mobile/app.css",
                                                   "/mobile/icon-192.png",
                                                   "/mobile/icon-512.png",
                                                   "/mobile/connection.svg",
                                                   "/mobile/downloads.js"};
  if (!opts.Web.empty() && std::ranges::find(kWebFiles, path) != std::end(kWebFiles)) {
    std::string name =
        path == "/" || path == "/mobile/" ? "index.html" : std::string(path.substr(8));
    return FileAnswer{opts.Web + "/" + name, std::string(ContentTypeOf(name)), ""};
  }
  static constexpr std::string_view kDownloadsPrefix = "/mobile/downloads/";
  static constexpr std::string_view kDownloads[] = {"companion-windows-amd64.exe",
                                                    "companion-windows-arm64.exe",
                                                    "companion-linux-amd64",
                                                    "companion-linux-arm64",
                                                    "SHA256SUMS",
                                                    "Pellio.apk"};
  if (opts.Downloads.empty() || !path.starts_with(kDownloadsPrefix)) return std::nullopt;
  std::string_view name = path.substr(kDownloadsPrefix.size());
  if (std::ranges::find(kDownloads, name) == std::end(kDownloads)) return std::nullopt;
  std::string type = name == "Pellio.apk"   ? "application/vnd.android.package-archive"
                     : name == "SHA256SUMS" ? "text/plain; charset=utf-8"
                                            : "application/octet-stream";
  return FileAnswer{opts.Downloads + "/" + std::string(name), type,
                    "attachment; filename=" + std::string(name)};
}

template <class Stream>
awaitable<Outcome> Server::Impl::Route(Stream& s, HeaderParser& hp, const tcp::endpoint& peer,
                                       const ListenOptions& lo, Carry& carry) {
  auto& req = hp.get();
  Outcome out;
  out.keep = req.keep_alive();
  out.head = req.method() == http::verb::head;
  std::optional<StringResponse>& res = out.res;
  std::string target(req.target());
  std::string_view method = req.method_string();
  bool get = req.method() == http::verb::get || req.method() == http::verb::head;

  if (lo.gate) {
    ListenOptions::Request view{std::string(method),
                                target,
                                std::string(req[http::field::host]),
                                req.count(http::field::origin) > 0,
                                req.count(http::field::upgrade) > 0,
                                remoteIP(peer).to_string(),
                                peer.port()};
    if (!lo.gate(view)) {
      res = Answer(http::status::not_found, "404 page not found\n", "text/plain; charset=utf-8");
    } else {
      req.set(http::field::host, view.host);
    }
  }
  auto path = std::string_view(target);
  if (res) {
    // refused by the gate
  } else if (req.count(http::field::transfer_encoding) > 0 &&
             (!hp.chunked() || req.count(http::field::content_length) > 0)) {
    // A body framed by anything but a final "chunked", or framed twice, has
    // no length both ends agree on: read as bodiless, its bytes would run as
    // the next request. Refused, and the connection is not reused.
    res = Answer(http::status::bad_request, "", "");
    out.keep = false;
  } else if (path.find('?') != std::string_view::npos || !path.starts_with('/') ||
             path.find("//") != std::string_view::npos || [&] {
               auto d = Unescape(path);
               return !d || escapePath(*d) != path;
             }()) {
    // One spelling per path: no query, no alternative encodings, no empty
    // segments, so routing and proxies cannot disagree.
    res = Answer(http::status::bad_request, "", "");
  } else if (path == kConnectPath && get) {
    // In LAN direct mode only the connector itself, on this computer, may
    // open the computer socket.
    if (!opts.LocalID.empty() && !remoteIP(peer).is_loopback()) {
      res = Answer(http::status::forbidden, "", "");
    } else if (AnyNonEmpty(req, http::field::origin)) {
      // A computer never sends Origin; a browser page always does. Every
      // copy counts: an empty first one must not hide a second.
      res = Answer(http::status::forbidden, "", "");
    } else if (!websocket::is_upgrade(req)) {
      res = Answer(http::status::upgrade_required, "", "");
    } else if (!hub->takeSocket()) {
      res = Answer(http::status::service_unavailable, "", "");
    } else {
      out.upgrade = std::make_unique<http::request<http::empty_body>>(hp.release());
      co_return out;
    }
  } else if (path.starts_with(kApiPrefix) && path.size() > kApiPrefix.size() &&
             path.find('/', kApiPrefix.size()) == std::string_view::npos) {
    if (req.method() == http::verb::post) {
      auto answer = co_await Api(s, hp, path.substr(kApiPrefix.size()), peer, lo, carry, out);
      if (auto* call = std::get_if<PendingCall>(&answer)) {
        out.moveTo = call->home;
        carry.call = std::make_unique<PendingCall>(std::move(*call));
        co_return out;
      }
      res = std::move(std::get<StringResponse>(answer));
    } else {
      res = MethodNotAllowed(path == kConnectPath ? "GET, HEAD, POST" : "POST");
    }
  } else if (path == "/mobile/health") {
    res = get ? writeJSON(200, json::object{{"ok", true}}) : MethodNotAllowed("GET, HEAD");
  } else if (auto file = StaticFile(path)) {
    if (get) {
      AnswerFile(*file, req.base(), out.file, res);
    } else {
      res = MethodNotAllowed("GET, HEAD");
    }
  } else {
    res = NotFound();
  }

  // A body we did not read is still on the wire: the connection cannot be
  // reused for another request.
  out.unread = !out.bodyRead && !hp.is_done();
  if (out.unread) out.keep = false;
  co_return out;
}

template <class Stream>
awaitable<void> Server::Impl::Session([[maybe_unused]] std::shared_ptr<Impl> self,
                                      std::shared_ptr<Stream> s, tcp::endpoint peer,
                                      std::shared_ptr<const ListenOptions> lo, Carry carry) {
  auto closer = std::make_shared<Closer>();
  std::weak_ptr<Stream> weak = s;
  auto ex = s->get_executor();
  closer->set([weak, ex] {
    asio::dispatch(ex, [weak] {
      if (auto p = weak.lock()) {
        beast::error_code ec;
        beast::get_lowest_layer(*p).socket().close(ec);
      }
    });
  });
  auto sub = root->OnDone([closer] { closer->run(); });
  if (!carry.conn) carry.conn = Context::WithCancel(root);
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    beast::get_lowest_layer(*s).expires_after(lo->headerTimeout);
    auto [ec] = co_await s->async_handshake(ssl::stream_base::server, as_tuple(use_awaitable));
    if (ec) co_return;
  }
  auto end = co_await Serve(s, peer, *lo, carry);
  if (end.upgrade) {
    co_await Socket(std::move(s), std::move(end.upgrade), closer);
    hub->freeSocket();
  }
  closer->set(nullptr);
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    if (end.moveTo)
      Move(std::move(s), peer, std::move(lo), std::move(carry), std::move(*end.moveTo));
  }
}

void Server::Impl::Move(std::shared_ptr<beast::tcp_stream> s, tcp::endpoint peer,
                        std::shared_ptr<const ListenOptions> lo, Carry carry,
                        asio::any_io_executor to) {
  // No operation is pending between two requests, so the descriptor can be
  // handed to the other context: it leaves this context's reactor and joins
  // that one's. The computer's own executor is one thread, shared without
  // loss.
  auto moved = Rehome(s->socket(), to);
  if (!moved) return;
  ++carry.moves;
  auto next = std::make_shared<beast::tcp_stream>(std::move(*moved));
  auto on_done = [](std::exception_ptr) {};  // one place: a failed connection just ends
  asio::co_spawn(to, Session(shared_from_this(), next, peer, std::move(lo), std::move(carry)),
                 on_done);
}

void Server::Impl::rememberHome(const tcp::endpoint& peer, const std::string& id) {
  auto home = hub->homeOf(id);
  if (!home) return;
  std::lock_guard lock(hintMu);
  // Bounded: a flood of addresses costs hints, never memory.
  if (hints.size() >= kMaxHints) hints.clear();
  hints.insert_or_assign(remoteIP(peer), std::move(*home));
}

std::optional<asio::any_io_executor> Server::Impl::takeHint(const tcp::endpoint& peer) {
  std::lock_guard lock(hintMu);
  auto it = hints.find(remoteIP(peer));
  if (it == hints.end()) return std::nullopt;
  auto home = std::move(it->second);
  hints.erase(it);
  return home;
}

awaitable<void> Server::Impl::Accept(std::shared_ptr<Impl> self, std::shared_ptr<tcp::acceptor> acc,
                                     asio::any_io_executor ex,
                                     std::shared_ptr<const ListenOptions> lo,
                                     std::shared_ptr<ssl::context> tls) {
  size_t turn = 0;
  for (;;) {
    // On a shared executor each connection needs a strand of its own; with
    // workers it is accepted here and then handed to one (see `hints`).
    asio::any_io_executor at =
        lo->workers.empty() ? asio::any_io_executor(asio::make_strand(ex)) : ex;
    auto [ec, sock] = co_await acc->async_accept(at, as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted || !acc->is_open() || root->Done()) co_return;
    if (ec) {
      // Out of descriptors and the like: pause rather than spin.
      asio::steady_timer pause(ex, 50ms);
      co_await pause.async_wait(as_tuple(use_awaitable));
      continue;
    }
    boost::system::error_code pec;
    auto peer = sock.remote_endpoint(pec);
    if (pec) continue;
    sock.set_option(tcp::no_delay(true), pec);
    if (!lo->workers.empty()) {
      auto hint = self->takeHint(peer);
      // A worker runs on one thread, which already orders a connection's work.
      auto moved = Rehome(sock, hint ? *hint : lo->workers[turn++ % lo->workers.size()]);
      if (!moved) continue;
      sock = std::move(*moved);
    }
    auto sex = sock.get_executor();
    auto on_done = [](std::exception_ptr) {};  // one place: a failed connection just ends
    if (tls) {
      using S = beast::ssl_stream<beast::tcp_stream>;
      auto s = std::make_shared<S>(beast::tcp_stream(std::move(sock)), *tls);
      asio::co_spawn(sex, self->Session(self, s, peer, lo, Carry{}), on_done);
    } else {
      auto s = std::make_shared<beast::tcp_stream>(std::move(sock));
      asio::co_spawn(sex, self->Session(self, s, peer, lo, Carry{}), on_done);
    }
  }
}

// ---------------------------------------------------------------------------

const Error& errBadOptions() {
  static const Error e = Error::New("请检查Pellio通信地址和本机存储位置");
  return e;
}

Result<std::shared_ptr<Server>> Server::New(Options opts) {
  bool local_ok = opts.LocalID.empty() || (link::IsHexId32(opts.LocalID) && !opts.ProxyIP);
  if (!validOrigin(opts.Site) || opts.Store.empty() || !local_ok) return Fail(errBadOptions());
  auto hub = Hub::New(opts.Store, opts.timing);
  if (!hub) return Fail(hub.error());
  (*hub)->setLocalID(opts.LocalID);
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(opts);
  impl->hub = std::move(*hub);
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { Stop(); }

Hub& Server::hub() { return *impl_->hub; }

Result<uint16_t> Server::Start(asio::any_io_executor ex, const ListenOptions& lo) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(lo.address, ec);
  if (ec) return Fail("无法识别监听地址 " + lo.address);
  std::shared_ptr<ssl::context> tls;
  if (!lo.certFile.empty() || !lo.keyFile.empty()) {
    tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    // No pass phrase is ever typed in: without this, OpenSSL would stop the
    // start on a prompt of its own for an encrypted key.
    tls->set_password_callback(
        [](std::size_t, ssl::context::password_purpose) { return std::string(); }, ec);
    if (!ec) tls->use_certificate_chain_file(lo.certFile, ec);
    if (!ec) tls->use_private_key_file(lo.keyFile, ssl::context::pem, ec);
    if (ec) return Fail("无法读取 TLS 证书或私钥：" + ec.message());
  }
  // The accept loop and Stop's close both run on this strand: `ex` may be
  // run by several threads, and an acceptor is not safe for concurrent use.
  asio::any_io_executor accEx = asio::make_strand(ex);
  auto acc = std::make_shared<tcp::acceptor>(accEx);
  tcp::endpoint ep(addr, lo.port);
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return Fail("无法监听 " + lo.address + ":" + std::to_string(lo.port) + "：" + ec.message());
  uint16_t port = acc->local_endpoint().port();
  {
    std::lock_guard lock(impl_->listenMu);
    impl_->acceptors.push_back(acc);
  }
  auto shared = std::make_shared<const ListenOptions>(lo);
  asio::co_spawn(accEx, impl_->Accept(impl_, acc, ex, shared, tls), [](std::exception_ptr) {});
  return port;
}

void Server::Stop() {
  std::vector<std::shared_ptr<tcp::acceptor>> accs;
  {
    std::lock_guard lock(impl_->listenMu);
    accs.swap(impl_->acceptors);
  }
  for (auto& a : accs) {
    asio::dispatch(a->get_executor(), [a] {
      boost::system::error_code ec;
      a->close(ec);
    });
  }
  impl_->root->Cancel();
}

// ---------------------------------------------------------------------------

std::string escapePath(std::string_view decoded) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : decoded) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool validOrigin(std::string_view text) {
  if (text.find_first_of("?#%\\") != std::string_view::npos || text.ends_with(':')) return false;
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string_view scheme = text.substr(0, sep);
  // The scheme as written must already be canonical (lower case).
  for (char c : scheme) {
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      return false;
    }
  }
  std::string_view authority = text.substr(sep + 3);
  // No path (not even "/") and no user information.
  if (authority.find_first_of("/@") != std::string_view::npos) return false;
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return false;
  }
  std::string hostname(host);
  if (host.starts_with('[')) {
    hostname = std::string(host.substr(1, host.size() - 2));
    boost::system::error_code ec;
    asio::ip::make_address_v6(hostname, ec);  // only whether it parses
    if (ec) return false;
  } else {
    if (host.empty()) return false;
    for (char c : host) {
      if (!HostChar(c)) return false;
    }
  }
  if (hostname.empty()) return false;
  if (authority.find(':') != std::string_view::npos && !host.starts_with('[') && port.empty()) {
    return false;
  }
  if (!port.empty() || (host.starts_with('[') && authority.size() > host.size())) {
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return false;
  }
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  // Plain HTTP only where nothing crosses a network.
  if (hostname == "localhost") return true;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(hostname, ec);
  return !ec && a.is_loopback();
}

}  // namespace pellio::relay
