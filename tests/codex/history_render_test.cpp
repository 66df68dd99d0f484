// How threads and items look on the phone: visibility, titles, rendering of
// every item type, moderation, user content, the recent buffer and the
// shortening of large answers.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/text.h"
#include "codex/client.h"
#include "codex/history.h"

namespace pellio::codex {
namespace {

// Feeds small hand-built inputs to the history functions and compares the results exactly. Rows
// written as JSON pass through decode first, so they cover decoding and rendering together; a
// failed decode is reported with its JSON and the item is still returned. The other tests fill
// thread, item, run or response structs directly. Several expected values are computed with
// Shorten and the shared size constants, so those follow a changed limit, while the title length
// is a fixed number.
item parseItem(std::string_view text) {
  item it;
  EXPECT_TRUE(decode(json::parse(text), it)) << text;
  return it;
}

TEST(Visible, HidesChildrenEphemeralAndReviews) {
  struct Case {
    const char* name;
    thread t;
    bool want;
  };
  // Gives a fresh visible thread each time. Each hidden case changes one field of it, so a failing
  // name points at a single rule.
  auto base = [] {
    thread t;
    t.ID = "t1";
    t.ThreadSource = "vscode";
    return t;
  };
  std::vector<Case> cases;
  cases.push_back({"ordinary", base(), true});
  {
    auto t = base();
    t.ID.clear();
    cases.push_back({"no id", t, false});
  }
  {
    auto t = base();
    t.ParentThreadID = "p";
    cases.push_back({"child", t, false});
  }
  {
    auto t = base();
    t.Ephemeral = true;
    cases.push_back({"ephemeral", t, false});
  }
  for (const char* src :
       {"subagent", "SubAgent", "guardian_review", "guardianreview", "GuardianReview"}) {
    auto t = base();
    t.ThreadSource = src;
    cases.push_back({src, t, false});
  }
  {
    // The source is compared as a whole: a value that merely starts with "subagent" stays visible.
    auto t = base();
    t.ThreadSource = "subagent_x";
    cases.push_back({"other source", t, true});
  }
  for (const auto& c : cases) EXPECT_EQ(visible(c.t), c.want) << c.name;
}

// The marker counts only after a blank line. The third row keeps the header line and loses the
// path and content below it; the last row has the marker at the very start, so nothing is cut.
TEST(AttachmentSummary, CutsAfterHeaderLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"see file\n\n[Pellio附件] a.txt (3 B)", "see file\n\n[Pellio附件] a.txt (3 B)"},
      {"see file\n\n[Pellio附件] a.txt (3 B)\npath: /x\nsecret content",
       "see file\n\n[Pellio附件] a.txt (3 B)"},
      {"[Pellio附件] no marker blank lines\nrest", "[Pellio附件] no marker blank lines\nrest"},
  };
  for (const auto& c : cases) EXPECT_EQ(attachmentSummary(c.in), c.want) << c.in;
}

TEST(ThreadTitle, FallsBackAndShortens) {
  // The same thread is reused, so each step adds to the last: blank name and no preview give the
  // placeholder, a preview then replaces it, and a real name wins over the preview.
  thread t;
  t.Name = "  \t ";
  EXPECT_EQ(threadTitle(t), "未命名会话");
  // Both characters take several bytes in UTF-8, so trimming that knows ASCII blanks alone would
  // leave this name standing as an invisible title.
  t.Name = "\u3000\u00a0\u3000";  // blank to a reader too
  EXPECT_EQ(threadTitle(t), "未命名会话");
  t.Preview = "  hello\n\n[Pellio附件] f.txt\n/tmp/f.txt\ncontent";
  EXPECT_EQ(threadTitle(t), "hello\n\n[Pellio附件] f.txt");
  t.Name = " named ";
  EXPECT_EQ(threadTitle(t), "named");

  std::string chinese;
  for (int i = 0; i < 200; ++i) chinese += "中";  // 600 bytes
  t.Name = chinese;
  std::string title = threadTitle(t);
  // Must hold before going on, because the subtraction below means nothing unless the suffix is
  // there.
  ASSERT_TRUE(title.ends_with(kShortenedSuffix));
  std::string kept = title.substr(0, title.size() - kShortenedSuffix.size());
  // The cut is measured in bytes but rounded down to a character: at 3 bytes each, a limit of 510,
  // 511 or 512 would keep the same 170.
  EXPECT_EQ(kept.size(), 510u);  // 170 whole characters, never a split one
  EXPECT_TRUE(ValidUtf8(title));
}

