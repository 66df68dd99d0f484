// A hub served on 127.0.0.1 and the small test computer and test phone that
// talk to it through real sockets: a WebSocket client for the computer and a
// plain HTTP/1.1 client for the phone.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "endpoint/box.h"
#include "endpoint/keys.h"
#include "endpoint/window.h"
#include "link/frame.h"
#include "relay/server.h"
#include "support/temp_dir.h"

namespace pellio::relay::fixture {

// A clock the test moves forward by hand (ticket expiry, rate windows).
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> offset_ms = std::make_shared<std::atomic<int64_t>>(0);
  std::function<Clock::time_point()> fn() const {
    auto off = offset_ms;
    return [off] { return Clock::now() + std::chrono::milliseconds(off->load()); };
  }
  void advance(Clock::duration d) {
    offset_ms->fetch_add(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
};

using test::TempDir;

// The hub with its own io_context on two threads.
class TestHub {
 public:
  explicit TestHub(Options opts, ListenOptions listen = {});
  ~TestHub();
  uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Server& server() { return **server_; }
  // Another listener of the same hub on 127.0.0.1 (TLS when `listen` names a
  // certificate); its port, 0 when it could not start.
  uint16_t Listen(ListenOptions listen);
  bool ok() const { return server_.has_value() && port_ != 0; }

 private:
  asio::io_context ioc_;
  std::optional<std::shared_ptr<Server>> server_;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

// Sends `raw` (a whole HTTP/1.1 request) to 127.0.0.1:port and reads one
// answer. Status 0 when the connection failed.
HttpAnswer RawHttp(uint16_t port, const std::string& raw);

// One HTTP/1.1 connection to 127.0.0.1:port used for several requests.
class KeptAlive {
 public:
  explicit KeptAlive(uint16_t port);
  ~KeptAlive();
  // Sends `raw` and reads one answer; status 0 once the connection failed.
  HttpAnswer Exchange(const std::string& raw);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A phone: a bearer token, a P-256 key, and the keys of its pairing.
class TestPhone {
 public:
  TestPhone(uint16_t port, std::string origin, std::string token = {});
  const std::string& token() const { return token_; }
  int64_t owner() const;
  std::string publicKey() const;

  // POST /mobile/api/<method> with the proper headers and `body`.
  HttpAnswer Post(const std::string& method, const std::string& body);
  HttpAnswer Post(const std::string& method, const link::Frame& f) {
    return Post(method, link::EncodeFrame(f));
  }
  // As Post, on `connection` and keeping it open for the next request.
  HttpAnswer PostOn(class KeptAlive& connection, const std::string& method, const link::Frame& f);
  // The whole HTTP request that Post sends, for a connection of the test's
  // own making.
  std::string PostText(const std::string& method, const link::Frame& f) const;
  // As Post, with an X-Real-IP header.
  HttpAnswer PostFrom(const std::string& ip, const std::string& method, const std::string& body);

  // Claims `code`; on 200 derives the pairing keys.
  HttpAnswer Claim(const std::string& code);
  const std::string& check() const { return check_; }

  // A sealed "request" frame for the computer.
  link::Frame Request(const std::string& id, const std::string& session,
                      const std::string& plaintext, std::string rid = link::Random(16));
  // Opens a "response" frame's box.
  Result<std::string> Open(const link::Frame& response);

 private:
  uint16_t port_;
  std::string origin_;
  std::string token_;
  crypto::PrivateKey key_;
  std::optional<endpoint::Keys> keys_;
  std::string check_;
  std::string deviceID_;
};

// A computer: one WebSocket to the hub, driven step by step. Every wait is
// bounded by a generous guard so a broken hub fails the test instead of
// hanging it.
class TestComputer {
 public:
  explicit TestComputer(uint16_t port);
  ~TestComputer();

  std::string id = link::Random(16);
  std::string secret = link::Random(32);
  std::string session = link::Random(16);
  std::string name = "测试电脑";
  crypto::PrivateKey key;
  std::optional<endpoint::Keys> keys;
  std::string check;
  int64_t owner = 0;

  // Opens the socket; the HTTP status of the upgrade (101 when accepted).
  int Dial(std::vector<std::string> origins = {});
  bool Send(const link::Frame& f);
  bool SendText(const std::string& text);
  // The next frame, or nothing once the socket has closed.
  std::optional<link::Frame> Read();
  // How many reads the last message took: at least one for each WebSocket
  // frame it came in.
  int lastReads() const { return lastReads_; }
  // The close code the hub sent (0 when it just dropped the connection).
  int closeCode() const { return closeCode_; }
  void Close();

  link::Frame Hello() const;
  link::Frame Pair() const;
  // Sends "pair" and returns the code of the "code" frame (empty on failure).
  std::string StartPairing();
  // After the phone's claim: reads "claim", derives, sends "confirm", reads
  // "ready". True when ready with the claim's owner.
  bool FinishPairing();
  // Hello + ready.
  bool Connect();

  // Answers the next request frame with `answer` sealed under Down; returns
  // the request's plaintext (empty when the frame was not an acceptable
  // request).
  std::string AnswerNext(const std::string& answer);
  std::optional<link::Frame> lastRequest;

 private:
  template <class F>
  auto Run(F&& f) -> decltype(f().get());
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int closeCode_ = 0;
  int lastReads_ = 0;
};

// Pairs a fresh computer with `phone` and leaves it ready.
std::unique_ptr<TestComputer> PairedComputer(uint16_t port, TestPhone& phone);

}  // namespace pellio::relay::fixture
