// The HTTP front: the wrapper's path rules, the API's checks in their order,
// the per-address claim limit and the origin rule.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "relay/harness.h"
#include "relay/static_site.h"

namespace pellio::relay {
namespace {

using namespace std::chrono_literals;
using fixture::FakeClock;
using fixture::HttpAnswer;
using fixture::RawHttp;
using fixture::TempDir;
using fixture::TestHub;
using fixture::TestPhone;

constexpr const char* kFrontSite = "https://203.0.113.7:443";

std::string Token() { return std::string(kTokenPrefix) + std::string(64, 'a'); }

// A "devices" request whose header passes every check; `rest` ends the
// header and may begin the body.
std::string DevicesRequest(const std::string& rest) {
  return "POST /mobile/api/devices HTTP/1.1\r\nHost: x\r\nOrigin: " + std::string(kFrontSite) +
         "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + Token() + "\r\n" + rest;
}

class FrontTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(false); }
  void Start(bool proxy) {
    hub_.reset();
    Options o;
    o.Site = kFrontSite;
    o.Store = (tmp_.Path() / "devices.json").string();
    o.Web = (tmp_.Path() / "web").string();
    o.Downloads = (tmp_.Path() / "dl").string();
    o.ProxyIP = proxy;
    o.timing.now = clock_.fn();
    std::filesystem::create_directories(o.Web);
    std::filesystem::create_directories(o.Downloads);
    o.files = staticSite(o.Web, o.Downloads);
    std::ofstream(o.Web + "/index.html") << "<html>hi</html>";
    std::ofstream(o.Downloads + "/SHA256SUMS") << "abc  file\n";
    hub_ = std::make_unique<TestHub>(o);
    ASSERT_TRUE(hub_->ok());
  }
  HttpAnswer Get(const std::string& target) {
    return RawHttp(hub_->port(),
                   "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }

  TempDir tmp_;
  FakeClock clock_;
  std::unique_ptr<TestHub> hub_;
};

TEST_F(FrontTest, WrapperRulesAndSecurityHeaders) {
  struct Case {
    std::string target;
    int want;
  };
  const Case cases[] = {
      {"/mobile/health", 200},
      {"/mobile/health?", 400},
      {"/mobile/health?a=1", 400},
      {"/mobile/%68ealth", 400},
      {"/mobile%2Fhealth", 400},
      {"//mobile/health", 400},
      {"/mobile//health", 400},
      {"/mobile/he%zzlth", 400},
      {"/nothing", 404},
      {"/mobile/api/claim", 405},
      {"/", 200},
      {"/mobile/", 200},
      {"/mobile/app.css", 404},
      {"/mobile/downloads/SHA256SUMS", 200},
      {"/mobile/downloads/other", 404},
  };
  for (const auto& c : cases) {
    auto a = Get(c.target);
    EXPECT_EQ(a.status, c.want) << c.target;
    EXPECT_EQ(a.headers["X-Content-Type-Options"], "nosniff") << c.target;
    EXPECT_EQ(a.headers["Referrer-Policy"], "no-referrer") << c.target;
    EXPECT_EQ(a.headers["X-Frame-Options"], "DENY") << c.target;
    EXPECT_EQ(a.headers["Cache-Control"], "no-store") << c.target;
    EXPECT_EQ(a.headers["Content-Security-Policy"],
              "default-src 'self'; object-src 'none'; frame-ancestors 'none'; base-uri 'none'; "
              "form-action 'none'")
        << c.target;
    if (c.want == 400) {
      EXPECT_EQ(a.body, "") << c.target;
    }
  }
  auto health = Get("/mobile/health");
  EXPECT_EQ(health.body, "{\"ok\":true}\n");
  EXPECT_EQ(health.headers["Content-Type"], "application/json");
  auto sums = Get("/mobile/downloads/SHA256SUMS");
  EXPECT_EQ(sums.body, "abc  file\n");
  EXPECT_EQ(sums.headers["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(sums.headers["Content-Disposition"], "attachment; filename=SHA256SUMS");
}

// Appends what `sock` receives to `got` until the hub closes the connection;
// false when it has not closed it within 10 s.
bool UntilClosed(asio::io_context& ioc, asio::ip::tcp::socket& sock, std::string& got) {
  bool closed = false;
  std::array<char, 4096> chunk;
  std::function<void()> more = [&] {
    sock.async_read_some(asio::buffer(chunk), [&](boost::system::error_code rec, size_t n) {
      got.append(chunk.data(), n);
      if (rec) {
        closed = true;
      } else {
        more();
      }
    });
  };
  more();
  ioc.run_for(10s);
  return closed;
}

// Everything the hub sends back for `raw`, written at once, until it closes
// the connection (or 10 s pass).
std::string Conversation(uint16_t port, const std::string& raw) {
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "connect failed";
  asio::write(sock, asio::buffer(raw), ec);
  std::string got;
  UntilClosed(ioc, sock, got);
  return got;
}

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A request's bytes are framed one way only: a HEAD answer carries no body,
// and a body whose length the two ends could read differently is refused
// with the connection, so none of its bytes run as a request of their own.
TEST_F(FrontTest, EveryAnswerEndsWhereTheNextBegins) {
  const std::string head = "HEAD /mobile/health HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string last = "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto two = Conversation(hub_->port(), head + last);
  ASSERT_EQ(Count(two, "HTTP/1.1 "), 2u) << two;
  EXPECT_TRUE(two.starts_with("HTTP/1.1 200 ")) << two;
  EXPECT_NE(two.find("Content-Length: 12\r\n"), std::string::npos) << two;
  EXPECT_NE(two.find("\r\n\r\nHTTP/1.1 404 "), std::string::npos) << two;  // no body between

  const std::string smuggled = "GET /mobile/health HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const std::string& framing : std::vector<std::string>{
           "Transfer-Encoding: gzip\r\n", "Transfer-Encoding: chunked, identity\r\n",
           "Transfer-Encoding: identity\r\nContent-Length: 0\r\n",
           "Content-Length: " + std::to_string(smuggled.size()) +
               "\r\nTransfer-Encoding: chunked\r\n"}) {
    SCOPED_TRACE(framing);
    auto got = Conversation(
        hub_->port(),
        "POST /mobile/api/devices HTTP/1.1\r\nHost: x\r\nOrigin: " + std::string(kFrontSite) +
            "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + Token() + "\r\n" +
            framing + "\r\n" + smuggled);
    EXPECT_LE(Count(got, "HTTP/1.1 "), 1u) << got;
    EXPECT_EQ(got.find("200 OK"), std::string::npos) << got;
  }
}

// A download that broke off resumes where it stopped, a page already held is
// answered "not modified", and a file changed meanwhile is sent whole again.
TEST_F(FrontTest, DownloadsResumeAndRevalidate) {
  std::string apk(200000, '\0');
  for (size_t i = 0; i < apk.size(); ++i) apk[i] = static_cast<char>('a' + i * 7 % 26);
  const std::string path = (tmp_.Path() / "dl" / "Pellio.apk").string();
  std::ofstream(path, std::ios::binary) << apk;
  auto get = [&](const std::string& headers) {
    return RawHttp(hub_->port(), "GET /mobile/downloads/Pellio.apk HTTP/1.1\r\nHost: x\r\n" +
                                     headers + "Connection: close\r\n\r\n");
  };

  auto whole = get("");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, apk);
  EXPECT_EQ(whole.headers["Accept-Ranges"], "bytes");
  EXPECT_EQ(whole.headers["Content-Type"], "application/vnd.android.package-archive");
  const std::string stamp = whole.headers["Last-Modified"];
  ASSERT_TRUE(stamp.ends_with(" GMT")) << stamp;
  EXPECT_TRUE(whole.headers["Date"].ends_with(" GMT"));
  const std::string tag = whole.headers["ETag"];
  ASSERT_TRUE(tag.starts_with('"')) << tag;

  // A piece across the hub's read boundaries, with the download's headers.
  auto piece = get("Range: bytes=70000-140000\r\nIf-Range: " + stamp + "\r\n");
  EXPECT_EQ(piece.status, 206);
  EXPECT_EQ(piece.body, apk.substr(70000, 70001));
  EXPECT_EQ(piece.headers["Content-Range"], "bytes 70000-140000/200000");
  EXPECT_EQ(piece.headers["Content-Disposition"], "attachment; filename=Pellio.apk");
  EXPECT_EQ(piece.headers["Cache-Control"], "no-store");

  auto held = get("If-Modified-Since: " + stamp + "\r\n");
  EXPECT_EQ(held.status, 304);
  EXPECT_EQ(held.body, "");
  // It stands for the 200: a length of 0 would misstate the file.
  EXPECT_FALSE(held.headers.contains("Content-Length"));
  EXPECT_EQ(get("If-None-Match: " + tag + "\r\n").status, 304);

  auto beyond = get("Range: bytes=200000-\r\n");
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers["Content-Range"], "bytes */200000");

