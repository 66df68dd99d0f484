// A line of almost 64 MiB from the app-server: how much the channel's reader
// and routing add to Boost.JSON's own parse of the same bytes.
//
//   BM_RawParse/<shape>        json::parse of the line
//   BM_Receive/<shape>         Channel::receive of the line (decode + route)
//   BM_ReaderReceive/<shape>   the line written by a child into the pipe,
//                              split by the reader and routed
//
// Shapes: 0 = one long string, 1 = many small objects.
#include <benchmark/benchmark.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <semaphore>

#include "base/asio.h"
#include "base/context.h"
#include "codex/channel.h"
#include "platform/process.h"

namespace pellio::codex {
namespace {

constexpr size_t kLineBytes = Channel::kMaxLineBufferBytes - 1;  // line feed excluded

std::string MakeLine(int shape) {
  const std::string head = R"({"method":"bench/line","params":{"data":[)";
  const std::string tail = "]}}";
  std::string body;
  if (shape == 0) {
    std::string pre = R"({"item":{"type":"agentMessage","text":")", post = R"("}})";
    body = pre +
           std::string(kLineBytes - head.size() - tail.size() - pre.size() - post.size(), 'x') +
           post;
  } else {
    const std::string one = R"({"turnId":"t1","item":{"id":"i","type":"plan","text":"ab"}})";
    while (body.size() + one.size() + 1 + head.size() + tail.size() < kLineBytes) {
      if (!body.empty()) body += ',';
      body += one;
    }
    // Pad the last text so the line has exactly the wanted length.
    size_t missing = kLineBytes - head.size() - tail.size() - body.size();
    body.insert(body.size() - 3, std::string(missing, 'c'));
  }
  return head + body + tail;
}

const std::string& Line(int shape) {
  static std::string lines[2] = {MakeLine(0), MakeLine(1)};
  return lines[shape];
}

void BM_RawParse(benchmark::State& state) {
  const std::string& line = Line(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    boost::system::error_code ec;
    auto v = json::parse(line, ec);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

struct Pool {
  asio::thread_pool pool{4};
  ~Pool() { pool.join(); }
};

std::string WriteLineFile(const std::string& line) {
  auto path = std::filesystem::temp_directory_path() / "pellio-channel-bench.jsonl";
  std::ofstream(path, std::ios::binary) << line << '\n';
  return path.string();
}

void BM_Receive(benchmark::State& state) {
  const std::string& line = Line(static_cast<int>(state.range(0)));
  Pool io;
  Channel::Options o;
  o.program = "/bin/cat";  // a quiet child: nothing is written to it
  o.args = {};
  auto ch = Channel::spawn(io.pool.get_executor(), Context::Root(), o);
  if (!ch) {
    state.SkipWithError("no child");
    return;
  }
  for (auto _ : state) {
    asio::co_spawn(io.pool.get_executor(), (*ch)->receive(line), asio::use_future).get();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
  asio::co_spawn(io.pool.get_executor(), (*ch)->Close(), asio::use_future).get();
}

// The raw parse again, but on the pool's threads like the channel's reader.
void BM_RawParseOnPool(benchmark::State& state) {
  const std::string& line = Line(static_cast<int>(state.range(0)));
  Pool io;
  for (auto _ : state) {
    asio::co_spawn(
        io.pool.get_executor(),
        [&line]() -> awaitable<void> {
          boost::system::error_code ec;
          auto v = json::parse(line, ec);
          benchmark::DoNotOptimize(v);
          co_return;
        },
        asio::use_future)
        .get();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

void BM_ReaderReceive(benchmark::State& state) {
  const std::string& line = Line(static_cast<int>(state.range(0)));
  std::string file = WriteLineFile(line);
  Pool io;
  std::counting_semaphore<1024> lines(0);
  Channel::Options o;
  auto py = platform::FindOnPath("python3");
  if (!py) {
    state.SkipWithError("no python3");
    return;
  }
  o.program = *py;
  o.args = {"-c",
            "import sys\nl = open(sys.argv[1], 'rb').read()\nw = sys.stdout.buffer\n"
            "while True:\n    w.write(l)\n    w.flush()\n",
            file};
  o.handlers.notify = [&lines](packet p) -> awaitable<void> {
    if (p.method == "bench/line") lines.release();
    co_return;
  };
  auto ch = Channel::spawn(io.pool.get_executor(), Context::Root(), o);
  if (!ch) {
    state.SkipWithError("no child");
    return;
  }
  lines.acquire();  // the first line warms up the buffer's growth
  for (auto _ : state) lines.acquire();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
  asio::co_spawn(io.pool.get_executor(), (*ch)->Close(), asio::use_future).get();
  std::filesystem::remove(file);
}

BENCHMARK(BM_RawParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawParseOnPool)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Receive)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReaderReceive)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace pellio::codex

BENCHMARK_MAIN();
