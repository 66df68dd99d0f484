// The channel against the real Codex app-server and the scripted model.
#include <gtest/gtest.h>

#include "codex/appserver.h"
#include "codex/channel.h"
#include "codex_fixture.h"

namespace pellio::codex {
namespace {

// Runs Channel against a real Codex process that talks to a scripted model on a local port. SetUp
// starts the model before it writes the Codex home, because the model's port goes into that
// configuration, along with one trusted project and one untrusted directory. Start then waits on
// the channel's coroutine from the test thread, so a test gets either a live channel or the error
// that stopped it. The tests go on to make calls, close the channel and check which fixed error
// each failure becomes.
class RealAppServer : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = fixture::MockModel::Start(io_, tmp_.Path());
    ASSERT_NE(model_, nullptr) << "the scripted model did not start";
    project_ = tmp_.Make("project");
    home_ = fixture::WriteCodexHome(io_, tmp_.Make("home"), model_->port(), {project_},
                                    {{tmp_.Make("other"), "untrusted"}});
    ASSERT_FALSE(home_.empty());
  }

  Result<std::shared_ptr<Channel>> Start(Channel::Options o) {
    return io_.Await(Channel::start(io_.executor(), Context::Root(), std::move(o)));
  }

  fixture::IoThreads io_;
  fixture::TempDir tmp_;
  std::unique_ptr<fixture::MockModel> model_;
  std::string project_, home_;
};

TEST_F(RealAppServer, HandshakeThenCallsAndClose) {
  std::vector<std::string> notified;
  // The handler runs on an io thread while the test thread reads the same vector, so both sides
  // take this lock.
  std::mutex mu;
  auto o = fixture::RealCodexOptions(home_);
  o.handlers.notify = [&](packet p) -> awaitable<void> {
    std::lock_guard lock(mu);
    notified.push_back(p.method);
    co_return;
  };
  auto ch = Start(o);
  ASSERT_TRUE(ch) << ch.error().Text();

  // A call whose answer decodes: Codex reports the trusted project.
  auto cfg = io_.Await((*ch)->call(Context::Root(), "config/read", json::object{}));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto trust = decodeResult<trustConfig>(*cfg);
  ASSERT_TRUE(trust);
  // Stays false both when the project is missing from the answer and when its level is something
  // else, so one check covers both.
  bool found = false;
  for (const auto& [path, entry] : trust->Projects)
    if (path == project_) found = entry.Level == "trusted";
  EXPECT_TRUE(found);

  // Error answers map to fixed sentences, never the app-server's own text.
  struct Case {
    std::string method;
    json::object params;
    const Error* want;
  };
  std::vector<Case> cases = {
      {"no/such/method", {}, &errUnprocessed()},
      {"thread/resume", {{"threadId", "00000000-0000-0000-0000-000000000000"}}, &errResumeFailed()},
      {"thread/read", {{"threadId", "nope"}}, &errUnprocessed()},
  };
  for (auto& c : cases) {
    auto r = io_.Await((*ch)->call(Context::Root(), c.method, c.params));
    ASSERT_FALSE(r) << c.method;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.method << ": " << r.error().Text();
  }

  // Waits until the close has finished before looking at ended(). The shared pointer keeps the
  // channel object alive, so the later call is legal and must fail with an error instead of
  // waiting for an answer.
  io_.Await((*ch)->Close());
  EXPECT_TRUE((*ch)->ended());
  auto late = io_.Await((*ch)->call(Context::Root(), "config/read", json::object{}));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(errUnavailable()));
  std::lock_guard lock(mu);
  EXPECT_FALSE(notified.empty()) << "Codex announces its state right after the handshake";
}

TEST_F(RealAppServer, MissingProgramIsUnavailable) {
  auto o = fixture::RealCodexOptions(home_);
  // Nothing creates this path in the temporary directory, so the failure has to come back from
  // start itself.
  o.program = tmp_ / "no-codex-here";
  auto ch = Start(o);
  ASSERT_FALSE(ch);
  EXPECT_TRUE(ch.error().Is(errUnavailable()));
}

}  // namespace
}  // namespace pellio::codex
