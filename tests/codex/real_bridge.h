// A fixture for driving the bridge the way the phone does, through
// Client::Handle, against the real Codex app-server and the scripted model:
// a trusted repository "proj", a folder outside every workspace, and helpers
// for the phone's operations.
//
// Waiting on Codex is always waiting for what "read" (or the file system)
// shows, polled, with a bound far beyond need.
//
// Not thread-safe: use from the test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "codex/client.h"
#include "codex/client_testing.h"
#include "codex_fixture.h"

namespace pellio::codex::fixture {

// Generous bound for one event of a real turn on a loaded machine.
inline constexpr std::chrono::seconds kTurnWait{90};
inline constexpr std::chrono::milliseconds kPollGap{25};

// The bridge's own answers the tests compare with.
inline constexpr std::string_view kBusy = "会话正在运行，请稍后再发送";
inline constexpr std::string_view kRunGone = "该任务已结束或由其他客户端发起，请刷新会话";
inline constexpr std::string_view kApprovalGone = "审批请求已失效，请刷新会话";
inline constexpr std::string_view kChanged = "目录或文件改动已变化，本次审批已拒绝";
inline constexpr std::string_view kStopped = "本次任务已停止";

class RealBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = MockModel::Start(io_, tmp_.Path());
    ASSERT_NE(model_, nullptr) << "the scripted model did not start";
    proj_ = tmp_.Make("proj");
    tmp_.Make("proj/.git");
    outside_ = tmp_.Make("outside");
    ASSERT_FALSE(writeHome({proj_}).empty());
  }

  void TearDown() override {
    if (client_) io_.Await(client_->Close());
  }

  // (Re)writes the Codex configuration trusting `trusted`; Codex reads it
  // afresh on every check.
  std::string writeHome(const std::vector<std::string>& trusted) {
    home_ = WriteCodexHome(io_, tmp_ / "home", model_->port(), trusted);
    return home_;
  }

  Client::Options options() {
    Client::Options o;
    o.dirs = pseudoDirs::from(tmp_ / "cfg", tmp_ / "cache");
    o.channel = RealCodexOptions(home_);
    return o;
  }

  void startClient(std::vector<std::string> projects, bool follow) {
    startClient(std::move(projects), follow, options());
  }
  void startClient(std::vector<std::string> projects, bool follow, Client::Options o) {
    auto c = io_.Await(
        Client::New(io_.executor(), Context::Root(), std::move(projects), follow, std::move(o)));
    ASSERT_TRUE(c) << c.error().Text();
    client_ = *c;
  }

  rpc::Response handle(rpc::Request r) {
    return io_.Await(client_->Handle(Context::Root(), std::move(r)));
  }
  rpc::Response create(const std::string& text, const std::string& project) {
    rpc::Request r;
    r.Op = "create";
    r.Text = text;
    r.Project = project;
    return handle(r);
  }
  rpc::Response send(const std::string& thread, const std::string& text) {
    rpc::Request r;
    r.Op = "send";
    r.Thread = thread;
    r.Text = text;
    return handle(r);
  }
  rpc::Response stop(const std::string& thread, const std::string& turn) {
    rpc::Request r;
    r.Op = "stop";
    r.Thread = thread;
    r.Turn = turn;
    return handle(r);
  }
  rpc::Response decide(const std::string& thread, const std::string& approval, bool allow,
                       const std::string& turn = "") {
    rpc::Request r;
    r.Op = "decide";
    r.Thread = thread;
    r.Approval = approval;
    r.Allow = allow;
    r.Turn = turn;
    return handle(r);
  }
  rpc::Response read(const std::string& thread) {
    rpc::Request r;
    r.Op = "read";
    r.Thread = thread;
    return handle(r);
  }

  // Reads `thread` until `done` holds for the answer; returns the last
  // answer (the caller asserts on it).
  rpc::Response readUntil(const std::string& thread,
                          const std::function<bool(const rpc::Response&)>& done) {
    rpc::Response r;
    for (auto until = Clock::now() + kTurnWait; Clock::now() < until;) {
      r = read(thread);
      if (done(r)) break;
      std::this_thread::sleep_for(kPollGap);
    }
    return r;
  }
  // The first pending approval of the running turn.
  rpc::Response awaitApproval(const std::string& thread) {
    return readUntil(thread, [](const rpc::Response& r) { return !r.Approvals.empty(); });
  }
  // Until the conversation no longer runs.
  rpc::Response awaitSettled(const std::string& thread) {
    return readUntil(thread, [](const rpc::Response& r) {
      return r.Error.empty() && r.Thread && !r.Thread->Running;
    });
  }
  // Starts a conversation in proj with the model's `replies` queued; the
  // answer must carry the new thread and its turn.
  rpc::Response createInProject(const std::string& text, const std::string& replies) {
    EXPECT_TRUE(model_->Enqueue(replies));
    rpc::Response r = create(text, projectId(proj_));
    EXPECT_EQ(r.Error, "");
    EXPECT_TRUE(r.Thread);
    EXPECT_NE(r.Turn, "");
    return r;
  }

  // Waits until `path` exists.
  static bool awaitFile(const std::string& path) {
    for (auto until = Clock::now() + kTurnWait; Clock::now() < until;) {
      if (std::filesystem::exists(path)) return true;
      std::this_thread::sleep_for(kPollGap);
    }
    return false;
  }

  // The requests the model has been sent so far, one JSON text each.
  std::vector<std::string> modelRequests() const {
    std::vector<std::string> out;
    std::ifstream log(tmp_ / "mock-model.jsonl");
    for (std::string line; std::getline(log, line);)
      if (line.find("\"/v1/responses\"") != std::string::npos) out.push_back(line);
    return out;
  }

  // The replies of the scripted model, as JSON texts.
  static std::string escalated(const std::string& command) {
    return R"({"kind":"shell","command":")" + command +
           R"(","escalate":true,"justification":"needs it","when":"user"})";
  }
  static std::string reply(const std::string& text, double delay_s = 0) {
    std::string r = R"({"kind":"text","text":")" + text + R"(","when":"tool_output")";
    if (delay_s > 0) r += ",\"delay_s\":" + std::to_string(delay_s);
    return r + "}";
  }
  static std::vector<std::string> texts(const rpc::Response& r) {
    std::vector<std::string> out;
    for (const auto& m : r.Messages) out.push_back(m.Role + ": " + m.Text);
    return out;
  }

  IoThreads io_;
  TempDir tmp_;
  std::unique_ptr<MockModel> model_;
  std::string proj_, outside_, home_;
  std::shared_ptr<Client> client_;
};

}  // namespace pellio::codex::fixture
