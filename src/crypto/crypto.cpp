#include "crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/base64_blocks.h"

namespace pellio::crypto {
namespace {

// OpenSSL's update calls take int lengths; longer inputs go in pieces.
constexpr size_t kMaxChunkBytes = size_t{1} << 30;

const unsigned char* u(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* u(std::string& s, size_t at = 0) {
  return reinterpret_cast<unsigned char*>(s.data() + at);
}

// Algorithm objects are fetched once: implicit fetches on every call cost more
// than a small seal or open.
const EVP_MD* sha256Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
const EVP_CIPHER* aes256Gcm() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}

struct pkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;
struct pkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using pkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, pkeyCtxFree>;

const Error& errBadPublicKey() {
  static const Error e = Error::New("invalid P-256 public key");
  return e;
}
const Error& errBadPrivateKey() {
  static const Error e = Error::New("invalid P-256 private key");
  return e;
}
const Error& errCryptoFailure() {
  static const Error e = Error::New("cryptographic operation failed");
  return e;
}

bool isP256(EVP_PKEY* p) {
  if (!EVP_PKEY_is_a(p, "EC")) return false;
  char group[64] = {0};
  size_t len = 0;
  if (!EVP_PKEY_get_utf8_string_param(p, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len))
    return false;
  return std::string_view(group, len) == "prime256v1";
}

Result<std::string> encodePoint(EVP_PKEY* p) {
  std::string point(kP256PointBytes, '\0');
  size_t len = 0;
  if (!EVP_PKEY_get_octet_string_param(p, OSSL_PKEY_PARAM_PUB_KEY, u(point), point.size(), &len) ||
      len != kP256PointBytes || point[0] != 0x04)
    return Fail(errCryptoFailure());
  return point;
}

Result<std::string> encodeDer(EVP_PKEY* p, int selection, const char* structure) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(p, selection, "DER", structure, nullptr);
  if (ctx == nullptr) return Fail(errCryptoFailure());
  unsigned char* data = nullptr;
  size_t len = 0;
  const int ok = OSSL_ENCODER_to_data(ctx, &data, &len);
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) return Fail(errCryptoFailure());
  std::string out(reinterpret_cast<const char*>(data), len);
  OPENSSL_clear_free(data, len);
  return out;
}

}  // namespace

void InitLibrary() {
  // Marks the error texts as settled without loading them: later automatic
  // initialisation (the first TLS context included) then skips them too.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
}

// ---------------------------------------------------------------------------
// Wiping and comparing.

void SecureWipe(void* p, size_t n) {
  if (n != 0) OPENSSL_cleanse(p, n);
}

void SecureWipe(std::string& s) {
  // The bytes past size() may hold an earlier, longer content.
  SecureWipe(s.data(), s.capacity());
  s.clear();
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Secret& Secret::operator=(const Secret& o) {
  if (this != &o) {
    SecureWipe(bytes_);
    bytes_ = o.bytes_;
  }
  return *this;
}

Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    SecureWipe(bytes_);
    bytes_ = std::move(o.bytes_);
    SecureWipe(o.bytes_);
  }
  return *this;
}

// ---------------------------------------------------------------------------
// Randomness.

Result<std::string> TryRandomBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t at = 0; at < n;) {
    const size_t chunk = std::min(n - at, kMaxChunkBytes);
    if (RAND_bytes(u(out, at), static_cast<int>(chunk)) != 1)
      return Fail("the cryptographic random source failed");
    at += chunk;
  }
  return out;
}

std::string RandomBytes(size_t n) {
  auto r = TryRandomBytes(n);
  if (!r) {
    // Identifiers, codes and nonces made from a broken source would be
    // guessable or repeat; stopping is the only safe answer.
    std::fputs("fatal: the cryptographic random source failed\n", stderr);
    std::abort();
  }
  return std::move(*r);
}

// ---------------------------------------------------------------------------
// Hashes and key derivation.

std::string Sha256(std::string_view data) {
  sha256Stream s;
  s.update(data);
  return s.finish();
}

struct sha256Stream::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

sha256Stream::sha256Stream() : impl_(std::make_unique<Impl>()) {
  if (impl_->ctx == nullptr || !EVP_DigestInit_ex2(impl_->ctx, sha256Md(), nullptr)) {
    std::fputs("fatal: SHA-256 is not available\n", stderr);
    std::abort();
  }
}
sha256Stream::~sha256Stream() = default;

