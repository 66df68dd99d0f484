// UTF-8 text rules shared by every module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellio {

// The marker appended to every text that Shorten() cut.
inline constexpr std::string_view kShortenedSuffix = "…（已截短，可在电脑查看全文）";

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values past
// U+10FFFF).
bool ValidUtf8(std::string_view s);

// `s` with every byte that does not form UTF-8 replaced by U+FFFD, one per
// offending byte, so that no peer's strict reader refuses a whole message for
// one field. Valid text comes back unchanged.
std::string ToValidUtf8(std::string_view s);

// Number of code points in `s`. REQUIRES: ValidUtf8(s).
size_t CodePoints(std::string_view s);

// The longest prefix of `s` of at most `max_bytes` bytes that does not split a
// UTF-8 character.
std::string_view Utf8Prefix(std::string_view s, size_t max_bytes);

// `s` unchanged when it has at most `limit_bytes` bytes; otherwise its
// Utf8Prefix of `limit_bytes` followed by kShortenedSuffix.
std::string Shorten(std::string_view s, size_t limit_bytes);

// Lowercase hexadecimal of `bytes`.
std::string Hex(std::string_view bytes);

// True when `a` and `b` are equal once ASCII letters are folded to lower
// case; every other byte must match exactly.
bool AsciiCaseEqual(std::string_view a, std::string_view b);

// Strips ASCII white space (space, tab, CR, LF, VT, FF) from both ends.
std::string_view TrimSpace(std::string_view s);

// Strips Unicode white space (isUnicodeSpace: the ideographic space and the
// no-break space too, which a user's text may hold) from both ends; text
// that is not valid UTF-8 loses only its ASCII white space.
std::string_view TrimUnicodeSpace(std::string_view s);

// Decodes the code point at s[i] and advances i. REQUIRES: ValidUtf8(s).
char32_t NextCodePoint(std::string_view s, size_t& i);

// Code point classes that the text rules of names and records refuse or
// trim: C0 and C1 controls (and DEL), the general category Cf (format
// characters: invisible marks and direction overrides), and Unicode white
// space.
bool IsControlChar(char32_t cp);
bool IsFormatChar(char32_t cp);
bool isUnicodeSpace(char32_t cp);

}  // namespace pellio
