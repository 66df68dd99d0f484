// The device registry: which computers are paired with which phones.
//
// The hub keeps one registry, loaded once when it is created and rewritten
// whole on every change. It stores digests only: the SHA-256 of the
// computer's secret and of the phone's bearer token, never the secrets
// themselves.
//
// File format: one compact JSON object whose member names are device IDs,
// sorted, and whose values are objects with the keys id, name, os, owner,
// phoneHash, hash in that order. An empty saved registry is "{}".
//
// Thread safety: none of its own. The hub's lock guards every read and every
// change of a registry; the hub writes the file outside that lock, one save
// at a time (see Hub).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellio::relay {

// One paired computer, stored by value.
struct device {
  std::string ID;     // 32 lowercase hex, chosen by the computer; the map key
  std::string Name;   // passes link::ValidDeviceName
  std::string OS;     // "windows" or "linux"
  int64_t Owner = 0;  // owner number of the phone that paired it, > 0
  std::string Phone;  // SHA-256 hex of the phone's bearer token
  std::string Hash;   // tokenHash of the computer's 64-character secret

  // True only when `secret` is exactly 64 bytes and its tokenHash equals
  // Hash; the digests are compared in constant time.
  bool matches(std::string_view secret) const;
  // The device belongs to the phone with this owner number and phone hash
  // (both tested, the hash in constant time).
  bool belongsTo(int64_t owner, std::string_view phone) const;
};

class registry {
 public:
  registry() = default;
  explicit registry(std::string path) : path(std::move(path)) {}

  // Writes the whole map to `path` atomically: the folder is created private
  // to the owner, the bytes go to a new ".pair-" temporary file beside it,
  // which is flushed and renamed over the old file. On failure the old file
  // is intact and no temporary file is left behind.
  Status save() const;
  // Adds `d` under its ID and saves; a failed save removes it again.
  Status bind(const device& d);
  // Removes `d` and saves; a failed save puts the same record back. Taken
  // by value: callers pass the map's own entry, which the erase frees.
  Status revoke(device d);

  std::string path;
  std::map<std::string, device> devices;  // sorted by ID, as the file is
};

// Reads and checks the registry file at `path`. A missing file is an empty
// registry (nothing is created). Other read errors are returned as they are;
// a text that is not a JSON object of device objects fails with
// errRegistryDamaged(); a record that breaks the rules fails with
// errRegistryForeign().
Result<registry> loadRegistry(const std::string& path);

// "设备记录损坏，请检查备份"
const Error& errRegistryDamaged();
// "设备记录不属于Pellio独立版，请指定独立的存储位置"
const Error& errRegistryForeign();

// SHA-256 of the bytes of `text`, as 64 lowercase hex characters; unsalted.
std::string tokenHash(std::string_view text);

// The operating systems a computer may name: "windows" or "linux".
bool validOS(std::string_view os);

// The registry file's JSON text (compact, sorted, exact key order).
std::string encodeRegistry(const std::map<std::string, device>& devices);

// Writes `bytes` (a registry's JSON text) to `path` as save() does: into a
// private folder, through a flushed ".pair-" temporary file renamed over the
// old one. On failure the old file is intact and no temporary file is left.
// REQUIRES: no other write of `path` runs at the same time.
Status writeRegistry(const std::string& path, const std::string& bytes);

}  // namespace pellio::relay
