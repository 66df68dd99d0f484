// Prompts, the two console choices and the terminal QR code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "companion/console.h"
#include "companion/foundation_util.h"
#include "companion/qr.h"

namespace pellio::companion {
namespace {

using namespace std::chrono_literals;
using fixture::FakeConsole;
using fixture::RunSync;
using fixture::TempDir;

TEST(Ask, TrimsAndReportsTheEnd) {
  FakeConsole fc;
  auto ctx = Context::Root();
  fc.lines->push("  12 34 56 \r");
  fc.lines->push("\t123456  ");
  EXPECT_EQ(RunSync(fc.con.ask(ctx, "code > ", false)).value(), "12 34 56");  // inner blank kept
  EXPECT_EQ(RunSync(fc.con.ask(ctx, "code > ", false)).value(), "123456");
  fc.lines->Close();
  for (int i = 0; i < 2; ++i) {  // every later prompt fails at once
    auto r = RunSync(fc.con.ask(ctx, "again > ", false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "未收到输入，已取消");
  }
  EXPECT_EQ(fc.Text(), "code > code > again > \nagain > ");
  EXPECT_EQ(fc.hides, 0);
}

TEST(Ask, CancelAndTimeOut) {
  FakeConsole fc;
  auto ctx = Context::Root();
  auto r = RunSync(fc.con.ask(ctx, "wait > ", true, 10ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "等待超时或配对已取消");
  // Hidden input: the echo is restored and a line end printed on the way out.
  EXPECT_EQ(fc.hides, 1);
  EXPECT_EQ(fc.restores, 1);
  EXPECT_EQ(fc.Text(), "wait > \n");

  auto gone = Context::Root();
  gone->Cancel();
  auto c = RunSync(fc.con.ask(gone, "x > ", false));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(errAskCanceled()));

  // The line typed later still answers the next prompt.
  fc.lines->push("late");
  EXPECT_EQ(RunSync(fc.con.ask(ctx, "y > ", true)).value(), "late");
  EXPECT_EQ(fc.restores, 2);
}

state Legacy() {
  state s;
  s.Owner = 3;
  return s;
}

TEST(Upgrade, Choices) {
  struct Case {
    const char* what;
    std::optional<state> loaded;
    options opts;
    std::vector<std::string> input;  // nothing pushed and closed: input ended
    std::string result;              // "follow", "ro", "none", or an error text
    bool asked;
  };
  options reset;
  reset.reset = true;
  options empty_project;
  empty_project.projects = std::vector<std::string>{""};
  options named;
  named.name = "x";
  state ro = Legacy();
  ro.ReadOnly = true;
  std::vector<Case> cases = {
      {"1 follows", Legacy(), {}, {"1 "}, "follow", true},
      {"empty keeps read-only", Legacy(), {}, {""}, "ro", true},
      {"other answer", Legacy(), {}, {"yes"}, "输入无效，保留原只读权限。请重新打开连接器。", true},
      {"input ended", Legacy(), {}, {}, "none", true},
      {"no state", std::nullopt, {}, {"1"}, "none", false},
      {"unpaired", state{}, {}, {"1"}, "none", false},
      {"has a mode", ro, {}, {"1"}, "none", false},
      {"-reset", Legacy(), reset, {"1"}, "none", false},
      {"-project given empty", Legacy(), empty_project, {"1"}, "none", false},
      {"-name", Legacy(), named, {"1"}, "none", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeConsole fc;
    for (const auto& l : c.input) fc.lines->push(l);
    fc.lines->Close();
    options o = c.opts;
    auto st = RunSync(chooseUpgrade(Context::Root(), c.loaded, o, fc.con));
    std::string got = !st ? st.error().Text() : o.follow ? "follow" : o.readOnly ? "ro" : "none";
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(fc.Text().ends_with("输入 1 并按回车开启，直接回车保留只读 > "), c.asked)
        << fc.Text();
  }
  // Cancelled while asking: the run ends with the context's error.
  FakeConsole fc;
  auto ctx = Context::Root();
  ctx->Cancel();
  options o;
  EXPECT_FALSE(RunSync(chooseUpgrade(ctx, Legacy(), o, fc.con)));
}

TEST(Desktop, AsksUntilSwitchedOn) {
  FakeConsole fc;
  int calls = 0;
  fc.lines->push("no");
  fc.lines->push("2");  // the switch refuses the first time
  fc.lines->push("2");
  RunSync(chooseDesktop(Context::Root(), fc.con, [&] { return ++calls == 2; }));
  EXPECT_EQ(calls, 2);
  const std::string prompt = "需要桌面任务时输入 2 并按回车，其他情况可直接使用Pellio > ";
  EXPECT_EQ(
      fc.Text(),
      "可选 · Windows 桌面。允许配对手机发起桌面任务，获准的命令可访问当前登录用户的程序和文件。\n"
      "请只在手机仍由自己使用时开启。仅本次运行有效，关闭连接器即停用。\n" +
          prompt + prompt + prompt +
          "桌面任务已开启。手机重新进入新建会话，点「直接聊天」选择「Windows "
          "桌面」，按提示核对命令。\n");
  FakeConsole ended;
  ended.lines->Close();
  RunSync(
      chooseDesktop(Context::Root(), ended.con, [] { return true; }));  // returns on end of input
}

// ---------------------------------------------------------------------------
// QR

// The error-correction level from the format bits next to the top-left
// finder pattern (0 is level M).
int EccBits(const qrMatrix& m) {
  int bits = 0;
  auto at = [&](int x, int y) { return m[y + kQuietZoneModules][x + kQuietZoneModules] ? 1 : 0; };
  for (int i = 0; i < 6; ++i) bits |= at(8, i) << i;
  bits |= at(8, 7) << 6 | at(8, 8) << 7 | at(7, 8) << 8;
  for (int i = 9; i < 15; ++i) bits |= at(14 - i, 8) << i;
  return ((bits ^ 0x5412) >> 13) & 3;
}

std::string Connection() { return "https://relay.example.com#code=123456789012"; }

TEST(Qr, MatrixLevelAndSize) {
  std::string link = pairingLink(Connection());
  EXPECT_TRUE(link.starts_with("pellio://pair/"));
  EXPECT_EQ(link.find('='), std::string::npos);  // unpadded
  auto m = encodeQR(link);
  ASSERT_TRUE(m);
  EXPECT_EQ(EccBits(*m), 0);  // level M, not raised although there is room
  EXPECT_EQ(m->size(), (*m)[0].size());
  for (size_t i = 0; i < m->size(); ++i) {  // quiet zone
    for (int q = 0; q < kQuietZoneModules; ++q) {
      EXPECT_FALSE((*m)[q][i]);
      EXPECT_FALSE((*m)[i][q]);
    }
  }
  auto big = encodeQR(std::string(2000, 'x'));
  ASSERT_TRUE(big);
  EXPECT_GT(big->size(), kMaxQrModules);
  EXPECT_FALSE(encodeQR(std::string(4000, 'x')));  // beyond every version
}

TEST(Qr, HalfBlocks) {
  qrMatrix m = {{true, false, true, false}, {true, true, false, false}, {true, false, false, true}};
  EXPECT_EQ(renderQR(m, true), "█▄▀ \n▀  ▀\n");
  EXPECT_EQ(renderQR(m, false), " ▀▄█\n ▀▀ \n");
}

TEST(Qr, PrintOnlyOnTerminals) {
  memorySink file;
  printQR(file, Connection(), std::nullopt);
  EXPECT_EQ(file.Text(), "");

  const std::string scan = "打开Pellio App，点「扫一扫连接电脑」，对准下方二维码。\n";
  memorySink dark(true), light(true), huge(true);
  printQR(dark, Connection(), std::nullopt);
  printQR(light, Connection(), std::string("0;15"));
  ASSERT_TRUE(dark.Text().starts_with(scan));
  // The quiet zone is light: drawn as ink on a dark terminal, blank on a light one.
  std::string first_dark =
      dark.Text().substr(scan.size(), dark.Text().find('\n', scan.size()) - scan.size());
  std::string first_light =
      light.Text().substr(scan.size(), light.Text().find('\n', scan.size()) - scan.size());
  EXPECT_TRUE(first_dark.starts_with("████"));
  EXPECT_TRUE(first_light.starts_with("    "));
  printQR(huge, std::string(1200, 'x'), std::nullopt);  // wider than 78 modules
  EXPECT_EQ(huge.Text(), "");
}

// A code wider than the terminal would wrap into noise: a line says why
// instead. One that fits exactly is drawn.
TEST(Qr, NoCodeWiderThanTheTerminal) {
  const size_t width = encodeQR(pairingLink(Connection()))->size();
  memorySink narrow(true, width - 1), exact(true, width);
  printQR(narrow, Connection(), std::nullopt);
  EXPECT_EQ(narrow.Text(),
            "终端只有 " + std::to_string(width - 1) + " 列，放不下 " + std::to_string(width) +
                " 列宽的二维码。请加宽窗口后重新启动，或在手机上手动粘贴下方的连接串。\n");
  printQR(exact, Connection(), std::nullopt);
  EXPECT_TRUE(exact.Text().starts_with("打开Pellio App"));
  EXPECT_NE(exact.Text().find("████"), std::string::npos);
}

// A line printed while a prompt waits starts on a line of its own, and so
// does one after a prompt that was abandoned; after an answer nothing is
// added.
TEST(Ask, LinesPrintedWhileAPromptWaitsStartOnANewLine) {
  FakeConsole fc;
  asio::io_context io;
  auto ctx = Context::Root();
  std::optional<Result<std::string>> answer;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { answer = co_await fc.con.ask(ctx, "desktop > ", false); },
      asio::detached);
  io.run_one();  // the prompt is written and waits for its line
  ASSERT_FALSE(answer);
  fc.con.line("连接中断，1 秒后自动重连。");
  fc.con.line("已连接。");
  fc.lines->push("2");
  io.run_for(20s);
  ASSERT_TRUE(answer && *answer);
  fc.con.line("after");
  auto gone = Context::Root();
  gone->Cancel();
  EXPECT_FALSE(RunSync(fc.con.ask(gone, "q > ", false)));
  fc.con.line("end");
  EXPECT_EQ(fc.Text(), "desktop > \n连接中断，1 秒后自动重连。\n已连接。\nafter\nq > \nend\n");
}

TEST(Qr, DecodesBackToTheLink) {
  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg missing";
  TempDir dir;
  std::string link = pairingLink(Connection());
  auto m = encodeQR(link).value();
  // A plain PBM, each module 4×4 pixels.
  constexpr int kScale = 4;
  std::ofstream pbm(dir / "qr.pbm");
  pbm << "P1\n" << m.size() * kScale << " " << m.size() * kScale << "\n";
  for (const auto& row : m)
    for (int r = 0; r < kScale; ++r) {
      for (bool dark : row)
        for (int c = 0; c < kScale; ++c) pbm << (dark ? "1 " : "0 ");
      pbm << "\n";
    }
  pbm.close();
  std::string cmd =
      "zbarimg --quiet --raw " + (dir / "qr.pbm") + " > " + (dir / "out.txt") + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "out.txt");
  std::string decoded;
  std::getline(in, decoded);
  EXPECT_EQ(decoded, link);
}

}  // namespace
}  // namespace pellio::companion
