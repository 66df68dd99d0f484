#include "endpoint/box.h"

namespace pellio::endpoint {

const Error& errInvalidKey() {
  static const Error e = Error::New("invalid key");
  return e;
}

const Error& errBadData() {
  static const Error e = Error::New("bad data");
  return e;
}

std::string additionalData(const link::Frame& f) {
  std::string aad;
  aad.reserve(3 + f.Type.size() + f.ID.size() + f.Session.size() + f.RID.size() + 24);
  aad += "v1|";
  aad += f.Type;
  aad += '|';
  aad += f.ID;
  aad += '|';
  aad += f.Session;
  aad += '|';
  aad += f.RID;
  aad += '|';
  aad += std::to_string(f.At);
  return aad;
}

Result<crypto::AesGcm> newGCM(std::string_view key) {
  auto gcm = crypto::AesGcm::New(key);
  if (!gcm) return Fail(errInvalidKey());
  return gcm;
}

Result<link::Frame> seal(std::string_view key, std::string_view plaintext, link::Frame f) {
  auto gcm = newGCM(key);
  if (!gcm) return Fail(gcm.error());
  // A repeated nonce under one key would expose both plaintexts and allow
  // forgeries, so a failing source is an error here, never a fallback.
  auto nonce = crypto::TryRandomBytes(kNonceBytes);
  if (!nonce) return Fail(nonce.error());
  std::string raw = *nonce;
  raw.reserve(kNonceBytes + plaintext.size() + kTagBytes);
  if (auto s = gcm->Seal(*nonce, plaintext, additionalData(f), &raw); !s) return Fail(s.error());
  f.Box = crypto::Base64Encode(raw);
  return f;
}

Result<std::string> openBoxWith(crypto::AesGcm& gcm, const link::Frame& f) {
  auto raw = crypto::Base64Decode(f.Box);
  if (!raw || raw->size() < kNonceBytes + kTagBytes) return Fail(errBadData());
  const std::string_view all = *raw;
  std::string plaintext;
  // The additional data comes from the carrying frame's own fields: a box
  // moved to another type, computer, session, rid or time does not open.
  if (auto s = gcm.Open(all.substr(0, kNonceBytes), all.substr(kNonceBytes), additionalData(f),
                        &plaintext);
      !s)
    return Fail(s.error());
  return plaintext;
}

Result<std::string> openBox(std::string_view key, const link::Frame& f) {
  auto gcm = newGCM(key);
  if (!gcm) return Fail(gcm.error());
  return openBoxWith(*gcm, f);
}

}  // namespace pellio::endpoint
