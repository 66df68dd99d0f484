// The phones' API decided without a connection: the header's checks in
// order, the claim limit per address, and the body's strict form.
#include "relay/api.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "relay/harness.h"
#include "support/run.h"

namespace pellio::relay {
namespace {

using namespace std::chrono_literals;
using fixture::FakeClock;
using fixture::TempDir;

// The origin is spelled with https's default port. A case below leaves ":443" out and must still
// pass, so the two spellings count as one origin.
constexpr std::string_view kApiSite = "https://203.0.113.7:443";
const std::string kToken = "Bearer pl2_" + std::string(64, 'a');

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(false); }
  // SetUp builds the direct form. The proxy test calls this again with true, which replaces api_
  // with one over a new hub on the same store path and clock.
  void Make(bool proxy) {
    hubTiming timing;
    // The claim window follows this clock, so a test ends a window with advance() instead of
    // sleeping.
    timing.now = clock_.fn();
    auto hub = Hub::New((tmp_.Path() / "devices.json").string(), timing);
    ASSERT_TRUE(hub);
    api_ = std::make_unique<phoneApi>(std::string(kApiSite), proxy, *hub);
  }
  // A request that passes every header check; cases change one thing.
  static apiRequest Good(std::string_view method = "devices") {
    apiRequest r;
    r.method = method;
    r.origins = {kApiSite};
    r.contentType = "application/json";
    r.authorizations = {kToken};
    r.peer = asio::ip::make_address("198.51.100.1");
    return r;
  }
  // The status Admit answers with, 0 when the request may send its body.
  int Status(const apiRequest& r) {
    // admit() sees the header only and returns either a refusal or an apiAdmitted. It is also
    // where claims are counted, so each Status() call on a claim uses up one of the address's
    // claims.
    auto a = api_->admit(r);
    if (auto* refused = std::get_if<jsonAnswer>(&a)) {
      // Checked here so that each refusal, whatever its status, is held to the same bare body.
      EXPECT_EQ(refused->body, "{}\n");
      return refused->status;
    }
    return 0;
  }

  // Members are destroyed in reverse order, so api_ goes before the clock and the folder that its
  // hub was built on.
  TempDir tmp_;
  FakeClock clock_;
  std::unique_ptr<phoneApi> api_;
};

// Where a case breaks several things at once, the status shows which check runs first: with origin
// and token both missing the answer is 403, not 401, and an unknown method gives 404 even on an
// otherwise empty request.
TEST_F(ApiTest, HeaderChecksInOrder) {
  struct Case {
    const char* what;
    // A std::function, because the last case captures `upper` and so cannot be a plain function
    // pointer.
    std::function<void(apiRequest&)> change;
    int want;
  };
  const std::string upper = "Bearer pl2_" + std::string(64, 'A');
  const Case cases[] = {
      {"all good", [](apiRequest&) {}, 0},
      {"unknown method before all else", [](apiRequest& r) { r = {}, r.method = "connect"; }, 404},
      {"no origin", [](apiRequest& r) { r.origins.clear(); }, 403},
      {"two origins", [](apiRequest& r) { r.origins.push_back(kApiSite); }, 403},
      {"default port left out", [](apiRequest& r) { r.origins = {"https://203.0.113.7"}; }, 0},
      {"plain http", [](apiRequest& r) { r.origins = {"http://203.0.113.7"}; }, 403},
      {"json in capitals with charset",
       [](apiRequest& r) { r.contentType = " Application/JSON ; charset=utf-8"; }, 0},
      {"text", [](apiRequest& r) { r.contentType = "text/plain"; }, 403},
      {"origin before token", [](apiRequest& r) { r.origins.clear(), r.authorizations.clear(); },
       403},
      {"no token", [](apiRequest& r) { r.authorizations.clear(); }, 401},
      {"two tokens", [](apiRequest& r) { r.authorizations.push_back(kToken); }, 401},
      {"upper-case hex", [&](apiRequest& r) { r.authorizations = {upper}; }, 401},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh good request, so changes do not add up.
    apiRequest r = Good();
    c.change(r);
    EXPECT_EQ(Status(r), c.want) << c.what;
  }
  // std::get throws on a refusal, which fails the test. The body limit depends on the method:
  // "call" has its own, "forget" has the general one.
  auto admitted = std::get<apiAdmitted>(api_->admit(Good("call")));
  EXPECT_EQ(admitted.bodyLimit, kCallBodyMaxBytes);
  EXPECT_EQ(std::get<apiAdmitted>(api_->admit(Good("forget"))).bodyLimit, kApiBodyMaxBytes);
}

