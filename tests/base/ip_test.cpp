// Addresses from others' text: the same verdict on every system.
#include "base/ip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellio {
namespace {

TEST(ParseAddress, OnlyTheStandardFormsOnEverySystem) {
  struct Case {
    std::string text;
    std::string want;  // the address as Asio prints it, zone left out; "" when refused
  };
  const std::vector<Case> cases = {
      {"198.51.100.1", "198.51.100.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"::1", "::1"},
      {"::ffff:198.51.100.2", "::ffff:198.51.100.2"},
      {"2001:DB8::1", "2001:db8::1"},
      {"fe80::1%1", "fe80::1"},  // Windows names zones by number only
      // What Windows' own parser would take, and Linux' refuses.
      {"198.51.100.1:80", ""},
      {"[::1]:80", ""},
      {"127.1", ""},
      {"0x7f.0.0.1", ""},
      {"010.0.0.1", ""},
      {"1.2.3.4.5", ""},
      {"256.1.1.1", ""},
      {" 1.2.3.4", ""},
      {"1.2.3.4 ", ""},
      {"[::1]", ""},
      {"::ffff:1.2.3", ""},
      {"1::2::3", ""},
      {"2001:db8::g", ""},
      {"fe80::1%", ""},
      {"fe80::1%a b", ""},
      {"localhost", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto a = ParseAddress(c.text);
    std::string got;
    if (a && a->is_v6()) got = boost::asio::ip::address_v6(a->to_v6().to_bytes()).to_string();
    if (a && a->is_v4()) got = a->to_string();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

}  // namespace
}  // namespace pellio