void sha256Stream::update(std::string_view data) {
  while (!data.empty()) {
    const size_t chunk = std::min(data.size(), kMaxChunkBytes);
    EVP_DigestUpdate(impl_->ctx, data.data(), chunk);
    data.remove_prefix(chunk);
  }
}

std::string sha256Stream::finish() {
  std::string out(kSha256Bytes, '\0');
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, u(out), &len);
  return out;
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  std::string out(kSha256Bytes, '\0');
  size_t len = 0;
  // A null key pointer would mean "keep the previous key"; an empty key must
  // still be a key.
  static const unsigned char kNoKey = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, k, key.size(), u(data), data.size(),
                u(out), out.size(), &len) == nullptr ||
      len != kSha256Bytes) {
    std::fputs("fatal: HMAC-SHA-256 is not available\n", stderr);
    std::abort();
  }
  return out;
}

Result<Secret> Hkdf(std::string_view salt, std::string_view ikm, std::string_view info,
                    size_t length) {
  if (length == 0 || length > 255 * kSha256Bytes) return Fail(errCryptoFailure());
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return Fail(errCryptoFailure());
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) return Fail(errCryptoFailure());
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] =
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()),
                                                  ikm.size());
  // An empty salt is the same as the hash-length zero salt, which is
  // HKDF's default when the parameter is absent.
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<char*>(salt.data()), salt.size());
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  const int ok = EVP_KDF_derive(ctx, u(out), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) {
    SecureWipe(out);
    return Fail(errCryptoFailure());
  }
  return Secret(std::move(out));
}

// ---------------------------------------------------------------------------
// AES-256-GCM.

const Error& errInvalidKeySize() {
  static const Error e = Error::New("AES-256 key must be 32 bytes");
  return e;
}

const Error& AuthenticationFailed() {
  static const Error e = Error::New("message authentication failed");
  return e;
}

struct AesGcm::Impl {
  unsigned char key[kAes256KeyBytes];
  EVP_CIPHER_CTX* enc = nullptr;  // made on first Seal
  EVP_CIPHER_CTX* dec = nullptr;  // made on first Open
  ~Impl() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    SecureWipe(key, sizeof key);
  }

  // A context of the direction `encrypt` with the key schedule in place.
  EVP_CIPHER_CTX* ctx(bool encrypt) {
    EVP_CIPHER_CTX*& c = encrypt ? enc : dec;
    if (c != nullptr) return c;
    EVP_CIPHER_CTX* fresh = EVP_CIPHER_CTX_new();
    if (fresh == nullptr) return nullptr;
    if (!EVP_CipherInit_ex2(fresh, aes256Gcm(), key, nullptr, encrypt ? 1 : 0, nullptr)) {
      EVP_CIPHER_CTX_free(fresh);
      return nullptr;
    }
    c = fresh;
    return c;
  }
};

AesGcm::AesGcm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;
AesGcm::~AesGcm() = default;

Result<AesGcm> AesGcm::New(std::string_view key) {
  if (key.size() != kAes256KeyBytes) return Fail(errInvalidKeySize());
  auto impl = std::make_unique<Impl>();
  std::memcpy(impl->key, key.data(), kAes256KeyBytes);
  return AesGcm(std::move(impl));
}

namespace {

// Feeds `in` through an update call in int-sized pieces, writing to `out`
// (or only authenticating it when `out` is null).
template <class UpdateFn>
bool updateAll(EVP_CIPHER_CTX* c, UpdateFn update, std::string_view in, unsigned char* out) {
  while (!in.empty()) {
    const size_t chunk = std::min(in.size(), kMaxChunkBytes);
    int len = 0;
    if (!update(c, out, &len, u(in), static_cast<int>(chunk))) return false;
    if (out != nullptr) out += len;
    in.remove_prefix(chunk);
  }
  return true;
}

}  // namespace

