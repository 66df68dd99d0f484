/*
 * Turns the pairing record into a protected file and back, and decides which records are
 * acceptable. Saving runs from the validity check through JSON encoding and platform protection to
 * an atomic write; loading runs the same path backwards, so both directions apply the same
 * validity rule and size limit. Decoding is lenient about absent fields and leaves it to the
 * validity check to refuse an incomplete record. Callers resolve the path first, which also
 * creates the parent folder, then take the lock, then load or save. Plaintext buffers holding
 * credentials are wiped as soon as the next step has consumed them.
 */
#include "companion/state.h"

#include <boost/json.hpp>
#include <filesystem>

#include "base/text.h"
#include "companion/console.h"
#include "companion/lan.h"
#include "crypto/crypto.h"
#include "crypto/secret_json.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/protect.h"

namespace pellio::companion {
namespace {

namespace json = boost::json;

// Compared for exact equality in valid(), so raising it makes existing files unreadable unless
// decoding also learns to convert them. A file without a Version decodes as 0 and is refused.
constexpr int64_t kStateVersion = 2;
constexpr std::string_view kDefaultFolder = "pellio";
constexpr std::string_view kDefaultFile = "companion.state";
constexpr std::string_view kTempPrefix = ".companion-";

bool lowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A root is its own parent: "/" yields "/", while "/work" yields "/" and differs. The empty path
// also counts as a root here.
bool isRoot(const std::filesystem::path& p) { return p.parent_path() == p; }

// Reading helpers: null is the empty value; any other wrong type fails.
bool readText(const json::value& v, std::string& out) {
  if (v.is_null()) return out.clear(), true;
  if (!v.is_string()) return false;
  out.assign(v.get_string().data(), v.get_string().size());
  return true;
}

// The Base64 text may encode a private key or session key, so it is wiped before the decode result
// is examined, covering success and failure alike.
bool readBytes(const json::value& v, std::string& out) {
  std::string text;
  if (!readText(v, text)) return false;
  if (text.empty()) return out.clear(), true;
  auto bytes = crypto::Base64Decode(text);
  crypto::SecureWipe(text);
  if (!bytes) return false;
  out = std::move(*bytes);
  return true;
}

bool readBool(const json::value& v, bool& out) {
  if (v.is_null()) return out = false, true;
  if (!v.is_bool()) return false;
  out = v.get_bool();
  return true;
}

// The parser stores integers that fit as int64 and larger positive ones as uint64, so both kinds
// are handled. A value above INT64_MAX fails instead of wrapping negative, and a number written as
// 2.0 fails because it is a double.
bool readInt(const json::value& v, int64_t& out) {
  if (v.is_null()) return out = 0, true;
  if (v.is_int64()) return out = v.get_int64(), true;
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.get_uint64());
    return true;
  }
  return false;
}

// On a non-string item the entries read so far stay in `out`; the caller must discard the list
// when this returns false.
bool readList(const json::value& v, std::vector<std::string>& out) {
  out.clear();
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (const auto& item : v.get_array()) {
    if (!item.is_string()) return false;
    out.emplace_back(item.get_string().data(), item.get_string().size());
  }
  return true;
}

bool readSecret(const json::value& v, crypto::Secret& out) {
  std::string bytes;
  if (!readBytes(v, bytes)) return false;
  out = crypto::Secret(std::move(bytes));
  return true;
}

// Both keys are reset first, so an absent "Up" or "Down" ends up empty, which valid() later
// refuses by its length.
bool readKeys(const json::value& v, endpoint::Keys& out) {
  out = {};
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  const auto& o = v.get_object();
  if (auto* up = o.if_contains("Up"); up && !readSecret(*up, out.Up)) return false;
  if (auto* down = o.if_contains("Down"); down && !readSecret(*down, out.Down)) return false;
  return true;
}

// A Base64 text that is wiped afterwards, as a JSON string.
}  // namespace

bool state::followsCodex() const { return FollowCodex && !ReadOnly && Projects.empty(); }

