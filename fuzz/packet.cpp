// One line from the Codex app-server as the bridge's reader decodes it: the
// packet's members in any letter case, and the key its answer is filed under.
#include <cstdint>
#include <string_view>

#include "codex/channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellio;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto p = codex::decodePacket(line)) (void)p->idKey();
  return 0;
}
