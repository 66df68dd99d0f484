/*
 * Sends a file as a run of "upload" requests through Phone::Call, each answered before the next
 * goes out. One request record is reused: id, name, size and digest are set once, and only offset
 * and data change. The first error ends the transfer, and no chunk is retried. sendFileUpload
 * loads the whole file into memory and hands it to SendUpload.
 */
#include "pellio-phone/upload.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/json.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "rpc/records.h"

namespace pellio::phone {

namespace {

constexpr size_t kUploadIdBytes = 16;  // 32 hex digits

}  // namespace

Result<std::string> SendUpload(Phone& phone, const Pairing& pairing, std::string_view name,
                               std::string_view bytes,
                               const std::function<void(int64_t)>& each_chunk) {
  rpc::Request r;
  r.Op = "upload";
  r.Upload = Hex(crypto::RandomBytes(kUploadIdBytes));
  r.Name = std::string(name);
  r.Size = static_cast<int64_t>(bytes.size());
  r.SHA256 = Hex(crypto::Sha256(bytes));
  // An empty file still sends one (refused) chunk, so the computer's own
  // answer is what the user sees.
  size_t offset = 0;
  do {
    // substr shortens the last chunk: 70000 bytes go out as 30720, 30720 and 8560.
    std::string_view chunk = bytes.substr(offset, kUploadChunkBytes);
    r.Offset = static_cast<int64_t>(offset);
    r.Data = crypto::Base64Encode(chunk);
    auto text = rpc::Encode(r);
    if (!text) return Fail(text.error());
    auto answer = phone.Call(pairing, *text);
    if (!answer) return Fail(answer.error());
    auto resp = rpc::DecodeResponse(*answer);
    if (!resp) return Fail(resp.error());
    if (!resp->Error.empty()) return Fail(Error::New(resp->Error));
    // Advanced before the comparison, because the computer's count includes the chunk just sent.
    offset += chunk.size();
    if (resp->Received != static_cast<int64_t>(offset))
      return Fail(Error::New("the computer holds " + std::to_string(resp->Received) +
                             " bytes of the upload, not " + std::to_string(offset)));
    if (each_chunk) each_chunk(resp->Received);
  } while (offset < bytes.size());
  return r.Upload;
}

Result<std::string> sendFileUpload(Phone& phone, const Pairing& pairing, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::New("cannot read " + path));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(Error::New("cannot read " + path));
  // filename() strips the directories, so "docs/a.txt" is sent as "a.txt".
  return SendUpload(phone, pairing, std::filesystem::path(path).filename().string(), bytes);
}

}  // namespace pellio::phone
