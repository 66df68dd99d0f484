// Handing free heap back must never touch memory in use.
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/proc_status.h"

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
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(kept[i], std::string(4096, static_cast<char>('a' + i % 26)));
  std::string after(1 << 20, 'z');
  EXPECT_EQ(after.size(), size_t{1} << 20);
}

TEST(Memory, PoolLimitStillAllocates) {
  LimitAllocatorPools(1);
  auto big = std::make_unique<std::string>(1 << 20, 'y');
  EXPECT_EQ(big->size(), size_t{1} << 20);
}

// An upload's buffer is freed and the next one is made: each must go back to
// the system when freed, not stay resident as heap for the one after.
TEST(Memory, LargeBuffersGoBackOnceFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator keeps freed memory by design";
#endif
  constexpr size_t kBufferBytes = 10 * 1024 * 1024;
  SteadyAllocatorThresholds();
  long before = test::StatusKiB("self", "VmRSS");
  if (before < 0) GTEST_SKIP() << "no resident set figure on this system";
  for (int round = 0; round < 3; ++round) {
    std::string buffer;
    buffer.reserve(kBufferBytes);
    buffer.append(kBufferBytes, static_cast<char>('0' + round));  // every page touched
    ASSERT_EQ(buffer.back(), static_cast<char>('0' + round));
  }
  // Far below one buffer: what stays is the allocator's small change.
  EXPECT_LT(test::StatusKiB("self", "VmRSS") - before, 2 * 1024);
}

}  // namespace
}  // namespace pellio::platform