// The checks on the next lines make read-only, following Codex and a project list mutually
// exclusive. Having none of the three is accepted, and permissions() reports that as read-only.
bool state::valid() const {
  if (ReadOnly && FollowCodex) return false;
  if (!Projects.empty() && (ReadOnly || FollowCodex)) return false;
  auto o = origin(Server);
  if (!o || *o != Server) return false;
  if (!validName(Name)) return false;
  if (Version != kStateVersion) return false;
  if (!lowerHex(ID, 32) || !lowerHex(Secret, 64)) return false;
  if (Keys.Up.size() != endpoint::kKeyBytes || Keys.Down.size() != endpoint::kKeyBytes)
    return false;
  if (Owner <= 0) return false;
  if (Projects.size() > kMaxProjects) return false;
  // The TLS identity and direct mode go together: a direct record needs both certificate and key,
  // and a relay record must carry neither.
  if (Direct) {
    if (!directAddress(Server) || Certificate.empty() || PrivateKey.empty()) return false;
  } else if (!Certificate.empty() || !PrivateKey.empty()) {
    return false;
  }
  // Granting a root would cover the whole file system, since a grant includes subfolders. Relative
  // paths are refused because their meaning would depend on the working directory.
  for (const auto& p : Projects) {
    std::filesystem::path fp(p);
    if (!fp.is_absolute() || !cleanText(p) || isRoot(fp)) return false;
  }
  return true;
}

void state::permissions(textSink& out) const {
  printLine(out, "手机可以查看当前电脑用户的 Codex 会话和归档。");
  if (followsCodex()) {
    printLine(out, "已跟随 Codex 项目权限。手机可在已信任的项目中继续会话、发起任务和处理审批。");
    printLine(out, "未信任的项目和归档仅供浏览。需要全部只读时可用 -read-only 启动。");
  } else if (!Projects.empty()) {
    printLine(out, "允许手机在以下项目及其子目录续聊、发起任务并处理审批");
    for (const auto& p : Projects) printLine(out, "  · " + p);
  } else {
    printLine(out, "当前为只读模式。如需跟随 Codex 已信任的项目，请用 -follow-codex 启动。");
  }
}

// Clears the credential, the TLS private key and the session keys; the remaining fields, such as
// Server and Name, keep their values.
void wipe(state& s) {
  crypto::SecureWipe(s.Secret);
  crypto::SecureWipe(s.PrivateKey);
  s.Keys = {};  // Secrets wipe themselves
}

// Each string, array and nested object is built on the same wiping storage, so moving it into the
// parent keeps its buffer. A value built on other storage would be copied, leaving the original
// behind in ordinary memory.
std::string encodeState(const state& s) {
  auto sp = crypto::WipingStorage();
  json::object o(sp);
  o["Version"] = s.Version;
  o["Server"] = json::string(s.Server, sp);
  o["Name"] = json::string(s.Name, sp);
  o["ID"] = json::string(s.ID, sp);
  o["Secret"] = json::string(s.Secret, sp);
  o["Direct"] = s.Direct;
  o["Certificate"] = json::string(crypto::Base64Encode(s.Certificate), sp);
  o["PrivateKey"] = crypto::SecretText(s.PrivateKey, sp);
  o["Owner"] = s.Owner;
  json::object keys(sp);
  keys["Up"] = crypto::SecretText(s.Keys.Up.View(), sp);
  keys["Down"] = crypto::SecretText(s.Keys.Down.View(), sp);
  o["Keys"] = std::move(keys);
  json::array projects(sp);
  for (const auto& p : s.Projects) projects.emplace_back(json::string(p, sp));
  o["Projects"] = std::move(projects);
  o["ReadOnly"] = s.ReadOnly;
  o["FollowCodex"] = s.FollowCodex;
  return crypto::SerializeWiping(o);
}

// Success means well-formed, not usable: "{}" decodes to a record with Version 0 and empty fields,
// which valid() rejects. Callers must make that check themselves.
Result<state> decodeState(std::string_view text) {
  static const Error kBadJson = Error::New("state JSON malformed");
  auto sp = crypto::WipingStorage();
  boost::system::error_code ec;
  json::value v = json::parse(text, ec, sp);
  if (ec || !v.is_object()) return Fail(kBadJson);
  const auto& o = v.get_object();
  state s;
  bool ok = true;
  // After the first failure `ok` short-circuits, so later readers are not run. An absent key skips
  // its reader and keeps the member's default.
  auto field = [&](std::string_view key, auto&& read) {
    if (auto* x = o.if_contains(key)) ok = ok && read(*x);
  };
  field("Version", [&](const json::value& x) { return readInt(x, s.Version); });
  field("Server", [&](const json::value& x) { return readText(x, s.Server); });
  field("Name", [&](const json::value& x) { return readText(x, s.Name); });
  field("ID", [&](const json::value& x) { return readText(x, s.ID); });
  field("Secret", [&](const json::value& x) { return readText(x, s.Secret); });
  field("Direct", [&](const json::value& x) { return readBool(x, s.Direct); });
  field("Certificate", [&](const json::value& x) { return readBytes(x, s.Certificate); });
  field("PrivateKey", [&](const json::value& x) { return readBytes(x, s.PrivateKey); });
  field("Owner", [&](const json::value& x) { return readInt(x, s.Owner); });
  field("Keys", [&](const json::value& x) { return readKeys(x, s.Keys); });
  field("Projects", [&](const json::value& x) { return readList(x, s.Projects); });
  field("ReadOnly", [&](const json::value& x) { return readBool(x, s.ReadOnly); });
  field("FollowCodex", [&](const json::value& x) { return readBool(x, s.FollowCodex); });
  if (!ok) {
    // Secret fields may already have been filled before a later field failed, so the partial
    // record is wiped before it is dropped.
    wipe(s);
    return Fail(kBadJson);
  }
  return s;
}

