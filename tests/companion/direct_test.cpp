// LAN direct mode apart from the network: the TLS identity and its checks,
// and the two local servers' rules on what a request may be.
#include "companion/direct.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "companion/foundation_util.h"
#include "companion/session.h"
#include "crypto/certificate.h"

namespace pellio::companion {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Tests the direct mode from the inside out. First tlsIdentity() creates, reuses or refuses the
// certificate kept in a state, and OpenSSL reads the result back. Then the rules for the
// phone-facing and the computer-facing server are run over tables of requests, without sockets.
// Last, the service is started on loopback ports with its own I/O thread. The state is passed by
// reference throughout, so a new identity shows up in the caller's copy.
directEndpoint At(std::string_view site) { return *directAddress(site); }

// Leaves the certificate and the key empty, which is what lets tlsIdentity() create them. Tests
// that need a paired state set Owner to a non-zero value.
state Unpaired(std::string site = "https://192.168.1.23:18859") {
  state s;
  s.Version = 2;
  s.Server = std::move(site);
  s.Name = "书房电脑";
  s.ID = "0123456789abcdef0123456789abcdef";
  s.Secret = std::string(64, 'a');
  s.Direct = true;
  return s;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<X509, X509Free> Parse(const std::string& der) {
  // d2i_X509() moves the pointer it is given past the bytes it has read, hence the local copy. It
  // returns null for data it cannot parse.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

TEST(TlsIdentity, NewPairingGetsAPinnableServerCertificate) {
  state s = Unpaired();
  auto id = tlsIdentity(s, At(s.Server));
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->chain, s.Certificate);
  EXPECT_EQ(id->privateKey, s.PrivateKey);
  // What the phone pins is what the server presents.
  EXPECT_EQ(
      connectionString(s, "000000000042"),
      "https://192.168.1.23:18859#sha256=" + Hex(crypto::Sha256(id->chain)) + "&code=000000000042");

  auto x = Parse(s.Certificate);
  ASSERT_TRUE(x);
  X509_NAME* subject = X509_get_subject_name(x.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Pellio");
  // Subject and issuer are equal, as in a self-signed certificate. The address must match as an IP
  // entry and not as a host name.
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x.get())), 0);
  EXPECT_EQ(X509_check_ip_asc(x.get(), "192.168.1.23", 0), 1);
  EXPECT_EQ(X509_check_host(x.get(), "192.168.1.23", 0, 0, nullptr), 0);  // no DNS names
  // OpenSSL returns all bits set when the extension is absent. Comparing for equality therefore
  // demands that the extension is there and that it allows nothing else.
  EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(x.get()), 0);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
  EXPECT_GT(serial->length, 0);
  EXPECT_EQ(serial->type, V_ASN1_INTEGER);  // positive
  int days = 0, secs = 0;
  ASSERT_TRUE(
      ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())));
  // Five calendar years and the day it starts early.
  EXPECT_GE(days, 5 * 365 + 1 + 1);
  EXPECT_LE(days, 5 * 365 + 2 + 1);

  // The next start reuses it.
  std::string first = s.Certificate;
  // The state now holds the identity made above, so this call takes the path for a stored one and
  // must leave it unchanged.
  auto again = tlsIdentity(s, At(s.Server));
  ASSERT_TRUE(again);
  EXPECT_EQ(s.Certificate, first);
}

