#include "codex/path_forms.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base/text.h"

namespace pellio::codex {
namespace {

// An absolute path taken apart: its volume ("" on POSIX, "C:" or
// "\\server\share" on Windows) and its cleaned elements.
struct splitPath {
  std::string volume;
  std::vector<std::string> elements;
};

// Appends the elements of `rest` to `out`: "." and empty ones vanish, ".."
// removes the one before it and stops at the volume root.
void cleanElements(std::string_view rest, char sep, std::vector<std::string>& out) {
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = std::min(rest.find(sep, i), rest.size());
    std::string_view e = rest.substr(i, j - i);
    if (e == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!e.empty() && e != ".") {
      out.emplace_back(e);
    }
    i = j + 1;
  }
}

bool asciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The volume of a Windows path written with "\" only, and where the rest
// begins; nothing for a path that is not absolute or names a device.
std::optional<std::pair<std::string, size_t>> windowsVolume(std::string_view q) {
  if (q.size() >= 3 && asciiLetter(q[0]) && q[1] == ':' && q[2] == '\\')
    return std::pair{std::string(q.substr(0, 2)), size_t{3}};
  if (!q.starts_with("\\\\")) return std::nullopt;
  size_t server_end = q.find('\\', 2);
  if (server_end == std::string_view::npos) return std::nullopt;
  std::string_view server = q.substr(2, server_end - 2);
  // "\\.\" and "\\?\" (left after the long-path prefix was taken off) open
  // the device namespace: raw disks, pipes, consoles. Never a folder here.
  if (server.empty() || server == "." || server == "?") return std::nullopt;
  size_t share_end = std::min(q.find('\\', server_end + 1), q.size());
  if (share_end == server_end + 1) return std::nullopt;  // no share name
  return std::pair{std::string(q.substr(0, share_end)), share_end};
}

std::optional<splitPath> splitWindows(std::string_view p) {
  std::string q(p);
  std::replace(q.begin(), q.end(), '/', '\\');
  // The long-path prefix only turns off the system's own clean-up, which is
  // done here; its share form is "\\?\UNC\server\share".
  if (q.starts_with("\\\\?\\UNC\\")) {
    q = "\\\\" + q.substr(8);
  } else if (q.starts_with("\\\\?\\")) {
    q = q.substr(4);
  }
  auto volume = windowsVolume(q);
  if (!volume) return std::nullopt;
  splitPath out{volume->first, {}};
  cleanElements(std::string_view(q).substr(volume->second), '\\', out.elements);
  return out;
}

std::optional<splitPath> split(pathStyle s, std::string_view p) {
  if (s == pathStyle::kWindows) return splitWindows(p);
  if (p.empty() || p.front() != '/') return std::nullopt;
  splitPath out;
  cleanElements(p, '/', out.elements);
  return out;
}

std::string join(pathStyle s, const splitPath& p) {
  char sep = separatorOf(s);
  std::string out = p.volume;
  for (const auto& e : p.elements) {
    out += sep;
    out += e;
  }
  if (p.elements.empty()) out += sep;
  return out;
}

// Simple case folding of one code point, for the scripts that have letter
// case; everything else folds to itself.
char32_t foldCase(char32_t c) {
  auto in = [c](char32_t lo, char32_t hi) { return c >= lo && c <= hi; };
  // Ranges where upper and lower case alternate, upper first.
  auto paired = [c](char32_t lo, char32_t hi, bool upper_even) {
    return c >= lo && c <= hi && ((c % 2 == 0) == upper_even);
  };
  if (in('A', 'Z') || (in(0xC0, 0xDE) && c != 0xD7)) return c + 0x20;
  if (paired(0x100, 0x12F, true) || paired(0x132, 0x137, true) || paired(0x139, 0x148, false) ||
      paired(0x14A, 0x177, true) || paired(0x179, 0x17E, false))
    return c + 1;
  if (c == 0x178) return 0xFF;
  if (c == 0x386) return 0x3AC;
  if (in(0x388, 0x38A)) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (in(0x38E, 0x38F)) return c + 63;
  if (in(0x391, 0x3AB) && c != 0x3A2) return c + 0x20;
  if (c == 0x3C2) return 0x3C3;  // final sigma
  if (in(0x400, 0x40F)) return c + 0x50;
  if (in(0x410, 0x42F)) return c + 0x20;
  if (paired(0x460, 0x481, true) || paired(0x48A, 0x4BF, true) || paired(0x4D0, 0x52F, true))
    return c + 1;
  if (in(0x531, 0x556)) return c + 0x30;
  if (paired(0x1E00, 0x1E95, true) || paired(0x1EA0, 0x1EFF, true)) return c + 1;
  if (in(0xFF21, 0xFF3A)) return c + 0x20;
  return c;
}

// Windows drops trailing dots and spaces from a name: "a." opens "a", so a
// name written that way is not the name it shows.
bool trimmedBySystem(std::string_view e) { return e.back() == '.' || e.back() == ' '; }

}  // namespace