TEST(Message, RendersEveryItemType) {
  struct Case {
    const char* json;
    // No role means message() must return nothing for this item; the row's text is then not
    // compared.
    std::optional<std::string> role;
    std::string text;
  } cases[] = {
      {R"({"id":"i","type":"agentMessage","text":"hi","phase":"final_answer","moderation":null})",
       "assistant", "hi"},
      {R"({"id":"i","type":"agentMessage","text":"thinking","phase":"commentary"})", "progress",
       "thinking"},
      {R"({"id":"i","type":"plan","text":"1. do"})", "progress", "1. do"},
      {R"({"id":"i","type":"commandExecution","status":"declined","command":"rm -rf /"})", "action",
       "执行命令 · 未完成"},
      {R"({"id":"i","type":"commandExecution","status":"failed"})", "action", "执行命令 · 未完成"},
      {R"({"id":"i","type":"fileChange","status":"completed","changes":[]})", "action",
       "修改文件 · 已完成"},
      {R"({"id":"i","type":"webSearch","status":"inProgress"})", "action", "搜索网页 · 进行中"},
      {R"({"id":"i","type":"mcpToolCall","status":"weird"})", "action", "调用工具"},
      {R"({"id":"i","type":"dynamicToolCall"})", "action", "调用工具"},
      {R"({"id":"i","type":"collabAgentToolCall","status":"completed"})", "action",
       "协作任务 · 已完成"},
      {R"({"id":"i","type":"imageGeneration","status":"completed"})", "action",
       "生成图片 · 已完成"},
      {R"({"id":"i","type":"reasoning","text":"secret"})", std::nullopt, ""},
      {R"({"id":"","type":"agentMessage","text":"no id"})", std::nullopt, ""},
      {R"({"id":"i","type":"agentMessage","text":" \n\t "})", std::nullopt, ""},
      {R"({"id":"i","type":"agentMessage","text":"\u3000\u00a0 "})", std::nullopt, ""},
      // Moderation: display decides; without display, the moderated flag.
      {R"({"id":"i","type":"agentMessage","text":"x","moderation":{"moderated":false,"display":{"mode":"hide"}}})",
       std::nullopt, ""},
      {R"({"id":"i","type":"agentMessage","text":"x","moderation":{"moderated":true,"display":{"mode":"show"}}})",
       "assistant", "x"},
      {R"({"id":"i","type":"agentMessage","text":"x","moderation":{"moderated":false}})",
       "assistant", "x"},
      {R"({"id":"i","type":"agentMessage","text":"x","moderation":{"moderated":true}})",
       std::nullopt, ""},
      // User messages.
      {R"({"id":"i","type":"userMessage","content":[{"type":"text","text":"look"},{"type":"localImage","path":"/p.png"},{"type":"mention","name":"@repo","path":"/r"}]})",
       "user", "look\n[图片]\n@repo"},
      {R"({"id":"i","type":"userMessage","content":[{"type":"image"},{"type":"audio"},{"type":"localAudio"},{"type":"skill","name":"sk"},{"type":"other","text":"no"}]})",
       "user", "[图片]\n[音频]\n[音频]\nsk"},
      {R"({"id":"i","type":"userMessage","content":[{"type":"text","text":"a\n\n[Pellio附件] f (1 B)\n/tmp/f\nbody"}]})",
       "user", "a\n\n[Pellio附件] f (1 B)"},
      {R"({"id":"i","type":"userMessage","content":"not a list"})", std::nullopt, ""},
      {R"({"id":"i","type":"userMessage","content":[]})", std::nullopt, ""},
  };
  // The rows also fix the fallbacks: an unknown or absent status leaves the bare label, a missing
  // phase counts as an answer, unknown content parts are skipped, and content that is not a list
  // still decodes but gives no message.
  for (const auto& c : cases) {
    auto r = message(parseItem(c.json));
    // Stops on a mismatch, so past the next line both the result and the wanted role hold a value.
    ASSERT_EQ(r.has_value(), c.role.has_value()) << c.json;
    if (!r) continue;
    EXPECT_EQ(r->role, *c.role) << c.json;
    EXPECT_EQ(r->text, c.text) << c.json;
  }
}

