// The pairing record and its private file.
//
// The connector remembers one pairing in one protected file (default
// "<config>/pellio/companion.state"): the hub it uses, its device identity and
// credential, the owner number and session keys agreed with the phone, the TLS
// identity of LAN direct mode, and the permissions granted to the phone. A
// lock file beside it ("<state>.lock") keeps two connectors off the same
// state.
//
// Thread safety: `state` is a plain value. The free functions may be called
// from any thread; loadState/saveState of one path must not race each other
// (the lock file and the run sequence ensure that).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "endpoint/keys.h"
#include "platform/lock.h"

namespace pellio::companion {

class textSink;

// Largest protected state file we read or write.
inline constexpr size_t kMaxStateBytes = 262144;
// Most project folders a pairing may grant.
inline constexpr size_t kMaxProjects = 64;

// The pairing record. In the file it is one JSON object with these field names
// as keys; byte fields (Certificate, PrivateKey, Keys.Up/Down) are standard
// Base64 there and raw bytes here.
struct state {
  int64_t Version = 0;
  std::string Server;  // relay origin, or "https://<ipv4>:<port>" when Direct
  std::string Name;
  std::string ID;      // 32 lowercase hex
  std::string Secret;  // 64 lowercase hex
  bool Direct = false;
  std::string Certificate;            // DER, LAN direct mode only
  std::string PrivateKey;             // SEC 1 DER, LAN direct mode only
  int64_t Owner = 0;                  // 0 while not paired
  endpoint::Keys Keys;                // Up opens the phone's requests, Down seals replies
  std::vector<std::string> Projects;  // absolute, resolved folders
  bool ReadOnly = false;
  bool FollowCodex = false;

  // FollowCodex set, ReadOnly clear and no Projects.
  bool followsCodex() const;
  // Whether the record may be stored or accepted from the file: only a
  // complete, paired record is.
  bool valid() const;
  // Prints the permission lines, one per line.
  void permissions(textSink& out) const;
};

// Overwrites the secret-bearing bytes of `s` with zeros.
void wipe(state& s);

// The JSON text of `s` (exact field names, byte fields as Base64).
std::string encodeState(const state& s);
// Decodes the JSON text of a state. Unknown keys are ignored, missing keys
// and nulls leave a field empty. Does not check valid().
Result<state> decodeState(std::string_view json);

// The relay origin rule: returns the normalised origin
// ("scheme://host[:port]", lower case) or the origin message.
Result<std::string> origin(std::string_view text);
// A device name (link::ValidDeviceName) that is also clean text.
bool validName(std::string_view text);
// Valid UTF-8 without control or format characters, U+2028 or U+2029.
bool cleanText(std::string_view text);

// Errors of the state file (their texts are shown to the user as they stand).
const Error& errStateReadError();  // path, load and protection failures
const Error& errStateSaveError();

// The absolute state path for the -state text (empty: the default in the
// user's configuration folder); creates the parent folder owner-only.
Result<std::string> statePath(std::string_view text);
// Where the state lives when -state is not given: "<config>/pellio/
// companion.state"; nothing when the configuration folder is unknown.
// Creates nothing.
std::optional<std::string> defaultStatePath();
// Takes the exclusive lock of `path` + ".lock"; the lock is held until the
// returned object is destroyed. Fails at once when another holder has it.
Result<std::unique_ptr<platform::FileLock>> lockState(const std::string& path);
// The stored state, or nothing when no file exists.
Result<std::optional<state>> loadState(const std::string& path);
// Writes `s` atomically (temporary file, flush, rename). REQUIRES: nothing;
// an invalid record is refused.
Status saveState(const std::string& path, const state& s);

}  // namespace pellio::companion
