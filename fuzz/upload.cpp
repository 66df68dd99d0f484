// A phone's upload chunks as the bridge's store takes them: one request per
// line, decoded as the phone's requests are, "upload" and "cancelUpload"
// handed to the store. Whatever the store then gives out as complete holds
// exactly the bytes announced, with the announced digest; it never counts
// more received bytes than announced, nor holds more uploads than allowed.
#include "codex/upload.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/text.h"
#include "crypto/crypto.h"
#include "rpc/records.h"

namespace {

using namespace pellio;

bool SameHex(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

void Run(std::string_view script) {
  asio::io_context io;  // never run: the sweep's timer only waits
  codex::uploadStore store(io.get_executor());
  std::set<std::string> ids;
  while (!script.empty()) {
    size_t end = script.find('\n');
    auto req = rpc::DecodeRequest(script.substr(0, end));
    script.remove_prefix(end == std::string_view::npos ? script.size() : end + 1);
    if (!req || (req->Op != "upload" && req->Op != "cancelUpload")) continue;
    rpc::Response r = store.receive(*req);
    if (r.Error.empty() && req->Op == "upload" && (r.Received < 1 || r.Received > req->Size))
      __builtin_trap();
    if (store.heldForTesting() > codex::kMaxHeldUploads) __builtin_trap();
    ids.insert(req->Upload);
  }
  for (const auto& id : ids) {
    auto u = store.take(id);
    if (!u) continue;
    if (static_cast<int64_t>(u->data.size()) != u->size ||
        !SameHex(Hex(crypto::Sha256(u->data)), u->digest))
      __builtin_trap();
  }
  store.close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