TEST(Message, ShortensLongTextButReturnsItUntrimmed) {
  item it;
  it.ID = "i";
  it.Type = "agentMessage";
  // Two blanks plus the full limit is two bytes too long. The expected text is shortened from the
  // untrimmed string, so the leading blanks use up part of the limit.
  it.Text = "  " + std::string(kMaxItemTextBytes, 'x');
  auto r = message(it);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, Shorten(it.Text, kMaxItemTextBytes));
  // Blanks matter when deciding whether a message is empty, but the text handed back keeps them.
  it.Text = "  padded  ";
  EXPECT_EQ(message(it)->text, "  padded  ");
}

TEST(Remember, KeepsSixActionsAndReplacesInPlace) {
  run r;
  r.turn = "T";
  auto cmd = [](std::string id, std::string status) {
    item it;
    it.ID = std::move(id);
    it.Type = "commandExecution";
    it.Status = std::move(status);
    return it;
  };
  item progress;
  progress.ID = "p";
  progress.Type = "agentMessage";
  progress.Phase = "commentary";
  progress.Text = std::string(3000, 'y');

  r.remember(false, progress);  // progress only when asked for
  EXPECT_TRUE(r.recent.empty());
  r.remember(true, progress);
  ASSERT_EQ(r.recent.size(), 1u);
  EXPECT_EQ(r.recent[0].ID, "T/p");
  EXPECT_EQ(r.recent[0].Text, Shorten(progress.Text, run::kMaxRecentTextBytes));

  // Differs from the remembered progress item in id and phase alone, so the phase must be what
  // keeps it out.
  item final_answer = progress;
  final_answer.ID = "f";
  final_answer.Phase = "final_answer";
  r.remember(true, final_answer);  // assistant text is never remembered
  EXPECT_EQ(r.recent.size(), 1u);

  // The flag holds back progress, not actions: these five are stored with false and, with the
  // progress entry, fill the buffer to six.
  for (int i = 1; i <= 5; ++i) r.remember(false, cmd("c" + std::to_string(i), "inProgress"));
  ASSERT_EQ(r.recent.size(), 6u);
  r.remember(true, cmd("c3", "completed"));  // in place, nothing dropped
  ASSERT_EQ(r.recent.size(), 6u);
  // Order is now p, c1, c2, c3, c4, c5, so c3 sits at index 3. Removing and appending it would
  // have moved it to index 5.
  EXPECT_EQ(r.recent[3].ID, "T/c3");
  EXPECT_EQ(r.recent[3].Text, "执行命令 · 已完成");
  r.remember(false, cmd("c6", "inProgress"));  // a seventh pushes out the oldest
  ASSERT_EQ(r.recent.size(), 6u);
  EXPECT_EQ(r.recent.front().ID, "T/c1");
  EXPECT_EQ(r.recent.back().ID, "T/c6");
}

TEST(ShortenLargeAnswer, CutsOnlyAboveTheBound) {
  // Builds an answer of equally long messages plus one short one, which shows whether shortening
  // leaves small texts alone.
  auto page = [](size_t messages, size_t bytes) {
    rpc::Response r;
    r.Thread = rpc::Thread{};
    for (size_t i = 0; i < messages; ++i)
      r.Messages.push_back({"t/" + std::to_string(i), "assistant", std::string(bytes, 'a')});
    r.Messages.push_back({"t/short", "user", "short"});
    return r;
  };
  // 20 messages of 90,000 bytes: about 1.8 MB, under the bound.
  rpc::Response small = page(20, 90000);
  // Checks the precondition on the encoded size, which is larger than the bare text. If the bound
  // or the encoding changes, the test stops here instead of testing the wrong side.
  ASSERT_LE(rpc::Encode(small)->size(), kMaxReadAnswerBytes);
  rpc::Response kept = small;
  EXPECT_FALSE(shortenLargeAnswer(kept));
  EXPECT_EQ(kept, small);

  rpc::Response big = page(22, 90000);
  // 22 texts of 90,000 bytes are 1,980,000 bytes before ids, roles and framing are added.
  ASSERT_GT(rpc::Encode(big)->size(), kMaxReadAnswerBytes);
  EXPECT_TRUE(shortenLargeAnswer(big));
  // Once over the bound, every long message is cut to the same length, not just as many as would
  // bring the answer under it.
  for (const auto& m : big.Messages) {
    if (m.ID == "t/short") {
      EXPECT_EQ(m.Text, "short");
    } else {
      EXPECT_EQ(m.Text, std::string(kReadCutTextBytes, 'a') + std::string(kShortenedSuffix));
    }
  }
}

}  // namespace
}  // namespace pellio::codex
