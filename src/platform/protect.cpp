/*
 * Seals and opens byte strings with AES-GCM under one key file per key folder. Protect and
 * Unprotect both get that key through keyFor, which reads the file and, for Protect alone, creates
 * it when it is absent. Both must pass the same scope, since its machine and user go into the
 * additional data that the tag covers. The overloads without a scope build one with CurrentScope
 * on each call. Nothing is cached in memory, so the key file is read again every time.
 */
#include "platform/protect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "crypto/crypto.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/identity.h"

namespace pellio::platform {
namespace {

constexpr unsigned char kFormatVersion = 1;
constexpr std::string_view kKeyName = "protect.key";
constexpr std::string_view kAadLabel = "pellio user protection v1";

std::string keyPath(const ProtectionScope& scope) {
  return scope.keyFolder + "/" + std::string(kKeyName);
}

// The additional data binds the sealed bytes to this computer and user.
std::string aad(const ProtectionScope& scope) {
  std::string out(kAadLabel);
  // The zero bytes keep the fields apart: without them, machine "a1" with user 2 and machine "a"
  // with user 12 would both end in "a12".
  out.push_back('\0');
  out += scope.machine;
  out.push_back('\0');
  out += std::to_string(scope.user);
  return out;
}

// Reads the key; nothing (and no error) when there is no key file yet.
Result<crypto::Secret> readKey(const std::string& path, bool* missing) {
  *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Only a file that does not exist counts as missing. Other errors, such as a refused
    // permission or a link at that name, leave it false, so keyFor reports them instead of
    // creating a key.
    if (errno == ENOENT) *missing = true;
    return Fail(std::string("open protection key: ") + std::strerror(errno));
  }
  struct stat st;
  // One byte more than a key, so a file that is too long shows itself: with a 32-byte key the read
  // can return 33, which fails the length check below.
  std::string buf(crypto::kAes256KeyBytes + 1, '\0');
  ssize_t n = -1;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // A key others could read, or that belongs to someone else, protects nothing.
  ok = ok && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
  if (ok) n = ::read(fd, buf.data(), buf.size());
  ::close(fd);
  crypto::Secret key(std::move(buf));
  if (!ok || n != static_cast<ssize_t>(crypto::kAes256KeyBytes)) {
    return Fail("protection key is unusable");
  }
  std::string k(key.View().substr(0, crypto::kAes256KeyBytes));
  return crypto::Secret(std::move(k));
}

// Publishes a fresh key without ever replacing an existing one: the key is
// written to a private temporary file and linked into place, which fails when
// another process was first.
Status createKey(const ProtectionScope& scope) {
  if (auto st = MakePrivateDirs(scope.keyFolder); !st) return st;
  auto bytes = crypto::TryRandomBytes(crypto::kAes256KeyBytes);
  if (!bytes) return Fail(bytes.error());
  crypto::Secret key(std::move(*bytes));
  auto rnd = crypto::TryRandomBytes(8);
  if (!rnd) return Fail(rnd.error());
  std::string temp = scope.keyFolder + "/.protect-" + Hex(*rnd);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(std::string("create protection key: ") + std::strerror(errno));
  // A short write counts as failure. The sync comes before the link, so the final name is not
  // given to a key still waiting to reach the disk.
  bool ok = ::write(fd, key.View().data(), key.size()) == static_cast<ssize_t>(key.size()) &&
            ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  int linked = ok ? ::link(temp.c_str(), keyPath(scope).c_str()) : -1;
  // Saved here because the unlink below may overwrite errno.
  int err = errno;
  ::unlink(temp.c_str());
  if (!ok) return Fail("write protection key");
  // EEXIST counts as success: another process has published its key, and this one is dropped with
  // the temporary file.
  if (linked != 0 && err != EEXIST)
    return Fail(std::string("publish protection key: ") + std::strerror(err));
  return Ok();
}

Result<crypto::Secret> keyFor(const ProtectionScope& scope, bool create) {
  bool missing = false;
  auto key = readKey(keyPath(scope), &missing);
  if (key || !missing || !create) return key;
  if (auto st = createKey(scope); !st) return Fail(st.error());
  // Read back from the file, because the key that was published may be another process's.
  return readKey(keyPath(scope), &missing);
}

}  // namespace

Result<ProtectionScope> CurrentScope() {
  auto config = ConfigHome();
  if (!config) return Fail("no configuration folder");
  return ProtectionScope{*config + "/pellio/keys", machineId(), UserId()};
}

Result<std::string> Protect(const ProtectionScope& scope, std::string_view plain) {
  if (plain.empty()) return Fail("nothing to protect");
  auto key = keyFor(scope, /*create=*/true);
  if (!key) return Fail(key.error());
  // A fresh nonce for each call: GCM loses its protection when a nonce repeats under the same key.
  auto nonce = crypto::TryRandomBytes(crypto::kGcmNonceBytes);
  if (!nonce) return Fail(nonce.error());
  auto sealed = crypto::SealGcm(key->View(), *nonce, plain, aad(scope));
  if (!sealed) return Fail(sealed.error());
  std::string out(1, static_cast<char>(kFormatVersion));
  out += *nonce;
  out += *sealed;
  return out;
}

Result<std::string> Unprotect(const ProtectionScope& scope, std::string_view sealed) {
  if (sealed.empty()) return Fail("nothing to open");
  if (static_cast<unsigned char>(sealed[0]) != kFormatVersion)
    return Fail("unknown protection format");
  sealed.remove_prefix(1);
  // With a 12-byte nonce and a 16-byte tag, at least 28 bytes must follow the version byte; this
  // also keeps the substr calls below in range.
  if (sealed.size() < crypto::kGcmNonceBytes + crypto::kGcmTagBytes)
    return Fail("protected data cut short");
  // Opening never creates a key: without the key nothing can be opened anyway.
  auto key = keyFor(scope, /*create=*/false);
  if (!key) return Fail(key.error());
  return crypto::OpenGcm(key->View(), sealed.substr(0, crypto::kGcmNonceBytes),
                         sealed.substr(crypto::kGcmNonceBytes), aad(scope));
}

Result<std::string> Protect(std::string_view plain) {
  auto scope = CurrentScope();
  if (!scope) return Fail(scope.error());
  return Protect(*scope, plain);
}

Result<std::string> Unprotect(std::string_view sealed) {
  auto scope = CurrentScope();
  if (!scope) return Fail(scope.error());
  return Unprotect(*scope, sealed);
}

}  // namespace pellio::platform