const Error& errStateReadError() {
  static const Error e =
      Error::New("无法读取配对文件，请检查文件权限或使用 -state 指定新的私密文件");
  return e;
}

const Error& errStateSaveError() {
  static const Error e = Error::New("无法安全保存配对文件，请检查目录和写入权限");
  return e;
}

std::optional<std::string> defaultStatePath() {
  auto config = platform::ConfigHome();
  if (!config) return std::nullopt;
  return (std::filesystem::path(*config) / kDefaultFolder / kDefaultFile).string();
}

Result<std::string> statePath(std::string_view text) {
  std::filesystem::path p;
  if (text.empty()) {
    auto def = defaultStatePath();
    if (!def) return Fail(errStateReadError());
    p = *def;
  } else {
    p = std::string(text);
  }
  // Normalising is purely textual and does not resolve links: with working directory "/home/u",
  // "a/../b/" becomes "/home/u/b/".
  std::error_code ec;
  p = std::filesystem::absolute(p, ec).lexically_normal();
  if (ec) return Fail(errStateReadError());
  std::string s = p.string();
  // With the slash kept, "/home/u/b/" would have "/home/u/b" as its parent, and a folder would be
  // created where the file belongs. The size test leaves "/" intact for the root check below.
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  p = s;
  if (!cleanText(s) || isRoot(p)) return Fail(errStateReadError());
  if (!platform::MakePrivateDirs(p.parent_path().string())) return Fail(errStateReadError());
  return s;
}

// The lock sits on a separate file because saveState replaces the state file by renaming, and a
// lock on the replaced file would not guard its successor.
Result<std::unique_ptr<platform::FileLock>> lockState(const std::string& path) {
  return platform::FileLock::Acquire(path + ".lock");
}

Result<std::optional<state>> loadState(const std::string& path) {
  auto info = platform::Lstat(path);
  if (!info) return Fail(errStateReadError());
  if (info->kind == platform::FileKind::kMissing) return std::optional<state>();
  // Only a regular file of ours: a link or special file in its place could
  // make us read something else, or block.
  if (info->kind != platform::FileKind::kRegular || info->size > kMaxStateBytes)
    return Fail(errStateReadError());
  // The identity seen by Lstat is passed along to tie the read to the file just checked. The size
  // is tested again afterwards because the file may have grown in between.
  auto sealed = platform::ReadSameFile(path, info->id, kMaxStateBytes);
  if (!sealed || sealed->size() > kMaxStateBytes) return Fail(errStateReadError());
  auto plain = platform::Unprotect(*sealed);
  if (!plain) return Fail(errStateReadError());
  auto s = decodeState(*plain);
  crypto::SecureWipe(*plain);
  if (!s) return Fail(errStateReadError());
  if (!s->valid()) {
    wipe(*s);
    return Fail(errStateReadError());
  }
  return std::optional<state>(std::move(*s));
}

// Refusing an invalid record before anything is written leaves the existing file untouched, and
// avoids storing one that loadState would reject.
Status saveState(const std::string& path, const state& s) {
  if (!s.valid()) return Fail(errStateSaveError());
  std::string text = encodeState(s);
  auto sealed = platform::Protect(text);
  crypto::SecureWipe(text);
  if (!sealed || sealed->size() > kMaxStateBytes) return Fail(errStateSaveError());
  auto rnd = crypto::TryRandomBytes(8);
  if (!rnd) return Fail(errStateSaveError());
  uint64_t n = 0;
  // Folds eight bytes into one number, first byte highest: 1 then 2 gives 1 * 256 + 2 = 258 after
  // two steps. Eight bytes fill the 64 bits exactly, and `unsigned char` keeps bytes above 127
  // from sign-extending over the earlier ones.
  for (unsigned char c : *rnd) n = (n << 8) | c;
  std::string temp = std::string(kTempPrefix) + std::to_string(n);
  if (!platform::WriteFileAtomic(path, *sealed, temp)) return Fail(errStateSaveError());
  return Ok();
}

}  // namespace pellio::companion
