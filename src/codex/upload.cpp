// The upload store: chunk checks, the held uploads and their sweep.
#include "codex/upload.h"

#include <utility>

#include "base/text.h"
#include "codex/channel.h"
#include "crypto/crypto.h"
#include "platform/memory.h"

namespace pellio::codex {

namespace {

constexpr size_t kUploadIdChars = 32;
constexpr size_t kDigestHexChars = 64;

constexpr std::string_view kSizeRefused = "请选择不超过 10 MB 的非空文件";
constexpr std::string_view kNameRefused = "请缩短文件名并移除路径或特殊字符";
constexpr std::string_view kInterrupted = "附件传输已中断，请重新发送";
constexpr std::string_view kTooMany = "待发送附件过多，请取消其他上传后重试";
constexpr std::string_view kInconsistent = "附件内容或进度不一致，请重新选择文件";
constexpr std::string_view kDigestMismatch = "文件校验失败，请重新选择文件";

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of hexadecimal text in either letter case, or nothing.
std::optional<std::string> decodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// Standard padded Base64 with exactly one text for each byte string: the
// bits that padding leaves over must be zero, so a chunk cannot be sent in
// several spellings.
std::optional<std::string> decodeStrictBase64(std::string_view text) {
  auto bytes = crypto::Base64Decode(text);
  if (!bytes) return std::nullopt;
  if (!text.empty() && text.back() == '=') {
    size_t tail = text[text.size() - 2] == '=' ? 1 : 2;  // bytes in the last group
    std::string_view last = std::string_view(*bytes).substr(bytes->size() - tail);
    if (crypto::Base64Encode(last) != text.substr(text.size() - 4)) return std::nullopt;
  }
  return std::move(*bytes);
}

bool validUploadId(std::string_view id) {
  if (id.size() != kUploadIdChars) return false;
  for (char c : id)
    if (!isLowerHex(c)) return false;
  return true;
}

// An upload request carries nothing that belongs to other operations.
bool onlyUploadMembers(const rpc::Request& r) {
  return r.Attachment.empty() && !r.Archived && !r.Allow && r.Thread.empty() && r.Text.empty() &&
         r.Project.empty() && r.Search.empty() && r.Cursor.empty() && r.Turn.empty() &&
         r.Approval.empty();
}

// What a chunk says about itself, checked before the store is consulted. The
// result is the decoded chunk or the refusal's text.
std::expected<std::string, std::string_view> checkChunk(const rpc::Request& r) {
  if (r.Size < 1 || r.Size > kMaxUploadBytes) return std::unexpected(kSizeRefused);
  if (!validFileName(r.Name)) return std::unexpected(kNameRefused);
  std::string_view invalid = errInvalidRequest().Text();
  if (r.SHA256.size() != kDigestHexChars || r.Data.size() > kMaxChunkTextChars || r.Offset < 0 ||
      r.Offset >= r.Size)
    return std::unexpected(invalid);
  if (!decodeHex(r.SHA256)) return std::unexpected(invalid);
  auto bytes = decodeStrictBase64(r.Data);
  if (!bytes || bytes->empty() || bytes->size() > kMaxChunkBytes ||
      static_cast<int64_t>(bytes->size()) > r.Size - r.Offset)
    return std::unexpected(invalid);
  return std::move(*bytes);
}

rpc::Response received(int64_t n) {
  rpc::Response r;
  r.Received = n;
  return r;
}

}  // namespace

bool validFileName(std::string_view name) {
  if (TrimUnicodeSpace(name).empty() || name.size() > kMaxFileNameBytes) return false;
  if (name == "." || name == "..") return false;
  // Separators and the drive colon: a name must never reach for a folder,
  // even though it is only shown, never used as a path here.
  if (name.find_first_of("/\\:") != std::string_view::npos) return false;
  if (!ValidUtf8(name)) return false;
  // Invisible and direction-changing characters would let a name shown to
  // Codex (and in the phone's title) read as something else.
  for (size_t i = 0; i < name.size();) {
    char32_t cp = NextCodePoint(name, i);
    if (IsControlChar(cp) || IsFormatChar(cp) || cp == 0x2028 || cp == 0x2029) return false;
  }
  return true;
}

struct uploadStore::state {
  asio::any_io_executor ex;
  Options options;

  mutable std::mutex mu;
  std::map<std::string, upload, std::less<>> files;  // guarded by mu
  std::unique_ptr<asio::steady_timer> timer;         // guarded by mu; only while files exist
  uint64_t armed = 0;   // guarded by mu; which wait of the timer is current
  bool closed = false;  // guarded by mu

  bool live(const upload& u) const { return options.now() - u.last < kIdleLimit; }

