// The committed nginx configuration (deploy/nginx/pellio-relay.conf) in front
// of a real pellio-relay -proxy, on loopback: the connector's WebSocket and
// the phone's calls go through nginx over TLS, a pairing is made and a sealed
// call answered through it, and the relay sees each client's address from
// nginx's X-Real-IP. Skipped only when nginx is not installed.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "e2e/harness.h"
#include "pellio-phone/hub_client.h"
#include "platform/identity.h"
#include "support/tls_cert.h"

namespace pellio::e2e {

using namespace std::chrono_literals;
namespace {

namespace json = boost::json;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Replaces every occurrence of `from` in `text`; false when there is none, so
// that a change of the committed file that the test no longer fits fails the
// test instead of testing something else.
bool ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  if (at == std::string::npos) return false;
  for (; at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return true;
}

fs::path FindNginx() {
  fs::path p = OnPath("nginx");
  if (!p.empty()) return p;
  for (const char* known : {"/usr/sbin/nginx", "/usr/local/sbin/nginx"})
    if (HaveProgram(known)) return known;
  return {};
}

class Nginx : public ::testing::Test {
 protected:
  void SetUp() override {
    nginx_ = FindNginx();
    if (nginx_.empty()) GTEST_SKIP() << "nginx is not installed";
    for (const char* p : {"pellio-relay", "pellio-companion", "pellio-phone"})
      ASSERT_TRUE(HaveProgram(BinDir() / p)) << p << " is not built";
    ASSERT_TRUE(test::WriteCert("localhost", dir_.Path(), cert_));
    relayPort_ = FreePort();
    tlsPort_ = FreePort();
    site_ = "https://localhost:" + std::to_string(tlsPort_);
    ASSERT_NO_FATAL_FAILURE(StartNginx());
    auto relay = Child::Start({(BinDir() / "pellio-relay").string(), "-listen",
                               "127.0.0.1:" + std::to_string(relayPort_), "-site", site_, "-proxy",
                               "-registry", (dir_.Path() / "relay.devices.json").string()});
    ASSERT_TRUE(relay) << relay.error().Text();
    relay_ = std::move(*relay);
    ASSERT_TRUE(WaitHealthyThroughNginx())
        << relay_->Output() << nginx_child_->Output() << Slurp(dir_.Path() / "error.log");
  }

  // nginx with the committed server blocks, their addresses, names and files
  // moved into the test's folder.
  void StartNginx() {
    std::string conf = Slurp(fs::path(PELLIO_SOURCE_DIR) / "deploy/nginx/pellio-relay.conf");
    ASSERT_FALSE(conf.empty());
    const fs::path d = dir_.Path();
    const std::pair<std::string, std::string> edits[] = {
        {"127.0.0.1:18860", "127.0.0.1:" + std::to_string(relayPort_)},
        {"listen [::]:80;\n", ""},
        {"listen [::]:443 ssl http2;\n", ""},
        {"listen 80;", "listen 127.0.0.1:" + std::to_string(FreePort()) + ";"},
        {"listen 443 ssl http2;", "listen 127.0.0.1:" + std::to_string(tlsPort_) + " ssl http2;"},
        {"server_name relay.example.com;", "server_name localhost;"},
        {"/etc/letsencrypt/live/relay.example.com/fullchain.pem", cert_.cert.string()},
        {"/etc/letsencrypt/live/relay.example.com/privkey.pem", cert_.key.string()},
        {"root /var/www/acme;", "root " + (d / "acme").string() + ";"},
    };
    for (const auto& [from, to] : edits) ASSERT_TRUE(ReplaceAll(conf, from, to)) << from;
    std::ofstream(d / "pellio-relay.conf") << conf;
    fs::create_directories(d / "temp");
    std::string main = "daemon off;\nworker_processes 1;\npid " + (d / "nginx.pid").string() +
                       ";\nerror_log " + (d / "error.log").string() + ";\n";
    // Started as root, nginx would hand its workers to an account that
    // cannot enter the test's private folder.
    if (platform::UserId() == 0) main += "user root;\n";
    main += "events { worker_connections 256; }\nhttp {\n  access_log off;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      main += "  " + std::string(t) + "_temp_path " + (d / "temp" / t).string() + ";\n";
    main += "  include " + (d / "pellio-relay.conf").string() + ";\n}\n";
    std::ofstream(d / "nginx.conf") << main;
    auto nginx = Child::Start({nginx_.string(), "-p", d.string(), "-e", (d / "error.log").string(),
                               "-c", (d / "nginx.conf").string()});
    ASSERT_TRUE(nginx) << nginx.error().Text();
    nginx_child_ = std::move(*nginx);
  }

