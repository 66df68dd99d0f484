// A self-signed certificate for tests that serve TLS on loopback: a P-256 key
// and a certificate for one DNS name, marked as its own authority so that a
// client can be told to trust exactly it.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <string>
#include <utility>

namespace pellio::test {

// The PEM files of one certificate and its key.
struct TestCert {
  std::filesystem::path cert, key;
};

// Writes `<host>.crt` and `<host>.key` into `dir`, valid for an hour either
// side of now. False when any step failed.
inline bool WriteCert(const std::string& host, const std::filesystem::path& dir, TestCert& out) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  bool ok = key && x;
  if (ok) {
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    std::string san = "DNS:" + host;
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      ok = ok && ext && X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    ok = ok && X509_sign(x, key, EVP_sha256()) > 0;
  }
  out.cert = dir / (host + ".crt");
  out.key = dir / (host + ".key");
  if (ok) {
    BIO* c = BIO_new_file(out.cert.c_str(), "w");
    BIO* k = BIO_new_file(out.key.c_str(), "w");
    ok = c && k && PEM_write_bio_X509(c, x) &&
         PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(c);
    BIO_free(k);
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace pellio::test