  // Starts (or restarts) the sweep timer. REQUIRES: mu held.
  void arm(const std::shared_ptr<state>& self) {
    if (!timer) timer = std::make_unique<asio::steady_timer>(ex);
    timer->expires_after(options.sweepPeriod);
    uint64_t wait = ++armed;
    std::weak_ptr<state> weak = self;
    timer->async_wait([weak, wait](boost::system::error_code ec) {
      if (ec) return;  // cancelled: re-armed, closed or destroyed
      auto s = weak.lock();
      if (!s) return;
      s->sweep(s, wait);
      if (s->options.onSweep) s->options.onSweep();
    });
  }

  // The timer's action; `wait` is the wait that fired, or 0 for a sweep
  // asked for directly.
  void sweep(const std::shared_ptr<state>& self, uint64_t wait) {
    std::lock_guard lock(mu);
    // A wait that fired just as it was replaced must not arm a second one.
    if (wait != 0 && wait != armed) return;
    std::erase_if(files, [&](const auto& kv) { return !live(kv.second); });
    if (closed || files.empty()) {
      timer.reset();
    } else {
      arm(self);
    }
  }

  // Steps of a chunk that need the held uploads. REQUIRES: mu held.
  rpc::Response accept(const std::shared_ptr<state>& self, const rpc::Request& r,
                       std::string bytes) {
    auto it = files.find(r.Upload);
    if (it == files.end()) {
      if (r.Offset != 0) return rpc::ErrorResponse(kInterrupted);
      if (files.size() >= kMaxHeldUploads) return rpc::ErrorResponse(kTooMany);
      upload u{r.Name, r.SHA256, r.Size, {}, options.now()};
      // The whole announced size at once: the buffer never grows by
      // doubling past the file, and pages not yet written cost nothing.
      u.data.reserve(static_cast<size_t>(r.Size));
      // Filled front to back within seconds: large pages spare a page fault
      // for every 4 KiB that a chunk reaches.
      platform::PreferLargePages(u.data.data(), u.data.capacity());
      it = files.emplace(r.Upload, std::move(u)).first;
      if (!timer) arm(self);
    }
    upload& u = it->second;
    // The digest is compared as text: the phone spells it the same way in
    // every chunk, so any change means the chunks are not of one file.
    if (u.name != r.Name || u.size != r.Size || u.digest != r.SHA256 ||
        static_cast<int64_t>(u.data.size()) != r.Offset)
      return rpc::ErrorResponse(kInconsistent);
    u.data += bytes;
    u.last = options.now();
    if (static_cast<int64_t>(u.data.size()) == u.size &&
        !crypto::ConstantTimeEqual(crypto::Sha256(u.data), *decodeHex(u.digest))) {
      files.erase(it);
      return rpc::ErrorResponse(kDigestMismatch);
    }
    return received(static_cast<int64_t>(u.data.size()));
  }
};

uploadStore::uploadStore(asio::any_io_executor ex) : uploadStore(std::move(ex), Options{}) {}

uploadStore::uploadStore(asio::any_io_executor ex, Options options)
    : s_(std::make_shared<state>()) {
  s_->ex = std::move(ex);
  s_->options = std::move(options);
}

uploadStore::~uploadStore() { close(); }

rpc::Response uploadStore::receive(const rpc::Request& req) {
  if (!validUploadId(req.Upload) || !onlyUploadMembers(req))
    return rpc::ErrorResponse(errInvalidRequest().Text());
  // The chunk's own checks need no lock; their answer still comes after the
  // store's own (closed, cancel), as it would if they ran under it.
  std::expected<std::string, std::string_view> chunk;
  bool cancel = req.Op == "cancelUpload";
  if (!cancel) chunk = checkChunk(req);

  std::lock_guard lock(s_->mu);
  if (s_->closed) return rpc::ErrorResponse(errUnavailable().Text());
  if (cancel) {
    auto it = s_->files.find(req.Upload);
    if (it != s_->files.end()) s_->files.erase(it);
    return rpc::Response{};
  }
  if (!chunk) return rpc::ErrorResponse(chunk.error());
  return s_->accept(s_, req, std::move(*chunk));
}

std::optional<upload> uploadStore::take(std::string_view id) {
  std::lock_guard lock(s_->mu);
  auto it = s_->files.find(id);
  if (it == s_->files.end()) return std::nullopt;
  const upload& u = it->second;
  if (static_cast<int64_t>(u.data.size()) != u.size || !s_->live(u)) return std::nullopt;
  upload out = std::move(it->second);
  s_->files.erase(it);
  return out;
}

void uploadStore::expire() { s_->sweep(s_, 0); }

void uploadStore::close() {
  std::lock_guard lock(s_->mu);
  s_->closed = true;
  s_->timer.reset();  // cancels its wait
  s_->files.clear();
}

size_t uploadStore::heldForTesting() const {
  std::lock_guard lock(s_->mu);
  return s_->files.size();
}

bool uploadStore::timerRunningForTesting() const {
  std::lock_guard lock(s_->mu);
  return s_->timer != nullptr;
}

}  // namespace pellio::codex
