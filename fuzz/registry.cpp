// The relay's device registry file as the hub loads it at start: a record the
// loader accepts is saved as a text that loads back as the same registry.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "relay/store.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellio;
  namespace fs = std::filesystem;
  static const fuzz::Scratch dir("registry");
  const fs::path file = dir.path() / "devices.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  auto r = relay::loadRegistry(file.string());
  if (!r) return 0;
  const std::string text = relay::encodeRegistry(r->devices);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  auto again = relay::loadRegistry(file.string());
  if (!again || relay::encodeRegistry(again->devices) != text) __builtin_trap();
  return 0;
}