  bool WaitHealthyThroughNginx() {
    phone::HubClientOptions o = phone::HubAt(site_, 2s);
    o.caFile = cert_.cert.string();
    auto client = phone::HubClient::Open(o);
    if (!client) return false;
    for (auto until = Clock::now() + kEventWait; Clock::now() < until;) {
      auto answer = (*client)->Get("/mobile/health");
      if (answer && answer->status == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The phone stand-in's options for the site, trusting the test's certificate.
  std::vector<std::string> PhoneArgs(std::vector<std::string> rest) const {
    std::vector<std::string> args{"-hub", site_, "-ca", cert_.cert.string()};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }

  TempDir dir_;
  fs::path nginx_;
  test::TestCert cert_;
  int relayPort_ = 0, tlsPort_ = 0;
  std::string site_;
  std::unique_ptr<Child> nginx_child_;
  std::unique_ptr<Child> relay_;
};

TEST_F(Nginx, PairsAndCallsThroughTheCommittedConfiguration) {
  // The project's setup installs it; a failed setup must not pass as a skip.
  ASSERT_TRUE(HaveProgram(CodexBinDir() / "codex")) << "the Codex CLI is not installed";
  fs::path project = dir_.Path() / "project";
  fs::create_directories(project);
  auto codex = ScriptedCodex::Start(dir_.Path(), project,
                                    R"([{"kind": "text", "when": "user", "text": "hi"}])");
  ASSERT_TRUE(codex) << codex.error().Text();
  ASSERT_TRUE((*codex)->Exec(project, "through nginx")) << (*codex)->exec_output();

  // The connector's WebSocket goes through nginx's upgrade, over TLS.
  std::vector<std::string> env = (*codex)->Env();
  env.push_back("SSL_CERT_FILE=" + cert_.cert.string());
  auto connector =
      Child::Start({(BinDir() / "pellio-companion").string(), "-server", site_, "-state",
                    (dir_.Path() / "companion.state").string(), "-name", "nginx computer"},
                   {.path_first = CodexBinDir().string(), .env = env});
  ASSERT_TRUE(connector) << connector.error().Text();
  ASSERT_TRUE((*connector)->WaitFor(kRelayMode)) << (*connector)->Output();
  ASSERT_TRUE((*connector)->WaitFor("#code=")) << (*connector)->Output();
  std::smatch m;
  std::string out = (*connector)->Output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"((https://localhost:\d+#code=\d{12}))")))
      << out;

  // The claim is counted against the phone's address, which only nginx's
  // X-Real-IP tells the relay: without it the relay would refuse the claim.
  fs::path keys = dir_.Path() / "phone.keys";
  auto phone = StartPhone(keys, PhoneArgs({"claim", m[1].str()}));
  ASSERT_TRUE(phone) << phone.error().Text();
  ASSERT_TRUE((*phone)->WaitFor("finish pairing")) << (*phone)->Output();
  std::string check = After((*phone)->Output(), "check code: ");
  ASSERT_TRUE((*connector)->WaitFor(kCheckPrompt)) << (*connector)->Output();
  ASSERT_TRUE((*connector)->Write(check + "\n"));
  ASSERT_TRUE((*connector)->WaitFor(kConnected)) << (*connector)->Output();
  ASSERT_TRUE((*phone)->WaitFor("paired with computer")) << (*phone)->Output();

  PhoneRun list = RunPhone(keys, {"-ca", cert_.cert.string(), "list"});
  ASSERT_EQ(list.exit, 0) << list.output;
  boost::system::error_code ec;
  json::value v = json::parse(list.output.substr(0, list.output.find("\n[exit")), ec);
  ASSERT_FALSE(ec) << list.output;
  ASSERT_TRUE(v.is_object()) << list.output;
  auto* threads = v.as_object().if_contains("threads");
  ASSERT_TRUE(threads && threads->is_array() && !threads->as_array().empty()) << list.output;
  EXPECT_EQ(threads->as_array()[0].as_object().at("title").as_string(), "through nginx");
}

// The relay trusts X-Real-IP from loopback only because nginx sets it: a
// claim that reaches the relay without it is refused, one through nginx is
// looked at (and its unknown code not found).
TEST_F(Nginx, ClaimsCountTheAddressThatNginxReports) {
  PhoneRun through = RunPhone(dir_.Path() / "a.keys", PhoneArgs({"claim", "012345678901"}));
  EXPECT_EQ(through.exit, 1) << through.output;
  EXPECT_NE(through.output.find("unknown, expired or already claimed"), std::string::npos)
      << through.output;

  PhoneRun direct =
      RunPhone(dir_.Path() / "b.keys", {"-hub", "http://127.0.0.1:" + std::to_string(relayPort_),
                                        "-origin", site_, "claim", "012345678901"});
  EXPECT_EQ(direct.exit, 1) << direct.output;
  EXPECT_NE(direct.output.find("too many attempts"), std::string::npos) << direct.output;
}

}  // namespace
}  // namespace pellio::e2e
