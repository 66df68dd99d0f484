// Interoperability with an independent implementation of the wire format: the
// fixture vectors.json was made by make_vectors.py with the Python
// `cryptography` package. Boxes sealed here are also opened by that script
// when Python and the package are on this machine.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "endpoint/box.h"
#include "endpoint/keys.h"
#include "endpoint/window.h"
#include "link/frame.h"

namespace pellio::endpoint {
namespace {

// Checks key derivation and sealed boxes against a second implementation, in both directions.
// Stored vectors are parsed once, turned into keys and frames by small helpers, and compared with
// what Derive, openBox and Window produce. For the way back, a reply and a request sealed here go
// to a Python script through temporary files, and that test is skipped when Python cannot import
// the package.
const std::string kDir = std::string(PELLIO_SOURCE_DIR) + "/tests/endpoint";

// A file that cannot be opened reads as an empty string, so a missing fixture shows up as a parse
// error in Vectors.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The parsed value is static, so references into it stay valid for the whole run.
const json::object& Vectors() {
  static const json::value v = json::parse(ReadFile(kDir + "/vectors.json"));
  return v.as_object();
}

// A missing key or a value that is not a string throws, which fails the running test.
std::string Str(const json::object& o, std::string_view k) {
  return std::string(o.at(k).as_string());
}

link::Frame FrameOf(const json::object& o) {
  link::Frame f;
  f.Type = Str(o, "type");
  f.ID = Str(o, "id");
  f.Session = Str(o, "session");
  f.RID = Str(o, "rid");
  f.At = o.at("at").as_int64();
  f.Box = Str(o, "box");
  return f;
}

// gtest's ASSERT macros need a function returning void, so the checks in here are EXPECT.
crypto::PrivateKey KeyOf(const json::object& v, std::string_view field) {
  auto der = crypto::Base64Decode(Str(v, field));
  EXPECT_TRUE(der.has_value());
  auto k = crypto::PrivateKey::FromSec1Der(der.value_or(""));
  EXPECT_TRUE(k.has_value()) << field;
  return std::move(*k);
}

// The fixture's first pairing, as the computer derives it.
Keys FixtureKeys() {
  // The fixture's request and response boxes are opened with the keys of this entry, so it has to
  // stay first in the list.
  const auto& v = Vectors().at("derive").as_array()[0].as_object();
  auto d = Derive(KeyOf(v, "computer_sec1"), Str(v, "phone_public"), Str(v, "device_id"),
                  v.at("owner").as_int64());
  EXPECT_TRUE(d.has_value());
  return std::move(d->keys);
}

TEST(Vectors, DeriveMatchesTheOtherImplementationFromBothSides) {
  for (const auto& item : Vectors().at("derive").as_array()) {
    const auto& v = item.as_object();
    const std::string id = Str(v, "device_id");
    const int64_t owner = v.at("owner").as_int64();
    auto computer = KeyOf(v, "computer_sec1"), phone = KeyOf(v, "phone_sec1");
    // Confirms that the stored private and public halves belong together before Derive is judged
    // on them.
    ASSERT_EQ(link::PublicText(computer.PublicHalf()), Str(v, "computer_public"));
    auto on_computer = Derive(computer, Str(v, "phone_public"), id, owner);
    auto on_phone = Derive(phone, Str(v, "computer_public"), id, owner);
    ASSERT_TRUE(on_computer.has_value() && on_phone.has_value());
    for (const auto* d : {&*on_computer, &*on_phone}) {
      EXPECT_EQ(Hex(d->keys.Up.View()), Str(v, "up"));
      EXPECT_EQ(Hex(d->keys.Down.View()), Str(v, "down"));
      // Compared as text, so a code below 100000 must keep its leading zero.
      EXPECT_EQ(d->check, Str(v, "check"));  // one vector is below 100000
    }
  }
}

TEST(Vectors, TheirBoxesOpenHere) {
  const Keys keys = FixtureKeys();
  for (const char* which : {"request", "response"}) {
    const auto& c = Vectors().at(which).as_object();
    const link::Frame f = FrameOf(c.at("frame").as_object());
    // Comparing the additional data first tells a difference in its layout from a failure in the
    // cipher or key.
    EXPECT_EQ(additionalData(f), Str(c, "aad"));
    const auto& key = std::string_view(which) == "request" ? keys.Up : keys.Down;
    auto plain = openBox(key.View(), f);
    ASSERT_TRUE(plain.has_value()) << which;
    EXPECT_EQ(*plain, Str(c, "plaintext"));
  }
  // And through the receive window, at the request's own time.
  const link::Frame req = FrameOf(Vectors().at("request").as_object().at("frame").as_object());
  // The clock is pinned to the frame's own time, giving an age of 0; with the real clock a stored
  // frame would soon be outside the 90 second limit.
  Window w(req.ID, req.Session, FixtureKeys(), [&] { return req.At; });
  auto plain = w.Receive(req);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, Str(Vectors().at("request").as_object(), "plaintext"));
}

bool PythonPeerAvailable() {
  // The import runs once per process and its exit status is remembered; its output is discarded.
  static const bool ok = std::system(
                             "python3 -c 'import cryptography.hazmat.primitives.ciphers.aead' "
                             ">/dev/null 2>&1") == 0;
  return ok;
}

// Asks the other implementation to open `f` with `key`; nothing when it refuses.
std::optional<std::string> OpenInPython(std::string_view key, const link::Frame& f) {
  namespace fs = std::filesystem;
  // The random suffix keeps test processes running at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("pellio-vectors-" + link::Random(8));
  fs::create_directories(dir);
  json::object desc{{"key_hex", Hex(key)},  {"box", f.Box}, {"type", f.Type}, {"id", f.ID},
                    {"session", f.Session}, {"rid", f.RID}, {"at", f.At}};
  // The temporary stream closes at the end of this statement, so the whole description is on disk
  // before Python starts.
  std::ofstream(dir / "box.json") << *WriteJson(json::value(std::move(desc)));
  const std::string cmd = "python3 '" + kDir + "/make_vectors.py' --open '" +
                          (dir / "box.json").string() + "' > '" + (dir / "out").string() + "'";
  const int rc = std::system(cmd.c_str());
  std::optional<std::string> out;
  // Read before the directory is removed. A box holding empty text gives an empty string, which
  // stays distinct from a refusal.
  if (rc == 0) out = ReadFile((dir / "out").string());
  fs::remove_all(dir);
  return out;
}

TEST(Vectors, OurBoxesOpenThere) {
  if (!PythonPeerAvailable()) GTEST_SKIP() << "python3 with the cryptography package not found";
  const link::Frame req = FrameOf(Vectors().at("request").as_object().at("frame").as_object());
  Window w(req.ID, req.Session, FixtureKeys(), [&] { return req.At; });
  // The Chinese text makes the comparison cover multi-byte UTF-8 as well as ASCII.
  const std::string text = R"({"canSend":false,"error":"请求格式不正确，请刷新后重试"})";
  auto reply = w.Reply(text, req);
  ASSERT_TRUE(reply.has_value());
  const Keys keys = FixtureKeys();
  EXPECT_EQ(OpenInPython(keys.Down.View(), *reply).value_or("<refused>"), text);
  // The other side must refuse it as well under the wrong key or frame type.
  EXPECT_FALSE(OpenInPython(keys.Up.View(), *reply).has_value());
  // Only the type changes. It is part of the additional data, so even the right key must fail to
  // open the box.
  link::Frame moved = *reply;
  moved.Type = "request";
  EXPECT_FALSE(OpenInPython(keys.Down.View(), moved).has_value());
  // A request sealed here, as the phone would, opens there with Up.
  auto sealed = seal(keys.Up.View(), "{\"op\":\"list\"}", req);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(OpenInPython(keys.Up.View(), *sealed).value_or("<refused>"), "{\"op\":\"list\"}");
}

}  // namespace
}  // namespace pellio::endpoint
