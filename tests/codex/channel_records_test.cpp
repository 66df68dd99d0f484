// Records decoded from the app-server: member names in any letter case,
// nulls left empty, wrong types refused.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "codex/appserver.h"
#include "codex/channel.h"

namespace pellio::codex {
namespace {

// Feeds JSON text through decode and compares the resulting records field by field, first for a
// single thread and then for item pages and the trust configuration. A refused input is reported
// by decode's return value, and decodeResult turns that refusal into an error.
TEST(AppServerRecords, ThreadMembersInAnyCaseNullsEmptyWrongTypesRefused) {
  auto v = json::parse(R"({"ID":"t1","name":null,"Preview":"p","cwd":"/w","THREADSOURCE":"subagent",
      "parentThreadId":"","updatedAt":1700000000,"status":{"TYPE":"active"},
      "environments":[{"environmentId":"local","CWD":"/w"}],"ephemeral":true,"extra":[1]})");
  thread t;
  ASSERT_TRUE(decode(v, t));
  EXPECT_EQ(t.ID, "t1");
  EXPECT_EQ(t.Name, "");
  EXPECT_EQ(t.Preview, "p");
  EXPECT_EQ(t.ThreadSource, "subagent");
  EXPECT_EQ(t.UpdatedAt, 1700000000);
  EXPECT_EQ(t.Status.Type, "active");
  // The member is absent here, so the optional stays empty. The explicit false at the end of the
  // test must give a filled optional instead, which keeps "not stated" apart from "no".
  EXPECT_FALSE(t.CanAcceptDirectInput.has_value());
  ASSERT_EQ(t.Environments.size(), 1u);
  EXPECT_EQ(t.Environments[0].Cwd, "/w");
  EXPECT_TRUE(t.Ephemeral);

  struct Case {
    std::string json;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"canAcceptDirectInput":false})", true},
      {R"({"canAcceptDirectInput":null,"environments":null,"status":null})", true},
      {R"(null)", true},
      {R"({"id":5})", false},
      {R"({"updatedAt":"5"})", false},
      {R"({"updatedAt":1.5})", false},
      {R"({"status":"idle"})", false},
      {R"({"environments":[{"cwd":3}]})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps values decoded from one input out of the next.
    thread x;
    EXPECT_EQ(decode(json::parse(c.json), x), c.ok) << c.json;
  }
  thread f;
  ASSERT_TRUE(decode(json::parse(R"({"canAcceptDirectInput":false})"), f));
  EXPECT_EQ(f.CanAcceptDirectInput, std::optional<bool>(false));
}

TEST(AppServerRecords, PagesItemsAndConfig) {
  itemsPage items;
  ASSERT_TRUE(decode(json::parse(R"({"data":[{"turnId":"u1","item":{"id":"i1","type":"agentMessage",
      "text":"hi","phase":"commentary","moderation":{"moderated":true,"display":{"mode":"show"}},
      "content":[{"type":"text","text":"x"}],
      "changes":[{"path":"/a","kind":{"type":"update","move_path":"/b"},"diff":"d"}]}}],
      "nextCursor":"c"})"),
                     items));
  ASSERT_EQ(items.Data.size(), 1u);
  const item& it = items.Data[0].Item;
  EXPECT_EQ(items.Data[0].TurnID, "u1");
  EXPECT_EQ(it.Phase, "commentary");
  // Both levels are optional, so each is tested before it is followed; ASSERT leaves the test
  // before the next line could dereference an empty one.
  ASSERT_TRUE(it.Moderation && it.Moderation->Display);
  EXPECT_EQ(it.Moderation->Display->Mode, "show");
  ASSERT_TRUE(it.Content);
  // The item keeps its content as undecoded JSON, and a second decode turns it into typed parts.
  std::vector<contentPart> parts;
  ASSERT_TRUE(decode(*it.Content, parts));
  EXPECT_EQ(parts.at(0).Text, "x");
  ASSERT_EQ(it.Changes.size(), 1u);
  EXPECT_EQ(it.Changes[0].Kind.MovePath, "/b");
  EXPECT_EQ(items.NextCursor, "c");

  // The configuration keeps entries in the answer's order; members of the
  // wrapper match in any case, the trust level is read as written.
  trustConfig cfg;
  ASSERT_TRUE(
      decode(json::parse(R"({"config":{"model":"m","Projects":{"/b":{"trust_level":"trusted"},
      "/a":{"TRUST_LEVEL":"untrusted","other":1}}},"origins":{}})"),
             cfg));
  ASSERT_EQ(cfg.Projects.size(), 2u);
  // "/b" comes first although it sorts after "/a", so a container that sorts its keys would fail
  // here.
  EXPECT_EQ(cfg.Projects[0].first, "/b");
  // The upper-case "TRUST_LEVEL" member is matched as well, and the unknown member "other" is
  // skipped without failing the entry.
  EXPECT_EQ(cfg.Projects[1].second.Level, "untrusted");
  trustConfig bad;
  EXPECT_FALSE(decode(json::parse(R"({"config":{"projects":{"/a":{"trust_level":1}}}})"), bad));
  EXPECT_FALSE(decode(json::parse(R"({"config":{"projects":[]}})"), bad));

  // An object stands where the page expects its list.
  auto r = decodeResult<page>(json::parse(R"({"data":{}})"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errUnprocessed()));
}

}  // namespace
}  // namespace pellio::codex