Status AesGcm::Seal(std::string_view nonce, std::string_view plaintext, std::string_view aad,
                    std::string* out) {
  EVP_CIPHER_CTX* c = impl_->ctx(true);
  if (c == nullptr || nonce.size() != kGcmNonceBytes) return Fail(errCryptoFailure());
  if (!EVP_EncryptInit_ex2(c, nullptr, nullptr, u(nonce), nullptr)) return Fail(errCryptoFailure());
  const size_t start = out->size();
  out->resize(start + plaintext.size() + kGcmTagBytes);
  int len = 0;
  if (!updateAll(c, EVP_EncryptUpdate, aad, nullptr) ||
      !updateAll(c, EVP_EncryptUpdate, plaintext, u(*out, start)) ||
      !EVP_EncryptFinal_ex(c, u(*out, start + plaintext.size()), &len) ||
      !EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kGcmTagBytes,
                           u(*out, start + plaintext.size()))) {
    out->resize(start);
    return Fail(errCryptoFailure());
  }
  return Ok();
}

Status AesGcm::Open(std::string_view nonce, std::string_view sealed, std::string_view aad,
                    std::string* out) {
  if (sealed.size() < kGcmTagBytes) return Fail(AuthenticationFailed());
  EVP_CIPHER_CTX* c = impl_->ctx(false);
  if (c == nullptr || nonce.size() != kGcmNonceBytes) return Fail(errCryptoFailure());
  if (!EVP_DecryptInit_ex2(c, nullptr, nullptr, u(nonce), nullptr)) return Fail(errCryptoFailure());
  const std::string_view body = sealed.substr(0, sealed.size() - kGcmTagBytes);
  unsigned char tag[kGcmTagBytes];
  std::memcpy(tag, sealed.data() + body.size(), kGcmTagBytes);
  const size_t start = out->size();
  out->resize(start + body.size());
  int len = 0;
  const bool ok = updateAll(c, EVP_DecryptUpdate, aad, nullptr) &&
                  updateAll(c, EVP_DecryptUpdate, body, u(*out, start)) &&
                  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kGcmTagBytes, tag) &&
                  EVP_DecryptFinal_ex(c, u(*out, start + body.size()), &len) > 0;
  if (!ok) {
    // Unauthenticated plaintext must never be seen by the caller.
    SecureWipe(out->data() + start, body.size());
    out->resize(start);
    return Fail(AuthenticationFailed());
  }
  return Ok();
}

Result<std::string> SealGcm(std::string_view key, std::string_view nonce,
                            std::string_view plaintext, std::string_view aad) {
  auto gcm = AesGcm::New(key);
  if (!gcm) return Fail(gcm.error());
  if (nonce.size() != kGcmNonceBytes) return Fail(errCryptoFailure());
  std::string out;
  if (auto s = gcm->Seal(nonce, plaintext, aad, &out); !s) return Fail(s.error());
  return out;
}

Result<std::string> OpenGcm(std::string_view key, std::string_view nonce, std::string_view sealed,
                            std::string_view aad) {
  auto gcm = AesGcm::New(key);
  if (!gcm) return Fail(gcm.error());
  if (nonce.size() != kGcmNonceBytes) return Fail(AuthenticationFailed());
  std::string out;
  if (auto s = gcm->Open(nonce, sealed, aad, &out); !s) return Fail(s.error());
  return out;
}

// ---------------------------------------------------------------------------
// P-256 keys.

struct PublicKey::Impl {
  EVP_PKEY* pkey = nullptr;
  std::string point;
  ~Impl() { EVP_PKEY_free(pkey); }
};

struct PrivateKey::Impl {
  EVP_PKEY* pkey = nullptr;
  ~Impl() { EVP_PKEY_free(pkey); }
};

namespace {

bool fullPublicCheck(EVP_PKEY* p) {
  pkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, p, nullptr));
  // Refuses points off the curve, the point at infinity and points outside
  // the prime-order group: a peer's key feeds our Diffie-Hellman.
  return ctx != nullptr && EVP_PKEY_public_check(ctx.get()) == 1;
}

}  // namespace

Result<PublicKey> PublicKey::FromPoint(std::string_view point) {
  // Only the uncompressed form is part of the wire format; the compressed and
  // hybrid forms, and the one-byte point at infinity, are refused here.
  if (point.size() != kP256PointBytes || static_cast<unsigned char>(point[0]) != 0x04)
    return Fail(errBadPublicKey());
  pkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1) return Fail(errCryptoFailure());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"),
                                       0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()),
                                        point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1 || raw == nullptr)
    return Fail(errBadPublicKey());
  pkeyPtr pkey(raw);
  if (!fullPublicCheck(pkey.get())) return Fail(errBadPublicKey());
  auto impl = std::make_shared<Impl>();
  impl->point = std::string(point);
  impl->pkey = pkey.release();
  return PublicKey(std::move(impl));
}

