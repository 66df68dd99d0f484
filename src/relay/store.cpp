#include "relay/store.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "base/json.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "link/frame.h"
#include "platform/files.h"

namespace pellio::relay {
namespace {

namespace fs = std::filesystem;

// One device object of the file. Unknown keys are ignored; a null leaves the
// field empty; a value of the wrong type makes the file damaged.
bool decodeDevice(const json::value& v, device& d) {
  if (v.is_null()) return true;
  const auto* obj = v.if_object();
  if (obj == nullptr) return false;
  auto text = [&](std::string_view key, std::string& out) {
    auto it = obj->find(key);
    if (it == obj->end() || it->value().is_null()) return true;
    const auto* s = it->value().if_string();
    if (s == nullptr) return false;
    out.assign(s->data(), s->size());
    return true;
  };
  auto it = obj->find("owner");
  if (it != obj->end() && !it->value().is_null()) {
    if (const auto* i = it->value().if_int64()) {
      d.Owner = *i;
    } else if (const auto* u = it->value().if_uint64();
               u != nullptr && *u <= static_cast<uint64_t>(INT64_MAX)) {
      d.Owner = static_cast<int64_t>(*u);
    } else {
      return false;
    }
  }
  return text("id", d.ID) && text("name", d.Name) && text("os", d.OS) &&
         text("phoneHash", d.Phone) && text("hash", d.Hash);
}

// Whether a loaded entry may be trusted as one of this hub's own records.
bool acceptEntry(const std::string& key, const device& d) {
  return key == d.ID && d.ID.size() == 32 && link::IsHex64(d.Phone) && link::IsHex64(d.Hash) &&
         d.Owner > 0 && link::ValidDeviceName(d.Name) && validOS(d.OS);
}

Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("无法读取设备记录 " + path);
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Fail("无法读取设备记录 " + path);
  return out.str();
}

std::string parentOf(const std::string& path) {
  auto p = fs::path(path).parent_path().string();
  return p.empty() ? "." : p;
}

}  // namespace

const Error& errRegistryDamaged() {
  static const Error e = Error::New("设备记录损坏，请检查备份");
  return e;
}

const Error& errRegistryForeign() {
  static const Error e = Error::New("设备记录不属于Pellio独立版，请指定独立的存储位置");
  return e;
}

std::string tokenHash(std::string_view text) { return Hex(crypto::Sha256(text)); }

bool device::matches(std::string_view secret) const {
  // The length test first: a secret of another length is refused even if its
  // digest happened to equal the stored one.
  if (secret.size() != 64) return false;
  return crypto::ConstantTimeEqual(tokenHash(secret), Hash);
}

bool device::belongsTo(int64_t owner, std::string_view phone) const {
  // Both values are tested: the owner number alone is only 52 bits of the
  // token's digest, the phone hash pins the whole token.
  bool same_phone = !Phone.empty() && crypto::ConstantTimeEqual(Phone, phone);
  return Owner == owner && same_phone;
}

bool validOS(std::string_view os) { return os == "windows" || os == "linux"; }

std::string encodeRegistry(const std::map<std::string, device>& devices) {
  json::object root;
  for (const auto& [id, d] : devices) {
    json::object o;
    o["id"] = d.ID;
    o["name"] = d.Name;
    o["os"] = d.OS;
    o["owner"] = d.Owner;
    o["phoneHash"] = d.Phone;
    o["hash"] = d.Hash;
    root[id] = std::move(o);
  }
  // Only strings and integers: the writer cannot fail here.
  return WriteJson(root).value_or("{}");
}

Result<registry> loadRegistry(const std::string& path) {
  registry reg(path);
  std::error_code ec;
  auto st = fs::status(path, ec);
  // Only a file that is not there is an empty registry. A path through a
  // plain file (ENOTDIR) or a folder we may not read could never be saved,
  // so starting empty would make every pairing fail unseen.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return Fail("无法读取设备记录 " + path + "：" + ec.message());
  if (st.type() == fs::file_type::not_found) return reg;
  // A folder reads as empty (reported as damaged, which it is not) and a
  // FIFO would block the hub's start for good.
  if (st.type() != fs::file_type::regular) return Fail("无法读取设备记录 " + path);
  auto text = readWhole(path);
  if (!text) return Fail(text.error());

  boost::system::error_code jec;
  json::value root = json::parse(*text, jec);
  if (jec || !root.is_object()) return Fail(errRegistryDamaged());
  for (const auto& member : root.get_object()) {
    device d;
    if (!decodeDevice(member.value(), d)) return Fail(errRegistryDamaged());
    reg.devices[std::string(member.key())] = std::move(d);
  }
  for (const auto& [key, d] : reg.devices) {
    if (!acceptEntry(key, d)) return Fail(errRegistryForeign());
  }
  return reg;
}

Status registry::save() const { return writeRegistry(path, encodeRegistry(devices)); }

Status writeRegistry(const std::string& path, const std::string& bytes) {
  if (auto st = platform::MakePrivateDirs(parentOf(path)); !st) return st;
  return platform::WriteFileAtomic(path, bytes, ".pair-" + link::Random(8));
}

Status registry::bind(const device& d) {
  auto old = devices.find(d.ID);
  std::optional<device> previous;
  if (old != devices.end()) previous = old->second;
  devices[d.ID] = d;
  auto st = save();
  if (!st) {
    // Memory must keep matching the file, which still holds the old state.
    if (previous) {
      devices[d.ID] = *previous;
    } else {
      devices.erase(d.ID);
    }
  }
  return st;
}

Status registry::revoke(device d) {
  bool had = devices.erase(d.ID) > 0;
  auto st = save();
  if (!st && had) devices[d.ID] = d;
  return st;
}

}  // namespace pellio::relay
