// Handing free heap back must never touch memory in use.
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace pellio::platform {
namespace {

TEST(Memory, ReleaseKeepsLiveHeap) {
  std::vector<std::string> kept;
  for (int i = 0; i < 64; ++i) {
    std::string dropped(64 * 1024, 'd');
    kept.emplace_back(4096, static_cast<char>('a' + i % 26));
  }
  ReleaseIdleMemory();
  ReleaseIdleMemory();  // twice in a row is harmless too
  for (int i = 0; i < 64; ++i) EXPECT_EQ(kept[i], std::string(4096, static_cast<char>('a' + i % 26)));
  std::string after(1 << 20, 'z');
  EXPECT_EQ(after.size(), size_t{1} << 20);
}

TEST(Memory, PoolLimitStillAllocates) {
  LimitAllocatorPools(1);
  auto big = std::make_unique<std::string>(1 << 20, 'y');
  EXPECT_EQ(big->size(), size_t{1} << 20);
}

}  // namespace
}  // namespace pellio::platform
