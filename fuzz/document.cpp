// The text the bridge takes from an uploaded file for Codex: plain UTF-8 as
// it stands, or the words of a Word document (a ZIP archive whose XML body
// is read with a bounded inflate and no entities). Whatever comes out is
// valid UTF-8, however the archive or its XML was built.
#include <cstdint>
#include <string>

#include "base/text.h"
#include "codex/upload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellio;
  codex::upload u;
  u.name = "fuzz.docx";
  u.data.assign(reinterpret_cast<const char*>(data), size);
  u.size = static_cast<int64_t>(size);
  const std::string text = u.text();
  if (!ValidUtf8(text)) __builtin_trap();
  return 0;
}
