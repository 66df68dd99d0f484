// LAN direct mode end to end: the connector serves its own hub on a private
// address, and pellio-phone, in a network namespace of the test's own, pairs
// and calls over TLS with the certificate pinned from the connection string.
//
// The LAN is a veth pair made for the test: the computer's end keeps a
// private 10.x address in this namespace, the phone's end lives in a new
// namespace. Nothing is sent to any other address. Where namespaces cannot
// be made (not root, no "ip"), the tests are skipped and say why.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>

#include "base/text.h"
#include "crypto/crypto.h"
#include "e2e/harness.h"
#include "e2e/online_fixture.h"

namespace pellio::e2e {
namespace {

constexpr std::string_view kDirectMode = "局域网直连地址";
constexpr std::string_view kNotFound = "404 page not found";

// The test's LAN: a veth pair between this namespace (the computer) and a
// new one (the phone), on a /30 of 10.213.0.0/16.
class LanNet {
 public:
  // Nothing, with `why` set, when the namespace cannot be made.
  static std::unique_ptr<LanNet> Make(std::string* why) {
    fs::path ip = OnPath("ip");
    if (ip.empty()) {
      *why = "the \"ip\" command is missing";
      return nullptr;
    }
    auto net = std::unique_ptr<LanNet>(new LanNet(ip.string()));
    std::string out;
    if (RunToEnd({net->ip_, "netns", "add", net->ns_}, &out) != 0) {
      *why = "cannot make a network namespace (needs root): " + out;
      return nullptr;
    }
    net->made_ = true;
    if (!net->Up()) {
      *why = "cannot set up the veth pair";
      return nullptr;
    }
    return net;
  }
  ~LanNet() {
    // The veth pair and its route go with the namespace.
    if (made_) RunToEnd({ip_, "netns", "del", ns_});
  }

  // The command that runs `args` in the phone's namespace.
  std::vector<std::string> In(std::vector<std::string> args) const {
    std::vector<std::string> cmd = {ip_, "netns", "exec", ns_};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
  }

 private:
  explicit LanNet(std::string ip) : ip_(std::move(ip)) {
    std::string tag = Hex(crypto::RandomBytes(3));
    ns_ = "pellio-lan-" + tag;
    host_ = "plh" + tag;
    peer_ = "plp" + tag;
    std::string r = crypto::RandomBytes(2);
    std::string net = "10.213." + std::to_string(static_cast<unsigned char>(r[0])) + ".";
    int base = 4 * (static_cast<unsigned char>(r[1]) % 63);
    computer_ = net + std::to_string(base + 1);
    phone_ = net + std::to_string(base + 2);
    // A documentation address (TEST-NET-2) given to the phone's namespace
    // only: a public peer that never leaves the test's own link.
    publicPeer_ = "198.51.100." + std::to_string(1 + static_cast<unsigned char>(r[0]) % 254);
  }

  bool Up() {
    return RunToEnd({ip_, "link", "add", host_, "type", "veth", "peer", "name", peer_}) == 0 &&
           RunToEnd({ip_, "link", "set", peer_, "netns", ns_}) == 0 &&
           RunToEnd({ip_, "addr", "add", computer_ + "/30", "dev", host_}) == 0 &&
           RunToEnd({ip_, "link", "set", host_, "up"}) == 0 &&
           RunToEnd({ip_, "-n", ns_, "addr", "add", phone_ + "/30", "dev", peer_}) == 0 &&
           RunToEnd({ip_, "-n", ns_, "addr", "add", publicPeer_ + "/32", "dev", peer_}) == 0 &&
           RunToEnd({ip_, "-n", ns_, "link", "set", peer_, "up"}) == 0 &&
           RunToEnd({ip_, "-n", ns_, "link", "set", "lo", "up"}) == 0 &&
           // Answers to the public peer go back over the test's own link.
           RunToEnd({ip_, "route", "add", publicPeer_ + "/32", "dev", host_}) == 0;
  }

 public:
  std::string computer_, phone_;  // the two ends' addresses
  std::string publicPeer_;        // a second, public address of the phone's end

 private:
  std::string ip_, ns_, host_, peer_;
  bool made_ = false;
};

class LanDirect : public Online {
 protected:
  void SetUp() override {
    std::string why;
    // Tests running side by side draw their links at random; a clash with
    // another's addresses is drawn again.
    for (int i = 0; i < 3 && !net_; ++i) net_ = LanNet::Make(&why);
    if (!net_) GTEST_SKIP() << "LAN direct tests need a network namespace: " << why;
    Online::SetUp();
    lanPort_ = FreePort();
    site_ = "https://" + net_->computer_ + ":" + std::to_string(lanPort_);
  }

  void StartDirect() {
    auto c = Child::Start({(BinDir() / "pellio-companion").string(), "-direct",
                           net_->computer_ + ":" + std::to_string(lanPort_), "-state",
                           state_.string(), "-name", "e2e computer"},
                          {.path_first = CodexBinDir().string(), .env = codex_->Env()});
    ASSERT_TRUE(c) << c.error().Text();
    connector_ = std::move(*c);
    ASSERT_TRUE(connector_->WaitFor(kDirectMode)) << connector_->Output();
  }

