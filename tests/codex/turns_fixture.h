// A bridge over canned app-server answers that lets a conversation in a
// real project folder be sent into, so its turn runs: the answers of one
// "send" (lookup, latest turn, resume, latest again, turn start), and the
// notifications and requests that Codex's reader would hand over.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <string>

#include "codex/client_fake.h"
#include "codex/client_testing.h"
#include "codex_fixture.h"

namespace pellio::codex::fixture {

class TurnFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    proj_ = tmp_.Make("proj");
    fake_ = std::make_shared<FakeCaller>();
    answerSend(proj_, "T0", "completed", "T1", "inProgress");
  }

  // `s` as the inside of a JSON string (a Windows path has backslashes).
  static std::string inJson(const std::string& s) {
    std::string quoted = json::serialize(json::value(s));
    return quoted.substr(1, quoted.size() - 2);
  }
  // The thread record of "th" in `cwd`, as listed and as resumed.
  static std::string threadJson(const std::string& cwd, const std::string& status) {
    return R"({"id":"th","cwd":")" + inJson(cwd) + R"(","status":{"type":")" + status +
           R"("},"environments":[{"environmentId":"local","cwd":")" + inJson(cwd) + R"("}]})";
  }
  // What Codex 0.177.3 answers to "thread/resume" with the connector's
  // options (the members the bridge ignores included).
  static std::string resumedJson(const std::string& cwd, const std::string& sandbox) {
    return R"({"thread":)" + threadJson(cwd, "idle") + R"(,"cwd":")" + inJson(cwd) +
           R"(","approvalPolicy":"on-request","approvalsReviewer":"user","model":"m",
           "sandbox":{"type":")" +
           sandbox +
           R"(","writableRoots":[],"networkAccess":false,"excludeSlashTmp":true},
           "instructionSources":[],"reasoningEffort":null})";
  }

  void answerSend(const std::string& cwd, const std::string& prevTurn,
                  const std::string& prevStatus, const std::string& newTurn,
                  const std::string& newStatus) {
    json::value listed = json::parse(R"({"data":[)" + threadJson(cwd, "notLoaded") + "]}");
    fake_->On("thread/list",
              [listed](const json::object&) -> Result<json::value> { return listed; });
    fake_->OnJson("thread/turns/list",
                  R"({"data":[{"id":")" + prevTurn + R"(","status":")" + prevStatus + R"("}]})");
    fake_->OnJson("thread/resume", resumedJson(cwd, "workspaceWrite"));
    fake_->OnJson("turn/start", R"({"turn":{"id":")" + newTurn + R"(","status":")" + newStatus +
                                    R"(","items":[],"clientTurnId":null,"itemsView":"full"}})");
    fake_->OnJson("turn/interrupt", "{}");
  }

  std::shared_ptr<Client> make(bool follow = false) {
    Client::Options o;
    o.dirs = pseudoDirs::from(tmp_ / "cfg", tmp_ / "cache");
    o.listWait = std::chrono::milliseconds(0);
    std::vector<std::string> projects;
    if (!follow) projects.push_back(proj_);
    auto c = Client::withCaller(io_.executor(), fake_, projects, follow, o);
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    client_ = *c;
    return client_;
  }

  rpc::Response handle(rpc::Request r) {
    return io_.Await(client_->Handle(Context::Root(), std::move(r)));
  }
  rpc::Response send(const std::string& text = "hello") {
    rpc::Request r;
    r.Op = "send";
    r.Thread = "th";
    r.Text = text;
    return handle(r);
  }
  rpc::Response stop(const std::string& turn) {
    rpc::Request r;
    r.Op = "stop";
    r.Thread = "th";
    r.Turn = turn;
    return handle(r);
  }
  rpc::Response decide(const std::string& approval, bool allow, const std::string& turn = "") {
    rpc::Request r;
    r.Op = "decide";
    r.Thread = "th";
    r.Turn = turn;
    r.Approval = approval;
    r.Allow = allow;
    return handle(r);
  }
  rpc::Response read() {
    rpc::Request r;
    r.Op = "read";
    r.Thread = "th";
    fake_->OnJson("thread/items/list", R"({"data":[]})");
    return handle(r);
  }
  bool running() { return clientTesting::runsOf(*client_).running("th"); }

  void notify(const std::string& method, const std::string& params) {
    clientTesting::notify(*client_, method, json::parse(params));
  }
  // Hands Codex's request `id` over; returns what was answered at once, if
  // anything.
  std::optional<json::object> request(int id, const std::string& method,
                                      const std::string& params) {
    size_t before = fake_->Writes().size();
    io_.Await(clientTesting::request(*client_, json::value(id), method, json::parse(params)));
    auto writes = fake_->Writes();
    if (writes.size() == before) return std::nullopt;
    return writes.back();
  }
  // A command approval request of turn T1 as Codex 0.169.0 sends it.
  std::string commandParams(const std::string& command, const std::string& extra = "") {
    json::object p{
        {"threadId", "th"},   {"turnId", "T1"},       {"itemId", "call_1"},      {"cwd", proj_},
        {"command", command}, {"reason", "needs it"}, {"environmentId", "local"}};
    p["availableDecisions"] =
        json::parse(R"(["accept",{"acceptWithExecpolicyAmendment":{}},"cancel"])");
    std::string s = json::serialize(p);
    if (!extra.empty()) s = s.substr(0, s.size() - 1) + "," + extra + "}";
    return s;
  }
  static std::string decisionOf(const std::optional<json::object>& answer) {
    if (!answer) return "";
    return std::string(answer->at("result").at("decision").as_string());
  }

  IoThreads io_;
  TempDir tmp_;
  std::string proj_;
  std::shared_ptr<FakeCaller> fake_;
  std::shared_ptr<Client> client_;
};

}  // namespace pellio::codex::fixture
