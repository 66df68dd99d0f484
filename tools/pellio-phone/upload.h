// Sending a file to the computer as the phone app does: in chunks of at most
// 30 KiB, in order, the first naming the file, its size and its SHA-256; the
// computer answers each with the bytes it holds so far. The finished upload
// is then named by a message ("create" or "send") as its "attachment".
//
// Thread safety: as Phone (not thread-safe).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pellio-phone/phone.h"

namespace pellio::phone {

// The largest chunk the phone sends, in bytes before Base64.
inline constexpr size_t kUploadChunkBytes = 30720;

// Sends `bytes` as the file `name` under a fresh upload id and returns the
// id. `each_chunk`, when given, is called after every accepted chunk with
// the bytes the computer holds. Fails with the computer's own refusal text.
Result<std::string> SendUpload(Phone& phone, const Pairing& pairing, std::string_view name,
                               std::string_view bytes,
                               const std::function<void(int64_t)>& each_chunk = nullptr);

// The same for the file at `path`, sent under its own name.
Result<std::string> sendFileUpload(Phone& phone, const Pairing& pairing, const std::string& path);

}  // namespace pellio::phone
