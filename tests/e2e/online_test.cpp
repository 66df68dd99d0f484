// The connector online, end to end with real processes: a local pellio-relay,
// pellio-companion (its standard input a pipe the test types into) with the
// real Codex app-server behind the scripted model, and pellio-phone.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <iterator>
#include <regex>

#include "e2e/harness.h"

namespace pellio::e2e {
namespace {

namespace json = boost::json;

constexpr std::string_view kPrompt = "Say hello to the phone";
constexpr std::string_view kModelReply = "Hello from the scripted model";

// Lines the connector prints that the tests follow.
constexpr std::string_view kRelayMode = "正在通过加密连接接入Pellio中继";
constexpr std::string_view kCheckPrompt = "请输入自己手机显示的 6 位核对码，按回车确认授权 > ";
constexpr std::string_view kConnected = "已连接。请保留此窗口，关闭窗口或按 Ctrl+C 断开。";
constexpr std::string_view kMismatch = "核对码不匹配，已断开。请重新配对";
constexpr std::string_view kRevoked = "配对已失效，请用 -reset 重新配对";

class Online : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"pellio-relay", "pellio-companion", "pellio-phone"}) {
      ASSERT_TRUE(HaveProgram(BinDir() / p)) << p << " is not built";
    }
    // The project's setup installs it; a failed setup must not pass as skipped tests.
    ASSERT_TRUE(HaveProgram(CodexBinDir() / "codex")) << "the Codex CLI is not installed";
    project_ = dir_.path() / "project";
    fs::create_directories(project_);
    auto codex = ScriptedCodex::Start(
        dir_.path(), project_,
        R"([{"kind": "text", "when": "user", "text": ")" + std::string(kModelReply) + R"("}])");
    ASSERT_TRUE(codex) << codex.error().text();
    codex_ = std::move(*codex);
    // A conversation made by a scripted Codex turn, for the phone to find.
    ASSERT_TRUE(codex_->Exec(project_, kPrompt)) << codex_->exec_output();
    port_ = FreePort();
    origin_ = "http://127.0.0.1:" + std::to_string(port_);
    state_ = dir_.path() / "companion.state";
    keys_ = dir_.path() / "phone.keys";
    ASSERT_NO_FATAL_FAILURE(StartRelay());
  }

  void StartRelay() {
    auto relay = Child::Start({(BinDir() / "pellio-relay").string(), "-listen",
                               "127.0.0.1:" + std::to_string(port_), "-registry",
                               (dir_.path() / "relay.devices.json").string()});
    ASSERT_TRUE(relay) << relay.error().text();
    relay_ = std::move(*relay);
    ASSERT_TRUE(WaitHealthy(origin_)) << relay_->Output();
  }

  // Starts the connector and waits until it reaches for the relay.
  void StartConnector() {
    auto c = Child::Start({(BinDir() / "pellio-companion").string(), "-server", origin_, "-state",
                           state_.string(), "-name", "e2e computer"},
                          {.path_first = CodexBinDir().string(), .env = codex_->Env()});
    ASSERT_TRUE(c) << c.error().text();
    connector_ = std::move(*c);
    ASSERT_TRUE(connector_->WaitFor(kRelayMode))
        << "the connector did not reach for the relay; it printed:\n"
        << connector_->Output();
  }

  // The connection string the connector printed after `from`.
  std::string ConnectionString(size_t from = 0) {
    EXPECT_TRUE(connector_->WaitFor("#code=", from)) << connector_->Output();
    std::string out = connector_->Output().substr(from);
    static const std::regex line(R"((http://[^\s#]+#code=\d{12}))");
    std::smatch m;
    if (!std::regex_search(out, m, line)) return {};
    return m[1].str();
  }

  // Claims with the phone and returns the check code it shows; the phone
  // (`phone_`) then waits for the computer to confirm.
  std::string Claim(const std::string& connection) {
    auto phone = StartPhone(keys_, {"claim", connection});
    EXPECT_TRUE(phone) << phone.error().text();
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

  json::value Sealed(const std::vector<std::string>& args) {
    PhoneRun run = RunPhone(keys_, args);
    EXPECT_EQ(run.exit, 0) << run.output;
    boost::system::error_code ec;
    json::value v = json::parse(run.output.substr(0, run.output.find("\n[exit")), ec);
    EXPECT_FALSE(ec) << run.output;
    return v;
  }

  std::string Devices() {
    PhoneRun run = RunPhone(keys_, {"devices"});
    EXPECT_EQ(run.exit, 0) << run.output;
    return run.output;
  }

  TempDir dir_;
  fs::path project_, state_, keys_;
  int port_ = 0;
  std::string origin_;
  std::unique_ptr<ScriptedCodex> codex_;
  std::unique_ptr<Child> relay_;
  std::unique_ptr<Child> connector_;
  std::unique_ptr<Child> phone_;  // the claim in progress
};

