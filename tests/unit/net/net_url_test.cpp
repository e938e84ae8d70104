// Network port addresses: what is one, what it holds, and why a wrong one is refused.
#include "net/net_url.h"

#include <gtest/gtest.h>

namespace qx {
namespace net {
namespace {

// Each row goes through the parser and back to text, so it pins both the parsed fields and the
// normal form they are written in.
TEST(NetUrlTest, GoodAddressesAndWhatTheyHold) {
  const struct {
    const char* text;
    NetScheme scheme;
    const char* host;
    uint16_t port;
    // The scheme comes back in lower case while the host keeps its case, a trailing slash goes,
    // and port 007 is written as 7. An IPv6 host is held without its brackets (::1) and gets them
    // back here.
    const char* canonical;
  } rows[] = {
      {"rfc2217://127.0.0.1:2217", NetScheme::kRfc2217, "127.0.0.1", 2217, "rfc2217://127.0.0.1:2217"},
      {"RFC2217://Box-1.example:1", NetScheme::kRfc2217, "Box-1.example", 1, "rfc2217://Box-1.example:1"},
      {"tcp://localhost:65535/", NetScheme::kTcp, "localhost", 65535, "tcp://localhost:65535"},
      {"rfc2217://[::1]:7000", NetScheme::kRfc2217, "::1", 7000, "rfc2217://[::1]:7000"},
      {"Tcp://my_host:007", NetScheme::kTcp, "my_host", 7, "tcp://my_host:7"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_TRUE(IsNetworkUrl(row.text));
    NetAddress a;
    std::string why;
    // A failed parse ends the test here, since the fields below would mean nothing.
    ASSERT_TRUE(ParseNetworkUrl(row.text, a, why)) << why;
    EXPECT_EQ(a.scheme, row.scheme);
    EXPECT_EQ(a.host, row.host);
    EXPECT_EQ(a.port, row.port);
    EXPECT_EQ(NetworkUrlText(a), row.canonical);
  }
}

TEST(NetUrlTest, WrongAddressesAreRefusedWithTheirReason) {
  const struct {
    const char* text;
    bool looksLikeOne;
    const char* why;
  } rows[] = {
      {"/dev/ttyUSB0", false, "not a network address (rfc2217://host:port or tcp://host:port)"},
      {"telnet://h:1", false, "not a network address (rfc2217://host:port or tcp://host:port)"},
      {"rfc2217://", true, "no host"},
      {"rfc2217://:2217", true, "no host"},
      {"rfc2217://host", true, "no port"},
      {"rfc2217://host:", true, "no port"},
      {"rfc2217://host:0", true, "a port out of range (1 to 65535)"},
      {"rfc2217://host:65536", true, "a port out of range (1 to 65535)"},
      {"rfc2217://host:99999999999999999999", true, "a port out of range (1 to 65535)"},
      {"rfc2217://host:22x", true, "a port that is not a decimal number"},
      {"rfc2217://host:2217?opt", true, "a port that is not a decimal number"},
      {"rfc2217://ho st:1", true, "a character a host name cannot hold"},
      {"rfc2217://a:b:1", true, "a port that is not a decimal number"},
      {"rfc2217://[::1:1", true, "an IPv6 address without its closing bracket"},
      {"rfc2217://[::1]", true, "no port"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(IsNetworkUrl(row.text), row.looksLikeOne);
    NetAddress a;
    // A marker value: a refused address must leave the caller's host as it was.
    a.host = "untouched";
    std::string why;
    EXPECT_FALSE(ParseNetworkUrl(row.text, a, why));
    EXPECT_EQ(why, row.why);
    EXPECT_EQ(a.host, "untouched");
  }
  NetAddress a;
  std::string why;
  // Both sides of the limit: one character over kMaxHost is refused, exactly kMaxHost passes. The
  // expected text spells the limit out as 253, so a change of the constant has to change it too.
  EXPECT_FALSE(ParseNetworkUrl("rfc2217://" + std::string(kMaxHost + 1, 'h') + ":1", a, why));
  EXPECT_EQ(why, "a host name longer than 253 characters");
  EXPECT_TRUE(ParseNetworkUrl("rfc2217://" + std::string(kMaxHost, 'h') + ":1", a, why));
}

}  // namespace
}  // namespace net
}  // namespace qx
