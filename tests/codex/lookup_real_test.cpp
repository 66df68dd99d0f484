// Finding one conversation by its id against the real Codex: a Codex that
// honours the id filter of "thread/list" is asked once per pass and never
// searched, one that ignores it is searched; both find the same threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <mutex>
#include <utility>

#include "codex/history.h"
#include "real_bridge.h"

namespace pellio::codex {
namespace {

using namespace std::chrono_literals;

// Passes every call on to the real connection and notes its method.
class CountingCaller final : public Caller {
 public:
  explicit CountingCaller(Caller& inner) : inner_(inner) {}
  awaitable<Result<json::value>> call(ContextPtr ctx, std::string method,
                                      json::object params) override {
    {
      std::lock_guard lock(mu_);
      methods_.push_back(method);
    }
    return inner_.call(std::move(ctx), std::move(method), std::move(params));
  }
  awaitable<Status> write(ContextPtr ctx, json::object message) override {
    return inner_.write(std::move(ctx), std::move(message));
  }
  bool ended() const override { return inner_.ended(); }
  // The real client ends and closes the connection.
  awaitable<void> Close() override { co_return; }
  void abandon() override {}

  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(methods_, {});
  }

 private:
  Caller& inner_;
  std::mutex mu_;
  std::vector<std::string> methods_;
};

class RealLookup : public fixture::RealBridge {
 protected:
  Result<json::value> call(std::string method, json::object params) {
    return io_.Await(clientTesting::caller(*client_).call(Context::Root(), std::move(method),
                                                          std::move(params)));
  }

  // A conversation with one finished turn (Codex lists only those).
  std::string converse(const std::string& text) {
    json::object p;
    p["cwd"] = proj_;
    auto started = call("thread/start", p);
    EXPECT_TRUE(started);
    if (!started) return "";
    std::string id(started->at("thread").at("id").as_string());
    EXPECT_TRUE(model_->Enqueue(R"([{"kind":"text","text":"ok","when":"user"}])"));
    json::object t;
    t["threadId"] = id;
    t["input"] = json::parse(R"([{"type":"text","text":")" + text + R"("}])");
    EXPECT_TRUE(call("turn/start", t));
    std::string status;
    for (auto until = Clock::now() + fixture::kTurnWait;
         status != "completed" && Clock::now() < until;) {
      auto last = io_.Await(clientTesting::latest(*client_, Context::Root(), id));
      if (last) status = last->Status;
      if (status != "completed") std::this_thread::sleep_for(fixture::kPollGap);
    }
    EXPECT_EQ(status, "completed");
    return id;
  }

  // Does this Codex answer the id filter with the one thread asked for?
  bool honoursFilter(const std::string& id) {
    json::object p;
    p["limit"] = 1;
    p["archived"] = false;
    json::array ids;
    ids.emplace_back(id);
    p["includedThreadIds"] = std::move(ids);
    auto v = call("thread/list", p);
    EXPECT_TRUE(v);
    if (!v) return false;
    const json::array& data = v->at("data").as_array();
    return data.size() == 1 && data[0].at("id").as_string() == id;
  }
};

TEST_F(RealLookup, AskedOncePerPassWhereTheFilterIsHonoured) {
  startClient({proj_}, false);
  std::string older = converse("older");
  std::string archived = converse("archived");
  std::string newest = converse("newest");
  json::object a;
  a["threadId"] = archived;
  ASSERT_TRUE(call("thread/archive", a));
  const bool honoured = honoursFilter(older);

  auto counting = std::make_shared<CountingCaller>(clientTesting::caller(*client_));
  Client::Options o = options();
  auto looking = Client::withCaller(io_.executor(), counting, {proj_}, false, o);
  ASSERT_TRUE(looking);
  struct Case {
    std::string id;
    bool found, archived;
    size_t honouredCalls;  // with a Codex that honours the filter
  } cases[] = {
      {newest, true, false, 1},
      {older, true, false, 1},
      {archived, true, true, 2},
      {"00000000-0000-0000-0000-000000000000", false, false, 2},
  };
  for (const auto& c : cases) {
    auto f = io_.Await(clientTesting::lookup(**looking, Context::Root(), c.id));
    std::vector<std::string> methods = counting->Take();
    ASSERT_EQ(f.has_value(), c.found) << c.id;
    if (f) {
      EXPECT_EQ(f->t.ID, c.id);
      EXPECT_EQ(f->archived, c.archived) << c.id;
    }
    if (honoured) {
      EXPECT_EQ(methods, std::vector<std::string>(c.honouredCalls, "thread/list")) << c.id;
    } else if (c.id != newest) {
      // Codex answered its newest thread instead: the search was needed.
      EXPECT_NE(std::find(methods.begin(), methods.end(), "thread/read"), methods.end()) << c.id;
    }
  }
}

}  // namespace
}  // namespace pellio::codex