char separatorOf(pathStyle s) { return s == pathStyle::kWindows ? '\\' : '/'; }

bool absolutePath(pathStyle s, std::string_view p) { return split(s, p).has_value(); }

std::string cleanPath(pathStyle s, std::string_view p) {
  auto parts = split(s, p);
  return parts ? join(s, *parts) : "";
}

bool VolumeRoot(pathStyle s, std::string_view p) {
  auto parts = split(s, p);
  return parts && parts->elements.empty();
}

std::string localPathAs(pathStyle s, std::string_view p) {
  auto parts = split(s, p);
  if (!parts || parts->elements.empty()) return "";
  // A share has no local form: its trust and identity are the server's.
  if (s == pathStyle::kWindows && parts->volume.size() != 2) return "";
  return join(s, *parts);
}

std::string parentPath(pathStyle s, std::string_view p) {
  auto parts = split(s, p);
  if (!parts) return "";
  if (!parts->elements.empty()) parts->elements.pop_back();
  return join(s, *parts);
}

std::string joinPath(pathStyle s, std::string_view dir, std::string_view name) {
  std::string out(dir);
  char sep = separatorOf(s);
  if (out.empty() || out.back() != sep) out += sep;
  out += name;
  return out;
}

bool withinAs(pathStyle s, std::string_view base, std::string_view target) {
  auto b = split(s, base), t = split(s, target);
  if (!b || !t || b->elements.size() > t->elements.size()) return false;
  if (s == pathStyle::kPosix)
    return std::equal(b->elements.begin(), b->elements.end(), t->elements.begin());
  if (!caseEqual(b->volume, t->volume)) return false;
  for (size_t i = 0; i < b->elements.size(); ++i)
    if (!caseEqual(b->elements[i], t->elements[i])) return false;
  for (size_t i = b->elements.size(); i < t->elements.size(); ++i) {
    const std::string& e = t->elements[i];
    // A colon names a data stream of the file or another drive; a device
    // name opens the device wherever it stands; a trimmed name opens
    // another file than it reads.
    if (e.find(':') != std::string::npos || deviceName(e) || trimmedBySystem(e)) return false;
  }
  return true;
}

bool deviceName(std::string_view element) {
  std::string_view stem = element.substr(0, element.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (auto name : kPlain)
    if (AsciiCaseEqual(stem, name)) return true;
  if (stem.size() < 4) return false;
  std::string_view head = stem.substr(0, 3), digit = stem.substr(3);
  if (!AsciiCaseEqual(head, "COM") && !AsciiCaseEqual(head, "LPT")) return false;
  // COM0-COM9 and the superscript digits ¹ ² ³, which the system reads as
  // digits too.
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\u00B9" ||
         digit == "\u00B2" || digit == "\u00B3";
}

bool caseEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (!ValidUtf8(a) || !ValidUtf8(b)) return false;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (foldCase(NextCodePoint(a, i)) != foldCase(NextCodePoint(b, j))) return false;
  return i == a.size() && j == b.size();
}

}  // namespace pellio::codex
