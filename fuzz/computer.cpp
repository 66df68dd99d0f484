// A computer's socket on the relay from its first frame on: the hub's
// identification (hello against the registry) or pairing, then the frames a
// ready computer sends. Input: one WebSocket message per line, the first
// line the first frame; the socket closes after the last. Only a hello that
// names the registered device with its secret may be told "ready".
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "link/frame.h"
#include "relay/hub.h"
#include "relay/store.h"
#include "scratch.h"

namespace {

using namespace pellio;

// The device the registry holds; the seeds greet the hub as it.
constexpr std::string_view kDeviceId = "0123456789abcdef0123456789abcdef";
const std::string kSecret(64, 'c');

// Hands out the input's lines as the computer's messages and records what
// the hub writes. Everything runs on one thread, so nothing waits.
class ScriptedSocket final : public relay::computerSocket {
 public:
  ScriptedSocket(asio::any_io_executor ex, std::string_view script) : ex_(std::move(ex)) {
    while (!script.empty()) {
      size_t end = script.find('\n');
      lines_.emplace_back(script.substr(0, end));
      script.remove_prefix(end == std::string_view::npos ? script.size() : end + 1);
    }
  }

  void send(std::string message, Clock::duration, std::weak_ptr<const void>) override {
    if (auto f = link::DecodeFrame(message)) written_.push_back(std::move(*f));
  }
  awaitable<Status> write(const link::Frame& f, Clock::duration) override {
    if (closed_) co_return Fail("closed");
    written_.push_back(f);
    co_return Ok();
  }
  awaitable<Result<link::Frame>> read(std::optional<Clock::duration>) override {
    if (closed_ || lines_.empty()) co_return Fail("closed");
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    if (line.size() > limit_) co_return Fail("too big");
    co_return link::DecodeFrame(line);
  }
  void keepAlive(Clock::duration, Clock::duration) override {}
  void setReadLimit(size_t bytes) override { limit_ = bytes; }
  void close() override { closed_ = true; }
  awaitable<void> refuse(std::string) override {
    closed_ = true;
    co_return;
  }
  asio::any_io_executor executor() const override { return ex_; }

  const std::deque<link::Frame>& written() const { return written_; }

 private:
  asio::any_io_executor ex_;
  std::deque<std::string> lines_;
  std::deque<link::Frame> written_;
  size_t limit_ = relay::kFirstFrameMaxBytes;
  bool closed_ = false;
};

relay::Hub& TheHub() {
  // Made before the hub, so it is removed after it.
  static const fuzz::Scratch dir("computer");
  static const std::shared_ptr<relay::Hub> hub = [] {
    const std::string path = (dir.path() / "devices.json").string();
    relay::registry reg(path);
    relay::device d{std::string(kDeviceId),   "fuzz", "linux", 7, std::string(64, 'a'),
                    relay::tokenHash(kSecret)};
    reg.devices[d.ID] = d;
    if (!reg.save()) __builtin_trap();
    auto h = relay::Hub::New(path);
    if (!h) __builtin_trap();
    return *h;
  }();
  return *hub;
}

bool Greets(const link::Frame& f) {
  return f.Type == link::kTypeHello && f.ID == kDeviceId && f.Secret == kSecret &&
         link::IsHexId32(f.Session);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view script(reinterpret_cast<const char*>(data), size);
  relay::Hub& hub = TheHub();
  asio::io_context io;
  auto ws = std::make_shared<ScriptedSocket>(io.get_executor(), script);
  auto place = hub.admit("fuzz");
  if (!place) __builtin_trap();
  asio::co_spawn(io, hub.connect(Context::Root(), ws, **place), asio::detached);
  io.run();
  ws->close();
  size_t end = script.find('\n');
  auto first = link::DecodeFrame(script.substr(0, end));
  for (const auto& f : ws->written()) {
    // The secret is the computer's only proof of identity.
    if (f.Type == link::kTypeReady && (!first || !Greets(*first))) __builtin_trap();
  }
  return 0;
}