TEST(TlsIdentity, ABrokenStoredIdentityStopsTheStartAndIsKept) {
  auto now = system_clock::now();
  std::array<uint8_t, 4> lan{192, 168, 1, 23};
  // Both identities are for the same address and time and differ in their keys, so joining the
  // certificate of one to the key of the other breaks nothing but that match.
  auto good = *crypto::NewSelfSigned("Pellio", lan, now);
  auto other = *crypto::NewSelfSigned("Pellio", lan, now);
  struct Case {
    const char* what;
    crypto::ServerIdentity stored;
    std::string site;
    system_clock::time_point at;
  };
  // Each case spoils one property. 5 * 366 days are 1830, beyond the 1828 a certificate can last,
  // and 48 hours back is before its start one day early. A single extra byte after the certificate
  // is enough for a refusal.
  std::vector<Case> cases = {
      {"expired", good, "https://192.168.1.23:18859", now + 5 * 366 * 24h},
      {"not yet valid", good, "https://192.168.1.23:18859", now - 48h},
      {"another address", good, "https://192.168.1.24:18859", now},
      {"key of another certificate",
       {good.certificate, other.privateKey},
       "https://192.168.1.23:18859",
       now},
      {"certificate bytes damaged",
       {good.certificate.substr(1), good.privateKey},
       "https://192.168.1.23:18859",
       now},
      {"trailing bytes",
       {good.certificate + "x", good.privateKey},
       "https://192.168.1.23:18859",
       now},
      {"key not SEC 1", {good.certificate, "junk"}, "https://192.168.1.23:18859", now},
  };
  for (const auto& c : cases) {
    // An unpaired state is refused just like a paired one: an identity is created only where none
    // is stored, never in place of a bad one.
    for (int64_t owner : {int64_t{0}, int64_t{42}}) {
      SCOPED_TRACE(std::string(c.what) + (owner ? " (paired)" : " (unpaired)"));
      state s = Unpaired(c.site);
      s.Owner = owner;
      s.Certificate = c.stored.certificate;
      s.PrivateKey = c.stored.privateKey;
      auto id = tlsIdentity(s, At(c.site), c.at);
      ASSERT_FALSE(id);
      EXPECT_TRUE(id.error().Is(errDirectCertificateError()));
      EXPECT_EQ(id.error().Text(), "本机直连证书无效或已过期，请用 -reset 重新配对");
      // The pairing the phone pinned is never replaced behind its back.
      EXPECT_EQ(s.Certificate, c.stored.certificate);
      EXPECT_EQ(s.PrivateKey, c.stored.privateKey);
    }
  }
  // A good one holds on its last day, and the loopback address works too.
  state s = Unpaired();
  s.Certificate = good.certificate;
  s.PrivateKey = good.privateKey;
  EXPECT_TRUE(tlsIdentity(s, At(s.Server), now + 5 * 365 * 24h));
  state loop = Unpaired("https://127.0.0.1:18859");
  EXPECT_TRUE(tlsIdentity(loop, At(loop.Server)));
}

TEST(TlsIdentity, APairedStateWithoutCertificateGetsNone) {
  // A paired phone has pinned a certificate already, so a newly made one could not match it. The
  // start fails, and the state must stay without a certificate.
  state s = Unpaired();
  s.Owner = 42;
  auto id = tlsIdentity(s, At(s.Server));
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Is(errDirectCertificateError()));
  EXPECT_TRUE(s.Certificate.empty());
}

TEST(DirectRules, HostNamesTheLanServer) {
  auto lan = At("https://192.168.1.23:18859");
  // 443 is the default port of https, so a Host without a port names this server but not the one
  // on 18859. The last check uses an address that is a prefix of the real one, which a comparison
  // of beginnings would let through.
  auto lan443 = At("https://192.168.1.23:443");
  EXPECT_TRUE(directHost(lan, "192.168.1.23:18859"));
  EXPECT_FALSE(directHost(lan, "192.168.1.23"));
  EXPECT_FALSE(directHost(lan, "192.168.1.23:18860"));
  EXPECT_FALSE(directHost(lan, "evil.example:18859"));
  EXPECT_FALSE(directHost(lan, ""));
  EXPECT_TRUE(directHost(lan443, "192.168.1.23"));
  EXPECT_TRUE(directHost(lan443, "192.168.1.23:443"));
  EXPECT_FALSE(directHost(lan443, "192.168.1.2"));
}