Result<PublicKey> PublicKey::fromSpkiDer(std::string_view der) {
  const unsigned char* p = u(der);
  pkeyPtr pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (pkey == nullptr || p != u(der) + der.size() || !isP256(pkey.get()))
    return Fail(errBadPublicKey());
  auto point = encodePoint(pkey.get());
  if (!point) return Fail(errBadPublicKey());
  return FromPoint(*point);
}

const std::string& PublicKey::Point() const { return impl_->point; }

Result<std::string> PublicKey::toSpkiDer() const {
  return encodeDer(impl_->pkey, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
}

namespace {

Result<PrivateKey> wrapPrivate(pkeyPtr pkey, auto make) {
  auto point = encodePoint(pkey.get());
  if (!point) return Fail(point.error());
  auto pub = PublicKey::FromPoint(*point);
  if (!pub) return Fail(pub.error());
  return make(std::move(pkey), std::move(*pub));
}

}  // namespace

Result<PrivateKey> PrivateKey::Generate() {
  pkeyPtr pkey(EVP_EC_gen("P-256"));
  if (pkey == nullptr) return Fail(errCryptoFailure());
  return wrapPrivate(std::move(pkey), [](pkeyPtr p, PublicKey pub) {
    auto impl = std::make_shared<Impl>();
    impl->pkey = p.release();
    return PrivateKey(std::move(impl), std::move(pub));
  });
}

Result<PrivateKey> PrivateKey::FromSec1Der(std::string_view der) {
  EVP_PKEY* raw = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "EC",
                                                         EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) return Fail(errCryptoFailure());
  const unsigned char* p = u(der);
  size_t left = der.size();
  const int ok = OSSL_DECODER_from_data(dctx, &p, &left);
  OSSL_DECODER_CTX_free(dctx);
  pkeyPtr pkey(raw);
  if (!ok || pkey == nullptr || left != 0 || !isP256(pkey.get())) return Fail(errBadPrivateKey());
  pkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (check == nullptr || EVP_PKEY_pairwise_check(check.get()) != 1)
    return Fail(errBadPrivateKey());
  return wrapPrivate(std::move(pkey), [](pkeyPtr k, PublicKey pub) {
    auto impl = std::make_shared<Impl>();
    impl->pkey = k.release();
    return PrivateKey(std::move(impl), std::move(pub));
  });
}

Result<Secret> PrivateKey::SharedSecret(const PublicKey& peer) const {
  pkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->pkey, nullptr));
  if (ctx == nullptr || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.impl().pkey, 1) != 1)
    return Fail(errCryptoFailure());
  size_t len = 0;
  if (EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1 || len != kP256SecretBytes)
    return Fail(errCryptoFailure());
  std::string out(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), u(out), &len) != 1 || len != kP256SecretBytes) {
    SecureWipe(out);
    return Fail(errCryptoFailure());
  }
  return Secret(std::move(out));
}

Result<Secret> PrivateKey::ToSec1Der() const {
  auto der = encodeDer(impl_->pkey, EVP_PKEY_KEYPAIR, "type-specific");
  if (!der) return Fail(der.error());
  return Secret(std::move(*der));
}

// ---------------------------------------------------------------------------
// Base64.

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// For each position in a group of four characters, every character mapped to
// its 6 bits already shifted into place in a 24-bit group; characters outside
// the alphabet map to kBadSymbol, which no OR of valid entries can reach.
constexpr uint32_t kBadSymbol = 0x01000000;
struct decodeTable {
  uint32_t d[4][256];
  constexpr explicit decodeTable(const char* alphabet) : d{} {
    for (auto& pos : d)
      for (auto& x : pos) x = kBadSymbol;
    for (uint32_t i = 0; i < 64; ++i) {
      const auto c = static_cast<unsigned char>(alphabet[i]);
      d[0][c] = i << 18;
      d[1][c] = i << 12;
      d[2][c] = i << 6;
      d[3][c] = i;
    }
  }
};
constexpr decodeTable kStdTable(kStdAlphabet);
constexpr decodeTable kUrlTable(kUrlAlphabet);
// Bytes past the decoded ones that detail::decodeBlocks may write.
constexpr size_t kBlockScratchBytes = 4;

