// A folder of a test's own under the system's temporary folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace pellio::test {

// A fresh folder, open to its owner only, under the system's temporary
// folder; removed with all it holds when the object goes. Path() is fully
// resolved (no links), so tests may compare it with resolved paths.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    auto base = std::filesystem::canonical(std::filesystem::temp_directory_path());
    for (;;) {
      std::ostringstream name;
      name << "pellio-test-" << std::hex << rd() << rd();
      path_ = base / name.str();
      std::error_code ec;
      if (std::filesystem::create_directory(path_, ec)) break;
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken its own rights to the folder away.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }

  // The path of `rel` below Path(), as text.
  std::string operator/(std::string_view rel) const { return (path_ / rel).string(); }

  // Creates the folder `rel` (and its parents) below Path(); returns it.
  std::string Make(std::string_view rel) const {
    std::string p = *this / rel;
    std::filesystem::create_directories(p);
    return p;
  }
  // Writes `content` to the file `rel` below Path(); returns its path.
  std::string Write(std::string_view rel, std::string_view content) const {
    std::string p = *this / rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace pellio::test
