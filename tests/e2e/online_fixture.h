// The connector online, end to end with real processes: a local
// pellio-relay, pellio-companion (its standard input a pipe the test types
// into) with the real Codex app-server behind the scripted model, and
// pellio-phone. SetUp starts the model and the relay and makes one
// conversation with a scripted Codex turn; Pair() starts the connector and
// pairs the phone.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/tls_cert.h"

namespace pellio::e2e {

namespace json = boost::json;

constexpr std::string_view kPrompt = "Say hello to the phone";
constexpr std::string_view kModelReply = "Hello from the scripted model";

// Lines the connector prints that the tests follow.
constexpr std::string_view kMismatch = "核对码不匹配，已断开。请重新配对";
constexpr std::string_view kRevoked = "配对已失效，请用 -reset 重新配对";

class Online : public ::testing::Test {
 protected:
  // The scripted model's replies: the first answers the conversation that
  // SetUp makes with kPrompt.
  virtual std::string Replies() const {
    return R"([{"kind": "text", "when": "user", "text": ")" + std::string(kModelReply) + R"("}])";
  }

  void SetUp() override {
    for (const char* p : {"pellio-relay", "pellio-companion", "pellio-phone"}) {
      ASSERT_TRUE(HaveProgram(BinDir() / p)) << p << " is not built";
    }
    // The project's setup installs it; a failed setup must not pass as skipped tests.
    ASSERT_TRUE(HaveProgram(CodexBinDir() / "codex")) << "the Codex CLI is not installed";
    project_ = dir_.Path() / "project";
    fs::create_directories(project_);
    auto codex = ScriptedCodex::Start(dir_.Path(), project_, Replies());
    ASSERT_TRUE(codex) << codex.error().Text();
    codex_ = std::move(*codex);
    // A conversation made by a scripted Codex turn, for the phone to find.
    ASSERT_TRUE(codex_->Exec(project_, kPrompt)) << codex_->exec_output();
    port_ = FreePort();
    origin_ = "http://127.0.0.1:" + std::to_string(port_);
    if (tls_) {
      // The relay serves TLS itself: the connector's socket and the phone's
      // calls both run over it, trusting exactly this certificate.
      ASSERT_TRUE(test::WriteCert("localhost", dir_.Path(), cert_));
      origin_ = "https://localhost:" + std::to_string(port_);
    }
    state_ = dir_.Path() / "companion.state";
    keys_ = dir_.Path() / "phone.keys";
    ASSERT_NO_FATAL_FAILURE(StartRelay());
  }

  void StartRelay() {
    std::vector<std::string> command = {(BinDir() / "pellio-relay").string(), "-listen",
                                        "127.0.0.1:" + std::to_string(port_), "-registry",
                                        (dir_.Path() / "relay.devices.json").string()};
    if (tls_)
      command.insert(command.end(),
                     {"-cert", cert_.cert.string(), "-key", cert_.key.string(), "-site", origin_});
    auto relay = Child::Start(command);
    ASSERT_TRUE(relay) << relay.error().Text();
    relay_ = std::move(*relay);
    ASSERT_TRUE(WaitHealthy(origin_, tls_ ? cert_.cert.string() : std::string()))
        << relay_->Output();
  }

  // pellio-phone's arguments for `args`: over TLS it trusts the relay's
  // certificate.
  std::vector<std::string> PhoneArgs(std::vector<std::string> args) const {
    if (tls_) args.insert(args.begin(), {"-ca", cert_.cert.string()});
    return args;
  }

  // Starts the connector and waits until it reaches for the relay.
  void StartConnector() {
    auto env = codex_->Env();
    // The connector trusts the system's roots, which a test names here.
    if (tls_) env.push_back("SSL_CERT_FILE=" + cert_.cert.string());
    auto c = Child::Start({(BinDir() / "pellio-companion").string(), "-server", origin_, "-state",
                           state_.string(), "-name", "e2e computer"},
                          {.path_first = CodexBinDir().string(), .env = env});
    ASSERT_TRUE(c) << c.error().Text();
    connector_ = std::move(*c);
    ASSERT_TRUE(connector_->WaitFor(kRelayMode))
        << "the connector did not reach for the relay; it printed:\n"
        << connector_->Output();
  }

  // The connection string the connector printed after `from`.
  std::string ConnectionString(size_t from = 0) {
    EXPECT_TRUE(connector_->WaitFor("#code=", from)) << connector_->Output();
    std::string out = connector_->Output().substr(from);
    static const std::regex line(R"((https?://[^\s#]+#code=\d{12}))");
    std::smatch m;
    if (!std::regex_search(out, m, line)) return {};
    return m[1].str();
  }

  // Claims with the phone and returns the check code it shows; the phone
  // (`phone_`) then waits for the computer to confirm.
  std::string Claim(const std::string& connection) {
    auto phone = StartPhone(keys_, PhoneArgs({"claim", connection}));
    EXPECT_TRUE(phone) << phone.error().Text();
    if (!phone) return {};
    phone_ = std::move(*phone);
    EXPECT_TRUE(phone_->WaitFor("finish pairing")) << phone_->Output();
    std::string check = After(phone_->Output(), "check code: ");
    EXPECT_TRUE(std::regex_match(check, std::regex(R"(\d{6})"))) << phone_->Output();
    return check;
  }

  // Pairs the phone with a freshly started connector.
  void Pair() {
    ASSERT_NO_FATAL_FAILURE(StartConnector());
    std::string check = Claim(ConnectionString());
    ASSERT_TRUE(connector_->WaitFor(kCheckPrompt)) << connector_->Output();
    // Surrounding blanks are trimmed by the prompt, as for a person typing.
    ASSERT_TRUE(connector_->Write(" " + check + " \n"));
    ASSERT_TRUE(connector_->WaitFor(kConnected)) << connector_->Output();
    // The phone keeps the pairing once the computer has confirmed it.
    ASSERT_TRUE(phone_->WaitFor("paired with computer")) << phone_->Output();
    ASSERT_TRUE(phone_->WaitExit()) << phone_->Output();
  }

  // Starts the relay again and checks that the connector comes back to it
  // on its own, with the same pairing answering a "list".
  void RestartRelayAndList() {
    size_t before_restart = connector_->Mark();
    ASSERT_NO_FATAL_FAILURE(StartRelay());
    ASSERT_TRUE(connector_->WaitFor(kConnected, before_restart)) << connector_->Output();
    json::value list = Sealed({"list"});
    ASSERT_TRUE(list.is_object());
    EXPECT_TRUE(list.as_object().contains("threads")) << list;
  }

  json::value Sealed(const std::vector<std::string>& args) {
    PhoneRun run = RunPhone(keys_, PhoneArgs(args));
    EXPECT_EQ(run.exit, 0) << run.output;
    boost::system::error_code ec;
    json::value v = json::parse(run.output.substr(0, run.output.find("\n[exit")), ec);
    EXPECT_FALSE(ec) << run.output;
    return v;
  }

  std::string Devices() {
    PhoneRun run = RunPhone(keys_, PhoneArgs({"devices"}));
    EXPECT_EQ(run.exit, 0) << run.output;
    return run.output;
  }

  bool tls_ = false;  // set by a fixture before SetUp
  test::TestCert cert_;
  TempDir dir_;
  fs::path project_, state_, keys_;
  int port_ = 0;
  std::string origin_;
  std::unique_ptr<ScriptedCodex> codex_;
  std::unique_ptr<Child> relay_;
  std::unique_ptr<Child> connector_;
  std::unique_ptr<Child> phone_;  // the claim in progress
};

}  // namespace pellio::e2e