  // The header alone for HEAD, and the connection goes on after it.
  auto two = Conversation(hub_->port(),
                          "HEAD /mobile/downloads/Pellio.apk HTTP/1.1\r\nHost: x\r\n"
                          "Range: bytes=-10\r\n\r\n"
                          "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(two.starts_with("HTTP/1.1 206 ")) << two;
  EXPECT_NE(two.find("Content-Length: 10\r\n"), std::string::npos) << two;
  EXPECT_NE(two.find("\r\n\r\nHTTP/1.1 404 "), std::string::npos) << two;

  // The file changed since the piece before: the whole new file comes, by
  // either validator, even when the copy kept the old time to the second.
  std::string newer = apk;
  newer[0] = 'Z';
  const auto old_time = std::filesystem::last_write_time(path);
  std::ofstream(path, std::ios::binary) << newer;
  std::filesystem::last_write_time(path, old_time + 10s);
  auto resumed = get("Range: bytes=140001-\r\nIf-Range: " + stamp + "\r\n");
  EXPECT_EQ(resumed.status, 200);
  EXPECT_EQ(resumed.body, newer);
  EXPECT_NE(resumed.headers["Last-Modified"], stamp);
  std::filesystem::last_write_time(
      path, std::chrono::floor<std::chrono::seconds>(old_time) + std::chrono::milliseconds(999));
  auto same_second = get("Range: bytes=140001-\r\nIf-Range: " + tag + "\r\n");
  EXPECT_EQ(same_second.headers["Last-Modified"], stamp);
  EXPECT_EQ(same_second.status, 200);
  EXPECT_EQ(same_second.body, newer);

  // A folder where a file belongs is no file.
  std::filesystem::create_directories(tmp_.Path() / "dl" / "companion-linux-amd64");
  EXPECT_EQ(Get("/mobile/downloads/companion-linux-amd64").status, 404);
}

// A link in a served folder serves only what lies inside that folder once
// links are resolved, never the rest of the disk.
TEST_F(FrontTest, LinksOutOfTheServedFoldersServeNothing) {
  namespace fs = std::filesystem;
  std::ofstream(tmp_.Path() / "secret.key") << "private";
  fs::create_directories(tmp_.Path() / "web" / "assets");
  std::ofstream(tmp_.Path() / "web" / "assets" / "real.css") << "body{}";
  fs::create_symlink(tmp_.Path() / "secret.key", tmp_.Path() / "web" / "app.css");
  fs::remove(tmp_.Path() / "dl" / "SHA256SUMS");
  fs::create_symlink("../secret.key", tmp_.Path() / "dl" / "SHA256SUMS");
  fs::create_directory_symlink(tmp_.Path(), tmp_.Path() / "web" / "up");
  fs::create_symlink("up/secret.key", tmp_.Path() / "web" / "connection.svg");
  fs::create_symlink("assets/real.css", tmp_.Path() / "web" / "downloads.js");
  struct Case {
    const char* target;
    int want;
  };
  for (const Case& c :
       {Case{"/mobile/app.css", 404}, Case{"/mobile/downloads/SHA256SUMS", 404},
        Case{"/mobile/connection.svg", 404}, Case{"/mobile/downloads.js", 200}, Case{"/", 200}}) {
    auto a = Get(c.target);
    EXPECT_EQ(a.status, c.want) << c.target;
    EXPECT_EQ(a.body.find("private"), std::string::npos) << c.target;
  }
}

TEST_F(FrontTest, ApiChecksInOrder) {
  const std::string ok_origin = "Origin: https://203.0.113.7\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string auth = "Authorization: Bearer " + Token() + "\r\n";
  struct Case {
    const char* what;
    std::string method;
    std::string headers;
    std::string body;
    int want;
    std::string want_body;
  };
  const std::string call_big = "{\"box\":\"" + std::string(66560, 'A') + "\"}";
  const Case cases[] = {
      {"unknown method", "nope", "", "{}", 404, "{}\n"},
      {"no origin", "devices", json + auth, "{}", 403, "{}\n"},
      {"foreign origin", "devices", "Origin: https://evil.example\r\n" + json + auth, "{}", 403,
       "{}\n"},
      {"origin with port", "devices", "Origin: https://203.0.113.7:443\r\n" + json + auth, "{}",
       200, "[]\n"},
      {"http origin", "devices", "Origin: http://203.0.113.7\r\n" + json + auth, "{}", 403, "{}\n"},
      {"two origins", "devices", ok_origin + ok_origin + json + auth, "{}", 403, "{}\n"},
      {"plain text", "devices", ok_origin + "Content-Type: text/plain\r\n" + auth, "{}", 403,
       "{}\n"},
      {"mixed case json with charset", "devices",
       ok_origin + "Content-Type:  Application/JSON ; charset=utf-8\r\n" + auth, "{}", 200, "[]\n"},
      {"no token", "devices", ok_origin + json, "{}", 401, "{}\n"},
      {"two tokens", "devices", ok_origin + json + auth + auth, "{}", 401, "{}\n"},
      {"lower-case bearer", "devices",
       ok_origin + json + "Authorization: bearer " + Token() + "\r\n", "{}", 401, "{}\n"},
      {"upper-case hex", "devices",
       ok_origin + json + "Authorization: Bearer pl2_" + std::string(64, 'A') + "\r\n", "{}", 401,
       "{}\n"},
      {"63 hex", "devices",
       ok_origin + json + "Authorization: Bearer pl2_" + std::string(63, 'a') + "\r\n", "{}", 401,
       "{}\n"},
      {"other prefix", "devices",
       ok_origin + json + "Authorization: Bearer xx2_" + std::string(64, 'a') + "\r\n", "{}", 401,
       "{}\n"},
      {"empty body", "devices", ok_origin + json + auth, "", 400, "{}\n"},
      {"owner set", "devices", ok_origin + json + auth, "{\"owner\":5}", 400, "{}\n"},
      {"secret set", "devices", ok_origin + json + auth, "{\"secret\":\"s\"}", 400, "{}\n"},
      // Only the last copy of a repeated key would pass the checks above.
      {"owner twice", "devices", ok_origin + json + auth, "{\"owner\":5,\"owner\":0}", 400, "{}\n"},
      {"secret twice", "devices", ok_origin + json + auth, "{\"secret\":\"s\",\"secret\":\"\"}",
       400, "{}\n"},
      {"unknown key", "devices", ok_origin + json + auth, "{\"nope\":1}", 400, "{}\n"},
      {"wrong type", "devices", ok_origin + json + auth, "{\"id\":1}", 400, "{}\n"},
      {"trailing data", "devices", ok_origin + json + auth, "{} {}", 400, "{}\n"},
      {"trailing space", "devices", ok_origin + json + auth, "{\"owner\":0,\"secret\":\"\"}\n ",
       200, "[]\n"},
      {"over 1024", "forget", ok_origin + json + auth,
       "{\"id\":\"" + std::string(1100, 'a') + "\"}", 400, "{}\n"},
      {"call over 66560", "call", ok_origin + json + auth, call_big, 400, "{}\n"},
  };
  for (const auto& c : cases) {
    std::string raw = "POST /mobile/api/" + c.method + " HTTP/1.1\r\nHost: x\r\n" + c.headers +
                      "Content-Length: " + std::to_string(c.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + c.body;
    auto a = RawHttp(hub_->port(), raw);
    EXPECT_EQ(a.status, c.want) << c.what;
    EXPECT_EQ(a.body, c.want_body) << c.what;
  }
}

// A body of declared length ends exactly at its length: a request that
// follows it in the same packet is read as the next request, not as body.
TEST_F(FrontTest, ABodyEndsWhereThePipelinedRequestBegins) {
  const std::string body = "{\"owner\":0,\"secret\":\"\"}";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  auto two =
      Conversation(hub_->port(), DevicesRequest(length + "\r\n") + body +
                                     DevicesRequest(length + "Connection: close\r\n\r\n") + body);
  ASSERT_EQ(Count(two, "HTTP/1.1 200 "), 2u) << two;
  EXPECT_EQ(Count(two, "\r\n\r\n[]\n"), 2u) << two;
}

// A client that waits to be asked for its body is asked once its header
// has passed the checks, and then answered as usual.
TEST_F(FrontTest, ExpectContinueIsAnsweredBeforeTheBody) {
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address("127.0.0.1"), hub_->port()}, ec);
  ASSERT_FALSE(ec);
  std::string head =
      DevicesRequest("Expect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\n");
  asio::write(sock, asio::buffer(head), ec);
  ASSERT_FALSE(ec);
  // Without the interim answer the hub waits for the body until the
  // request's time runs out, and this read ends with the connection.
  std::string interim;
  size_t n = asio::read_until(sock, asio::dynamic_buffer(interim), "\r\n\r\n", ec);
  EXPECT_EQ(interim.substr(0, n), "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(sock, asio::buffer(std::string("{}")), ec);
  std::string rest = interim.substr(n);
  EXPECT_TRUE(UntilClosed(ioc, sock, rest));
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 ")) << rest;
}

TEST_F(FrontTest, ClaimsAreLimitedPerAddress) {
  // Four phones stay under their own limit of eight; the address reaches 30.
  std::vector<TestPhone> phones;
  for (int i = 0; i < 4; ++i) phones.emplace_back(hub_->port(), "https://203.0.113.7");
  for (int i = 0; i < 30; ++i) {
    auto a = phones[i % 4].Claim("000000000000");
    EXPECT_EQ(a.status, 404) << i;
  }
  TestPhone fresh(hub_->port(), "https://203.0.113.7");
  auto a = fresh.Claim("000000000000");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.body, "{}\n");  // the address limit, not the phone's own
  clock_.advance(61s);
  EXPECT_EQ(fresh.Claim("000000000000").status, 404);
}

