// Files from the phone, received in chunks.
//
// The phone sends a file as a row of "upload" requests, each carrying one
// chunk in order; the first names the file, its size and its SHA-256. The
// store keeps the bytes in memory until the whole file has arrived and its
// digest matches; a "create" or "send" that names the upload then takes it
// out. Files come from outside the computer, so every member of a chunk is
// bounded and checked before a byte is kept, at most three uploads are held
// (so memory stays near 30 MiB), and an upload left alone for ten minutes
// is dropped by a sweep that runs only while uploads exist.
//
// Ownership: the Client holds one store for its life. The sweep timer keeps
// only a weak hold on the store's state, so destroying the store after
// close() is safe while a sweep is queued.
// Thread safety: every member may be called from any thread; one lock
// guards the state and is never held while waiting for anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "rpc/records.h"

namespace pellio::codex {

// A file size the phone may send: 1 byte to 10 MiB.
inline constexpr int64_t kMaxUploadBytes = 10 * 1024 * 1024;
// The longest file name, in bytes.
inline constexpr size_t kMaxFileNameBytes = 180;
// One chunk: its Base64 text and what that text decodes to.
inline constexpr size_t kMaxChunkTextChars = 40960;
inline constexpr size_t kMaxChunkBytes = 30720;
// Uploads held at once, complete ones included.
inline constexpr size_t kMaxHeldUploads = 3;

// One file being received (or received and not yet taken).
struct upload {
  std::string name;        // as the phone sent it in the first chunk
  std::string digest;      // the first chunk's "sha256", as text
  int64_t size = 0;        // the announced total
  std::string data;        // the bytes so far; its length is the next offset
  Clock::time_point last;  // when the last chunk was accepted

  // The file's text for Codex: UTF-8 text as it stands (without a leading
  // byte order mark), the words of a Word document, or empty when the file
  // has none (document_text.cpp).
  std::string text() const;
};

// True when `name` may name an upload: not blank, at most 180 bytes, not
// "." or "..", no path separator or colon, valid UTF-8, and no control,
// format or line/paragraph separator character. The name is only ever shown
// to Codex; it never becomes a file name on this computer.
bool validFileName(std::string_view name);

class uploadStore {
 public:
  static constexpr std::chrono::seconds kSweepPeriod{60};
  static constexpr std::chrono::minutes kIdleLimit{10};

  // Injectable time and sweep period (tests).
  struct Options {
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    Clock::duration sweepPeriod = kSweepPeriod;
    // Called after each sweep the timer runs, outside the lock.
    std::function<void()> onSweep;
  };

  explicit uploadStore(asio::any_io_executor ex);
  uploadStore(asio::any_io_executor ex, Options options);
  ~uploadStore();
  uploadStore(const uploadStore&) = delete;
  uploadStore& operator=(const uploadStore&) = delete;

  // Serves one "upload" or "cancelUpload" request. The answer carries only
  // "received" (the bytes held so far) or "error".
  rpc::Response receive(const rpc::Request& req);

  // Removes and returns the upload `id` when it is complete and was last
  // touched less than ten minutes ago; otherwise nothing, and the store is
  // unchanged.
  std::optional<upload> take(std::string_view id);

  // The sweep: drops every upload idle for ten minutes or more and re-arms
  // the timer while uploads remain.
  void expire();

  // Refuses every later request and drops all uploads and the timer.
  void close();

  // For tests: how many uploads are held, and whether the sweep timer runs.
  size_t heldForTesting() const;
  bool timerRunningForTesting() const;

 private:
  struct state;
  std::shared_ptr<state> s_;
};

}  // namespace pellio::codex
