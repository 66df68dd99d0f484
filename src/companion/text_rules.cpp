// The text rules of the pairing record: clean text, device names and relay
// origins.
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cstdint>

#include "base/ip.h"
#include "base/origin.h"
#include "base/text.h"
#include "companion/state.h"
#include "link/frame.h"

namespace pellio::companion {
namespace {

constexpr size_t kMaxOriginBytes = 2048;

const Error& errOriginError() {
  static const Error e =
      Error::New("请填写中继域名或 HTTPS 地址，不要带路径或参数。本机测试可用回环 HTTP 地址");
  return e;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isLoopbackLiteral(std::string_view host) {
  auto a = ParseAddress(host);
  if (!a) return false;
  if (a->is_v6() && a->to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a->to_v6()).is_loopback();
  }
  return a->is_loopback();
}

}  // namespace

bool cleanText(std::string_view text) {
  if (!ValidUtf8(text)) return false;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = NextCodePoint(text, i);
    if (IsControlChar(cp) || IsFormatChar(cp) || cp == 0x2028 || cp == 0x2029) return false;
  }
  return true;
}

bool validName(std::string_view text) {
  // The connector also keeps line separators out, as from all its texts.
  return link::ValidDeviceName(text) && cleanText(text);
}

Result<std::string> origin(std::string_view raw) {
  std::string_view text = TrimUnicodeSpace(raw);
  if (text.empty() || text.size() > kMaxOriginBytes || !cleanText(text))
    return Fail(errOriginError());
  std::string url(text);
  if (url.find("://") == std::string::npos) url = "https://" + url;
  // The one "/" that browsers show after the host means nothing.
  if (url.ends_with('/') && url.find('/', url.find("://") + 3) == url.size() - 1) url.pop_back();
  // Queries, fragments, escapes, user information and paths are refused
  // here: they would let one text mean different hosts to different parsers,
  // or show the user one host and connect to another.
  auto o = ParseOrigin(url);
  if (!o) return Fail(errOriginError());

  std::string scheme = lower(o->scheme);
  // Plain HTTP would expose the pairing to the network; it is only for a
  // relay on this computer.
  if (scheme == "http") {
    std::string host = lower(o->host);
    if (host != "localhost" && !isLoopbackLiteral(host)) return Fail(errOriginError());
  } else if (scheme != "https") {
    return Fail(errOriginError());
  }
  return scheme + "://" + lower(o->authority);
}

}  // namespace pellio::companion
