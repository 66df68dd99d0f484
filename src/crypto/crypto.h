// The program's one door to cryptography: a thin facade over OpenSSL 3 (EVP
// only). No other module includes an OpenSSL header, so a second backend can
// be put behind these declarations later.
//
// Byte strings are carried in std::string / std::string_view (any byte value,
// not text). Secrets that outlive a call are held in Secret, which wipes its
// bytes when destroyed.
//
// Thread safety: every free function may be called from any thread. PublicKey
// and PrivateKey are immutable after creation and may be shared between
// threads. An AesGcm object must not be used by two threads at once (it keeps
// cipher contexts between calls); make one per thread or per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellio::crypto {

inline constexpr size_t kSha256Bytes = 32;
inline constexpr size_t kAes256KeyBytes = 32;
inline constexpr size_t kGcmNonceBytes = 12;
inline constexpr size_t kGcmTagBytes = 16;
inline constexpr size_t kP256PointBytes = 65;  // 0x04 || X || Y
inline constexpr size_t kP256SecretBytes = 32;

// ---------------------------------------------------------------------------
// Initialisation.

// Initialises the library the way a long-running program wants it: the
// system's configuration (and with it its policy and trust settings) is read
// as usual, but the library's tables of error texts are not loaded; nothing
// here shows them (every failure becomes one of our own errors), and they
// would stay resident for the whole run. Without this call the library
// initialises itself on first use, texts included.
// REQUIRES: called once, before any other function of this header and before
// any TLS is set up.
void InitLibrary();

// ---------------------------------------------------------------------------
// Wiping and comparing secrets.

// Overwrites `n` bytes at `p` with zeros in a way the compiler cannot drop.
void SecureWipe(void* p, size_t n);
// Wipes the whole buffer of `s` (its capacity, not only its size) and clears it.
void SecureWipe(std::string& s);

// True when `a` and `b` hold the same bytes. The time taken depends only on the
// lengths, never on where the first difference lies. Lengths are not secret.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// A byte string that is wiped when it is destroyed, overwritten or moved from.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string bytes) : bytes_(std::move(bytes)) {}
  Secret(const Secret& o) : bytes_(o.bytes_) {}
  Secret(Secret&& o) noexcept : bytes_(std::move(o.bytes_)) { SecureWipe(o.bytes_); }
  Secret& operator=(const Secret& o);
  Secret& operator=(Secret&& o) noexcept;
  ~Secret() { SecureWipe(bytes_); }

  std::string_view View() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  std::string bytes_;
};

// ---------------------------------------------------------------------------
// Randomness.

// `n` bytes from the system's cryptographic random source. There is no
// meaningful way to go on without randomness, so a failing source aborts the
// process.
std::string RandomBytes(size_t n);
// As RandomBytes, but a failing source is returned as an error.
Result<std::string> TryRandomBytes(size_t n);

// ---------------------------------------------------------------------------
// Hashes and key derivation. Outputs are raw bytes (use pellio::Hex for text).

// SHA-256 of `data` (32 bytes).
std::string Sha256(std::string_view data);

// Incremental SHA-256 for data that arrives in pieces.
// Not thread-safe; finish() may be called once, after which the object is spent.
class sha256Stream {
 public:
  sha256Stream();
  ~sha256Stream();
  sha256Stream(const sha256Stream&) = delete;
  sha256Stream& operator=(const sha256Stream&) = delete;

  void update(std::string_view data);
  std::string finish();  // 32 bytes

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// HMAC-SHA-256 of `data` under `key` (32 bytes).
std::string hmacSha256(std::string_view key, std::string_view data);

// HKDF-SHA-256 (extract, then expand) of the input key material `ikm` with
// `salt` and `info`, yielding `length` bytes.
// REQUIRES: 0 < length <= 255 * 32.
Result<Secret> Hkdf(std::string_view salt, std::string_view ikm, std::string_view info,
                    size_t length);

// ---------------------------------------------------------------------------
// AES-256-GCM with 12-byte nonces and 16-byte tags.

// One-shot forms. `key` must be 32 bytes and `nonce` 12 bytes.
// SealGcm returns ciphertext || tag; OpenGcm takes ciphertext || tag and fails
// when the input is shorter than a tag or does not authenticate.
Result<std::string> SealGcm(std::string_view key, std::string_view nonce,
                            std::string_view plaintext, std::string_view aad);
Result<std::string> OpenGcm(std::string_view key, std::string_view nonce, std::string_view sealed,
                            std::string_view aad);

// A sealer/opener bound to one key, which keeps its key schedule between calls.
// Movable, not copyable. Not thread-safe (see top of file).
class AesGcm {
 public:
  // Fails with errInvalidKeySize() when `key` is not exactly 32 bytes.
  static Result<AesGcm> New(std::string_view key);

