// The connector's WebSocket client against real servers: on wss:// the
// certificate chain and the host name are checked, and a verified connection
// carries messages both ways; a closing handshake from either kind of server
// ends the read.
#include "companion/wsclient.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>

#include "companion/session.h"
#include "support/tls_cert.h"
#include "support/wait.h"

namespace pellio::companion {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using pellio::test::TestCert;
using pellio::test::WriteCert;
using tcp = asio::ip::tcp;

// A WebSocket server on 127.0.0.1, TLS when given a certificate. It echoes
// every message but "close", which it answers with a closing handshake, and
// notes the status of a close that the client starts. A silent one accepts TCP
// and never answers the upgrade; a deaf one upgrades and never reads again.
class EchoServer {
 public:
  enum class Mode { kEcho, kSilent, kDeaf };
  explicit EchoServer(const TestCert* cert, Mode mode = Mode::kEcho)
      : mode_(mode),
        tls_(ssl::context::tls_server),
        acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    if (cert) {
      tls_.use_certificate_chain_file(cert->cert.string());
      tls_.use_private_key_file(cert->key.string(), ssl::context::pem);
    }
    asio::co_spawn(ioc_, Accept(cert != nullptr), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~EchoServer() {
    ioc_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The status of the first close a client started, once one came within
  // `limit`; 0 otherwise.
  int WaitClientClose(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return client_close_ != 0; });
    return client_close_;
  }