TEST_F(FrontTest, ProxiedClaimsCountPerForwardedAddress) {
  Start(true);
  link::Frame f;
  f.Code = "000000000000";
  std::vector<TestPhone> phones;
  for (int i = 0; i < 5; ++i) phones.emplace_back(hub_->port(), "https://203.0.113.7");
  f.Public = phones[0].publicKey();
  std::string body = link::EncodeFrame(f);
  // Two addresses of one /64 share a count; the prefix next door does not.
  for (int i = 0; i < 30; ++i) {
    std::string ip = i % 2 ? "2001:db8:1:2::1" : "2001:db8:1:2:ffff::9";
    EXPECT_EQ(phones[i % 4].PostFrom(ip, "claim", body).status, 404) << i;
  }
  EXPECT_EQ(phones[4].PostFrom("2001:db8:1:2::77", "claim", body).status, 429);
  EXPECT_EQ(phones[4].PostFrom("2001:db8:1:3::1", "claim", body).status, 404);
  EXPECT_EQ(phones[4].PostFrom("::ffff:198.51.100.1", "claim", body).status, 404);
  // Without a usable forwarded address there is no claim.
  EXPECT_EQ(phones[4].Post("claim", body).status, 429);
  EXPECT_EQ(phones[4].PostFrom("198.51.100.1:80", "claim", body).status, 429);
}

