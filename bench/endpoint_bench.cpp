// Cost of the sealed-box path against plain AES-256-GCM on the same sizes.
//
// The receive path of a request (Base64, additional data, open, replay check)
// and the reply path of a response (seal, Base64) go through Window; the
// baselines call OpenSSL's EVP interface directly, once with a fresh cipher
// context per message (what a one-shot decrypt costs) and once with a context
// whose key schedule is reused.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "endpoint/box.h"
#include "endpoint/keys.h"
#include "endpoint/window.h"
#include "link/frame.h"

namespace pellio::endpoint {
namespace {

// Times sealing and opening of messages with Google Benchmark, first through a Window and then
// through bare EVP calls. Setup supplies random keys, one id and session, sealed request frames
// and windows that match them; RawCase does the same job for the EVP side. Keys, pools and sealed
// inputs are built before each timing loop, so the loop covers only the path being measured. Most
// benchmarks report throughput in plaintext bytes, which keeps window and raw figures comparable
// at equal sizes.
constexpr int64_t kAt = 1'800'000'000;
// Distinct request IDs sealed ahead; a fresh window is taken when they run out
// (the replay memory would refuse them again).
constexpr size_t kPool = 4000;

Keys BenchKeys() {
  Keys k;
  k.Up = crypto::Secret(crypto::RandomBytes(kKeyBytes));
  k.Down = crypto::Secret(crypto::RandomBytes(kKeyBytes));
  return k;
}

// One matched set of keys, id and session. Frames from Request and windows from NewWindow must
// come from the same Setup, since both take these values from it.
struct Setup {
  Keys keys = BenchKeys();
  std::string id = link::Random(link::kIdBytes);
  std::string session = link::Random(link::kIdBytes);

