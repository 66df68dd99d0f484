/*
 * Ranks network interfaces, turns them into "ip:port" candidates and checks the sites of direct
 * mode. Candidates flow from directChoices through lanChoices, which orders interfaces by
 * lanPriority and keeps private IPv4 addresses; chooseLAN or directSite then picks one. directSite
 * passes typed and picked addresses alike through directAddress. The number parsers accept leading
 * zeros, so the functions that judge an address rebuild its text from the numbers and compare it
 * with the input; a new caller of parseV4 needs the same step.
 */
#include "companion/lan.h"

#include <algorithm>
#include <string>

#include "base/text.h"
#include "companion/console.h"

namespace pellio::companion {
namespace {

constexpr std::string_view kHttps = "https://";

// Adapters of containers, virtual machines and tunnels: a phone on the LAN
// cannot reach their addresses.
constexpr std::string_view kExcludedPrefixes[] = {
    "docker", "br-", "veth", "virbr", "vbox",    "vmnet",  "tun",       "tap",
    "utun",   "wg",  "zt",   "cni",   "flannel", "wintun", "本地连接*", "local area connection*"};
constexpr std::string_view kExcludedParts[] = {
    "wsl",       "hyper-v",   "hyperv",   "virtual",      "vmware", "vpn", "tunnel",
    "wireguard", "tailscale", "zerotier", "wi-fi direct", "虚拟",   "隧道"};
// Hardware address prefixes of virtual-machine adapters.
constexpr unsigned char kVirtualVendors[][3] = {{0x00, 0x15, 0x5D},
                                                {0x00, 0x0C, 0x29},
                                                {0x00, 0x50, 0x56},
                                                {0x08, 0x00, 0x27},
                                                {0x52, 0x54, 0x00}};

// Lowers ASCII letters only and leaves the bytes of multi-byte text alone, so the Chinese table
// entries match byte for byte, and new Latin entries must be written in lowercase.
std::string lowerTrimmed(std::string_view s) {
  std::string out(TrimUnicodeSpace(s));
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The mask keeps the high four bits of the second byte, so 172.16 to 172.31 pass: 31 is 0x1F and
// masks to 16, while 32 is 0x20 and stays 32.
bool privateV4(const std::array<uint8_t, 4>& a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

// The IPv4 form of a 4-byte address or an IPv4-mapped IPv6 address.
std::optional<std::array<uint8_t, 4>> asV4(std::string_view ip) {
  // Goes through uint8_t because plain char may be signed, and a 0xFF byte read as -1 would fail
  // the comparisons below.
  auto b = [&](size_t i) { return static_cast<uint8_t>(ip[i]); };
  if (ip.size() == 4) return std::array<uint8_t, 4>{b(0), b(1), b(2), b(3)};
  if (ip.size() != 16) return std::nullopt;
  // The mapped form is ten zero bytes, two 0xFF bytes, then the IPv4 address; other 16-byte
  // addresses give nothing.
  for (size_t i = 0; i < 10; ++i)
    if (b(i) != 0) return std::nullopt;
  if (b(10) != 0xFF || b(11) != 0xFF) return std::nullopt;
  return std::array<uint8_t, 4>{b(12), b(13), b(14), b(15)};
}

std::string v4Text(const std::array<uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

// Parses a decimal number of at most `max`; any other text fails.
std::optional<uint32_t> decimal(std::string_view s, uint32_t max) {
  // Ten digits stay below 10^10, so the 64-bit sum cannot overflow and the limit can be tested
  // once after the loop. Leading zeros pass: "007" gives 7.
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > max) return std::nullopt;
  return static_cast<uint32_t>(n);
}

// Dotted-quad IPv4 with decimal parts; the caller's canonical comparison
// refuses leading zeros and other spellings.
std::optional<std::array<uint8_t, 4>> parseV4(std::string_view s) {
  std::array<uint8_t, 4> a{};
  for (size_t i = 0; i < 4; ++i) {
    // The last part takes the whole remainder, so a surplus dot reaches decimal and fails there:
    // "1.2.3.4.5" leaves "4.5".
    size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos || dot > 3) return std::nullopt;
    auto part = decimal(s.substr(0, dot), 255);
    if (!part) return std::nullopt;
    a[i] = static_cast<uint8_t>(*part);
    s.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return a;
}

}  // namespace

bool privateOrLoopbackV4(std::string_view ip) {
  auto a = parseV4(ip);
  // parseV4 takes leading zeros; only the one spelling is an address here.
  return a && v4Text(*a) == ip && (privateV4(*a) || (*a)[0] == 127);
}

// The first matching test decides, so their order matters: exclusions, then virtual-machine
// hardware, then Wi-Fi names, then wired names. An "eth0" whose hardware address starts with
// 00:15:5D therefore gets 1 and not 3, which keeps it as a last resort.
int lanPriority(const platform::NetInterface& nic) {
  if (!nic.up || !nic.broadcast || !nic.running || nic.loopback || nic.pointToPoint) return 0;
  std::string name = lowerTrimmed(nic.name);
  // The '*' in two of the prefixes is a literal character: "local area connection* 2" is excluded
  // here, while "local area connection 2" goes on to the later tests.
  for (auto p : kExcludedPrefixes)
    if (name.starts_with(p)) return 0;
  for (auto p : kExcludedParts)
    if (contains(name, p)) return 0;
  if (nic.hardware.size() >= 3) {
    for (const auto& v : kVirtualVendors)
      if (std::equal(v, v + 3, reinterpret_cast<const unsigned char*>(nic.hardware.data())))
        return 1;
  }
  if (name.starts_with("wl") || contains(name, "wi-fi") || contains(name, "wifi") ||
      contains(name, "无线"))
    return 4;
  if (name.starts_with("en") || name.starts_with("eth") || name.starts_with("以太网")) return 3;
  return 2;
}

std::vector<std::string> lanChoices(const std::vector<platform::NetInterface>& nics,
                                    const addressLookup& addresses) {
  // Holds pointers into nics, which outlives this vector.
  std::vector<std::pair<int, const platform::NetInterface*>> ranked;
  for (const auto& n : nics) ranked.emplace_back(lanPriority(n), &n);
  // Stable, so interfaces of equal rank keep their order in nics.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (const auto& [rank, nic] : ranked) {
    if (rank < 1) continue;
    auto addrs = addresses(*nic);
    // A failed lookup drops this interface only; the others can still supply candidates.
    if (!addrs) continue;
    for (const auto& a : *addrs) {
      auto v4 = asV4(a.ip);
      // Only private IPv4 addresses are reachable by a phone on the same LAN
      // without exposing the service to the internet.
      if (!v4 || !privateV4(*v4)) continue;
      std::string candidate = v4Text(*v4) + ":" + std::to_string(kDirectPort);
      if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(candidate);
    }
  }
  return out;
}

std::vector<std::string> directChoices() {
  auto nics = platform::Interfaces();
  if (!nics) return {};
  return lanChoices(
      *nics, [](const platform::NetInterface& n) { return platform::InterfaceAddresses(n.index); });
}

const Error& errDirectAddressError() {
  static const Error e =
      Error::New("请指定电脑的内网 IPv4 和端口，例如 -direct 192.168.1.23:18859");
  return e;
}

Result<directEndpoint> directAddress(std::string_view site) {
  std::string_view rest = site;
  // A missing scheme is let through here and refused by the comparison at the end.
  if (rest.starts_with(kHttps)) rest.remove_prefix(kHttps.size());
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return Fail(errDirectAddressError());
  auto ip = parseV4(rest.substr(0, colon));
  // The limit keeps the later cast to uint16_t lossless. decimal accepts zero, so the port needs
  // its own test for it.
  auto port = decimal(rest.substr(colon + 1), 65535);
  if (!ip || !port || *port == 0) return Fail(errDirectAddressError());
  // Only this computer's LAN or loopback addresses: a public address would
  // put the direct service on the internet.
  if (!privateV4(*ip) && (*ip)[0] != 127) return Fail(errDirectAddressError());
  directEndpoint ep{*ip, static_cast<uint16_t>(*port), v4Text(*ip) + ":" + std::to_string(*port)};
  // One spelling per site, so the stored site and the pinned identity match.
  if (site != std::string(kHttps) + ep.text) return Fail(errDirectAddressError());
  return ep;
}

Result<std::string> directSite(std::string_view value,
                               const std::function<std::vector<std::string>()>& choices) {
  std::string address(value);
  if (value == "auto") {
    auto list = choices();
    if (list.empty()) {
      static const Error kNone =
          Error::New("未找到可用的局域网 IPv4。请连接 Wi-Fi 或网线，或改用中继");
      return Fail(kNone);
    }
    address = list.front();
  }
  std::string site = std::string(kHttps) + address;
  if (auto ep = directAddress(site); !ep) return Fail(ep.error());
  return site;
}

Result<std::string> directSite(std::string_view value) { return directSite(value, directChoices); }

// ctx and candidates are taken by value, so they survive the suspensions; con is a reference and
// must outlive the coroutine. The result has no scheme yet.
awaitable<Result<std::string>> chooseLAN(ContextPtr ctx, console& con,
                                         std::vector<std::string> candidates) {
  if (candidates.empty()) {
    static const Error kNone =
        Error::New("没有找到可用的局域网地址，请使用默认中继，或连接 Wi-Fi 后再试");
    co_return Fail(kNone);
  }
  if (candidates.size() == 1) co_return candidates.front();
  con.line("选择手机可访问的电脑网卡地址");
  for (size_t i = 0; i < candidates.size(); ++i)
    con.out().Write("  " + std::to_string(i + 1) + ". " + candidates[i] + "\n");
  for (;;) {
    auto answer = co_await con.ask(ctx, "输入序号，回车选择 1 > ", false);
    // A failed prompt ends the choice instead of asking again.
    if (!answer) co_return Fail(answer.error());
    if (answer->empty()) co_return candidates.front();
    // The list size is the upper limit, and the extra test refuses 0, which decimal accepts. With
    // three candidates "3" gives index 2, while "0", "4" or other text asks again.
    if (auto n = decimal(*answer, static_cast<uint32_t>(candidates.size())); n && *n >= 1)
      co_return candidates[*n - 1];
  }
}

}  // namespace pellio::companion
