/*
 * Turns a phone's identity and pairings into a JSON key file and back, and derives from the token
 * the values a hub knows it by. Loading goes from file checks through a bounded read and a JSON
 * parse to strict field-by-field decoding, so a caller gets a fully checked PhoneKeys or an error.
 * Saving builds the same JSON from memory and replaces the file. Changes to the pairing list stay
 * in memory until savePhoneKeys is called. The order of that list matters: its last entry is the
 * default computer.
 */
#include "pellio-phone/keyfile.h"

#include <boost/json.hpp>
#include <filesystem>

#include "base/json.h"
#include "base/text.h"
#include "crypto/secret_json.h"
#include "link/frame.h"
#include "platform/files.h"

namespace pellio::phone {
namespace {

// A key file is a few hundred bytes per computer; anything far larger is not
// one of ours.
constexpr size_t kMaxKeyFileBytes = 1024 * 1024;

Error damaged(const std::string& path) {
  return Error::New("the key file " + path + " is damaged; give another file with -keys");
}

// A `size` of 0 accepts any length, as the private key's DER needs; the session keys pass their
// exact byte count. The short error texts never reach the user, because LoadPhoneKeys replaces
// them with damaged().
Result<crypto::Secret> secretField(const json::object& o, std::string_view key, size_t size) {
  auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return Fail("missing");
  auto bytes = crypto::Base64Decode(std::string_view(v->as_string()));
  if (!bytes || (size != 0 && bytes->size() != size)) return Fail("bad");
  return crypto::Secret(std::move(*bytes));
}

Result<PhoneKeys> decode(const json::value& v) {
  if (!v.is_object()) return Fail("bad");
  const auto& o = v.as_object();
  PhoneKeys keys;
  auto* hub = o.if_contains("hub");
  auto* token = o.if_contains("token");
  if (!hub || !hub->is_string() || !token || !token->is_string()) return Fail("bad");
  keys.hub = std::string(hub->as_string());
  keys.token = std::string(token->as_string());
  if (auto* pin = o.if_contains("pin")) {
    if (!pin->is_string() || !link::IsHex64(std::string_view(pin->as_string()))) return Fail("bad");
    keys.pin = std::string(pin->as_string());
  }
  if (!keys.token.starts_with(kTokenPrefix) ||
      !link::IsHex64(std::string_view(keys.token).substr(kTokenPrefix.size())))
    return Fail("bad");
  auto priv = secretField(o, "private", 0);
  // The parsed key is thrown away: parsing only proves that the bytes form a usable key, and the
  // DER itself is what is kept.
  if (!priv || !crypto::PrivateKey::FromSec1Der(priv->View())) return Fail("bad");
  keys.privateDer = std::move(*priv);
  auto* list = o.if_contains("computers");
  if (!list || !list->is_array()) return Fail("bad");
  for (const auto& item : list->as_array()) {
    if (!item.is_object()) return Fail("bad");
    const auto& c = item.as_object();
    Pairing p;
    auto* id = c.if_contains("id");
    auto* owner = c.if_contains("owner");
    if (!id || !id->is_string() || !link::IsHexId32(std::string_view(id->as_string())))
      return Fail("bad");
    // is_int64 also turns away fractions and numbers beyond the int64 range; ownerNumber never
    // yields less than 1.
    if (!owner || !owner->is_int64() || owner->as_int64() <= 0) return Fail("bad");
    p.id = std::string(id->as_string());
    p.owner = owner->as_int64();
    auto up = secretField(c, "up", crypto::kAes256KeyBytes);
    auto down = secretField(c, "down", crypto::kAes256KeyBytes);
    if (!up || !down) return Fail("bad");
    p.up = std::move(*up);
    p.down = std::move(*down);
    keys.computers.push_back(std::move(p));
  }
  return keys;
}

}  // namespace

// The pointer leads into `computers`, so a later put or remove may leave it dangling.
const Pairing* PhoneKeys::Find(std::string_view id) const {
  if (id.empty()) return computers.empty() ? nullptr : &computers.back();
  for (const auto& c : computers)
    if (c.id == id) return &c;
  return nullptr;
}

void PhoneKeys::put(Pairing p) {
  // Must come before the move, which would empty p.id. Appending makes a re-paired computer the
  // default: with A, B stored, put(A) leaves B, A, and Find("") then returns A.
  remove(p.id);
  computers.push_back(std::move(p));
}

// `id` must not view the id of a stored entry, since erasing shifts entries while the comparison
// is still running.
bool PhoneKeys::remove(std::string_view id) {
  return std::erase_if(computers, [&](const Pairing& c) { return c.id == id; }) > 0;
}

Result<PhoneKeys> newPhoneKeys(std::string hub) {
  auto key = crypto::PrivateKey::Generate();
  if (!key) return Fail(key.error());
  auto der = key->ToSec1Der();
  if (!der) return Fail(der.error());
  PhoneKeys keys;
  keys.hub = std::move(hub);
  keys.token = std::string(kTokenPrefix) + link::Random(32);
  keys.privateDer = std::move(*der);
  return keys;
}

Result<std::optional<PhoneKeys>> LoadPhoneKeys(const std::string& path) {
  auto cannotRead = [&](const Error& e) {
    return Fail(Error::New("cannot read the key file " + path + ": " + e.Text()));
  };
  auto info = platform::Lstat(path);
  if (!info) return cannotRead(info.error());
  // Tested before the regular-file check, which would otherwise report a first run as an error.
  if (info->kind == platform::FileKind::kMissing) return std::optional<PhoneKeys>();
  if (info->kind != platform::FileKind::kRegular) {
    return Fail(Error::New("the key file " + path +
                           " is not a regular file (a link or a folder); give a file with -keys"));
  }
  if (info->size > kMaxKeyFileBytes) return Fail(damaged(path));
  // Passing info->id ties the read to the file just examined, and the size limit is applied again
  // in case it has grown.
  auto text = platform::ReadSameFile(path, info->id, kMaxKeyFileBytes);
  if (!text) return cannotRead(text.error());
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec, crypto::WipingStorage());
  // Wiped before `ec` is looked at, so text that fails to parse is cleared too.
  crypto::SecureWipe(*text);
  if (ec) return Fail(damaged(path));
  auto keys = decode(v);
  if (!keys) return Fail(damaged(path));
  return std::optional<PhoneKeys>(std::move(*keys));
}

