/*
 * Checks, repairs, measures, cuts and trims text held as UTF-8 bytes, and classifies single code
 * points. Validation and repair share one strict sequence check, while decoding does no checking
 * of its own and relies on text that was validated first. Every function works on its arguments
 * alone; those that return a view point into the caller's bytes, which must outlive it.
 */
#include "base/text.h"

#include <cstdint>
#include <cstring>

namespace pellio {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 if it is malformed.
size_t sequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms, so two-byte leads begin at C2. Only the second byte
  // ever has a narrower range, held in `lo` and `hi`.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  // Must come before any read past the lead byte: it refuses a sequence cut off by the end of the
  // text.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

bool ValidUtf8(std::string_view s) {
  // Most texts checked here are ASCII (Base64 boxes of tens of kilobytes
  // among them), so eight bytes without a high bit are passed at once.
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  for (size_t i = 0; i < s.size();) {
    uint64_t word;
    if (i + sizeof word <= s.size()) {
      // `i` may stand at any offset after a multi-byte character, so the word is copied rather
      // than read through a cast pointer. The mask is the same for each byte, so byte order does
      // not matter.
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += sizeof word;
        continue;
      }
    }
    size_t n = sequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  if (ValidUtf8(s)) return std::string(s);
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t n = sequenceLength(s, i);
    if (n == 0) {
      // One replacement per bad byte, then a fresh start at the next: a truncated E2 82 becomes
      // two replacement characters.
      out += kReplacement;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Counts the bytes that are not continuation bytes (10xxxxxx), which equals the number of
// characters only in valid UTF-8.
size_t CodePoints(std::string_view s) {
  size_t count = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string_view Utf8Prefix(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[end] is the first byte left out, and exists because `s` is longer than `max_bytes`. With 61
  // C3 A9 and a limit of 2, s[2] is a continuation byte, so `end` drops to 1 and only "a" remains.
  size_t end = max_bytes;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// The suffix comes on top of the limit, so a shortened result can be longer than `limit_bytes`.
std::string Shorten(std::string_view s, size_t limit_bytes) {
  if (s.size() <= limit_bytes) return std::string(s);
  std::string out(Utf8Prefix(s, limit_bytes));
  out += kShortenedSuffix;
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

// Only A to Z are folded; bytes from 0x80 up must match exactly.
bool AsciiCaseEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool IsControlChar(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool IsFormatChar(char32_t cp) {
  struct range {
    char32_t lo, hi;
  };
  static constexpr range kFormat[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  // Both ends of a range are included.
  for (const auto& r : kFormat) {
    if (cp >= r.lo && cp <= r.hi) return true;
  }
  return false;
}

bool isUnicodeSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// REQUIRES: i < s.size(), at the start of a well-formed sequence. Moves `i` past the character it
// returns.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return s[i++];
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // The mask keeps the lead byte's payload bits. For E2 82 AC, n is 3 and the mask 0x0F: 0x2, then
  // 0x82, then 0x20AC.
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  i += n;
  return cp;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  // Decoding needs valid sequences, so malformed text is trimmed of ASCII space only.
  if (!ValidUtf8(s)) return TrimSpace(s);
  size_t start = 0;
  while (start < s.size()) {
    size_t j = start;
    if (!isUnicodeSpace(NextCodePoint(s, j))) break;
    start = j;
  }
  // `end` follows the last non-space character seen, so inner spaces stay: "a b " moves it to 1,
  // then 3. Text of spaces alone leaves it at `start`, giving an empty view.
  size_t end = start;
  for (size_t j = start; j < s.size();) {
    if (!isUnicodeSpace(NextCodePoint(s, j))) end = j;
  }
  return s.substr(start, end - start);
}

}  // namespace pellio