// Chunk-size lines and trailers are no part of the body limit: a request
// that never ends one must not grow the hub's buffer without end.
TEST_F(FrontTest, EndlessChunkFramingIsCutOff) {
  for (const std::string& start : {std::string("1;"), std::string("2\r\n{}\r\n0\r\nX-T: ")}) {
    asio::io_context ioc;
    asio::ip::tcp::socket sock(ioc);
    boost::system::error_code ec;
    sock.connect({asio::ip::make_address("127.0.0.1"), hub_->port()}, ec);
    ASSERT_FALSE(ec);
    std::string head = DevicesRequest("Transfer-Encoding: chunked\r\n\r\n" + start);
    asio::write(sock, asio::buffer(head), ec);
    ASSERT_FALSE(ec);
    const std::string filler(1 << 20, 'a');
    size_t sent = 0;
    while (!ec && sent < (64u << 20)) sent += asio::write(sock, asio::buffer(filler), ec);
    EXPECT_TRUE(ec) << "the hub took " << (sent >> 20) << " MiB of one chunk line";
  }
}

// Between requests a kept-alive connection has the idle time; a request once
// begun has the header time, as on a fresh connection.
TEST(KeptAlive, NextRequestHeaderHasTheHeaderTime) {
  TempDir tmp;
  Options o;
  o.Site = kFrontSite;
  o.Store = (tmp.Path() / "devices.json").string();
  ListenOptions lo;
  lo.headerTimeout = 200ms;
  lo.idleTimeout = 1h;
  TestHub hub(o, lo);
  ASSERT_TRUE(hub.ok());

  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address("127.0.0.1"), hub.port()}, ec);
  ASSERT_FALSE(ec);
  const std::string health = "GET /mobile/health HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(sock, asio::buffer(health), ec);
  ASSERT_FALSE(ec);
  boost::beast::flat_buffer buf;
  boost::beast::http::response<boost::beast::http::string_body> res;
  boost::beast::http::read(sock, buf, res, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(res.result_int(), 200u);
  ASSERT_TRUE(res.keep_alive());

  // The next request starts and stalls within its header.
  asio::write(sock, asio::buffer(health.substr(0, 20)), ec);
  ASSERT_FALSE(ec);
  std::string rest;
  EXPECT_TRUE(UntilClosed(ioc, sock, rest)) << "the hub still waits for a header begun long ago";
}