  std::string DirectConnectionString() {
    EXPECT_TRUE(connector_->WaitFor("&code=")) << connector_->Output();
    static const std::regex line(R"((https://[^\s#]+#sha256=[0-9a-f]{64}&code=\d{12}))");
    std::smatch m;
    std::string out = connector_->Output();
    if (!std::regex_search(out, m, line)) return {};
    return m[1].str();
  }

  std::vector<std::string> Phone(std::vector<std::string> args) {
    std::vector<std::string> cmd = {(BinDir() / "pellio-phone").string(), "-keys", keys_.string()};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return net_->In(std::move(cmd));
  }

  // curl in the phone's namespace: the status line's code and the body.
  std::string Curl(std::vector<std::string> extra, const std::string& path) {
    std::vector<std::string> cmd = {OnPath("curl").string(), "-sk", "--max-time", "30"};
    cmd.insert(cmd.end(), extra.begin(), extra.end());
    cmd.push_back(site_ + path);
    std::string out;
    RunToEnd(net_->In(std::move(cmd)), &out);
    return out;
  }

  std::unique_ptr<LanNet> net_;
  int lanPort_ = 0;
  std::string site_;
};

TEST_F(LanDirect, PhonePairsAndCallsOverTlsWithThePinnedCertificate) {
  ASSERT_NO_FATAL_FAILURE(StartDirect());
  std::string conn = DirectConnectionString();
  ASSERT_TRUE(conn.starts_with(site_ + "#sha256=")) << connector_->Output();

  // Another certificate's digest: the phone refuses the hub before it sends
  // its token or claims the code.
  std::string wrong = conn;
  size_t at = wrong.find("#sha256=") + 8;
  wrong[at] = wrong[at] == '0' ? '1' : '0';
  std::string out;
  EXPECT_EQ(RunToEnd(Phone({"claim", wrong}), &out), 1) << out;
  EXPECT_EQ(out.find("check code"), std::string::npos) << out;

  auto claim = Child::Start(Phone({"claim", conn}));
  ASSERT_TRUE(claim);
  phone_ = std::move(*claim);
  ASSERT_TRUE(phone_->WaitFor("finish pairing")) << phone_->Output();
  std::string check = After(phone_->Output(), "check code: ");
  ASSERT_TRUE(connector_->WaitFor(kCheckPrompt)) << connector_->Output();
  ASSERT_TRUE(connector_->Write(check + "\n"));
  ASSERT_TRUE(connector_->WaitFor(kConnected)) << connector_->Output();
  ASSERT_TRUE(phone_->WaitFor("paired with computer")) << phone_->Output();
  ASSERT_TRUE(phone_->WaitExit());

  // The pin stays with the pairing: later calls need no connection string.
  std::string listed;
  ASSERT_EQ(RunToEnd(Phone({"list"}), &listed), 0) << listed;
  boost::system::error_code ec;
  auto list = boost::json::parse(listed.substr(0, listed.find("\n[exit")), ec);
  ASSERT_FALSE(ec) << listed;
  const auto& threads = list.as_object().at("threads").as_array();
  ASSERT_FALSE(threads.empty()) << listed;
  std::string id(threads[0].as_object().at("id").as_string());
  EXPECT_EQ(threads[0].as_object().at("title").as_string(), kPrompt) << listed;
  std::string read;
  EXPECT_EQ(RunToEnd(Phone({"read", id}), &read), 0) << read;
  EXPECT_NE(read.find(kModelReply), std::string::npos) << read;
}

TEST_F(LanDirect, EachServerKeepsToItsOwnPeersHostsAndRoutes) {
  if (OnPath("curl").empty()) GTEST_SKIP() << "curl is missing";
  ASSERT_NO_FATAL_FAILURE(StartDirect());
  ASSERT_FALSE(DirectConnectionString().empty());
  // The health route answers a neighbour that names the server.
  EXPECT_NE(Curl({}, "/mobile/health").find("\"ok\":true"), std::string::npos);
  struct Case {
    const char* what;
    std::vector<std::string> extra;
    std::string path;
  } cases[] = {
      {"public peer", {"--interface", net_->publicPeer_}, "/mobile/health"},
      {"foreign Host",
       {"-H", "Host: rebound.example:" + std::to_string(lanPort_)},
       "/mobile/health"},
      {"computer socket from the LAN", {}, "/mobile/api/connect"},
      {"computer socket upgrading",
       {"-H", "Upgrade: websocket", "-H", "Connection: Upgrade"},
       "/mobile/api/connect"},
      {"Upgrade on the phone side", {"-H", "Upgrade: websocket"}, "/mobile/health"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Curl(c.extra, c.path).substr(0, kNotFound.size()), kNotFound) << c.what;
  }
}

}  // namespace
}  // namespace pellio::e2e