Status savePhoneKeys(const std::string& path, const PhoneKeys& keys) {
  auto sp = crypto::WipingStorage();
  json::array computers(sp);
  for (const auto& c : keys.computers) {
    json::object entry(sp);
    entry["id"] = json::string(c.id, sp);
    entry["owner"] = c.owner;
    entry["up"] = crypto::SecretText(c.up.View(), sp);
    entry["down"] = crypto::SecretText(c.down.View(), sp);
    computers.push_back(std::move(entry));
  }
  json::object o(sp);
  o["hub"] = json::string(keys.hub, sp);
  // Left out when empty, because decode refuses a "pin" that is not 64 hex digits.
  if (!keys.pin.empty()) o["pin"] = json::string(keys.pin, sp);
  o["token"] = json::string(keys.token, sp);
  o["private"] = crypto::SecretText(keys.privateDer.View(), sp);
  o["computers"] = std::move(computers);
  std::string text = crypto::SerializeWiping(o, 1);
  text.push_back('\n');  // within the room left for it: no copy escapes the wipe
  // For "/a/keys.json" this gives ".keys.json-" and a random suffix.
  std::string temp = "." + std::filesystem::path(path).filename().string() + "-" + link::Random(8);
  auto st = platform::WriteFileAtomic(path, text, temp);
  crypto::SecureWipe(text);
  if (!st) return Fail(Error::New("cannot write the key file " + path + ": " + st.error().Text()));
  return Ok();
}

std::string phoneHash(std::string_view token) { return Hex(crypto::Sha256(token)); }

int64_t ownerNumber(std::string_view token) {
  std::string digest = crypto::Sha256(token);
  uint64_t n = 0;
  // Without the unsigned cast, a byte of 0x80 or more could be sign-extended and overwrite the
  // higher bits.
  for (int i = 0; i < 8; ++i) n = (n << 8) | static_cast<unsigned char>(digest[i]);
  // The shift leaves 52 bits, so the result lies between 1 and 2^52, positive and exact even as a
  // double. First bytes 00 00 00 00 00 00 10 00 give n = 4096, then 1 + 1 = 2.
  return static_cast<int64_t>(n >> 12) + 1;
}

}  // namespace pellio::phone