TEST_F(Online, PairsThenListsAndReadsAConversation) {
  ASSERT_NO_FATAL_FAILURE(Pair());
  EXPECT_TRUE(fs::exists(state_));
  // The phone's keys are private to its user.
  EXPECT_EQ(fs::status(keys_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::string devices = Devices();
  EXPECT_NE(devices.find("\tonline\t"), std::string::npos) << devices;
  EXPECT_NE(devices.find("e2e computer"), std::string::npos) << devices;
  // An answer that cannot be written out is a failure, not a success.
  auto full =
      Child::Start({"/bin/sh", "-c", "\"$@\" > /dev/full", "sh",
                    (BinDir() / "pellio-phone").string(), "-keys", keys_.string(), "devices"},
                   {.path_first = {}, .env = {}, .report_exit = true});
  ASSERT_TRUE(full);
  ASSERT_TRUE((*full)->WaitExit());
  EXPECT_EQ((*full)->ExitCode(), 1) << (*full)->Output();
  EXPECT_NE((*full)->Output().find("cannot write to standard output"), std::string::npos)
      << (*full)->Output();

  json::value list = Sealed({"list"});
  ASSERT_TRUE(list.is_object()) << list;
  auto* threads = list.as_object().if_contains("threads");
  ASSERT_TRUE(threads && threads->is_array() && !threads->as_array().empty()) << list;
  const auto& first = threads->as_array()[0].as_object();
  EXPECT_EQ(first.at("title").as_string(), kPrompt) << list;
  std::string id(first.at("id").as_string());

  json::value read = Sealed({"read", id});
  ASSERT_TRUE(read.is_object()) << read;
  EXPECT_FALSE(read.as_object().contains("error")) << read;
  std::string texts;
  for (const auto& m : read.as_object().at("messages").as_array())
    texts += std::string(m.as_object().at("text").as_string()) + "\n";
  EXPECT_NE(texts.find(kPrompt), std::string::npos) << read;
  EXPECT_NE(texts.find(kModelReply), std::string::npos) << read;
}

// Requests the gate refuses travel the whole sealed path and come back as
// ordinary answers with an error sentence.
TEST_F(Online, RefusalsComeBackSealed) {
  ASSERT_NO_FATAL_FAILURE(Pair());
  struct Case {
    std::string request, error;
  } cases[] = {
      {R"({"op":"LIST"})", "不支持此操作，请刷新后重试"},
      {R"({"op":"list","extra":1})", "请求格式不正确，请刷新后重试"},
      {R"({"op":"list"}{"op":"list"})", "请求格式不正确，请刷新后重试"},
  };
  for (const auto& c : cases) {
    json::value v = Sealed({"raw", c.request});
    ASSERT_TRUE(v.is_object()) << c.request;
    auto* error = v.as_object().if_contains("error");
    ASSERT_TRUE(error && error->is_string()) << c.request << " -> " << v;
    EXPECT_EQ(error->as_string(), c.error) << c.request;
  }
}

TEST_F(Online, WrongCheckCodeEndsTheRunAndSavesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartConnector());
  std::string check = Claim(ConnectionString());
  ASSERT_EQ(check.size(), 6u);
  std::string wrong = check;
  wrong[5] = check[5] == '9' ? '0' : static_cast<char>(check[5] + 1);
  ASSERT_TRUE(connector_->WaitFor(kCheckPrompt)) << connector_->Output();
  ASSERT_TRUE(connector_->Write(wrong + "\n"));
  EXPECT_TRUE(connector_->WaitFor(kMismatch)) << connector_->Output();
  EXPECT_TRUE(connector_->WaitExit()) << connector_->Output();
  EXPECT_FALSE(fs::exists(state_));
  // The phone, still waiting for a confirmation that cannot come, has kept
  // nothing: a refused pairing must not become its default computer.
  phone_->Kill();
  ASSERT_TRUE(phone_->WaitExit());
  EXPECT_EQ(phone_->Output().find("paired with computer"), std::string::npos) << phone_->Output();
  EXPECT_FALSE(fs::exists(keys_));
  // The hub never registered the computer either.
  std::ifstream registry(dir_.path() / "relay.devices.json");
  std::string devices((std::istreambuf_iterator<char>(registry)), {});
  EXPECT_EQ(devices.find("e2e computer"), std::string::npos) << devices;
}

TEST_F(Online, ReconnectsAfterTheRelayRestarts) {
  ASSERT_NO_FATAL_FAILURE(Pair());
  size_t mark = connector_->Mark();
  relay_->Kill();
  ASSERT_TRUE(relay_->WaitExit());
  // A connection that was ready retries after 1 second; the failed retry
  // against the stopped relay doubles the delay.
  ASSERT_TRUE(connector_->WaitFor("连接中断，1 秒后自动重连。", mark)) << connector_->Output();
  ASSERT_TRUE(connector_->WaitFor("连接中断，2 秒后自动重连。", mark)) << connector_->Output();
  size_t before_restart = connector_->Mark();
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  ASSERT_TRUE(connector_->WaitFor(kConnected, before_restart)) << connector_->Output();
  // The same pairing works on the new connection.
  json::value list = Sealed({"list"});
  ASSERT_TRUE(list.is_object());
  EXPECT_TRUE(list.as_object().contains("threads")) << list;
}

TEST_F(Online, ForgettingTheComputerEndsTheConnector) {
  ASSERT_NO_FATAL_FAILURE(Pair());
  fs::path kept = keys_.string() + ".kept";
  fs::copy_file(keys_, kept);
  PhoneRun forget = RunPhone(keys_, {"forget"});
  ASSERT_EQ(forget.exit, 0) << forget.output;
  EXPECT_TRUE(connector_->WaitFor(kRevoked)) << connector_->Output();
  EXPECT_TRUE(connector_->WaitExit()) << connector_->Output();
  EXPECT_EQ(Devices().find("e2e computer"), std::string::npos);
  // The phone dropped the computer's keys with it.
  PhoneRun list = RunPhone(keys_, {"list"});
  EXPECT_EQ(list.exit, 1) << list.output;

  // Keys kept from before (another copy of the key file) for a computer the
  // hub no longer pairs with this phone: forget still drops them.
  fs::copy_file(kept, keys_, fs::copy_options::overwrite_existing);
  PhoneRun stale = RunPhone(keys_, {"forget"});
  EXPECT_EQ(stale.exit, 0) << stale.output;
  EXPECT_NE(stale.output.find("no longer paired"), std::string::npos) << stale.output;
  PhoneRun none = RunPhone(keys_, {"forget"});
  EXPECT_EQ(none.exit, 1) << none.output;
  EXPECT_NE(none.output.find("no paired computer"), std::string::npos) << none.output;
}

}  // namespace
}  // namespace pellio::e2e
