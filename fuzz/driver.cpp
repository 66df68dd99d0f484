// Runs one fuzz target over its inputs: every file named on the command line
// and every file of a named folder, in name order; with no arguments, standard
// input. The same program serves three uses: the corpus replay that the tests
// run, a by-hand run over one crash file, and AFL++'s classic fork-server
// mode, which names one input file per run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

void RunOne(const std::string& bytes) {
  // A copy of exactly the input's length, so that a read past its end is seen
  // by AddressSanitizer instead of landing in the string's spare capacity.
  std::vector<uint8_t> input(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(input.data(), input.size());
}

bool RunFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << p << "\n";
    return false;
  }
  RunOne(std::string(std::istreambuf_iterator<char>(in), {}));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    RunOne(std::string(std::istreambuf_iterator<char>(std::cin), {}));
    return 0;
  }
  size_t ran = 0;
  for (int i = 1; i < argc; ++i) {
    fs::path arg(argv[i]);
    std::vector<fs::path> files;
    if (fs::is_directory(arg)) {
      for (const auto& e : fs::directory_iterator(arg)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(arg);
    }
    for (const auto& f : files) {
      if (!RunFile(f)) return 1;
      ++ran;
    }
  }
  if (ran == 0) {
    std::cerr << "no inputs\n";
    return 1;
  }
  std::printf("%zu inputs ran\n", ran);
  return 0;
}
