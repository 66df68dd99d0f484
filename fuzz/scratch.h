// A folder of the system's temporary folder for one run of a fuzz target,
// removed when the run ends. Under AFL++ every input is a run of its own (a
// fork of the target), so a folder left behind per run would pile up in the
// thousands.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <string_view>

namespace pellio::fuzz {

class Scratch {
 public:
  explicit Scratch(std::string_view name)
      : path_(std::filesystem::temp_directory_path() /
              ("pellio-fuzz-" + std::string(name) + "-" + std::to_string(std::random_device{}()))) {
    std::filesystem::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace pellio::fuzz