  AesGcm(AesGcm&&) noexcept;
  AesGcm& operator=(AesGcm&&) noexcept;
  ~AesGcm();

  // Appends ciphertext || tag of `plaintext` to `*out`.
  // REQUIRES: nonce.size() == kGcmNonceBytes.
  Status Seal(std::string_view nonce, std::string_view plaintext, std::string_view aad,
              std::string* out);
  // Appends the plaintext of `sealed` (ciphertext || tag) to `*out`. On failure
  // `*out` is left as it was. Fails with AuthenticationFailed() when the input is
  // shorter than a tag or does not authenticate.
  // REQUIRES: nonce.size() == kGcmNonceBytes.
  Status Open(std::string_view nonce, std::string_view sealed, std::string_view aad,
              std::string* out);

 private:
  struct Impl;
  explicit AesGcm(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The key handed to AES-256-GCM was not 32 bytes.
const Error& errInvalidKeySize();
// A sealed message was cut short, altered, or sealed under other data or key.
const Error& AuthenticationFailed();

// ---------------------------------------------------------------------------
// P-256 keys.

// A validated P-256 public key.
class PublicKey {
 public:
  // Decodes the 65-byte uncompressed point 0x04 || X || Y. Fails on any other
  // length, a compressed form, a point not on the curve or the point at
  // infinity.
  static Result<PublicKey> FromPoint(std::string_view point);
  // Decodes a DER SubjectPublicKeyInfo holding a P-256 key.
  static Result<PublicKey> fromSpkiDer(std::string_view der);

  // The 65-byte uncompressed point.
  const std::string& Point() const;
  // DER SubjectPublicKeyInfo.
  Result<std::string> toSpkiDer() const;

  struct Impl;  // opaque

 private:
  const Impl& impl() const { return *impl_; }
  explicit PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;  // never null
  friend class PrivateKey;
};

// A P-256 private key with its public half.
class PrivateKey {
 public:
  // A fresh key from the cryptographic random source.
  static Result<PrivateKey> Generate();
  // Decodes a SEC 1 DER ECPrivateKey (as written by ToSec1Der).
  static Result<PrivateKey> FromSec1Der(std::string_view der);

  const PublicKey& PublicHalf() const { return public_; }
  // The 65-byte uncompressed public point.
  const std::string& PublicPoint() const { return public_.Point(); }

  // The ECDH shared secret with `peer`: the 32-byte X coordinate of the
  // product point.
  Result<Secret> SharedSecret(const PublicKey& peer) const;

  // SEC 1 DER ECPrivateKey. The result is secret.
  Result<Secret> ToSec1Der() const;

  struct Impl;  // opaque

 private:
  PrivateKey(std::shared_ptr<const Impl> impl, PublicKey pub)
      : impl_(std::move(impl)), public_(std::move(pub)) {}
  std::shared_ptr<const Impl> impl_;  // never null
  PublicKey public_;
};

// ---------------------------------------------------------------------------
// Base64 (RFC 4648).

// Standard alphabet with '=' padding (section 4).
std::string Base64Encode(std::string_view bytes);
// Decodes standard padded Base64. Refuses characters outside the alphabet
// (white space included), missing or misplaced padding and a length that is
// not a multiple of 4.
Result<std::string> Base64Decode(std::string_view text);

// URL-safe alphabet without padding (section 5).
std::string Base64UrlEncode(std::string_view bytes);
// Decodes URL-safe unpadded Base64; refuses '=' and any character outside the
// alphabet, and a length that leaves a single dangling character.
Result<std::string> Base64UrlDecode(std::string_view text);

// The text was not Base64 of the expected form.
const Error& errBadBase64();

}  // namespace pellio::crypto
