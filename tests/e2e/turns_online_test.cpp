// A conversation driven from the phone stand-in end to end: through
// pellio-relay and the connector to the real Codex CLI, a new conversation
// in the trusted project, its command approval allowed, the answer read,
// and a second, slow turn stopped.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "e2e/online_fixture.h"

namespace pellio::e2e {

using namespace std::chrono_literals;
namespace {

// Walks one conversation through approval, answer and stop, using sealed phone commands and a
// model whose answers are scripted beforehand. Replies fixes those answers and their order, so the
// test's turns must come in the same order. ReadUntil polls the conversation until a predicate
// holds, and Running and LastText read the state it returns. Pairing comes first, and the ids
// returned by one command feed the next.
class OnlineTurns : public Online {
 protected:
  // A file outside every workspace that the allowed command makes.
  std::string Marker() const { return (dir_.Path() / "outside-marker").string(); }

  // Order matters: the first turn the test creates gets the shell entry, and "marker made" follows
  // once the command has output. The 90 second delay keeps the second turn running while the test
  // sends again and stops it. Marker's path is pasted in unescaped, so it must hold no quote or
  // backslash.
  std::string Replies() const override {
    return R"([{"kind": "text", "when": "user", "text": ")" + std::string(kModelReply) +
           R"("},
      {"kind": "shell", "when": "user", "command": "touch )" +
           Marker() + R"(", "escalate": true, "justification": "the phone asked"},
      {"kind": "text", "when": "tool_output", "text": "marker made"},
      {"kind": "text", "when": "user", "text": "too slow", "delay_s": 90}])";
  }

  // Reads `thread` until `done` holds; returns the last answer.
  json::object ReadUntil(const std::string& thread,
                         const std::function<bool(const json::object&)>& done) {
    // Starts empty and is returned as it stands on timeout, so predicates must cope with missing
    // keys and callers must check the result again.
    json::object last;
    for (auto until = Clock::now() + kEventWait; Clock::now() < until;) {
      json::value v = Sealed({"read", thread});
      if (v.is_object()) last = v.as_object();
      if (done(last)) break;
      std::this_thread::sleep_for(50ms);
    }
    return last;
  }
  // A reply without a thread counts as not running, so callers also test for a key that only a
  // real answer has.
  static bool Running(const json::object& r) {
    const json::value* t = r.if_contains("thread");
    return t && t->is_object() && t->as_object().at("running").as_bool();
  }
  static std::string LastText(const json::object& r) {
    const json::value* m = r.if_contains("messages");
    if (!m || !m->is_array() || m->as_array().empty()) return "";
    return std::string(m->as_array().back().as_object().at("text").as_string());
  }
};

TEST_F(OnlineTurns, CreateAllowReadAndStop) {
  ASSERT_NO_FATAL_FAILURE(Pair());
  json::value choices = Sealed({"projects"});
  const json::value* projects = choices.as_object().if_contains("projects");
  ASSERT_TRUE(projects && projects->is_array() && projects->as_array().size() == 1) << choices;
  std::string project(projects->as_array()[0].as_object().at("id").as_string());

  json::value created = Sealed({"create", "make the marker", "-project", project});
  ASSERT_TRUE(created.is_object() && !created.as_object().contains("error")) << created;
  std::string thread(created.as_object().at("thread").as_object().at("id").as_string());
  EXPECT_NE(created.as_object().at("turn").as_string(), "") << created;

  json::object r = ReadUntil(thread, [](const json::object& x) {
    return x.contains("approvals") && !x.at("approvals").as_array().empty();
  });
  ASSERT_TRUE(r.contains("approvals")) << r;
  const json::object& approval = r.at("approvals").as_array()[0].as_object();
  EXPECT_EQ(approval.at("kind"), "command");
  EXPECT_NE(std::string(approval.at("detail").as_string()).find("touch " + Marker()),
            std::string::npos);
  // The marker must still be missing here: this shows that the command waits for the decision
  // instead of running first.
  EXPECT_FALSE(fs::exists(Marker()));
  json::value decided =
      Sealed({"decide", thread, std::string(approval.at("id").as_string()), "allow"});
  EXPECT_FALSE(decided.as_object().contains("error")) << decided;

  r = ReadUntil(thread,
                [](const json::object& x) { return !Running(x) && x.contains("messages"); });
  EXPECT_EQ(LastText(r), "marker made") << r;
  EXPECT_TRUE(fs::exists(Marker()));
  EXPECT_TRUE(r.at("canSend").as_bool()) << r;

  json::value sent = Sealed({"send", thread, "and now slowly"});
  ASSERT_TRUE(sent.is_object() && sent.as_object().contains("turn")) << sent;
  std::string turn(sent.as_object().at("turn").as_string());
  // Sent while the delayed answer is pending, so it must be refused, not queued.
  json::value busy = Sealed({"send", thread, "once more"});
  EXPECT_EQ(busy.as_object().at("error"), "会话正在运行，请稍后再发送") << busy;
  json::value stopped = Sealed({"stop", thread, turn});
  EXPECT_FALSE(stopped.as_object().contains("error")) << stopped;
  // Requiring "thread" keeps an empty or failed read from passing as a stopped turn.
  r = ReadUntil(thread, [](const json::object& x) { return x.contains("thread") && !Running(x); });
  EXPECT_EQ(LastText(r), "本次任务已停止") << r;
}

}  // namespace
}  // namespace pellio::e2e
