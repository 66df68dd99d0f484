// The phones' API as the relay's front hands it a request: the header checks
// (method, Origin, content type, Authorization, the claim rate by address)
// and the body's strict frame. Input: six lines (method; Origins, Authorizations
// and X-Real-IPs each split at '|', none when empty; content type; peer
// address), then the body. An admitted body never speaks for an owner or
// carries a secret, and stays within its method's limit.
#include "relay/api.h"

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scratch.h"

namespace {

using namespace pellio;

std::string_view TakeLine(std::string_view& in) {
  size_t end = in.find('\n');
  std::string_view line = in.substr(0, end);
  in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
  return line;
}

std::vector<std::string_view> Split(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    size_t bar = line.find('|');
    out.push_back(line.substr(0, bar));
    line.remove_prefix(bar == std::string_view::npos ? line.size() : bar + 1);
  }
  return out;
}

relay::phoneApi& TheApi() {
  // Made before the API, so it is removed after it.
  static const fuzz::Scratch dir("api");
  static relay::phoneApi* api = [] {
    auto hub = relay::Hub::New((dir.path() / "devices.json").string());
    if (!hub) __builtin_trap();
    return new relay::phoneApi("https://relay.example", true, *hub);
  }();
  return *api;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  relay::apiRequest r;
  r.method = TakeLine(in);
  r.origins = Split(TakeLine(in));
  r.contentType = TakeLine(in);
  r.authorizations = Split(TakeLine(in));
  r.realIPs = Split(TakeLine(in));
  boost::system::error_code ec;
  r.peer = asio::ip::make_address(std::string(TakeLine(in)), ec);
  if (ec) r.peer = asio::ip::make_address("127.0.0.1");
  auto admitted = TheApi().admit(r);
  auto* a = std::get_if<relay::apiAdmitted>(&admitted);
  if (a == nullptr || in.size() > a->bodyLimit) return 0;
  auto decoded = relay::phoneApi::decode(std::string(in));
  if (auto* f = std::get_if<link::Frame>(&decoded)) {
    if (f->Owner != 0 || !f->Secret.empty()) __builtin_trap();
  }
  return 0;
}