 private:
  awaitable<void> Accept(bool tls) {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (mode_ == Mode::kSilent) {
        held_.push_back(std::move(sock));
      } else if (tls) {
        asio::co_spawn(ioc_,
                       Echo(websocket::stream<ssl::stream<tcp::socket>>(std::move(sock), tls_)),
                       asio::detached);
      } else {
        asio::co_spawn(ioc_, Echo(websocket::stream<tcp::socket>(std::move(sock))), asio::detached);
      }
    }
  }
  template <class Ws>
  awaitable<void> Echo(Ws ws) {
    if constexpr (!std::is_same_v<Ws, websocket::stream<tcp::socket>>) {
      auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server,
                                                            asio::as_tuple(asio::use_awaitable));
      if (hec) co_return;
    }
    auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    if (mode_ == Mode::kDeaf) {
      asio::steady_timer forever(ioc_, std::chrono::hours(1));
      co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    for (;;) {
      beast::flat_buffer buf;
      auto [rec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (rec == websocket::error::closed) {
        std::lock_guard lock(mu_);
        if (client_close_ == 0) client_close_ = ws.reason().code;
        cv_.notify_all();
      }
      if (rec) co_return;
      const std::string got = beast::buffers_to_string(buf.data());
      if (got == "close and hold") {
        co_await CloseAndHold(ws);
        co_return;
      }
      if (got == "close") {
        co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      // "binary" comes back as a binary message, which no hub should send.
      ws.text(got != "binary");
      auto [wec, m] = co_await ws.async_write(buf.data(), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  // Sends a close frame (status 1000) beneath the WebSocket, then neither
  // reads nor ends the connection: a hub that has given up on a client but
  // holds its socket.
  template <class Ws>
  awaitable<void> CloseAndHold(Ws& ws) {
    static constexpr unsigned char kCloseFrame[] = {0x88, 0x02, 0x03, 0xE8};
    auto [wec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(kCloseFrame),
                                               asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    asio::steady_timer forever(ioc_, std::chrono::hours(1));
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  const Mode mode_;
  asio::io_context ioc_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  std::vector<tcp::socket> held_;  // the silent server's, on its thread
  std::mutex mu_;
  std::condition_variable cv_;
  int client_close_ = 0;  // guarded by mu_
  std::thread thread_;
};

// Dials `origin` and, once open, sends `message` and reads the answer.
// Returns the answer, or the error text of whatever failed.
std::string DialAndEcho(const std::string& origin, const std::string& message = "ping over tls") {
  asio::io_context ioc;
  std::string out;
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        auto ctx = Context::Root();
        auto conn = co_await dialWebSocket(ctx, origin, "/echo", dialSettings{});
        if (!conn) {
          out = "dial: " + conn.error().Text();
          co_return;
        }
        auto sent = co_await (*conn)->send(message, std::chrono::seconds(5));
        if (!sent) {
          out = "send: " + sent.error().Text();
        } else {
          auto back = co_await (*conn)->read();
          out = back ? *back : "echo: " + back.error().Text();
        }
        (*conn)->close();
      },
      asio::detached);
  // A closing handshake that never ends would leave `out` empty.
  ioc.run_for(test::kHangGuard);
  return out;
}

class WsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pellio-wss-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ASSERT_TRUE(WriteCert("localhost", dir_, served_));
    ASSERT_TRUE(WriteCert("other.test", dir_, stranger_));
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    fs::remove_all(dir_);
  }
  fs::path dir_;
  TestCert served_, stranger_;
};

TEST_F(WsClient, VerifiesTheChainAndTheHostName) {
  EchoServer server(&served_);
  const std::string port = std::to_string(server.port());
  const std::string lost = "dial: " + errConnectionLost().Text();
  struct Case {
    const char* name;
    const TestCert* trusted;  // the trust store the client sees
    std::string origin;
    std::string want;
  } cases[] = {
      {"trusted and named", &served_, "https://localhost:" + port, "ping over tls"},
      // The certificate names localhost, not the address it was reached at.
      {"trusted, other name", &served_, "https://127.0.0.1:" + port, lost},
      // A chain that does not lead to the trust store, however well formed.
      {"untrusted", &stranger_, "https://localhost:" + port, lost},
  };
  for (const auto& c : cases) {
    ::setenv("SSL_CERT_FILE", c.trusted->cert.c_str(), 1);
    EXPECT_EQ(DialAndEcho(c.origin), c.want) << c.name;
  }
}

// The server's closing handshake ends the pending read on either kind of
// socket, after the stream's own shutdown (TLS close_notify, TCP half-close).
TEST_F(WsClient, ClosingHandshakeEndsTheRead) {
  ::setenv("SSL_CERT_FILE", served_.cert.c_str(), 1);
  const std::string lost = "echo: " + errConnectionLost().Text();
  EchoServer tls(&served_), plain(nullptr);
  EXPECT_EQ(DialAndEcho("https://localhost:" + std::to_string(tls.port()), "close"), lost);
  EXPECT_EQ(DialAndEcho("http://127.0.0.1:" + std::to_string(plain.port()), "close"), lost);
  EXPECT_EQ(DialAndEcho("http://127.0.0.1:" + std::to_string(plain.port()), "plain"), "plain");
}

// A hub's close ends the read at once even when the hub then holds the
// socket: the client answers the close and drops the connection itself,
// without waiting for TLS close_notify or the hub's end of TCP, which have
// no limit of their own.
TEST_F(WsClient, CloseEndsTheReadWhileTheHubHoldsTheSocket) {
  ::setenv("SSL_CERT_FILE", served_.cert.c_str(), 1);
  const std::string lost = "echo: " + errConnectionLost().Text();
  EchoServer tls(&served_), plain(nullptr);
  EXPECT_EQ(DialAndEcho("https://localhost:" + std::to_string(tls.port()), "close and hold"), lost);
  EXPECT_EQ(DialAndEcho("http://127.0.0.1:" + std::to_string(plain.port()), "close and hold"),
            lost);
}

// Opening is bounded as a whole, name lookup included, and ends at once when
// the run is cancelled: a name server or hub that never answers must neither
// stall the reconnection nor keep Ctrl+C waiting.
TEST_F(WsClient, OpeningEndsAtTheDeadlineOrOnCancellation) {
  EchoServer silent(nullptr, EchoServer::Mode::kSilent);
  // A lookup that answers only when the test is over; its thread is left
  // behind by the dial.
  auto never = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = never->get_future().share();
  auto hanging = [released](const std::string&,
                            uint16_t) -> std::optional<std::vector<tcp::endpoint>> {
    released.wait();
    return std::nullopt;
  };
  struct Case {
    const char* name;
    std::string origin;
    bool hangingLookup;
    bool cancel;  // else the deadline ends it
  } cases[] = {
      {"silent hub, deadline", "http://127.0.0.1:" + std::to_string(silent.port()), false, false},
      {"silent hub, cancelled", "http://127.0.0.1:" + std::to_string(silent.port()), false, true},
      {"dead name server, deadline", "https://hub.example:443", true, false},
      {"dead name server, cancelled", "https://hub.example:443", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialSettings settings;
    // Either end must come long before the other: the deadline is far off
    // when the test cancels, and no cancellation comes otherwise.
    settings.handshakeTimeout = c.cancel ? std::chrono::minutes(5) : std::chrono::milliseconds(200);
    if (c.hangingLookup) settings.lookup = hanging;
    asio::io_context ioc;
    auto ctx = Context::Root();
    std::optional<std::string> out;
    asio::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
          auto conn = co_await dialWebSocket(ctx, c.origin, "/echo", settings);
          out = conn ? std::string("open") : conn.error().Text();
        },
        asio::detached);
    asio::steady_timer cancel(ioc, std::chrono::milliseconds(100));
    if (c.cancel) cancel.async_wait([&](boost::system::error_code) { ctx->Cancel(); });
    ioc.run_for(test::kHangGuard);
    EXPECT_EQ(out, errConnectionLost().Text());
  }
  never->set_value();
}

// A send or ping waiting behind a stalled write fails within its own limit,
// before the stalled write's longer one runs out.
TEST_F(WsClient, WaitingForTheWritePermitCountsAgainstTheLimit) {
  EchoServer deaf(nullptr, EchoServer::Mode::kDeaf);
  asio::io_context ioc;
  std::vector<std::string> order;
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        auto ctx = Context::Root();
        auto conn = co_await dialWebSocket(ctx, "http://127.0.0.1:" + std::to_string(deaf.port()),
                                           "/echo", dialSettings{});
        if (!conn) {
          order.push_back("dial: " + conn.error().Text());
          co_return;
        }
        auto ws = *conn;
        // Far more than the socket buffers hold, to a peer that never reads.
        auto stalled = [ws]() -> awaitable<std::string> {
          auto st = co_await ws->send(std::string(64 << 20, 'x'), std::chrono::milliseconds(1500));
          co_return st ? "stalled write finished" : "stalled write timed out";
        };
        auto queued = [ws]() -> awaitable<std::string> {
          auto st = co_await ws->send("small", std::chrono::milliseconds(300));
          co_return st ? "queued send finished" : "queued send timed out";
        };
        auto ping = [ws, ctx]() -> awaitable<std::string> {
          auto st = co_await ws->ping(ctx, std::chrono::milliseconds(300));
          co_return st ? "ping answered" : "ping timed out";
        };
        auto note = [&order](std::exception_ptr, std::string what) { order.push_back(what); };
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, stalled(), note);
        asio::steady_timer later(ex, std::chrono::milliseconds(100));
        co_await later.async_wait(asio::use_awaitable);
        asio::co_spawn(ex, queued(), note);
        asio::co_spawn(ex, ping(), note);
      },
      asio::detached);
  ioc.run_for(test::kHangGuard);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[2], "stalled write timed out");
  EXPECT_EQ(std::set<std::string>(order.begin(), order.begin() + 2),
            (std::set<std::string>{"queued send timed out", "ping timed out"}));
}

