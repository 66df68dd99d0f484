// A phone's opened request through the connector's gate: strict decoding, the
// operation table, the read-only rule and the length limit, under a pairing
// that only browses and one that follows Codex. The handler answers at once,
// so what is exercised is what the gate lets through.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string_view>

#include "companion/dispatch.h"
#include "rpc/records.h"

namespace {

using namespace pellio;

companion::state Pairing(bool follows) {
  companion::state s;
  s.Version = 1;
  s.Server = "https://relay.example";
  s.Owner = 7;
  s.FollowCodex = follows;
  return s;
}

awaitable<rpc::Response> Answer(ContextPtr, rpc::Request r) {
  rpc::Response resp;
  resp.Next = r.Op + r.Cursor;
  co_return resp;
}

awaitable<void> Through(std::string_view text, const companion::state& s) {
  rpc::Response r = co_await companion::dispatch(Context::Root(), text, s, Answer);
  (void)companion::boundedResponse(r);
}

// Kept out of the C entry point: g++ 12 emits its coroutine lambdas twice.
void Run(std::string_view text) {
  static const companion::state kStates[] = {Pairing(false), Pairing(true)};
  asio::io_context io;
  for (const auto& s : kStates) asio::co_spawn(io, Through(text, s), asio::detached);
  io.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
