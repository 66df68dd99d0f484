// The connector online, end to end with real processes: a local pellio-relay,
// pellio-companion (its standard input a pipe the test types into) with the
// real Codex app-server behind the scripted model, and pellio-phone.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "e2e/online_fixture.h"

namespace pellio::e2e {
namespace {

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
  std::ifstream registry(dir_.Path() / "relay.devices.json");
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
  RestartRelayAndList();
}

// The relay dies while a phone's call waits for the computer (stopped, so
// that it cannot answer first): the phone is told the call failed instead of
// waiting for ever, and once the relay is back the connector serves the next
// call on a new connection. Whether the relay dies before or after the call
// reached it, the phone must fail clearly; a success would be an answer made
// up or delivered twice.
TEST_F(Online, ACallInFlightWhenTheRelayDiesFailsClearly) {
  ASSERT_NO_FATAL_FAILURE(Pair());
  const std::string pid = std::to_string(connector_->Pid());
  ASSERT_EQ(std::system(("kill -STOP " + pid).c_str()), 0);
  auto phone = StartPhone(keys_, {"list"});
  ASSERT_TRUE(phone) << phone.error().Text();
  relay_->Kill();
  ASSERT_TRUE(relay_->WaitExit());
  ASSERT_TRUE((*phone)->WaitExit()) << (*phone)->Output();
  EXPECT_NE((*phone)->Output().find("pellio-phone: "), std::string::npos) << (*phone)->Output();
  EXPECT_EQ((*phone)->Output().find("threads"), std::string::npos) << (*phone)->Output();

  size_t mark = connector_->Mark();
  ASSERT_EQ(std::system(("kill -CONT " + pid).c_str()), 0);
  ASSERT_TRUE(connector_->WaitFor("自动重连", mark)) << connector_->Output();
  RestartRelayAndList();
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

// A relay that serves TLS itself: the connector's socket and the phone's
// calls go over it, and the pairing answers as over plain HTTP.
class OnlineOverTls : public Online {
 protected:
  OnlineOverTls() { tls_ = true; }
};

TEST_F(OnlineOverTls, PairsThenListsOverTheRelaysOwnTls) {
  ASSERT_NO_FATAL_FAILURE(Pair());
  EXPECT_NE(Devices().find("\tonline\t"), std::string::npos);
  json::value list = Sealed({"list"});
  ASSERT_TRUE(list.is_object()) << list;
  auto* threads = list.as_object().if_contains("threads");
  ASSERT_TRUE(threads && threads->is_array() && !threads->as_array().empty()) << list;
  EXPECT_EQ(threads->as_array()[0].as_object().at("title").as_string(), kPrompt) << list;
}

}  // namespace
}  // namespace pellio::e2e