TEST(DirectRules, PhoneFacingServer) {
  auto lan = At("https://192.168.1.23:18859");
  auto req = [](std::string target, std::string host, std::string peer, bool upgrade = false) {
    relay::ListenOptions::Request r;
    r.method = "POST";
    r.target = std::move(target);
    r.host = std::move(host);
    r.peerIP = std::move(peer);
    r.hasUpgrade = upgrade;
    return r;
  };
  const std::string host = "192.168.1.23:18859";
  struct Case {
    const char* what;
    relay::ListenOptions::Request r;
    bool allowed;
  };
  std::vector<Case> cases = {
      {"phone on the LAN", req("/mobile/api/call", host, "192.168.1.50"), true},
      {"health", req("/mobile/health", host, "10.1.2.3"), true},
      {"172.16/12", req("/mobile/api/call", host, "172.31.0.9"), true},
      {"loopback", req("/mobile/api/call", host, "127.0.0.1"), true},
      {"public peer", req("/mobile/api/call", host, "203.0.113.7"), false},
      {"just outside 172.16/12", req("/mobile/api/call", host, "172.32.0.1"), false},
      {"link-local", req("/mobile/api/call", host, "169.254.1.1"), false},
      {"IPv6 peer", req("/mobile/api/call", host, "fd00::1"), false},
      {"unparsable peer", req("/mobile/api/call", host, ""), false},
      {"foreign Host", req("/mobile/api/call", "rebound.example:18859", "192.168.1.50"), false},
      {"Host without port", req("/mobile/api/call", "192.168.1.23", "192.168.1.50"), false},
      {"computer socket", req("/mobile/api/connect", host, "192.168.1.50"), false},
      {"computer socket with query", req("/mobile/api/connect?x=1", host, "192.168.1.50"), false},
      {"computer socket upgrading", req("/mobile/api/connect", host, "127.0.0.1", true), false},
      {"upgrade elsewhere", req("/mobile/health", host, "192.168.1.50", true), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(phoneRequestAllowed(lan, c.r), c.allowed) << c.what;
  }
}

TEST(DirectRules, ComputerFacingServer) {
  auto lan = At("https://192.168.1.23:18859");
  const std::string loop = "127.0.0.1:40001";
  auto req = [](std::string target, std::string host, bool origin = false) {
    relay::ListenOptions::Request r;
    r.method = "GET";
    r.target = std::move(target);
    r.host = std::move(host);
    r.hasOrigin = origin;
    r.peerIP = "127.0.0.1";
    return r;
  };
  // Not const, because a request that passes has its Host rewritten from the loopback port to the
  // LAN address.
  auto ok = req("/mobile/api/connect", loop);
  EXPECT_TRUE(computerRequestAllowed(lan, loop, ok));
  EXPECT_EQ(ok.host, "192.168.1.23:18859");  // what the hub serves

  struct Case {
    const char* what;
    relay::ListenOptions::Request r;
  };
  // Target and Host must match exactly. Even "localhost" is refused, although it usually means the
  // same address, and a bare "?a" after the path is enough to fail.
  std::vector<Case> refused = {
      {"health", req("/mobile/health", loop)},
      {"API", req("/mobile/api/call", loop)},
      {"query", req("/mobile/api/connect?a", loop)},
      {"Origin", req("/mobile/api/connect", loop, true)},
      {"localhost", req("/mobile/api/connect", "localhost:40001")},
      {"other port", req("/mobile/api/connect", "127.0.0.1:40002")},
      {"no Host", req("/mobile/api/connect", "")},
  };
  for (auto& c : refused) {
    EXPECT_FALSE(computerRequestAllowed(lan, loop, c.r)) << c.what;
  }
  // Before the port is known nothing passes.
  auto early = req("/mobile/api/connect", "");
  EXPECT_FALSE(computerRequestAllowed(lan, "", early));
}

// ---------------------------------------------------------------------------
// The service on real sockets, with the loopback address as its "LAN".

namespace start_tests {

namespace fs = std::filesystem;
using asio::ip::tcp;

size_t OpenDescriptors() {
  size_t n = 0;
  // The directory being read takes up a descriptor itself. It is in both counts, before and after,
  // and so cancels out.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Sends `request` to 127.0.0.1:`port` and returns the whole answer.
std::string Raw(uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(request));
  std::string out;
  boost::system::error_code ec;
  char buf[4096];
  // Reads until the server closes the connection, so the request has to ask for "Connection:
  // close"; otherwise this could wait for as long as the connection stays open.
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

class DirectStart : public ::testing::Test {
 protected:
  // The work guard keeps run() from returning while nothing is pending. Both io_ and guard_ are
  // declared before thread_, so they exist when the thread starts.
  DirectStart() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~DirectStart() override {
    // The service goes first, while its I/O thread still runs. The thread has to be joined before
    // the members are destroyed, because destroying a joinable std::thread ends the program.
    svc_.reset();
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  Result<std::unique_ptr<directService>> Start(state& s) {
    return directService::start(io_.get_executor(), dir_ / "companion.state", s);
  }

  fixture::TempDir dir_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::unique_ptr<directService> svc_;
};

TEST_F(DirectStart, ATakenLanPortStopsTheStartAndLeavesNothingOpen) {
  asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor stays open to the end of the test,
  // which keeps that port taken while the service tries to open it.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = taken.local_endpoint().port();
  state s = Unpaired("https://127.0.0.1:" + std::to_string(port));
  {
    // The service's io_context makes its reactor's descriptors with its
    // first socket; they are no listener.
    tcp::socket warm(io_);
    warm.open(tcp::v4());
  }
  size_t before = OpenDescriptors();
  auto svc = Start(s);
  ASSERT_FALSE(svc);
  EXPECT_TRUE(svc.error().Is(errDirectListenError()));
  EXPECT_EQ(svc.error().Text(),
            "无法打开局域网地址，请检查本机 IP 和端口占用。已配对设备更换地址时请用 -reset "
            "重新配对");
  // Neither listener is left behind (the registry file is read and closed).
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(DirectStart, AnUnreadableRegistryGetsTheRegistryMessage) {
  state s = Unpaired("https://127.0.0.1:1");
  // A directory in the place of the registry file makes reading fail for every user, root
  // included, which file permissions would not.
  fs::create_directories(dir_ / "companion.state.devices.json");
  auto svc = Start(s);
  ASSERT_FALSE(svc);
  EXPECT_TRUE(svc.error().Is(errDirectRegistryError()));

  // The broken registry is still in place, yet the address error is reported: the address is
  // checked before the registry is read.
  state bad = Unpaired("https://127.0.0.1");  // no port
  auto refused = Start(bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(errDirectAddressError()));
}

TEST_F(DirectStart, TheLoopbackServerCarriesOnlyTheComputerSocket) {
  // The acceptor is closed when the lambda returns, so the port it was given is free again for the
  // service.
  state s = Unpaired("https://127.0.0.1:" + std::to_string([] {
                       asio::io_context io;
                       tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
                       return a.local_endpoint().port();
                     }()));
  auto svc = Start(s);
  ASSERT_TRUE(svc) << svc.error().Text();
  // Handing the service to the fixture makes its destructor end it before the I/O thread stops.
  svc_ = std::move(*svc);
  const std::string& origin = svc_->socket();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:"));
  std::string host = origin.substr(7);
  auto port = static_cast<uint16_t>(std::stoi(host.substr(host.find(':') + 1)));
  auto get = [&](std::string path, std::string headers) {
    return Raw(port, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers +
                         "Connection: close\r\n\r\n");
  };
  constexpr std::string_view k404 = "HTTP/1.1 404";
  EXPECT_TRUE(get("/mobile/api/connect", "Origin: http://127.0.0.1\r\n").starts_with(k404));
  EXPECT_TRUE(get("/mobile/health", "").starts_with(k404));
  EXPECT_NE(get("/mobile/health", "").find("404 page not found"), std::string::npos);
  // Through the gate, the hub itself answers: this is no upgrade.
  EXPECT_TRUE(get("/mobile/api/connect", "").starts_with("HTTP/1.1 426"))
      << get("/mobile/api/connect", "");
  // The state now holds the identity the phone-facing server presents.
  EXPECT_FALSE(s.Certificate.empty());
}

}  // namespace start_tests

}  // namespace
}  // namespace pellio::companion