  // Seals n bytes under the Up key, the direction Receive opens. Each call draws a new RID, so the
  // frames of a pool differ even though their plaintext is identical.
  link::Frame Request(size_t n) const {
    link::Frame f{.Type = "request",
                  .ID = id,
                  .Session = session,
                  .RID = link::Random(link::kIdBytes),
                  .At = kAt};
    return *seal(keys.Up.View(), std::string(n, 'q'), f);
  }
  std::unique_ptr<Window> NewWindow() const {
    // The clock is frozen at the same instant the frames carry in At, so a pooled request never
    // ages, however long the run lasts.
    return std::make_unique<Window>(id, session, keys, [] { return kAt; });
  }
};

// --- Through the window ----------------------------------------------------

void BM_WindowReceive(benchmark::State& state) {
  const Setup s;
  std::vector<link::Frame> pool;
  // Sealing happens here, outside the timed loop, so that only Receive is measured.
  for (size_t i = 0; i < kPool; ++i) pool.push_back(s.Request(state.range(0)));
  auto w = s.NewWindow();
  size_t next = 0;
  for (auto _ : state) {
    // After frames 0 to 3999 are used, the next iteration swaps in an empty window and starts
    // again at 0. The old frames still open because the new window has the same id, session and
    // keys. The swap is kept off the clock.
    if (next == kPool) {
      state.PauseTiming();
      w = s.NewWindow();
      next = 0;
      state.ResumeTiming();
    }
    auto plain = w->Receive(pool[next++]);
    if (!plain) state.SkipWithError("refused");
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WindowReceive)->Arg(1024);

void BM_RequestSealAndReceive(benchmark::State& state) {
  const Setup s;
  auto w = s.NewWindow();
  const std::string plaintext(state.range(0), 'q');
  size_t n = 0;
  std::vector<std::string> rids;
  // Random IDs are drawn ahead so that their cost stays out of the loop; building the frame and
  // sealing it are timed.
  for (size_t i = 0; i < kPool; ++i) rids.push_back(link::Random(link::kIdBytes));
  for (auto _ : state) {
    if (n == kPool) {
      state.PauseTiming();
      w = s.NewWindow();
      n = 0;
      state.ResumeTiming();
    }
    link::Frame f{.Type = "request", .ID = s.id, .Session = s.session, .RID = rids[n++], .At = kAt};
    auto sealed = seal(s.keys.Up.View(), plaintext, std::move(f));
    auto plain = w->Receive(*sealed);
    if (!plain) state.SkipWithError("refused");
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RequestSealAndReceive)->Arg(1024);

void BM_WindowReply(benchmark::State& state) {
  const Setup s;
  auto w = s.NewWindow();
  // Reply gets this frame directly, without a Receive before it, and the same frame serves every
  // iteration. Its 16-byte payload has no bearing on the reply size, which comes from the
  // benchmark argument.
  const link::Frame req = s.Request(16);
  const std::string plaintext(state.range(0), 'r');
  for (auto _ : state) {
    auto r = w->Reply(plaintext, req);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WindowReply)->Arg(1024)->Arg(65536);

void BM_ReplyAndOpen(benchmark::State& state) {
  const Setup s;
  auto w = s.NewWindow();
  const link::Frame req = s.Request(16);
  const std::string plaintext(state.range(0), 'r');
  for (auto _ : state) {
    auto r = w->Reply(plaintext, req);
    // Replies are sealed under the Down key, so this plays the requester's side, without a Window.
    // Each iteration seals and opens, yet its bytes are counted once.
    auto plain = openBox(s.keys.Down.View(), *r);
    if (!plain) state.SkipWithError("did not open");
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReplyAndOpen)->Arg(1024)->Arg(65536);

// --- Raw EVP AES-256-GCM baselines ------------------------------------------

struct RawCase {
  std::string key = crypto::RandomBytes(32);
  std::string nonce = crypto::RandomBytes(12);
  std::string aad = std::string(110, 'a');  // as long as a request's
  std::string plaintext;
  std::string sealed;  // ciphertext || tag
  // The members above are initialised in declaration order before this body runs, so key, nonce
  // and additional data are ready for SealGcm.
  explicit RawCase(size_t n) : plaintext(n, 'p') {
    sealed = *crypto::SealGcm(key, nonce, plaintext, aad);
  }
};

// Fetched once, as the facade does: an implicit fetch inside every init would
// make the baseline slower than OpenSSL really is.
const EVP_CIPHER* Cipher() {
  // The static is initialised on the first call only, and the fetched cipher is held until the
  // process exits.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}

const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Opens rc.sealed into out and returns true only if every step succeeds and the tag matches. With
// set_key false, the context must already hold the cipher and key for decryption.
bool RawOpen(EVP_CIPHER_CTX* c, const RawCase& rc, std::string& out, bool set_key) {
  // For 1024 bytes of plaintext, sealed has 1040: body is 1024 and the tag starts at offset 1024.
  // The input must hold at least 16 bytes, or this subtraction wraps.
  const size_t body = rc.sealed.size() - 16;
  out.resize(body);
  int len = 0;
  unsigned char tag[16];
  std::memcpy(tag, rc.sealed.data() + body, 16);
  // Null cipher and key leave the context's key schedule in place and change just the nonce. A
  // null output buffer marks the data as additional. The tag must be set before the final call,
  // which is where it is checked; GCM writes no further plaintext there.
  return EVP_DecryptInit_ex2(c, set_key ? Cipher() : nullptr,
                             set_key ? U(rc.key) : nullptr, U(rc.nonce), nullptr) &&
         EVP_DecryptUpdate(c, nullptr, &len, U(rc.aad), rc.aad.size()) &&
         EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len, U(rc.sealed),
                           body) &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag) &&
         EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + len, &len) > 0;
}

// Mirror of RawOpen, giving the same layout: ciphertext, then the tag. The tag can be read only
// after the final call, hence the order, and out is sized 16 bytes longer to take it.
bool RawSeal(EVP_CIPHER_CTX* c, const RawCase& rc, std::string& out, bool set_key) {
  out.resize(rc.plaintext.size() + 16);
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  return EVP_EncryptInit_ex2(c, set_key ? Cipher() : nullptr,
                             set_key ? U(rc.key) : nullptr, U(rc.nonce), nullptr) &&
         EVP_EncryptUpdate(c, nullptr, &len, U(rc.aad), rc.aad.size()) &&
         EVP_EncryptUpdate(c, o, &len, U(rc.plaintext), rc.plaintext.size()) &&
         EVP_EncryptFinal_ex(c, o + len, &len) &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, o + rc.plaintext.size());
}

void BM_RawGcmOpenFreshContext(benchmark::State& state) {
  const RawCase rc(state.range(0));
  std::string out;
  for (auto _ : state) {
    // Allocation, key setup and release are all inside the timed loop, as they are the per-message
    // cost this case is meant to show.
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (!RawOpen(c, rc, out, true)) state.SkipWithError("did not open");
    EVP_CIPHER_CTX_free(c);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawGcmOpenFreshContext)->Arg(1024)->Arg(65536);

void BM_RawGcmOpenReusedContext(benchmark::State& state) {
  const RawCase rc(state.range(0));
  std::string out;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // Expands the key once, before timing. The nonce is left null because RawOpen supplies it for
  // each message.
  EVP_DecryptInit_ex2(c, Cipher(), U(rc.key), nullptr, nullptr);
  for (auto _ : state) {
    if (!RawOpen(c, rc, out, false)) state.SkipWithError("did not open");
    benchmark::DoNotOptimize(out);
  }
  EVP_CIPHER_CTX_free(c);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawGcmOpenReusedContext)->Arg(1024)->Arg(65536);

void BM_RawGcmSealFreshContext(benchmark::State& state) {
  const RawCase rc(state.range(0));
  std::string out;
  for (auto _ : state) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (!RawSeal(c, rc, out, true)) state.SkipWithError("did not seal");
    EVP_CIPHER_CTX_free(c);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawGcmSealFreshContext)->Arg(1024)->Arg(65536);

// --- Pieces of the receive path ---------------------------------------------

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = crypto::Base64Encode(crypto::RandomBytes(state.range(0)));
  for (auto _ : state) {
    auto r = crypto::Base64Decode(text);
    benchmark::DoNotOptimize(r);
  }
  // Counts encoded characters, whereas the encode benchmark counts raw bytes. Base64 text is about
  // a third longer, so the two rates are not directly comparable.
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_Base64Decode)->Arg(1024 + 28)->Arg(65536 + 28);

void BM_Base64Encode(benchmark::State& state) {
  const std::string raw = crypto::RandomBytes(state.range(0));
  for (auto _ : state) {
    auto r = crypto::Base64Encode(raw);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * raw.size());
}
BENCHMARK(BM_Base64Encode)->Arg(65536 + 28);

}  // namespace
}  // namespace pellio::endpoint

// Defines main, which runs the benchmarks registered above, so it has to stand outside the
// namespaces.
BENCHMARK_MAIN();
