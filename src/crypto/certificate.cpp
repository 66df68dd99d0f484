/*
 * Builds a self-signed P-256 server identity through OpenSSL and judges whether a stored one is
 * still usable. Creation makes a key, fills in an empty certificate, signs it and turns both
 * objects into DER strings. Checking runs the other way: it parses the two strings, then tests key
 * match, address, validity period and signature, and stops at the first failure. OpenSSL objects
 * the code owns sit in smart pointers, so an early return frees them.
 */
#include "crypto/certificate.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "crypto/crypto.h"

namespace pellio::crypto {
namespace {

using std::chrono::system_clock;

// The free function is a template argument, so the deleter stores nothing. unique_ptr skips it for
// null, so a failed OpenSSL call can be wrapped first and tested afterwards.
template <class T, void (*F)(T*)>
struct freer {
  void operator()(T* p) const { F(p); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, freer<EVP_PKEY, EVP_PKEY_free>>;
using x509Ptr = std::unique_ptr<X509, freer<X509, X509_free>>;
using bnPtr = std::unique_ptr<BIGNUM, freer<BIGNUM, BN_free>>;
using extPtr = std::unique_ptr<X509_EXTENSION, freer<X509_EXTENSION, X509_EXTENSION_free>>;

// Random serial numbers are 127 bits plus one: positive, never zero, and
// within the 20 octets a certificate may carry.
constexpr size_t kSerialBytes = 16;

const Error& errCertificate() {
  static const Error e = Error::New("self-signed certificate could not be made");
  return e;
}

std::time_t seconds(system_clock::time_point t) { return system_clock::to_time_t(t); }

// The same calendar date and time `years` later; a 29 February that the
// later year lacks becomes 1 March.
system_clock::time_point yearsLater(system_clock::time_point t, int years) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  // Only the year changes, so the result may name a day that does not exist: 29 February 2024 plus
  // 5 years gives 29 February 2029, and ok() is false. The fallback then counts 28 days on from 1
  // February 2029 and lands on 1 March.
  year_month_day later{ymd.year() + std::chrono::years(years), ymd.month(), ymd.day()};
  sys_days laterDay = later.ok() ? sys_days(later)
                                 : sys_days(later.year() / later.month() / 1d) + (later.day() - 1d);
  return laterDay + (t - day);
}

// Issuer and subject in the context are both `cert`, as it signs itself. X509_add_ext stores a
// copy, so `ext` is still freed here; position -1 appends.
bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  extPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool setSerial(X509* cert) {
  // Clearing the top bit leaves 0 to 2^127 - 1, and adding one shifts that to 1 to 2^127. The
  // largest value needs 17 octets in DER, because a leading zero octet keeps it positive.
  auto raw = TryRandomBytes(kSerialBytes);
  if (!raw) return false;
  (*raw)[0] = static_cast<char>(static_cast<unsigned char>((*raw)[0]) & 0x7f);
  bnPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()),
                     static_cast<int>(raw->size()), nullptr));
  SecureWipe(*raw);
  return bn && BN_add_word(bn.get(), 1) == 1 &&
         BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool fillTemplate(X509* cert, EVP_PKEY* key, std::string_view commonName, std::array<uint8_t, 4> ip,
                  system_clock::time_point now) {
  // Points into `cert` and is not freed here. The common name must be added through it before
  // X509_set_issuer_name copies it, or the issuer would differ from the subject.
  X509_NAME* name = X509_get_subject_name(cert);
  std::string cn(commonName);
  std::string san = "IP:" + std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." +
                    std::to_string(ip[2]) + "." + std::to_string(ip[3]);
  // Version numbers count from zero, so 2 means X.509 v3, which extensions require. The chain
  // stops at the first step that fails.
  return X509_set_version(cert, 2) == 1 && setSerial(cert) &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                    0) == 1 &&
         X509_set_issuer_name(cert, name) == 1 &&
         ASN1_TIME_set(X509_getm_notBefore(cert), seconds(now - kSelfSignedBackdate)) &&
         ASN1_TIME_set(X509_getm_notAfter(cert), seconds(yearsLater(now, kSelfSignedYears))) &&
         X509_set_pubkey(cert, key) == 1 &&
         addExtension(cert, NID_key_usage, "critical,digitalSignature") &&
         addExtension(cert, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert, NID_subject_alt_name, san.c_str());
}

// Runs the encoder twice, first for the length and then for the bytes. The encoder advances the
// pointer it is given, hence the separate `p`. An empty string means failure.
template <class T, int (*I2d)(const T*, unsigned char**)>
std::string der(const T* obj) {
  int n = I2d(obj, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  if (I2d(obj, &p) != n) return {};
  return out;
}

int keyDer(const EVP_PKEY* k, unsigned char** out) { return i2d_PrivateKey(k, out); }
int certDer(const X509* c, unsigned char** out) { return i2d_X509(c, out); }

// The stored key, only when its bytes are one SEC 1 EC key and nothing more.
pkeyPtr parseKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  pkeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  if (!key || p != end) return nullptr;
  return key;
}

// d2i_X509 moves `p` past what it read, so `p != end` catches bytes trailing a valid certificate.
x509Ptr parseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  x509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != end) return nullptr;
  return cert;
}

}  // namespace

Result<ServerIdentity> NewSelfSigned(std::string_view commonName, std::array<uint8_t, 4> ipv4,
                                     system_clock::time_point now) {
  pkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  x509Ptr cert(X509_new());
  // Signing comes last because the signature covers every field set by fillTemplate. X509_sign
  // returns the signature's length, or 0 on failure.
  if (!key || !cert || !fillTemplate(cert.get(), key.get(), commonName, ipv4, now) ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return Fail(errCertificate());
  }
  ServerIdentity id{der<X509, certDer>(cert.get()), der<EVP_PKEY, keyDer>(key.get())};
  if (id.certificate.empty() || id.privateKey.empty()) return Fail(errCertificate());
  return id;
}

bool IdentityHolds(const ServerIdentity& id, std::string_view ipText,
                   system_clock::time_point now) {
  pkeyPtr key = parseKey(id.privateKey);
  x509Ptr cert = parseCertificate(id.certificate);
  if (!key || !cert) return false;
  // Borrowed from `cert`, so it must not be freed or outlive it.
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  // A certificate for another key would be served with a key that cannot
  // answer for it, and a phone pinning it would never get through.
  if (pub == nullptr || EVP_PKEY_eq(key.get(), pub) != 1) return false;
  std::string ip(ipText);
  if (X509_check_ip_asc(cert.get(), ip.c_str(), 0) != 1) return false;
  std::time_t t = seconds(now);
  // Each comparison answers -1, 0 or 1, or -2 for a time it cannot read.
  int sinceStart = -ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), t);
  int untilEnd = ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert.get()), t);
  // A start still ahead gives -1 and an unreadable one gives 2, since the sign was flipped; an
  // unreadable or past end is negative. A time equal to either limit is accepted.
  if (sinceStart < 0 || sinceStart > 1 || untilEnd < 0) return false;
  return X509_verify(cert.get(), pub) == 1;
}

}  // namespace pellio::crypto
