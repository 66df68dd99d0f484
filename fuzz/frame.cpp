// A message from the hub as the computer's connection takes it: link frame
// decoding, then the receive window's checks (identity, freshness, size,
// replay, authentication) on whatever decoded.
#include "link/frame.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "endpoint/window.h"

namespace {

using namespace pellio;

constexpr int64_t kNowUnix = 1'700'000'000;

endpoint::Keys FixedKeys() {
  endpoint::Keys k;
  k.Up = crypto::Secret(std::string(32, '\x11'));
  k.Down = crypto::Secret(std::string(32, '\x22'));
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto f = link::DecodeFrame(text);
  if (!f) return 0;
  (void)link::EncodeFrame(*f);
  // One window per input: a fresh connection, so runs do not depend on order.
  endpoint::Window w(std::string(32, 'a'), std::string(32, 'b'), FixedKeys(),
                     [] { return kNowUnix; });
  if (auto plain = w.Receive(*f)) (void)w.Reply(*plain, *f);
  // The same frame again is a replay and must be refused.
  if (w.Receive(*f)) __builtin_trap();
  return 0;
}
