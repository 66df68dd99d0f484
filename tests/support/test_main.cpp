// The main of every test program. Before any test runs, the user's
// configuration and cache folders are moved into the build tree: a test run
// alone (as CTest runs each one) must not read or write the real user's
// folders, where the connector keeps its data-protection key. Tests that need
// folders of their own still set them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const std::string home = std::string(PELLIO_BINARY_DIR) + "/test-home";
#ifdef _WIN32
  // The roaming and local application-data folders.
  _putenv_s("APPDATA", (home + "/config").c_str());
  _putenv_s("LOCALAPPDATA", (home + "/cache").c_str());
#else
  ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
