// A file-change approval whose changes Codex updates after the phone was
// shown them, played by a stand-in for the app-server (the real one does
// not send updates with the connector's arguments).
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <thread>

#include "codex/client.h"
#include "codex_fixture.h"
#include "real_bridge.h"

namespace pellio::codex {
namespace {

// The decision the stand-in received for its request 90, once it has.
std::string decisionFor90(const std::string& record) {
  // Polls until the deadline, because the record is written by another process. Gives "" when no
  // reply to 90 turned up in time, and "?" when the reply holds no string decision.
  for (auto until = Clock::now() + fixture::kTurnWait; Clock::now() < until;) {
    // Reopened and read from the start in each round: a line caught half written fails to parse,
    // is skipped, and is seen whole in a later round. A file that does not exist yet simply yields
    // no lines.
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      boost::system::error_code ec;
      json::value v = json::parse(line, ec);
      const json::object* o = ec ? nullptr : v.if_object();
      // Only a reply has "result" and no "method"; requests and notifications in the record are
      // passed over even if they use the same id.
      if (!o || !o->contains("result") || o->contains("method")) continue;
      const json::value* id = o->if_contains("id");
      if (!id || !id->is_int64() || id->as_int64() != 90) continue;
      const json::value* d = o->at("result").as_object().if_contains("decision");
      return d && d->is_string() ? std::string(d->as_string()) : "?";
    }
    std::this_thread::sleep_for(fixture::kPollGap);
  }
  return "";
}

TEST(FakeFileApproval, ChangesUpdatedAfterTheyWereShownAreDeclined) {
  struct Case {
    const char* mode;
    std::string_view answer;  // to the phone
    const char* decision;     // to Codex
  } cases[] = {
      {"file-approval", "", "accept"},
      {"file-approval-updated", fixture::kChanged, "decline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Declared before the client, so the threads that run its work are destroyed after it.
    fixture::IoThreads io;
    fixture::TempDir tmp;
    std::string proj = tmp.Make("proj");
    std::string record = tmp / "record.jsonl";
    Client::Options o;
    o.dirs = pseudoDirs::from(tmp / "cfg", tmp / "cache");
    o.channel.program = fixture::Python();
    o.channel.leadingArgs = {std::string(PELLIO_SOURCE_DIR) + "/tests/codex/fake_app_server.py",
                             c.mode, record};
    auto made = io.Await(Client::New(io.executor(), Context::Root(), {proj}, false, o));
    ASSERT_TRUE(made) << made.error().Text();
    std::shared_ptr<Client> client = *made;
    auto handle = [&](rpc::Request r) {
      return io.Await(client->Handle(Context::Root(), std::move(r)));
    };

    rpc::Request create;
    create.Op = "create";
    create.Text = "write a.txt";
    create.Project = projectId(proj);
    rpc::Response created = handle(create);
    ASSERT_EQ(created.Error, "");
    EXPECT_EQ(created.Turn, "turn-fake");

    rpc::Request read;
    read.Op = "read";
    read.Thread = "th-fake";
    rpc::Response r;
    // The approval arrives some time after the turn starts, so "read" is repeated. `r` starts
    // empty, which gets the loop going, and keeps the last response, whose Error the assertion
    // below prints.
    for (auto until = Clock::now() + fixture::kTurnWait;
         r.Approvals.empty() && Clock::now() < until;) {
      r = handle(read);
      if (r.Approvals.empty()) std::this_thread::sleep_for(fixture::kPollGap);
    }
    ASSERT_EQ(r.Approvals.size(), 1u) << r.Error;
    // What the phone was shown: the first version of the change.
    EXPECT_EQ(r.Approvals[0].Kind, "file");
    // The same text is expected in both modes, since the update comes only after this reading.
    EXPECT_EQ(r.Approvals[0].Detail, "本次文件改动\n" + proj + "/a.txt（新增）\n+one\n");

    rpc::Request decide;
    decide.Op = "decide";
    decide.Thread = "th-fake";
    decide.Approval = r.Approvals[0].ID;
    decide.Allow = true;
    EXPECT_EQ(handle(decide).Error, c.answer);
    EXPECT_EQ(decisionFor90(record), c.decision);

    rpc::Request stop;
    stop.Op = "stop";
    stop.Thread = "th-fake";
    stop.Turn = "turn-fake";
    EXPECT_EQ(handle(stop).Error, "");
    // Awaited while the threads still run, before the next mode starts with a fresh client and
    // directory.
    io.Await(client->Close());
  }
}

}  // namespace
}  // namespace pellio::codex
