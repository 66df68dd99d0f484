/*
 * Checks the text form of link frames, the identifiers carried in them and the form of public
 * keys. Frames go through EncodeFrame or EncodeFrameMessage and are compared with exact JSON text,
 * or come back through DecodeFrame and are compared as whole structs. Encoding has one fixed
 * output, while decoding tolerates some variation and reports a refusal as NotFrame. The key and
 * identifier tests pair valid values with near misses that mostly differ in one respect.
 */
#include "link/frame.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "crypto/crypto.h"

namespace pellio::link {
namespace {

// The values are neither empty nor zero, because the encoder leaves such fields out and a round
// trip could then not show that they were read back.
Frame Full() {
  Frame f;
  f.Type = "pair";
  f.ID = "0123456789abcdef0123456789abcdef";
  f.Name = "书房电脑";
  f.OS = "windows";
  f.Code = "000000000042";
  f.Owner = -7;
  f.Public = "BAAA";
  f.Secret = "s";
  f.Session = "fedcba9876543210fedcba9876543210";
  f.RID = "r";
  f.At = 1767225600;
  f.Box = "b+/=";
  return f;
}

TEST(EncodeFrame, KeysInOrderAndEmptyFieldsLeftOut) {
  struct Case {
    const char* what;
    Frame frame;
    std::string json;
  };
  Frame owner_only;
  owner_only.Type = "ready";
  owner_only.Owner = 5;
  // Zeros set on purpose encode like fields never set, so a reader of the text cannot tell the two
  // apart.
  Frame zero_owner;
  zero_owner.Type = "confirm";
  zero_owner.Owner = 0;
  zero_owner.At = 0;
  // In the invalid UTF-8 case, \xff and \xc3 become one replacement character each. \xc3 opens a
  // two-byte sequence, but y cannot continue it, so y must survive.
  const std::vector<Case> cases = {
      {"empty frame still has its type", Frame{}, R"({"type":""})"},
      {"type only", Frame{.Type = "revoked"}, R"({"type":"revoked"})"},
      {"owner of 0 is left out", zero_owner, R"({"type":"confirm"})"},
      {"owner", owner_only, R"({"type":"ready","owner":5})"},
      {"every field, in wire order", Full(),
       R"({"type":"pair","id":"0123456789abcdef0123456789abcdef","name":"书房电脑","os":"windows",)"
       R"("code":"000000000042","owner":-7,"public":"BAAA","secret":"s",)"
       R"("session":"fedcba9876543210fedcba9876543210","rid":"r","at":1767225600,"box":"b+/="})"},
      {"html characters escaped", Frame{.Type = "a", .Name = "<b>&</b>"},
       R"({"type":"a","name":"\u003cb\u003e\u0026\u003c/b\u003e"})"},
      {"invalid UTF-8 replaced", Frame{.Type = "a", .Name = "x\xff\xc3y"},
       "{\"type\":\"a\",\"name\":\"x\xEF\xBF\xBD\xEF\xBF\xBDy\"}"},
      {"quotes and controls escaped", Frame{.Type = "a\"\n"}, R"({"type":"a\"\n"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeFrame(c.frame), c.json) << c.what;
  EXPECT_EQ(EncodeFrameMessage(Frame{.Type = "hello"}), "{\"type\":\"hello\"}\n");
}

// The frame writer builds its text directly; it must be what the JSON writer
// (with HTML escaping) makes of the same members, byte for byte.
TEST(EncodeFrame, WritesWhatTheJsonWriterWrites) {
  std::vector<std::string> texts = {"", "plain", "书房电脑 🙂", "a\"b\\c/d", "\x7f", "<>&'"};
  // Building the middle from a count and a character keeps the NUL byte at c = 0, where a C string
  // would end.
  for (int c = 0; c < 0x80; ++c) texts.push_back("x" + std::string(1, static_cast<char>(c)) + "y");
  const std::vector<int64_t> numbers = {1, -1, 42, INT64_MAX, INT64_MIN};
  for (size_t i = 0; i < texts.size(); ++i) {
    Frame f;
    f.Type = "t";
    f.Name = texts[i];
    // The numbers rotate: text 6 gets numbers[1], which is -1. None is 0, since the encoder would
    // drop it while the object below still holds "at".
    f.At = numbers[i % numbers.size()];
    json::object o;
    o["type"] = "t";
    // Mirrors the encoder's rule for empty fields. Members are inserted in wire order because the
    // object is written in insertion order.
    if (!f.Name.empty()) o["name"] = f.Name;
    o["at"] = f.At;
    EXPECT_EQ(EncodeFrame(f), *WriteJson(o)) << "text " << i;
  }
}

TEST(DecodeFrame, RoundTripsEveryField) {
  auto f = DecodeFrame(EncodeFrameMessage(Full()));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, Full());
}

TEST(DecodeFrame, LenientWhereAPeerMayDiffer) {
  struct Case {
    const char* text;
    Frame want;
  };
  // Key case does not matter, unknown members are skipped even when nested, null leaves the
  // default, and the last of two equal keys wins.
  const std::vector<Case> cases = {
      {R"({"type":"code","code":"123456789012"})"
       "\n",
       Frame{.Type = "code", .Code = "123456789012"}},
      {R"(  {"TYPE":"claim","Owner":3,"PUBLIC":"k"} )",
       Frame{.Type = "claim", .Owner = 3, .Public = "k"}},
      {R"({"type":"ready","extra":{"nested":[1,2]},"owner":9})",
       Frame{.Type = "ready", .Owner = 9}},
      {R"({"type":null,"owner":null,"box":null})", Frame{}},
      {R"({})", Frame{}},
      {R"({"type":"a","type":"b"})", Frame{.Type = "b"}},
      {R"({"at":-1,"owner":9223372036854775807})", Frame{.Owner = INT64_MAX, .At = -1}},
  };
  for (const Case& c : cases) {
    auto f = DecodeFrame(c.text);
    ASSERT_TRUE(f.has_value()) << c.text;
    EXPECT_EQ(*f, c.want) << c.text;
  }
}

TEST(DecodeFrame, RefusesWhatIsNotAFrame) {
  // 1.0 and 1e3 are whole numbers in value but are refused for how they are written.
  // 9223372036854775808 is one more than INT64_MAX. Null is refused as the whole text, though
  // accepted as a member's value, and invalid UTF-8 is refused here rather than replaced as in
  // encoding.
  for (const char* bad : {
           "",
           "null",
           "[]",
           "\"type\"",
           "42",
           R"({"type":1})",
           R"({"type":true})",
           R"({"id":["x"]})",
           R"({"owner":"5"})",
           R"({"owner":1.5})",
           R"({"owner":1.0})",
           R"({"at":1e3})",
           R"({"owner":9223372036854775808})",
           R"({"owner":18446744073709551615})",
           R"({"type":"a"} x)",
           R"({"type":"a"}{"type":"b"})",
           R"({"type":"a",})",
           "{\"type\":\"\xff\"}",
           R"({"type":"a"} // note)",
           R"({"type":"\ud800"})",
       }) {
    auto f = DecodeFrame(bad);
    ASSERT_FALSE(f.has_value()) << bad;
    EXPECT_TRUE(f.error().Is(NotFrame())) << bad;
  }
}

TEST(Identifiers, RandomAndCodesHaveTheirForms) {
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(IsHexId32(Random(kIdBytes)));
    EXPECT_TRUE(IsHex64(Random(kSecretBytes)));
    const std::string code = NewCode();
    EXPECT_TRUE(IsCode12(code)) << code;
  }
  EXPECT_EQ(Random(0), "");
  EXPECT_NE(Random(kIdBytes), Random(kIdBytes));
}

TEST(Identifiers, CodesUseEveryDigitPosition) {
  // Leading zeros must be kept and no position may be stuck: over 300 codes
  // each of the 12 positions shows at least 5 different digits.
  std::vector<std::array<bool, 10>> seen(kCodeDigits);
  // With evenly drawn digits, fewer than 5 different ones at a position in 300 codes is less
  // likely than one in 10^100, so chance will not fail this test.
  for (int i = 0; i < 300; ++i) {
    const std::string c = NewCode();
    // Must stop the test here, as the next loop indexes the code up to kCodeDigits.
    ASSERT_EQ(c.size(), kCodeDigits);
    for (size_t p = 0; p < kCodeDigits; ++p) seen[p][c[p] - '0'] = true;
  }
  for (size_t p = 0; p < kCodeDigits; ++p) {
    int n = 0;
    for (bool b : seen[p]) n += b;
    EXPECT_GE(n, 5) << "position " << p;
  }
}

TEST(Identifiers, Patterns) {
  struct Case {
    std::string s;
    bool id32, hex64, code12;
  };
  const std::string id = "0123456789abcdef0123456789abcdef";
  // The uppercase and "g" cases are still 32 characters long, so only the alphabet can refuse
  // them. The full-width digit takes three bytes, making that string 14 bytes long.
  const std::vector<Case> cases = {
      {id, true, false, false},
      {id + id, false, true, false},
      {"0123456789AB" + id.substr(12), false, false, false},
      {id.substr(1), false, false, false},
      {id + "0", false, false, false},
      {"0123456789ag0123456789abcdef0123", false, false, false},
      {"000000000000", false, false, true},
      {"123456789012", false, false, true},
      {"12345678901", false, false, false},
      {"12345678901a", false, false, false},
      {"１23456789012", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsHexId32(c.s), c.id32) << c.s;
    EXPECT_EQ(IsHex64(c.s), c.hex64) << c.s;
    EXPECT_EQ(IsCode12(c.s), c.code12) << c.s;
  }
}

TEST(PublicKeyText, AcceptsTheWireFormOnly) {
  auto k = crypto::PrivateKey::Generate();
  ASSERT_TRUE(k.has_value());
  const std::string text = PublicText(k->PublicHalf());
  // 65 bytes are 21 groups of three plus two left over: 22 groups of four characters, the last
  // ending in one "=". Cutting to 87 below therefore removes just the padding.
  ASSERT_EQ(text.size(), 88u);
  auto back = Public(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Point(), k->PublicPoint());

  std::string point = k->PublicPoint();
  std::string off_curve = point;
  // Byte 0 is the prefix and bytes 1 to 32 are X, so this changes Y alone. The length and prefix
  // stay right, leaving only the curve equation to refuse it.
  off_curve[40] ^= 0x10;
  std::string compressed = point.substr(0, 33);
  // Prefix 2 followed by X names a real point on the curve, so the refusal is about the form.
  compressed[0] = 0x02;
  std::string url = crypto::Base64UrlEncode(point);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"compressed point", crypto::Base64Encode(compressed)},
      {"65 bytes off the curve", crypto::Base64Encode(off_curve)},
      {"padding dropped", text.substr(0, 87)},
      {"URL-safe alphabet", url},
      {"point at infinity", crypto::Base64Encode(std::string(1, '\0'))},
      {"empty", ""},
      {"trailing line feed", text + "\n"},
  };
  for (const auto& [what, t] : cases) EXPECT_FALSE(Public(t).has_value()) << what;
}

}  // namespace
}  // namespace pellio::link