// Room in a string that the coders below fill themselves: zeroing it first
// would be one more pass over a 55 KB box.
size_t leftForUs(char*, size_t bytes) { return bytes; }

// Every 12-bit value mapped to its two output characters, so that three input
// bytes take two lookups instead of four.
struct pairTable {
  char pair[4096][2];
  explicit pairTable(const char* alphabet) {
    for (int v = 0; v < 4096; ++v) {
      pair[v][0] = alphabet[v >> 6];
      pair[v][1] = alphabet[v & 63];
    }
  }
};

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  static const pairTable kStdPairs(kStdAlphabet), kUrlPairs(kUrlAlphabet);
  const pairTable& t = alphabet == kStdAlphabet ? kStdPairs : kUrlPairs;
  std::string out;
  out.resize_and_overwrite((in.size() + 2) / 3 * 4, leftForUs);
  const auto* p = u(in);
  // A local pointer, not out[o]: stores through char may alias the string's
  // own members, which would make the compiler reload them on every byte.
  char* o = out.data();
  size_t i = detail::encodeBlocks(p, in.size(), o, alphabet == kUrlAlphabet);
  o += i / 3 * 4;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    std::memcpy(o, t.pair[v >> 12], 2);
    std::memcpy(o + 2, t.pair[v & 4095], 2);
    o += 4;
  }
  const size_t rest = in.size() - i;
  if (rest != 0) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    if (rest == 2) *o++ = alphabet[(v >> 6) & 63];
    if (pad) {
      while ((o - out.data()) % 4 != 0) *o++ = '=';
    }
  }
  out.resize(o - out.data());
  return out;
}

// Decodes `in`, whose length is not 1 modulo 4 and which holds no padding.
Result<std::string> decodeUnpadded(std::string_view in, const decodeTable& t) {
  if (in.size() % 4 == 1) return Fail(errBadBase64());
  const size_t full = in.size() / 4;
  const size_t rest = in.size() % 4;
  const size_t n = full * 3 + (rest == 0 ? 0 : rest - 1);
  std::string out;
  // Slack for the block decoder's scratch; each group below is also stored
  // as four bytes and advances three.
  out.resize_and_overwrite(n + kBlockScratchBytes, leftForUs);
  const auto* p = u(in);
  char* q = out.data();
  size_t g = 0;
  if (&t == &kStdTable) {
    const size_t taken = detail::decodeBlocks(p, full * 4, q);
    g = taken / 4;
    p += taken;
    q += g * 3;
  }
  uint32_t bad = 0;
  for (; g < full; ++g, p += 4, q += 3) {
    const uint32_t v = t.d[0][p[0]] | t.d[1][p[1]] | t.d[2][p[2]] | t.d[3][p[3]];
    bad |= v;
    if constexpr (std::endian::native == std::endian::little) {
      // The 24 bits in output order (bits 16..23 first), stored in one go.
      const uint32_t ordered = ((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16);
      std::memcpy(q, &ordered, 4);
    } else {
      q[0] = static_cast<char>(v >> 16);
      q[1] = static_cast<char>(v >> 8);
      q[2] = static_cast<char>(v);
    }
  }
  if (rest >= 2) {
    const uint32_t v = t.d[0][p[0]] | t.d[1][p[1]] | (rest == 3 ? t.d[2][p[2]] : 0);
    bad |= v;
    q[0] = static_cast<char>(v >> 16);
    if (rest == 3) q[1] = static_cast<char>(v >> 8);
  }
  // One test for the whole input: any character outside the alphabet set a
  // bit that valid symbols never set.
  if (bad & kBadSymbol) return Fail(errBadBase64());
  out.resize(n);
  return out;
}

}  // namespace

const Error& errBadBase64() {
  static const Error e = Error::New("malformed Base64");
  return e;
}

std::string Base64Encode(std::string_view bytes) { return encode(bytes, kStdAlphabet, true); }

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Fail(errBadBase64());
  size_t pad = 0;
  if (!text.empty() && text.back() == '=')
    pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  // Any other '=' is outside the alphabet and fails in the decoding loop.
  return decodeUnpadded(text.substr(0, text.size() - pad), kStdTable);
}

std::string Base64UrlEncode(std::string_view bytes) { return encode(bytes, kUrlAlphabet, false); }

Result<std::string> Base64UrlDecode(std::string_view text) {
  return decodeUnpadded(text, kUrlTable);
}

}  // namespace pellio::crypto
