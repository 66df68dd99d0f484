/*
 * Writes a message header into one string: each HeaderBytes overload puts down its own start line,
 * then appendFields adds the fields and the closing blank line.
 */
#include "base/http_wire.h"

#include <charconv>

namespace pellio {
namespace {

namespace http = boost::beast::http;

// Room for the start line and the fields a typical message carries.
constexpr size_t kTypicalHeaderBytes = 384;

void appendVersion(std::string& out, unsigned version) {
  out += "HTTP/";
  // Beast keeps the version as major times ten plus minor, so 11 gives "1.1".
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
}

void appendFields(std::string& out, const http::fields& fields) {
  for (const auto& field : fields) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  // Written even when there are no fields, since this empty line ends the header.
  out += "\r\n";
}

}  // namespace

std::string HeaderBytes(const http::response_header<>& res) {
  std::string out;
  out.reserve(kTypicalHeaderBytes);
  appendVersion(out, res.version());
  out += ' ';
  char code[8];
  // to_chars adds no terminating null, so the append below stops at `end`.
  auto end = std::to_chars(code, code + sizeof code, res.result_int()).ptr;
  out.append(code, end);
  out += ' ';
  out += res.reason();
  out += "\r\n";
  appendFields(out, res);
  return out;
}

std::string HeaderBytes(const http::request_header<>& req) {
  std::string out;
  out.reserve(kTypicalHeaderBytes);
  out += req.method_string();
  out += ' ';
  out += req.target();
  out += ' ';
  appendVersion(out, req.version());
  out += "\r\n";
  appendFields(out, req);
  return out;
}

}  // namespace pellio
