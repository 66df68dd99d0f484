// The pairing state file's text, as the connector reads it at start: decoding,
// the validity rule, and the text a valid record is saved as, which must read
// back as the same record.
#include "companion/state.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellio;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = companion::decodeState(text);
  if (!s || !s->valid()) return 0;
  const std::string saved = companion::encodeState(*s);
  auto again = companion::decodeState(saved);
  if (!again || !again->valid() || companion::encodeState(*again) != saved) __builtin_trap();
  return 0;
}
