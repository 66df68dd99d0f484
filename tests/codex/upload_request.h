// The "upload" request that sends a whole small file in one chunk, as the
// attachment tests send theirs.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"
#include "crypto/crypto.h"
#include "rpc/records.h"

namespace pellio::codex::fixture {

inline rpc::Request WholeUpload(const std::string& name, std::string_view bytes) {
  rpc::Request r;
  r.Op = "upload";
  r.Upload = Hex(crypto::RandomBytes(16));
  r.Name = name;
  r.Size = static_cast<int64_t>(bytes.size());
  r.SHA256 = Hex(crypto::Sha256(bytes));
  r.Data = crypto::Base64Encode(bytes);
  return r;
}

}  // namespace pellio::codex::fixture
