// One upload chunk's work in each process it passes, without the sockets:
// what the phone does to send it (request text, seal, frame), what the relay
// does to forward it (strict frame decoding, frame encoding), and what the
// connector does to take it (frame decoding, opening, request decoding, the
// upload store), each against a chunk of 30 KiB as pellio-phone sends them.
//
// Usage: chunk_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "codex/upload.h"
#include "crypto/crypto.h"
#include "endpoint/box.h"
#include "endpoint/keys.h"
#include "endpoint/window.h"
#include "link/frame.h"
#include "platform/memory.h"
#include "rpc/records.h"

namespace {

using namespace pellio;

constexpr int64_t kChunkAt = 1'800'000'000;
constexpr size_t kChunkFileBytes = 10 * 1024 * 1024;
// Chunks sealed ahead under distinct request ids; a fresh window takes over
// when they run out, since the replay memory would refuse them again.
constexpr size_t kChunkPool = 342;

// The chunk requests of one whole upload, as pellio-phone encodes them.
struct ChunkSetup {
  endpoint::Keys keys{crypto::Secret(crypto::RandomBytes(endpoint::kKeyBytes)),
                      crypto::Secret(crypto::RandomBytes(endpoint::kKeyBytes))};
  std::string id = link::Random(link::kIdBytes);
  std::string session = link::Random(link::kIdBytes);
  // Random bytes, as a compressed or binary file would be.
  std::string file = crypto::RandomBytes(kChunkFileBytes);
  std::vector<rpc::Request> requests;
  std::vector<std::string> texts;

  ChunkSetup() {
    rpc::Request r;
    r.Op = "upload";
    r.Upload = link::Random(16);
    r.Name = "bench.bin";
    r.Size = static_cast<int64_t>(file.size());
    r.SHA256 = Hex(crypto::Sha256(file));
    for (size_t off = 0; off < file.size(); off += codex::kMaxChunkBytes) {
      r.Offset = static_cast<int64_t>(off);
      r.Data = crypto::Base64Encode(std::string_view(file).substr(off, codex::kMaxChunkBytes));
      requests.push_back(r);
      texts.push_back(*rpc::Encode(r));
    }
  }
  link::Frame Envelope(size_t i) const {
    return link::Frame{.Type = "request",
                       .ID = id,
                       .Session = session,
                       .RID = Hex(crypto::Sha256(std::to_string(i))).substr(0, 32),
                       .At = kChunkAt};
  }
  // What the phone posts for chunk `i`.
  std::string Body(size_t i) const {
    return link::EncodeFrame(*endpoint::seal(keys.Up.View(), texts[i], Envelope(i)));
  }
};

const ChunkSetup& setup() {
  static const ChunkSetup s;
  return s;
}

void perChunk(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(codex::kMaxChunkBytes));
}

// The phone: the chunk's request text (Base64 of the bytes, JSON), sealed
// and framed.
void BM_ChunkPhoneEncode(benchmark::State& state) {
  const auto& s = setup();
  size_t i = 0;
  for (auto _ : state) {
    rpc::Request r = s.requests[i];
    r.Data = crypto::Base64Encode(std::string_view(s.file).substr(r.Offset, codex::kMaxChunkBytes));
    auto text = rpc::Encode(r);
    auto sealed = endpoint::seal(s.keys.Up.View(), *text, s.Envelope(i));
    auto body = link::EncodeFrame(*sealed);
    benchmark::DoNotOptimize(body);
    i = (i + 1) % s.texts.size();
  }
  perChunk(state);
}
BENCHMARK(BM_ChunkPhoneEncode);

// The phone, as the bench times it: the request text made before.
void BM_ChunkPhoneSeal(benchmark::State& state) {
  const auto& s = setup();
  size_t i = 0;
  for (auto _ : state) {
    auto sealed = endpoint::seal(s.keys.Up.View(), s.texts[i], s.Envelope(i));
    auto body = link::EncodeFrame(*sealed);
    benchmark::DoNotOptimize(body);
    i = (i + 1) % s.texts.size();
  }
  perChunk(state);
}
BENCHMARK(BM_ChunkPhoneSeal);

// The relay: the posted body decoded strictly and encoded as a socket
// message.
void BM_ChunkRelayForward(benchmark::State& state) {
  const auto& s = setup();
  std::vector<std::string> bodies;
  for (size_t i = 0; i < 8; ++i) bodies.push_back(s.Body(i));
  size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string body = bodies[i];
    state.ResumeTiming();
    auto f = link::DecodeStrictFrame(std::move(body));
    auto message = link::EncodeFrameMessage(*f);
    benchmark::DoNotOptimize(message);
    i = (i + 1) % bodies.size();
  }
  perChunk(state);
}
BENCHMARK(BM_ChunkRelayForward);

// The connector: the message decoded and opened, the request decoded and
// the chunk taken by the store, a whole upload round after round.
void BM_ChunkConnectorTake(benchmark::State& state) {
  const auto& s = setup();
  std::vector<std::string> messages;
  for (size_t i = 0; i < kChunkPool; ++i) messages.push_back(s.Body(i) + "\n");
  boost::asio::io_context io;
  auto store = std::make_unique<codex::uploadStore>(io.get_executor());
  auto window =
      std::make_unique<endpoint::Window>(s.id, s.session, s.keys, [] { return kChunkAt; });
  size_t i = 0;
  for (auto _ : state) {
    if (i == messages.size()) {
      state.PauseTiming();
      store = std::make_unique<codex::uploadStore>(io.get_executor());
      window = std::make_unique<endpoint::Window>(s.id, s.session, s.keys, [] { return kChunkAt; });
      i = 0;
      state.ResumeTiming();
    }
    auto f = link::DecodeFrame(messages[i]);
    auto plain = window->Receive(*f);
    if (!plain) state.SkipWithError("refused");
    auto req = rpc::DecodeRequest(*plain);
    auto answer = store->receive(*req);
    if (!answer.Error.empty()) state.SkipWithError(answer.Error.c_str());
    benchmark::DoNotOptimize(answer);
    ++i;
  }
  perChunk(state);
}
BENCHMARK(BM_ChunkConnectorTake);

// The pieces of the connector's part.
void BM_ChunkConnectorOpen(benchmark::State& state) {
  const auto& s = setup();
  const std::string message = s.Body(0) + "\n";
  auto gcm = endpoint::newGCM(s.keys.Up.View());
  for (auto _ : state) {
    auto f = link::DecodeFrame(message);
    auto plain = endpoint::openBoxWith(*gcm, *f);
    benchmark::DoNotOptimize(plain);
  }
  perChunk(state);
}
BENCHMARK(BM_ChunkConnectorOpen);

void BM_ChunkDecodeRequest(benchmark::State& state) {
  const auto& s = setup();
  for (auto _ : state) {
    auto req = rpc::DecodeRequest(s.texts[0]);
    benchmark::DoNotOptimize(req);
  }
  perChunk(state);
}
BENCHMARK(BM_ChunkDecodeRequest);

}  // namespace

int main(int argc, char** argv) {
  // As the three programs do: the buffers of each chunk are reused, not
  // faulted in afresh on every call.
  pellio::platform::SteadyAllocatorThresholds();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
