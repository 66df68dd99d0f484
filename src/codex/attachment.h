// Attachments turned into what Codex reads, and the folder of their copies.
//
// A finished upload becomes the input of a turn: one text item with the
// user's text, a header naming the file and, where the file has text (plain
// UTF-8 or a Word document), its first 48 KiB; for a PNG or JPEG picture an
// image item as well. In a conversation that may work with files the upload
// is also saved into a private folder of this client, and Codex is told its
// path, so it can open files whose content is not inlined.
//
// The folder is made with the first saved file, below the user's cache
// folder, readable by the owner only, and removed with every file in it when
// the cache closes. While the cache lives it holds a lock inside the folder,
// so that a later start can tell the folder of a connector that died (whose
// lock the system has released) from one still in use, and remove it.
//
// Saved files never carry the phone's file name, only an extension from a
// fixed list, so nothing the phone sends can name a place on this computer.
//
// Thread safety: every member may be called from any thread; one lock
// guards the state, held while a file is written, never together with the
// upload store's.
#pragma once

#include <boost/json/array.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "codex/upload.h"
#include "platform/lock.h"

namespace pellio::codex {

// Bytes of a file's text given to Codex.
inline constexpr size_t kMaxInlineTextBytes = 49152;

// The extension a saved copy gets: the name's own (from its last ".",
// lower-cased) when it is one of a fixed list of common document, picture,
// sound, video and archive kinds, else ".bin".
std::string savedExtension(std::string_view name);

// The name's extension from its last "." to the end, lower-cased; empty
// when there is none.
std::string lowerExtension(std::string_view name);

class attachmentCache {
 public:
  static constexpr int64_t kMaxTotalBytes = 200 * 1024 * 1024;
  static constexpr size_t kMaxFiles = 200;
  static constexpr int64_t kMaxPicturePixels = 48'000'000;

  // `cache_home`: the user's cache folder; empty (or relative) when none is
  // known, in which case nothing can be saved.
  explicit attachmentCache(std::string cache_home);
  ~attachmentCache();  // closes
  attachmentCache(const attachmentCache&) = delete;
  attachmentCache& operator=(const attachmentCache&) = delete;

  // Removes the attachment folders below `cache_home` that no living cache
  // holds: those of a connector that ended without closing. Called once at
  // start. Folders it cannot remove are left for the next start.
  static void removeStale(const std::string& cache_home);

  // Writes the upload's bytes to a new file of this client's folder and
  // returns its full path. Errors: the closed cache, the cache full
  // (200 MiB or 200 files in all), the folder or the file that cannot be
  // made or written (no half-written file is left behind).
  Result<std::string> save(const upload& u);

  // The input items of a turn carrying `u` with the user's `text`. A
  // `chat_only` conversation has no file access: nothing is saved, and a
  // file that is neither text nor a picture is refused.
  Result<json::array> input(const upload& u, std::string_view text, bool chat_only);

  // Removes every saved file and the folder. Later saves fail.
  void close();

 private:
  friend struct attachmentCacheTesting;  // the cache's own tests (tests/codex)

  Status makeDir();  // REQUIRES: mu_ held

  const std::string cacheHome_;
  mutable std::mutex mu_;
  std::string dir_;                              // guarded by mu_
  std::unique_ptr<platform::FileLock> dirLock_;  // guarded by mu_
  int64_t size_ = 0;                             // guarded by mu_
  std::vector<std::string> files_;               // guarded by mu_
  bool closed_ = false;                          // guarded by mu_
};

// The refusals of save and input that callers pass on as they stand.
const Error& errCacheFull();  // "本次连接的附件缓存已满，请等任务完成后重启连接器"
const Error& errCannotSave();  // "无法在电脑上保存临时附件，请检查可用空间"
const Error& errPictureTooLarge();  // "图片尺寸过大，请缩小后再发送"
const Error& errChatOnlyFile();  // "这类文件需要在可操作文件的项目会话中发送。..."

}  // namespace pellio::codex