TEST_F(ApiTest, ClaimsCountPerAddressAndIPv6ByItsSlash64) {
  auto from = [](const char* ip) {
    apiRequest r = Good("claim");
    r.peer = asio::ip::make_address(ip);
    return r;
  };
  // This fills the window exactly, alternating between two addresses that share 2001:db8:1:2.
  // Counted apart, each would reach only half the limit and the claim after the loop would pass.
  for (int i = 0; i < kClaimsPerAddressWindow; ++i) {
    EXPECT_EQ(Status(from(i % 2 ? "2001:db8:1:2::1" : "2001:db8:1:2:ffff::9")), 0) << i;
  }
  EXPECT_EQ(Status(from("2001:db8:1:2::77")), 429);
  EXPECT_EQ(Status(from("2001:db8:1:3::1")), 0) << "the next /64 counts apart";
  EXPECT_EQ(Status(Good("devices")), 0) << "only claims are counted";
  clock_.advance(61s);
  EXPECT_EQ(Status(from("2001:db8:1:2::1")), 0) << "a new window";
}

TEST_F(ApiTest, ProxiedClaimsNeedOneForwardedAddress) {
  Make(true);
  struct Case {
    const char* what;
    const char* peer;
    std::vector<std::string_view> realIPs;
    int want;
  };
  const Case cases[] = {
      {"forwarded", "127.0.0.1", {"198.51.100.1"}, 0},
      {"mapped IPv4", "127.0.0.1", {"::ffff:198.51.100.2"}, 0},
      {"none", "127.0.0.1", {}, 429},
      {"two", "127.0.0.1", {"198.51.100.1", "198.51.100.3"}, 429},
      {"with a port", "127.0.0.1", {"198.51.100.1:80"}, 429},
      {"not from the proxy: header ignored", "198.51.100.9", {"garbage"}, 0},
  };
  for (const auto& c : cases) {
    apiRequest r = Good("claim");
    r.peer = asio::ip::make_address(c.peer);
    r.realIPs = c.realIPs;
    EXPECT_EQ(Status(r), c.want) << c.what;
  }
}

TEST(ApiBody, OneStrictFrameWithoutOwnerOrSecret) {
  struct Case {
    std::string body;
    bool ok;
  };
  // An owner of 0, an empty secret and a null id pass as if left out, and white space may follow
  // the object. A second value, an unknown key or a wrong type makes the whole body invalid.
  const Case cases[] = {
      {"{}", true},
      {"{\"owner\":0,\"secret\":\"\",\"id\":null}\n ", true},
      {"", false},
      {"[]", false},
      {"{\"owner\":5}", false},
      {"{\"secret\":\"s\"}", false},
      {"{\"nope\":1}", false},
      {"{\"id\":1}", false},
      {"{\"at\":-1.5}", false},
      {"{} {}", false},
  };
  for (const auto& c : cases) {
    auto d = phoneApi::decode(c.body);
    EXPECT_EQ(std::holds_alternative<link::Frame>(d), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_EQ(std::get<jsonAnswer>(d), (jsonAnswer{400, "{}\n"})) << c.body;
    }
  }
  auto f = std::get<link::Frame>(phoneApi::decode("{\"type\":\"request\",\"at\":7,\"rid\":\"r\"}"));
  EXPECT_EQ(f.Type, "request");
  EXPECT_EQ(f.At, 7);
  EXPECT_EQ(f.RID, "r");
  // The box takes the body's storage wherever it stands: the members after
  // it, and an escaped box, decode as well.
  const std::string box(4096, 'b');
  for (const std::string& body :
       {"{\"box\":\"" + box + "\",\"type\":\"request\",\"rid\":\"r\"}",
        "{\"rid\":\"r\",\"type\":\"request\",\"box\":\"\\u0062" + box.substr(1) + "\"}"}) {
    auto boxed = std::get<link::Frame>(phoneApi::decode(body));
    EXPECT_EQ(boxed.Box, box);
    EXPECT_EQ(boxed.Type, "request");
    EXPECT_EQ(boxed.RID, "r");
  }
}

TEST_F(ApiTest, OperationsAnswerAsThePhoneReadsThem) {
  // One admitted identity serves all three operations; changing only its method selects what run()
  // does.
  auto who = std::get<apiAdmitted>(api_->admit(Good("devices")));
  auto run = [&](apiAdmitted a, link::Frame f) {
    return test::RunSync(api_->run(a, std::move(f), Context::Root()));
  };
  // No phone has claimed anything in this store, so the list is empty, and it is written as []
  // rather than null.
  EXPECT_EQ(run(who, {}), (jsonAnswer{200, "[]\n"}));
  who.method = "forget";
  link::Frame forget;
  forget.ID = std::string(32, 'b');
  EXPECT_EQ(run(who, forget), (jsonAnswer{404, "{}\n"}));
  who.method = "claim";
  link::Frame claim;
  // Five digits are no well-formed code, hence 400; the front's tests send twelve digits and get
  // 404 for an unknown one. The body is a frame with a type, which sets an operation's own refusal
  // apart from the bare {} of the header checks.
  claim.Code = "12345";
  EXPECT_EQ(run(who, claim), (jsonAnswer{400, "{\"type\":\"\"}\n"}));
}

}  // namespace
}  // namespace pellio::relay
