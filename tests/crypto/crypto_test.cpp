/*
 * Checks the crypto layer in three ways: against fixed known answers, by round trips, and with
 * altered or malformed input that must be refused. Most inputs sit in small tables whose loop
 * names the failing case. Fallible calls return a result that is tested with has_value() or given
 * a fallback before its value is compared. Random keys, nonces and data are used where a property
 * must hold for whatever value is drawn, so a failure there may not repeat with the same bytes.
 * The tests share no state and can run in any order.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace pellio::crypto {
namespace {

// Takes two digits at a time, so an odd last digit is dropped: "0b0" gives the single byte 0x0b.
// stoi stops at the first character it can't use, so "0z" would quietly become 0x00; vectors must
// be typed with care.
std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Hashes, KnownAnswers) {
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231 cases 1 and 2, and an empty key (which is still a key).
  EXPECT_EQ(Hex(hmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(Hex(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Hex(hmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Hashes, StreamMatchesOneShot) {
  sha256Stream s;
  s.update("a");
  // An empty update in the middle must leave the running hash as it was.
  s.update("");
  s.update("bc");
  EXPECT_EQ(s.finish(), Sha256("abc"));
}

TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    std::string ikm, salt, info;
    size_t len;
    std::string okm_hex;
  };
  // 42 bytes is more than one SHA-256 output, so the expansion needs two rounds: 32 bytes from the
  // first and 10 from the second. That covers both the chaining between rounds and the cut at the
  // end.
  const std::vector<Case> cases = {
      {std::string(22, '\x0b'), Unhex("000102030405060708090a0b0c"), Unhex("f0f1f2f3f4f5f6f7f8f9"),
       42, "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {std::string(22, '\x0b'), "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    // The salt goes first here, while the table lists the key material first. All three inputs are
    // strings, so a swap would still compile.
    auto okm = Hkdf(c.salt, c.ikm, c.info, c.len);
    ASSERT_TRUE(okm.has_value());
    EXPECT_EQ(Hex(okm->View()), c.okm_hex);
  }
}

TEST(Gcm, KnownAnswers) {
  // The GCM reference vectors for a 256-bit zero key and zero nonce.
  const std::string key(32, '\0'), nonce(12, '\0');
  auto empty = SealGcm(key, nonce, "", "");
  ASSERT_TRUE(empty.has_value());
  // With no plaintext the output is the 16-byte tag alone.
  EXPECT_EQ(Hex(*empty), "530f8afbc74536b9a963b4f1c4cb738b");
  auto block = SealGcm(key, nonce, std::string(16, '\0'), "");
  ASSERT_TRUE(block.has_value());
  // The ciphertext comes first and the tag after it: 16 + 16 bytes, 64 hex digits.
  EXPECT_EQ(Hex(*block), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  auto back = OpenGcm(key, nonce, *block, "");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, std::string(16, '\0'));
}

TEST(Gcm, RefusesEveryAlteration) {
  const std::string key = RandomBytes(32), nonce = RandomBytes(12);
  auto sealed = SealGcm(key, nonce, "secret text", "aad");
  ASSERT_TRUE(sealed.has_value());
  std::string flip_body = *sealed, flip_tag = *sealed;
  // The sealed text is 11 bytes of ciphertext and 16 of tag, so index 0 falls in the ciphertext
  // and the last byte in the tag.
  flip_body[0] ^= 1;
  flip_tag.back() ^= 0x80;
  std::string other_key = key;
  other_key[31] ^= 1;
  struct Case {
    const char* what;
    std::string key, nonce, sealed, aad;
  };
  const std::vector<Case> cases = {
      {"ciphertext bit", key, nonce, flip_body, "aad"},
      {"tag bit", key, nonce, flip_tag, "aad"},
      {"additional data", key, nonce, *sealed, "aae"},
      {"empty additional data", key, nonce, *sealed, ""},
      {"key", other_key, nonce, *sealed, "aad"},
      {"nonce", key, RandomBytes(12), *sealed, "aad"},
      {"truncated", key, nonce, sealed->substr(0, sealed->size() - 1), "aad"},
      {"shorter than a tag", key, nonce, sealed->substr(0, 15), "aad"},
      {"empty", key, nonce, "", "aad"},
  };
  for (const Case& c : cases) {
    auto r = OpenGcm(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(r.has_value()) << c.what;
    // Input too short to hold a tag must give the same error as a wrong tag or key, so a caller
    // can't tell the causes apart.
    EXPECT_TRUE(r.error().Is(AuthenticationFailed())) << c.what;
  }
}

TEST(Gcm, ReusedObjectAlternatesDirections) {
  // One object keeps its key schedule across calls; a stale context state
  // (tag, nonce or direction) would show up on the second round.
  auto gcm = AesGcm::New(RandomBytes(32));
  ASSERT_TRUE(gcm.has_value());
  for (int i = 0; i < 3; ++i) {
    // The key stays for all rounds, so each needs a fresh nonce; GCM loses its protection when a
    // nonce repeats under one key. The plaintext is 0, 100 and 200 bytes long, so the first round
    // is tag only.
    const std::string nonce = RandomBytes(12), pt(100 * i, 'x'), aad = "round" + std::to_string(i);
    std::string sealed = "prefix";
    // Seal must append: the six bytes of "prefix" stay in front, and substr(6) below skips them.
    ASSERT_TRUE(gcm->Seal(nonce, pt, aad, &sealed).has_value());
    std::string out = "keep";
    ASSERT_TRUE(gcm->Open(nonce, std::string_view(sealed).substr(6), aad, &out).has_value());
    EXPECT_EQ(out, "keep" + pt);
    std::string bad = sealed.substr(6);
    // The middle byte lies in the tag in round 0 (index 8 of 16) and in the ciphertext later
    // (index 58 of 116, then 108 of 216).
    bad[bad.size() / 2] ^= 4;
    std::string untouched = "keep";
    EXPECT_FALSE(gcm->Open(nonce, bad, aad, &untouched).has_value());
    // A failed Open must not hand out unverified plaintext or disturb what the caller's buffer
    // held. The next round then starts from an object whose last call failed.
    EXPECT_EQ(untouched, "keep");
  }
}

TEST(Gcm, KeyMustBe32Bytes) {
  // 16 bytes would be a valid AES-128 key, but it is refused too; 31 and 33 are the near misses on
  // either side.
  for (size_t n : {0, 16, 31, 33}) {
    auto g = AesGcm::New(std::string(n, 'k'));
    ASSERT_FALSE(g.has_value()) << n;
    EXPECT_TRUE(g.error().Is(errInvalidKeySize()));
    EXPECT_FALSE(SealGcm(std::string(n, 'k'), std::string(12, '\0'), "x", "").has_value());
  }
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string raw, std, url;
  };
  // The last row exercises the two characters in which the alphabets differ: the bits of fb ff bf
  // split into 62, 63, 62, 63.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.std);
    EXPECT_EQ(Base64UrlEncode(c.raw), c.url);
    // The fallback matches no raw value in the table, so a failed decode shows up as a plain
    // mismatch.
    EXPECT_EQ(Base64Decode(c.std).value_or("<fail>"), c.raw) << c.std;
    EXPECT_EQ(Base64UrlDecode(c.url).value_or("<fail>"), c.raw) << c.url;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(Base64Decode(Base64Encode(all)).value_or(""), all);
  EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(all)).value_or(""), all);
}

TEST(Base64, RefusesMalformedText) {
  // The standard decoder insists on full padding, at the end and nowhere else, and skips no
  // whitespace.
  for (const char* bad : {"Zg", "Zg=", "Z===", "====", "=Zg=", "Zg==Zg==", "Zm9v\n", "Zm 9v",
                          "-_-_", "Zm9\x80", "Z"}) {
    auto r = Base64Decode(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Is(errBadBase64()));
  }
  // The URL-safe decoder refuses padding. "Zm9vY" leaves one character over, and its six bits
  // can't make a byte.
  for (const char* bad : {"Zg==", "Zg=", "+/+/", "Z", "Zm9vY", "Zm9v\n"})
    EXPECT_FALSE(Base64UrlDecode(bad).has_value()) << bad;
  // A stray character is caught wherever it stands: in a full group or in the
  // tail, at each position of a group.
  for (const std::string good : {"Zm9vYmFy", "Zm9vYmE=", "Zm9vYg=="}) {
    // Stops at the padding, so just the data characters are replaced.
    for (size_t i = 0; i < good.size() && good[i] != '='; ++i) {
      for (char stray : {'*', ' ', '\0', '-', '\x80'}) {
        std::string bad = good;
        bad[i] = stray;
        EXPECT_FALSE(Base64Decode(bad).has_value()) << good << " at " << i;
        // No stray is '=', so this cuts off the original padding; text without any is kept whole,
        // as find returns npos.
        std::string url = bad.substr(0, bad.find('='));
        if (stray == '-') continue;  // valid in the URL-safe alphabet
        EXPECT_FALSE(Base64UrlDecode(url).has_value()) << url << " at " << i;
      }
    }
  }
}

// Six bits at a time, as RFC 4648 describes it: the reference that the
// block coders, sixteen characters at a time, must agree with.
std::string ReferenceBase64(std::string_view raw, const char* alphabet) {
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (unsigned char c : raw) {
    // Older bits fall off the top of the 32-bit word harmlessly, since at most 12 are held at
    // once.
    bits = bits << 8 | c;
    held += 8;
    while (held >= 6) out.push_back(alphabet[(bits >> (held -= 6)) & 63]);
  }
  // The 2 or 4 bits left over are filled with zeros on the right. For "f" (0x66), 011001 gives 'Z'
  // and the remaining 10 becomes 100000, 'g'. No padding is added here.
  if (held > 0) out.push_back(alphabet[(bits << (6 - held)) & 63]);
  return out;
}

TEST(Base64, LongTextsAgreeWithTheReference) {
  constexpr const char* kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  constexpr const char* kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Every length up to several blocks, so each tail meets each block count.
  const std::string bytes = RandomBytes(300);
  for (size_t n = 0; n <= bytes.size(); ++n) {
    const std::string raw = bytes.substr(0, n);
    // The reference leaves padding out, which suits the URL-safe form; the standard text is filled
    // up to a multiple of four below.
    std::string std_text = ReferenceBase64(raw, kStd);
    const std::string url_text = ReferenceBase64(raw, kUrl);
    while (std_text.size() % 4 != 0) std_text.push_back('=');
    ASSERT_EQ(Base64Encode(raw), std_text) << n;
    ASSERT_EQ(Base64UrlEncode(raw), url_text) << n;
    ASSERT_EQ(Base64Decode(std_text).value_or("<fail>"), raw) << n;
    ASSERT_EQ(Base64UrlDecode(url_text).value_or("<fail>"), raw) << n;
  }
  // Every value of 6 bits in every position of a block.
  std::string all_values;
  for (int i = 0; i < 64; ++i) all_values += kStd[i];
  // Rotating the 64 characters by 0 to 15 takes each value through each place of a 16-character
  // block. With shift 3, the first places of the four blocks hold values 3, 19, 35 and 51.
  for (int shift = 0; shift < 16; ++shift) {
    const std::string text = all_values.substr(shift) + all_values.substr(0, shift);
    auto raw = Base64Decode(text);
    ASSERT_TRUE(raw.has_value()) << shift;
    EXPECT_EQ(ReferenceBase64(*raw, kStd), text) << shift;
  }
}

TEST(Base64, RefusesEveryStrayByteInLongText) {
  const std::string good = Base64Encode(RandomBytes(48));  // 64 characters, four blocks
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // These places include both sides of the first block edge, the last characters of all four
  // blocks and one inside a block.
  for (size_t at : {0, 5, 15, 16, 31, 47, 63}) {
    for (int b = 0; b < 256; ++b) {
      std::string text = good;
      text[at] = static_cast<char>(b);
      // A '=' in the last place is padding.
      const bool valid = alphabet.find(static_cast<char>(b)) != std::string::npos ||
                         (at == text.size() - 1 && b == '=');
      // A final '=' leaves two spare bits in the character before it, and random data may set
      // them. The test expects such text to decode, so a decoder that demanded zero spare bits
      // would fail here.
      EXPECT_EQ(Base64Decode(text).has_value(), valid) << "byte " << b << " at " << at;
    }
  }
}

TEST(P256, AgreementIsSymmetric) {
  auto a = PrivateKey::Generate(), b = PrivateKey::Generate();
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_EQ(a->PublicPoint().size(), kP256PointBytes);
  // 0x04 marks an uncompressed point: the prefix, then 32 bytes each of x and y.
  EXPECT_EQ(a->PublicPoint()[0], '\x04');
  auto ab = a->SharedSecret(b->PublicHalf()), ba = b->SharedSecret(a->PublicHalf());
  ASSERT_TRUE(ab.has_value() && ba.has_value());
  EXPECT_EQ(ab->size(), kP256SecretBytes);
  EXPECT_EQ(ab->View(), ba->View());
  EXPECT_NE(a->PublicPoint(), b->PublicPoint());
}

TEST(P256, RefusesPointsThatAreNotKeys) {
  auto k = PrivateKey::Generate();
  ASSERT_TRUE(k.has_value());
  const std::string good = k->PublicPoint();
  std::string off_curve = good;
  // Byte 64 is the last of y, so length, prefix and x stay good and the curve equation has to
  // expose the change.
  off_curve[64] ^= 1;
  std::string compressed = good.substr(0, 33);
  // The prefix is 2 for an even y and 3 for an odd one, so this is a correct compressed form of a
  // good point, refused for its form alone.
  compressed[0] = static_cast<char>(0x02 + (static_cast<unsigned char>(good[64]) & 1));
  std::string hybrid = good;
  // The length is still 65, so a length check alone would not catch this.
  hybrid[0] = 0x06;
  std::string x_too_big = std::string("\x04", 1) + std::string(64, '\xff');
  struct Case {
    const char* what;
    std::string point;
  };
  const std::vector<Case> cases = {
      {"off the curve", off_curve},
      {"compressed", compressed},
      {"hybrid prefix", hybrid},
      {"zero coordinates", std::string("\x04", 1) + std::string(64, '\0')},
      {"infinity", std::string(1, '\0')},
      {"coordinates past the prime", x_too_big},
      {"one byte short", good.substr(0, 64)},
      {"one byte long", good + "x"},
  };
  // The unaltered point must pass, or the refusals below would prove nothing.
  ASSERT_TRUE(PublicKey::FromPoint(good).has_value());
  for (const Case& c : cases) EXPECT_FALSE(PublicKey::FromPoint(c.point).has_value()) << c.what;
}

TEST(P256, DerFormsRoundTrip) {
  auto k = PrivateKey::Generate();
  ASSERT_TRUE(k.has_value());
  auto sec1 = k->ToSec1Der();
  ASSERT_TRUE(sec1.has_value());
  auto back = PrivateKey::FromSec1Der(sec1->View());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->PublicPoint(), k->PublicPoint());
  auto spki = k->PublicHalf().toSpkiDer();
  ASSERT_TRUE(spki.has_value());
  auto pub = PublicKey::fromSpkiDer(*spki);
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(pub->Point(), k->PublicPoint());

  // DER states its own length, so losing one byte contradicts the header.
  std::string cut(sec1->View().substr(0, sec1->size() - 1));
  EXPECT_FALSE(PrivateKey::FromSec1Der(cut).has_value());
  EXPECT_FALSE(PrivateKey::FromSec1Der("not der").has_value());
  // Here the structure itself is complete, so the decoder must also check that nothing follows it.
  EXPECT_FALSE(PublicKey::fromSpkiDer(*spki + "x").has_value());
  EXPECT_FALSE(PublicKey::fromSpkiDer(spki->substr(0, 40)).has_value());
}

TEST(Secrets, ConstantTimeEqual) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The last row differs after a NUL and needs explicit lengths; a comparison that stopped at the
  // NUL would call the two equal.
  const std::vector<Case> cases = {
      {"", "", true},        {"abc", "abc", true},
      {"abc", "abd", false}, {"abc", "ab", false},
      {"", "a", false},      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

TEST(Secrets, SecretMovesLeaveNothingBehind) {
  Secret a(std::string(40, 's'));
  Secret b(std::move(a));
  EXPECT_TRUE(a.empty());  // Secret documents its moved-from state
  EXPECT_EQ(b.View(), std::string(40, 's'));
  Secret c;
  c = b;
  EXPECT_EQ(c.View(), b.View());
  // c already holds the same text, so it is b being empty that shows a move took place.
  c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT
  EXPECT_EQ(c.size(), 40u);
}

TEST(Random, LengthAndFreshness) {
  EXPECT_EQ(RandomBytes(0).size(), 0u);
  EXPECT_EQ(RandomBytes(33).size(), 33u);
  // Two honest 16-byte draws match with a chance of 1 in 2^128, so a failure means the source
  // repeats itself.
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
}

}  // namespace
}  // namespace pellio::crypto