// Refusing a hub sends the close status it is given, then closes.
TEST_F(WsClient, CloseWithSendsTheStatus) {
  EchoServer server(nullptr);
  asio::io_context ioc;
  bool readFailed = false;
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        auto conn = co_await dialWebSocket(Context::Root(),
                                           "http://127.0.0.1:" + std::to_string(server.port()),
                                           "/echo", dialSettings{});
        if (!conn) co_return;
        co_await (*conn)->closeWith(1007, std::chrono::seconds(5));
        readFailed = !(co_await (*conn)->read());
      },
      asio::detached);
  ioc.run_for(test::kHangGuard);
  EXPECT_TRUE(readFailed);
  EXPECT_EQ(server.WaitClientClose(), 1007);
}

// A binary message from the hub is refused as any other message that is not
// a link frame: with close status 1007, and nothing is handed on.
TEST_F(WsClient, BinaryMessageIsRefusedWithInvalidPayload) {
  EchoServer server(nullptr);
  asio::io_context ioc;
  auto frames = std::make_shared<frameQueue>(4);
  bool read = false;
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        auto ctx = Context::Root();
        auto conn = co_await dialWebSocket(ctx, "http://127.0.0.1:" + std::to_string(server.port()),
                                           "/echo", dialSettings{});
        if (!conn) co_return;
        auto sent = co_await (*conn)->send("binary", std::chrono::seconds(5));
        if (!sent) co_return;
        co_await receive(ctx, *conn, frames);
        read = true;
      },
      asio::detached);
  ioc.run_for(test::kHangGuard);
  ASSERT_TRUE(read);
  EXPECT_FALSE(frames->TryReceive());
  EXPECT_TRUE(frames->Closed());
  EXPECT_EQ(server.WaitClientClose(), 1007);
}

}  // namespace
}  // namespace pellio::companion
