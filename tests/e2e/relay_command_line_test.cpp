// pellio-relay's command line: what it refuses before it listens, and how.
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace pellio::e2e {
namespace {

TEST(RelayCommandLine, SaysWhyItCannotStart) {
  ASSERT_TRUE(HaveProgram(BinDir() / "pellio-relay"));
  TempDir dir;
  std::string registry = (dir.Path() / "devices.json").string();
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string says;
  } cases[] = {
      {{"-help"}, 0, "用法: pellio-relay"},
      {{"-fly"}, 2, "用法: pellio-relay"},
      {{"-listen"}, 2, "缺少取值"},
      {{"-listen", "nowhere"}, 1, "无法识别监听地址 nowhere"},
      {{"-cert", "a.pem"}, 1, "-cert 与 -key 需要同时指定"},
      {{"-threads", "0"}, 1, "-threads 需要 1 到 256 之间的整数"},
      // Every address would do as a listening address, but a phone can use a
      // plain http:// origin only on this computer.
      {{"-listen", "0.0.0.0:18999"}, 1, "请用 -site 指定"},
      {{"-listen", "0.0.0.0:18999", "-site", "http://relay.example"}, 1, "请检查Pellio通信地址"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> cmd{(BinDir() / "pellio-relay").string(), "-registry", registry};
    cmd.insert(cmd.end(), c.args.begin(), c.args.end());
    auto child = Child::Start(cmd, {.path_first = {}, .env = {}, .report_exit = true});
    ASSERT_TRUE(child);
    ASSERT_TRUE((*child)->WaitExit()) << c.args[0];
    EXPECT_EQ((*child)->ExitCode(), c.exit) << (*child)->Output();
    EXPECT_NE((*child)->Output().find(c.says), std::string::npos) << (*child)->Output();
  }
  EXPECT_FALSE(fs::exists(registry));
}

// Two hubs on one registry would each save their own memory over the other's
// pairings: the second is refused while the first runs, and may start after.
TEST(RelayCommandLine, OneRelayPerRegistry) {
  ASSERT_TRUE(HaveProgram(BinDir() / "pellio-relay"));
  TempDir dir;
  std::string registry = (dir.Path() / "new" / "devices.json").string();
  auto start = [&](int port) {
    return Child::Start({(BinDir() / "pellio-relay").string(), "-registry", registry, "-listen",
                         "127.0.0.1:" + std::to_string(port)},
                        {.path_first = {}, .env = {}, .report_exit = true});
  };
  int port = FreePort();
  auto first = start(port);
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitHealthy("http://127.0.0.1:" + std::to_string(port))) << (*first)->Output();

  auto second = start(FreePort());
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->WaitExit());
  EXPECT_EQ((*second)->ExitCode(), 1);
  EXPECT_NE((*second)->Output().find("设备记录 " + registry + " 正被另一个中继使用"),
            std::string::npos)
      << (*second)->Output();

  (*first)->Kill();
  ASSERT_TRUE((*first)->WaitExit());
  int again = FreePort();
  auto third = start(again);
  ASSERT_TRUE(third);
  EXPECT_TRUE(WaitHealthy("http://127.0.0.1:" + std::to_string(again))) << (*third)->Output();
}

}  // namespace
}  // namespace pellio::e2e
