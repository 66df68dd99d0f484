// The upload store: what each malformed chunk is answered, whole files in
// order and out of it, the limit of held uploads, and the sweep of idle ones.
#include "codex/upload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/text.h"
#include "codex/client_fake.h"
#include "crypto/crypto.h"

namespace pellio::codex {
namespace {

using fixture::Loop;

// Feeds an upload store with chunk requests and checks the answer to each, what the store still
// holds and whether its sweep timer runs. chunkOf() cuts one valid chunk from a file, and
// sendAll() strings chunks together until the file is complete or a chunk is refused. A complete
// file leaves the store through take(). Time stands still unless a test calls advance(), so idle
// periods are exact. The rules for file names are tested apart, without a store.
constexpr std::string_view kInvalid = "请求无效，请刷新后重试";
constexpr std::string_view kSize = "请选择不超过 10 MB 的非空文件";
constexpr std::string_view kName = "请缩短文件名并移除路径或特殊字符";
constexpr std::string_view kInterrupted = "附件传输已中断，请重新发送";
constexpr std::string_view kTooMany = "待发送附件过多，请取消其他上传后重试";
constexpr std::string_view kInconsistent = "附件内容或进度不一致，请重新选择文件";
constexpr std::string_view kDigest = "文件校验失败，请重新选择文件";
constexpr std::string_view kClosed = "无法连接电脑上的 Codex，请检查安装或重启连接器";

// Gives 32 lowercase hex digits, half of a SHA-256 in hex. The same number always gives the same
// id, so a test can come back to an upload by its number.
std::string uploadId(int n) {
  std::string id = Hex(crypto::Sha256(std::to_string(n))).substr(0, 32);
  return id;
}

// The bytes of a test file of `n` bytes.
std::string fileBytes(size_t n) {
  std::string s(n, '\0');
  // Steps of 7 run through all 26 letters before repeating (a, h, o, v, c, ...), so a chunk put at
  // the wrong place normally changes the content.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// One chunk of `file`: `len` bytes from `offset`.
rpc::Request chunkOf(const std::string& id, const std::string& file, int64_t offset, size_t len,
                     std::string name = "notes.txt") {
  rpc::Request r;
  r.Op = "upload";
  r.Upload = id;
  r.Name = std::move(name);
  // Size and digest describe the whole file and are the same in each of its chunks. Only the
  // offset and the data belong to this one.
  r.Size = static_cast<int64_t>(file.size());
  r.Offset = offset;
  r.SHA256 = Hex(crypto::Sha256(file));
  r.Data = crypto::Base64Encode(std::string_view(file).substr(offset, len));
  return r;
}

// Sends `file` in chunks of `chunk` bytes; the answer to the last one.
rpc::Response sendAll(uploadStore& store, const std::string& id, const std::string& file,
                      size_t chunk = kMaxChunkBytes) {
  rpc::Response last;
  for (size_t off = 0; off < file.size(); off += chunk) {
    last = store.receive(
        chunkOf(id, file, static_cast<int64_t>(off), std::min(chunk, file.size() - off)));
    // Stops at the first refusal, so the caller sees that error and not the answer to a later
    // chunk.
    if (!last.Error.empty()) return last;
  }
  return last;
}

class UploadTest : public ::testing::Test {
 protected:
  uploadStore::Options clock() {
    uploadStore::Options o;
    // The store asks for the time through this callback, which reads the fixture's now_. The
    // fixture must therefore outlive the store, as it does for stores local to a test.
    o.now = [this] { return now_.load(); };
    return o;
  }
  void advance(Clock::duration d) { now_ = now_.load() + d; }

  Loop loop_;
  std::atomic<Clock::time_point> now_{Clock::time_point{} + std::chrono::hours(1)};
};

TEST_F(UploadTest, RefusesMalformedChunksInOrderOfTheChecks) {
  const std::string file = fileBytes(100);
  struct Case {
    const char* name;
    std::function<void(rpc::Request&)> edit;
    std::string_view want;
  };
  // Each case edits a valid first chunk: 10 bytes at offset 0 of a 100-byte file. Where two things
  // are wrong at once, the expected answer tells which check comes first. A chunk at offset 99
  // would end at 109, past the size, and is called invalid before anyone looks for an upload to
  // continue.
  const Case cases[] = {
      {"id too short", [](rpc::Request& r) { r.Upload.pop_back(); }, kInvalid},
      {"id in capitals", [](rpc::Request& r) { r.Upload[0] = 'A'; }, kInvalid},
      // The member check comes before every other: even a bad size says so.
      {"text with a chunk",
       [](rpc::Request& r) {
         r.Text = "x";
         r.Size = 0;
       },
       kInvalid},
      {"attachment with a chunk", [](rpc::Request& r) { r.Attachment = r.Upload; }, kInvalid},
      {"empty file", [](rpc::Request& r) { r.Size = 0; }, kSize},
      {"one byte over 10 MiB", [](rpc::Request& r) { r.Size = kMaxUploadBytes + 1; }, kSize},
      {"size before name",
       [](rpc::Request& r) {
         r.Size = -1;
         r.Name = "a/b";
       },
       kSize},
      {"path in the name", [](rpc::Request& r) { r.Name = "../x.txt"; }, kName},
      {"digest of 63", [](rpc::Request& r) { r.SHA256.pop_back(); }, kInvalid},
      {"digest not hex", [](rpc::Request& r) { r.SHA256[5] = 'g'; }, kInvalid},
      {"text of 40,961", [](rpc::Request& r) { r.Data = std::string(40961, 'A'); }, kInvalid},
      {"negative offset", [](rpc::Request& r) { r.Offset = -1; }, kInvalid},
      {"offset at the size", [](rpc::Request& r) { r.Offset = r.Size; }, kInvalid},
      {"no padding", [](rpc::Request& r) { r.Data = "QQ"; }, kInvalid},
      {"white space", [](rpc::Request& r) { r.Data = "QUJD\n"; }, kInvalid},
      // "QR==" decodes to the same byte as "QQ==", with padding bits set.
      {"padding bits set", [](rpc::Request& r) { r.Data = "QR=="; }, kInvalid},
      {"padding bits set, one pad", [](rpc::Request& r) { r.Data = "QUJ="; }, kInvalid},
      {"empty chunk", [](rpc::Request& r) { r.Data = ""; }, kInvalid},
      {"chunk of 30,721 bytes",
       [](rpc::Request& r) {
         // The size is raised so that it cannot be the reason for the refusal. 30,720 bytes encode
         // to 40,960 characters, while 30,721 already need 40,964.
         r.Size = 40000;
         r.Data = crypto::Base64Encode(fileBytes(30721));
       },
       kInvalid},
      {"chunk past the size", [](rpc::Request& r) { r.Offset = 99; }, kInvalid},
      {"first chunk at 30,720",
       [](rpc::Request& r) {
         // Every field is valid here, as 30,720 plus 10 bytes fits into 40,000. What is lacking is
         // an upload under this id to continue, hence the different answer.
         r.Size = 40000;
         r.Offset = 30720;
       },
       kInterrupted},
  };
  uploadStore store(loop_.ex(), clock());
  for (const Case& c : cases) {
    rpc::Request r = chunkOf(uploadId(1), file, 0, 10);
    c.edit(r);
    EXPECT_EQ(store.receive(r).Error, c.want) << c.name;
  }
  // A refused chunk must not take up one of the few places or start the timer.
  EXPECT_EQ(store.heldForTesting(), 0u);
  EXPECT_FALSE(store.timerRunningForTesting());
}

TEST_F(UploadTest, WholeFilesAreTakenOnceAndOnlyWhenComplete) {
  uploadStore store(loop_.ex(), clock());
  // The largest file, in the largest chunks; and the smallest.
  const std::string big = fileBytes(kMaxUploadBytes);
  EXPECT_EQ(sendAll(store, uploadId(1), big).Received, kMaxUploadBytes);
  const std::string tiny = "x";
  EXPECT_EQ(sendAll(store, uploadId(2), tiny).Received, 1);

  auto got = store.take(uploadId(1));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, big);
  EXPECT_EQ(got->name, "notes.txt");
  EXPECT_FALSE(store.take(uploadId(1))) << "taken twice";
  ASSERT_TRUE(store.take(uploadId(2)));

  // Half a file is not taken and stays where it is.
  const std::string file = fileBytes(50000);
  // Received is the total so far: 30,720 after this chunk, then 30,720 + 19,280 = 50,000. The
  // take() in between must fail without discarding the first part.
  EXPECT_EQ(store.receive(chunkOf(uploadId(3), file, 0, 30720)).Received, 30720);
  EXPECT_FALSE(store.take(uploadId(3)));
  EXPECT_EQ(store.receive(chunkOf(uploadId(3), file, 30720, 19280)).Received, 50000);
  EXPECT_TRUE(store.take(uploadId(3)));
}

TEST_F(UploadTest, ChunksThatDoNotContinueTheFileLeaveItAsItWas) {
  const std::string file = fileBytes(3 * 1000);
  struct Case {
    const char* name;
    std::function<rpc::Request()> second;  // after the first 1000 bytes were accepted
  };
  const std::string id = uploadId(1);
  const Case cases[] = {
      {"the first chunk again", [&] { return chunkOf(id, file, 0, 1000); }},
      {"a chunk skipped", [&] { return chunkOf(id, file, 2000, 1000); }},
      {"another name", [&] { return chunkOf(id, file, 1000, 1000, "other.txt"); }},
      {"digest in capitals",
       [&] {
         rpc::Request r = chunkOf(id, file, 1000, 1000);
         // Capitals pass the check of the digest's form, which would answer kInvalid. They fail
         // because the text differs from that of the first chunk, so digests are compared letter
         // by letter.
         for (char& c : r.SHA256) c = static_cast<char>(std::toupper(c));
         return r;
       }},
      {"another size",
       [&] {
         rpc::Request r = chunkOf(id, file, 1000, 1000);
         // A size of 3001 is valid in itself and is refused only because the first chunk said
         // 3000.
         r.Size += 1;
         return r;
       }},
  };
  for (const Case& c : cases) {
    uploadStore store(loop_.ex(), clock());
    ASSERT_EQ(store.receive(chunkOf(id, file, 0, 1000)).Received, 1000);
    EXPECT_EQ(store.receive(c.second()).Error, kInconsistent) << c.name;
    // The upload goes on where it was.
    EXPECT_EQ(store.receive(chunkOf(id, file, 1000, 1000)).Received, 2000) << c.name;
  }
}

TEST_F(UploadTest, AWrongDigestDropsTheUpload) {
  uploadStore store(loop_.ex(), clock());
  const std::string file = fileBytes(40000);
  rpc::Request first = chunkOf(uploadId(1), file, 0, 30720);
  // A wrong digest cannot show before the last byte is there, so this chunk is still accepted. The
  // last chunk has to repeat the same wrong digest, or it would be refused as inconsistent and the
  // upload would be kept.
  first.SHA256 = Hex(crypto::Sha256("something else"));
  ASSERT_EQ(store.receive(first).Received, 30720);
  rpc::Request last = chunkOf(uploadId(1), file, 30720, 40000 - 30720);
  last.SHA256 = first.SHA256;
  EXPECT_EQ(store.receive(last).Error, kDigest);
  EXPECT_EQ(store.heldForTesting(), 0u);
  // The phone starts again at offset 0.
  EXPECT_EQ(sendAll(store, uploadId(1), file).Received, 40000);
}

TEST_F(UploadTest, AtMostThreeAreHeldUntilOneIsCancelled) {
  uploadStore store(loop_.ex(), clock());
  const std::string file = fileBytes(100);
  EXPECT_EQ(sendAll(store, uploadId(1), file).Received, 100);  // complete ones count
  EXPECT_EQ(store.receive(chunkOf(uploadId(2), file, 0, 10)).Received, 10);
  EXPECT_EQ(store.receive(chunkOf(uploadId(3), file, 0, 10)).Received, 10);
  EXPECT_EQ(store.receive(chunkOf(uploadId(4), file, 0, 10)).Error, kTooMany);

  rpc::Request cancel;
  cancel.Op = "cancelUpload";
  cancel.Upload = uploadId(9);  // unknown: answered with an empty response
  EXPECT_EQ(store.receive(cancel), rpc::Response{});
  // Cancelling an unknown id freed nothing; this one frees a place, which upload 4 then takes.
  // Uploads 1, 3 and 4 are held at the end, yet the late chunk of upload 2 is answered as
  // interrupted and not as one too many.
  cancel.Upload = uploadId(2);
  EXPECT_EQ(store.receive(cancel), rpc::Response{});
  EXPECT_EQ(store.receive(chunkOf(uploadId(4), file, 0, 10)).Received, 10);
  // A cancelled upload is gone: its next chunk finds no upload.
  EXPECT_EQ(store.receive(chunkOf(uploadId(2), file, 10, 10)).Error, kInterrupted);
}

TEST_F(UploadTest, IdleUploadsExpireAndTheTimerLivesOnlyWithThem) {
  uploadStore store(loop_.ex(), clock());
  EXPECT_FALSE(store.timerRunningForTesting());
  const std::string file = fileBytes(100);
  ASSERT_EQ(sendAll(store, uploadId(1), file).Received, 100);
  ASSERT_EQ(store.receive(chunkOf(uploadId(2), file, 0, 10)).Received, 10);
  EXPECT_TRUE(store.timerRunningForTesting());

  // Upload 1 is last touched at minute 0 and upload 2 at minute 9. At minute 10 the first has been
  // idle for exactly ten minutes, which already counts as expired, and the second for one. Ten
  // minutes later the second has been idle for eleven.
  advance(std::chrono::minutes(9));
  ASSERT_EQ(store.receive(chunkOf(uploadId(2), file, 10, 10)).Received, 20);  // touched
  advance(std::chrono::minutes(1));
  // Ten minutes idle: no longer taken, though still held until the sweep.
  EXPECT_FALSE(store.take(uploadId(1)));
  EXPECT_EQ(store.heldForTesting(), 2u);
  store.expire();
  EXPECT_EQ(store.heldForTesting(), 1u);
  EXPECT_TRUE(store.timerRunningForTesting()) << "re-armed while an upload remains";

  advance(std::chrono::minutes(10));
  store.expire();
  EXPECT_EQ(store.heldForTesting(), 0u);
  EXPECT_FALSE(store.timerRunningForTesting());
  EXPECT_EQ(store.receive(chunkOf(uploadId(2), file, 20, 10)).Error, kInterrupted);
}

TEST_F(UploadTest, TheTimerSweepsOnItsOwn) {
  std::promise<void> swept;
  std::atomic<bool> once{false};
  uploadStore::Options o = clock();
  o.sweepPeriod = std::chrono::milliseconds(1);
  // The callback is part of the options and so exists before the store does; it reaches the store
  // through this pointer. The pointer is set before the first upload, and without uploads no timer
  // runs. All that the callback refers to is declared before the store and so outlives it.
  uploadStore* store_ptr = nullptr;
  o.onSweep = [&] {
    if (store_ptr->heldForTesting() == 0 && !once.exchange(true)) swept.set_value();
  };
  uploadStore store(loop_.ex(), o);
  store_ptr = &store;
  // Already idle for ten minutes by the first sweep.
  ASSERT_EQ(store.receive(chunkOf(uploadId(1), "abc", 0, 3)).Received, 3);
  advance(std::chrono::minutes(10));
  ASSERT_EQ(swept.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(store.timerRunningForTesting());
}

TEST_F(UploadTest, ClosedStoreRefusesEverything) {
  uploadStore store(loop_.ex(), clock());
  ASSERT_EQ(sendAll(store, uploadId(1), "abc").Received, 3);
  store.close();
  EXPECT_FALSE(store.timerRunningForTesting());
  // Even a complete upload is gone after close(). Cancelling it is refused too, although an open
  // store answers an unknown id with an empty response.
  EXPECT_FALSE(store.take(uploadId(1)));
  EXPECT_EQ(store.receive(chunkOf(uploadId(2), "abc", 0, 3)).Error, kClosed);
  rpc::Request cancel;
  cancel.Op = "cancelUpload";
  cancel.Upload = uploadId(1);
  EXPECT_EQ(store.receive(cancel).Error, kClosed);
}

TEST(ValidFileName, RefusesWhatCouldReadAsAPathOrHideText) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The NUL case gives its length, 8, because a plain literal would end at the NUL. The override
  // case is split into two literals because the letters "fd" would otherwise be read as part of
  // the hex escape before them.
  const Case cases[] = {
      {"report (final) v2.docx", true},
      {"照片 2024.jpg", true},
      {" leading blank.txt", true},  // kept as sent; only a blank name is refused
      {"CON", true},                 // never a file name here, only shown
      {std::string(180, 'a'), true},
      {std::string(181, 'a'), false},
      {"..", false},
      {".", false},
      {"   ", false},
      {"\xE3\x80\x80", false},  // an ideographic space only
      {"", false},
      {"a/b.txt", false},
      {"a\\b.txt", false},
      {"C:evil.txt", false},
      {"tab\there.txt", false},
      {std::string("nul\0.txt", 8), false},
      {"del\x7f.txt", false},
      {"c1\xC2\x85.txt", false},
      {"txt.\xE2\x80\xAE"
       "fdp",
       false},  // a right-to-left override
      {"soft\xC2\xAD"
       "hyphen",
       false},
      {"zero\xE2\x80\x8Bwidth", false},
      {"line\xE2\x80\xA8sep", false},
      {"bad\xFF.txt", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validFileName(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace pellio::codex