TEST(Options, NewRefusesBadOptions) {
  TempDir tmp;
  std::string store = (tmp.Path() / "d.json").string();
  struct Case {
    Options o;
    bool ok;
  };
  const Case cases[] = {
      {{"https://relay.example", store}, true},
      {{"http://relay.example", store}, false},
      {{"https://relay.example", ""}, false},
      {{"https://relay.example", store, "", "", std::string(32, 'a')}, true},
      {{"https://relay.example", store, "", "", std::string(32, 'A')}, false},
      {{"https://relay.example", store, "", "", std::string(32, 'a'), true}, false},
  };
  for (const auto& c : cases) {
    auto s = Server::New(c.o);
    EXPECT_EQ(s.has_value(), c.ok) << c.o.Site << " " << c.o.Store << " " << c.o.LocalID;
    if (!s) {
      EXPECT_TRUE(s.error().Is(errBadOptions()));
    }
  }
  std::ofstream(store) << "null";
  auto damaged = Server::New({"https://relay.example", store});
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().Is(errRegistryDamaged()));
}

TEST(Origin, ValidOrigin) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"https://203.0.113.7", true},
      {"https://relay.example:8443", true},
      {"http://localhost:8080", true},
      {"http://127.0.0.1", true},
      {"http://[::1]:80", true},
      {"https://[2001:db8::1]", true},
      {"https://203.0.113.7/", false},
      {"https://203.0.113.7:0", false},
      {"https://203.0.113.7:65536", false},
      {"https://203.0.113.7:", false},
      {"https://user@203.0.113.7", false},
      {"http://192.168.1.5", false},
      {"HTTPS://203.0.113.7", false},
      {"https://", false},
      {"https://a?b", false},
      {"https://a#b", false},
      {"https://a%41", false},
      {"https://a\\b", false},
      {"https://:443", false},
      {"ftp://example", false},
      {"https://exa mple", false},
      {"relay.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validOrigin(c.text), c.want) << c.text;
}

TEST(Identify, OwnerAndPhoneHashComeFromTheWholeToken) {
  std::string token = Token();
  auto who = identify("Bearer " + token);
  ASSERT_TRUE(who);
  std::string digest = crypto::Sha256(token);
  uint64_t first = 0;
  for (int i = 0; i < 8; ++i) first = first << 8 | static_cast<unsigned char>(digest[i]);
  EXPECT_EQ(who->owner, static_cast<int64_t>(first >> 12) + 1);
  EXPECT_EQ(who->phone, tokenHash(token));
  EXPECT_LE(who->owner, int64_t{1} << 52);
  EXPECT_FALSE(identify("Bearer  " + token));
  EXPECT_FALSE(identify("Bearer " + token + " "));
}

}  // namespace
}  // namespace pellio::relay
