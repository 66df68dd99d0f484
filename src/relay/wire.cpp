/*
 * Builds the status line and fields in one string, reserved up front so that a typical header
 * needs no regrowth.
 */
#include "relay/wire.h"

#include <charconv>

namespace pellio::relay {

// Room for the status line and the security headers every answer carries.
constexpr size_t kTypicalHeaderBytes = 384;

std::string HeaderBytes(const boost::beast::http::response_header<>& res) {
  std::string out;
  out.reserve(kTypicalHeaderBytes);
  out += "HTTP/";
  // Beast keeps the version as ten times major plus minor: 11 gives "1.1".
  out += static_cast<char>('0' + res.version() / 10);
  out += '.';
  out += static_cast<char>('0' + res.version() % 10);
  out += ' ';
  char code[8];
  auto end = std::to_chars(code, code + sizeof code, res.result_int()).ptr;
  out.append(code, end);
  out += ' ';
  out += res.reason();
  out += "\r\n";
  // A field name that occurs twice gets two lines.
  for (const auto& field : res) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace pellio::relay
