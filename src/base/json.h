// JSON output rules shared by every module that writes JSON for a peer.
#pragma once

#include <boost/json/value.hpp>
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
std::string EscapeHtmlInJson(std::string_view s);

}  // namespace pellio
