// The connector's own cost of receiving files: one 30 KiB chunk through the
// upload store (checks, Base64, append; the digest on the last), a whole
// 10 MiB upload chunk by chunk, and the resident memory that three held
// 10 MiB uploads add to the process.
//
// Usage: upload_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "base/text.h"
#include "codex/upload.h"
#include "crypto/crypto.h"
#include "support/proc_status.h"

namespace {

using namespace pellio;
using codex::kMaxChunkBytes;
using codex::kMaxUploadBytes;

std::string fileBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + (i >> 9));
  return s;
}

// The requests of a whole upload, made before timing.
std::vector<rpc::Request> chunksOf(const std::string& id, const std::string& file) {
  std::vector<rpc::Request> out;
  std::string digest = Hex(crypto::Sha256(file));
  for (size_t off = 0; off < file.size(); off += kMaxChunkBytes) {
    rpc::Request r;
    r.Op = "upload";
    r.Upload = id;
    r.Name = "big.log";
    r.Size = static_cast<int64_t>(file.size());
    r.Offset = static_cast<int64_t>(off);
    r.SHA256 = digest;
    r.Data = crypto::Base64Encode(std::string_view(file).substr(off, kMaxChunkBytes));
    out.push_back(std::move(r));
  }
  return out;
}

const std::string& id(int n) {
  static std::vector<std::string> ids = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 4; ++i) v.push_back(Hex(crypto::Sha256(std::to_string(i))).substr(0, 32));
    return v;
  }();
  return ids[n];
}

void BM_TenMebibyteUpload(benchmark::State& state) {
  asio::io_context io;
  static const std::string file = fileBytes(kMaxUploadBytes);
  static const auto chunks = chunksOf(id(0), file);
  for (auto _ : state) {
    codex::uploadStore store(io.get_executor());
    for (const auto& c : chunks) {
      auto r = store.receive(c);
      if (!r.Error.empty()) state.SkipWithError(r.Error.c_str());
    }
    benchmark::DoNotOptimize(store.take(id(0)));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
  state.counters["us_per_chunk"] = benchmark::Counter(
      static_cast<double>(state.iterations() * chunks.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_TenMebibyteUpload)->Unit(benchmark::kMillisecond);

long residentKiB() { return pellio::test::StatusKiB("self", "VmRSS"); }

// Not a timing: prints the resident memory that three complete 10 MiB
// uploads, held at once, add.
void ReportHeldMemory() {
  asio::io_context io;
  const std::string file = fileBytes(kMaxUploadBytes);
  std::vector<std::vector<rpc::Request>> all;
  for (int i = 1; i <= 3; ++i) all.push_back(chunksOf(id(i), file));
  codex::uploadStore store(io.get_executor());
  long before = residentKiB();
  for (const auto& chunks : all)
    for (const auto& c : chunks) store.receive(c);
  long after = residentKiB();
  std::cout << "three 10 MiB uploads held: " << store.heldForTesting() << " uploads, +"
            << (after - before) / 1024.0 << " MiB resident\n";
}

}  // namespace

int main(int argc, char** argv) {
  ReportHeldMemory();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
