// The phone stand-in on its own: what it reads out of a pairing text, the key
// file it keeps, that its token identity agrees with the hub's, and how it
// reports a hub's refusals.
#include "pellio-phone/phone.h"

#include <gtest/gtest.h>

#include <fstream>

#include "crypto/crypto.h"
#include "e2e/harness.h"
#include "link/frame.h"
#include "pellio-phone/hub_client.h"
#include "pellio-phone/keyfile.h"
#include "platform/lock.h"
#include "relay/hub.h"

namespace pellio::phone {
namespace {

using e2e::TempDir;
namespace fs = std::filesystem;

TEST(PairingText, ReadsEveryFormTheComputerShows) {
  const std::string conn = "http://127.0.0.1:18860#code=012345678901";
  const std::string pin = std::string(63, 'a') + "0";
  const std::string lan = "https://192.168.1.23:18859#sha256=" + pin + "&code=012345678901";
  struct Case {
    std::string text;
    std::string code;    // empty: refused
    std::string origin;  // the hub it names, if any
    std::string pin;     // the certificate it pins, if any
  } cases[] = {
      {"012345678901", "012345678901", ""},
      {"  0123 4567 8901 ", "012345678901", ""},
      {conn, "012345678901", "http://127.0.0.1:18860"},
      {"pellio://pair/" + crypto::Base64UrlEncode(conn), "012345678901", "http://127.0.0.1:18860"},
      {"01234567890", "", ""},
      {"0123456789012", "", ""},
      {"01234567890a", "", ""},
      {"", "", ""},
      {"pellio://pair/!!", "", ""},
      {lan, "012345678901", "https://192.168.1.23:18859", pin},
      {"pellio://pair/" + crypto::Base64UrlEncode(lan), "012345678901",
       "https://192.168.1.23:18859", pin},
      {"https://192.168.1.23:18859#sha256=" + pin.substr(1) + "&code=012345678901", "", ""},
      {"https://192.168.1.23:18859#sha256=" + std::string(64, 'A') + "&code=012345678901", "", ""},
      {"https://192.168.1.23:18859#sha256=" + pin + "#code=012345678901", "", ""},
      {"https://192.168.1.23:18859#sha256=" + pin + "&code=01234567890", "", ""},
  };
  for (const auto& c : cases) {
    std::string origin, pinned;
    auto code = parsePairingText(c.text, &origin, &pinned);
    if (c.code.empty()) {
      ASSERT_FALSE(code) << c.text;
      continue;
    }
    ASSERT_TRUE(code) << c.text << ": " << code.error().Text();
    EXPECT_EQ(*code, c.code) << c.text;
    EXPECT_EQ(origin, c.origin) << c.text;
    EXPECT_EQ(pinned, c.pin) << c.text;
  }
}

TEST(HubOrigin, PlainHttpOnlyOnThisComputer) {
  struct Case {
    std::string origin;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:18860", true},       {"http://localhost:8080", true},
      {"https://relay.example", true},        {"https://[::1]:8443", true},
      {"http://relay.example", false},        {"http://192.168.1.5:18860", false},
      {"http://127.0.0.1:18860/", false},     {"http://127.0.0.1:0", false},
      {"https://relay.example:70000", false}, {"ftp://127.0.0.1", false},
      {"https://user@relay.example", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HubClient::Open(HubAt(c.origin)).has_value(), c.ok) << c.origin;
  }
}

// The phone's own idea of its owner number and phone hash must be the hub's,
// or every claim it checks would be refused.
TEST(TokenIdentity, AgreesWithTheHub) {
  for (int i = 0; i < 16; ++i) {
    auto keys = newPhoneKeys("http://127.0.0.1:1");
    ASSERT_TRUE(keys);
    auto id = relay::identify("Bearer " + keys->token);
    ASSERT_TRUE(id) << keys->token;
    EXPECT_EQ(id->owner, ownerNumber(keys->token));
    EXPECT_EQ(id->phone, phoneHash(keys->token));
    EXPECT_GE(ownerNumber(keys->token), 1);
    EXPECT_LE(ownerNumber(keys->token), int64_t{1} << 52);
  }
}

class KeyFile : public ::testing::Test {
 protected:
  std::string Path() const { return (dir_.Path() / "phone.keys").string(); }
  void Write(std::string_view text) const { std::ofstream(Path()) << text; }
  TempDir dir_;
};

TEST_F(KeyFile, RoundTripsPrivately) {
  auto keys = newPhoneKeys("http://127.0.0.1:18860");
  ASSERT_TRUE(keys);
  keys->put({link::Random(16), 7, crypto::Secret(std::string(32, 'u')),
             crypto::Secret(std::string(32, 'd'))});
  std::string second = link::Random(16);
  keys->put(
      {second, 9, crypto::Secret(std::string(32, 'x')), crypto::Secret(std::string(32, 'y'))});
  // Pairing the same computer again replaces its keys instead of adding them.
  keys->put(
      {second, 9, crypto::Secret(std::string(32, 'U')), crypto::Secret(std::string(32, 'D'))});
  ASSERT_TRUE(savePhoneKeys(Path(), *keys));
  EXPECT_EQ(fs::status(Path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto loaded = LoadPhoneKeys(Path());
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "missing" : loaded.error().Text());
  const PhoneKeys& got = **loaded;
  EXPECT_EQ(got.hub, keys->hub);
  EXPECT_EQ(got.token, keys->token);
  EXPECT_EQ(got.privateDer.View(), keys->privateDer.View());
  ASSERT_EQ(got.computers.size(), 2u);
  const Pairing* last = got.Find("");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->id, second);
  EXPECT_EQ(last->up.View(), std::string(32, 'U'));
  EXPECT_EQ(last->down.View(), std::string(32, 'D'));
  EXPECT_EQ(got.Find(link::Random(16)), nullptr);
  // No temporary file is left beside it.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.Path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(KeyFile, MissingIsNotAnError) {
  auto loaded = LoadPhoneKeys(Path());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

TEST_F(KeyFile, DamagedFilesAreRefused) {
  auto keys = newPhoneKeys("http://127.0.0.1:18860");
  ASSERT_TRUE(keys);
  std::string priv = crypto::Base64Encode(keys->privateDer.View());
  std::string token = keys->token;
  std::string key32 = crypto::Base64Encode(std::string(32, 'k'));
  auto file = [&](std::string tok, std::string pk, std::string computers) {
    return R"({"hub":"http://127.0.0.1:1","token":")" + tok + R"(","private":")" + pk +
           R"(","computers":)" + computers + "}";
  };
  std::string good_computer = R"([{"id":")" + link::Random(16) + R"(","owner":3,"up":")" + key32 +
                              R"(","down":")" + key32 + R"("}])";
  // The well-formed file first, so the refusals below are each about one change.
  Write(file(token, priv, good_computer));
  ASSERT_TRUE(LoadPhoneKeys(Path()).has_value());
  std::string cases[] = {
      "not json",
      "[]",
      file("xx2_" + token.substr(4), priv, "[]"),
      file(token + "0", priv, "[]"),
      file(token, crypto::Base64Encode("not a key"), "[]"),
      file(token, priv, R"({})"),
      file(token, priv,
           R"([{"id":"short","owner":3,"up":")" + key32 + R"(","down":")" + key32 + R"("}])"),
      file(token, priv,
           R"([{"id":")" + link::Random(16) + R"(","owner":0,"up":")" + key32 + R"(","down":")" +
               key32 + R"("}])"),
      file(token, priv,
           R"([{"id":")" + link::Random(16) + R"(","owner":3,"up":")" +
               crypto::Base64Encode(std::string(31, 'k')) + R"(","down":")" + key32 + R"("}])"),
  };
  for (const auto& text : cases) {
    Write(text);
    auto loaded = LoadPhoneKeys(Path());
    EXPECT_FALSE(loaded) << text;
  }

  // A file that cannot be read is named, with the reason: not "damaged".
  struct Unreadable {
    std::string path, says;
  } unreadable[] = {
      {dir_.Path().string(), "is not a regular file"},
      {Path() + "/keys", "cannot read the key file " + Path() + "/keys: "},
  };
  for (const auto& u : unreadable) {
    auto loaded = LoadPhoneKeys(u.path);
    ASSERT_FALSE(loaded) << u.path;
    EXPECT_NE(loaded.error().Text().find(u.says), std::string::npos) << loaded.error().Text();
    EXPECT_NE(loaded.error().Text().find(u.path), std::string::npos) << loaded.error().Text();
  }
}

