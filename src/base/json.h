// JSON output rules shared by every module that writes JSON for a peer.
#pragma once

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellio {

namespace json = boost::json;

// Serialises `v` compactly. Fails when `v` holds a non-finite number, which
// has no JSON form. With `escape_html`, every '<', '>' and '&' inside strings
// (keys included) is written as \u003c, \u003e, \u0026.
Result<std::string> WriteJson(const json::value& v, bool escape_html = true);

// Replaces '<', '>' and '&' in the already serialised JSON text `s` by their
// \u escapes. Safe on any valid JSON text: outside strings these bytes cannot
// occur.
std::string escapeHtmlInJson(std::string_view s);

// Appends `s` as a JSON string: escaped as WriteJson escapes, the HTML
// characters included, for writers that build their text directly.
// REQUIRES: ValidUtf8(s).
void AppendJsonString(std::string& out, std::string_view s);

// Parses `text` as one JSON value, as strictly as json::parse does (no
// trailing data, comments, invalid UTF-8 or non-JSON literals), and also
// refuses an object that names a key twice. json::parse keeps the last copy
// of a repeated key, while a check made by another reader (a proxy, the
// phone's own parser) may have seen the first: `{"owner":5,"owner":0}` must
// not mean one thing to one reader and another to the next. Keys count as
// the same after their escapes are decoded.
// On failure returns null and sets `ec` (errDuplicateKey() for a repeated key).
json::value ParseJson(std::string_view text, boost::system::error_code& ec,
                      json::storage_ptr sp = {}, const json::parse_options& opt = {});

// The error ParseJson reports for a key named twice in one object.
const boost::system::error_code& errDuplicateKey();

// Memory for parsing one short-lived JSON value: a buffer inside the arena,
// then the heap, all given back at once, so that parsing a small message
// costs no allocation per string. Values parsed with `Storage()` must not
// outlive the arena. Not copyable; one thread at a time.
class ParseArena {
 public:
  ParseArena() = default;
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;
  json::storage_ptr Storage() { return json::storage_ptr(&resource_); }

 private:
  static constexpr size_t kBufferBytes = 4096;
  alignas(std::max_align_t) unsigned char buffer_[kBufferBytes];
  json::monotonic_resource resource_{buffer_, sizeof buffer_};
};

}  // namespace pellio