// A phone talking to a real relay that no computer has reached: every
// refusal is reported in plain words with exit code 1, and nothing is saved
// for a claim that failed.
TEST(PhoneAgainstRelay, ReportsRefusals) {
  ASSERT_TRUE(e2e::HaveProgram(e2e::BinDir() / "pellio-relay"));
  ASSERT_TRUE(e2e::HaveProgram(e2e::BinDir() / "pellio-phone"));
  TempDir dir;
  int port = e2e::FreePort();
  std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto relay = e2e::Child::Start({(e2e::BinDir() / "pellio-relay").string(), "-listen",
                                  "127.0.0.1:" + std::to_string(port), "-registry",
                                  (dir.Path() / "devices.json").string()});
  ASSERT_TRUE(relay);
  ASSERT_TRUE(e2e::WaitHealthy(origin)) << (*relay)->Output();
  fs::path keys = dir.Path() / "phone.keys";

  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string says;
  } cases[] = {
      {{"-hub", origin, "claim", "012345678901"}, 1, "unknown, expired or already claimed"},
      {{"-hub", origin, "claim", "0123"}, 1, "12-digit pairing code"},
      {{"-hub", origin, "-origin", "http://127.0.0.1:1", "claim", "012345678901"},
       1,
       "Origin or content type"},
      {{"-hub", origin, "list"}, 1, "pair first"},
      {{"-hub", "http://relay.example", "claim", "012345678901"}, 1, "only allowed for a hub on"},
      // A LAN direct string with a damaged pin is refused before anything
      // is sent (the address is never dialled).
      {{"claim",
        "https://192.168.1.23:18859#sha256=" + std::string(64, 'A') + "&code=012345678901"},
       2,
       "no hub known yet"},
      {{"claim"}, 2, "Usage"},
      // Help asked for is an answer, not a usage error.
      {{"--help"}, 0, "Commands:"},
      {{"-hub", origin, "fly"}, 2, "unknown command"},
      // Requests are checked before the key file is needed.
      {{"read", "-cursor", "c"}, 2, "read needs a conversation ID"},
      {{"send", "thread"}, 2, "send needs a text"},
      {{"stop", "thread"}, 2, "stop needs a turn ID"},
      {{"decide", "thread", "approval", "yes"}, 2, "decide takes allow or decline, not yes"},
      {{"decide", "thread", "approval", "allow", "-turn"}, 2, "unexpected argument -turn"},
      {{"create", "hello", "-thread", "t"}, 2, "unexpected argument -thread for create"},
  };
  for (const auto& c : cases) {
    e2e::PhoneRun run = e2e::RunPhone(keys, c.args);
    EXPECT_EQ(run.exit, c.exit) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(keys)) << run.output;
  }
  // While one run holds the key file, another is refused at once.
  auto held = platform::FileLock::Acquire(keys.string() + ".lock");
  ASSERT_TRUE(held);
  e2e::PhoneRun busy = e2e::RunPhone(keys, {"-hub", origin, "claim", "012345678901"});
  EXPECT_EQ(busy.exit, 1) << busy.output;
  EXPECT_NE(busy.output.find("another pellio-phone run"), std::string::npos) << busy.output;
}

}  // namespace
}  // namespace pellio::phone
