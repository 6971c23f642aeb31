/*
 * Checks, with tables of literal inputs, how a signalling address splits into TLS flag, host, port
 * and target, how the join target is built from it, and which addresses count as loopback. Each
 * loop puts its row's address in the failure trace. Results are asserted before they are
 * dereferenced, so one refused row ends that test and the rows after it do not run.
 */
#include "venlox/livekit/signal_url.hpp"

#include <gtest/gtest.h>

namespace venlox::livekit {
namespace {

struct AddressCase {
  const char* address;
  bool tls;
  const char* host;
  int port;
  const char* target;
};

TEST(SignalAddress, ParsesWsAndWssForms) {
  const AddressCase cases[] = {
      {"wss://sfu.example.org", true, "sfu.example.org", 443, "/"},
      {"ws://127.0.0.1:7880", false, "127.0.0.1", 7880, "/"},
      {"  wss://sfu.example.org:8443/base/ \n", true, "sfu.example.org", 8443, "/base/"},
      {"WSS://Host", true, "Host", 443, "/"},
      {"ws://[::1]:9000/x?y=1", false, "::1", 9000, "/x?y=1"},
      {"wss://[fd00::2]", true, "fd00::2", 443, "/"},
      {"ws://h?a=b", false, "h", 80, "/?a=b"},
      {"wss://h/p#frag", true, "h", 443, "/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto parsed = parse_signal_address(c.address);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->tls, c.tls);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->target, c.target);
  }
}

TEST(SignalAddress, RefusesOtherSchemesAndBrokenAuthorities) {
  // Ports 0 and 65536 lie just outside the valid range, and "12ab" shows that a numeric prefix is
  // not enough.
  const char* bad[] = {
      "https://sfu.example.org",  // only WebSocket schemes reach the room server
      "http://127.0.0.1:7880",
      "sfu.example.org:7880",
      "",
      "   ",
      "wss://",
      "wss://:443",
      "wss://host:0",
      "wss://host:65536",
      "wss://host:12ab",
      "ws://[::1",
      "ws://[::1]x",
      "wss://user:pw@host",
      "wss://ho st",
  };
  for (const char* address : bad) {
    SCOPED_TRACE(address);
    auto parsed = parse_signal_address(address);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_FALSE(parsed.error().empty());
  }
}

TEST(SignalAddress, JoinTargetAppendsRoomPathAndEncodedToken) {
  struct Case {
    const char* url;
    const char* token;
    const char* target;
  };
  // The token goes ahead of a query the address already has, and a trailing slash is not doubled.
  // Encoding works byte by byte, so the two bytes C3 A9 become %C3%A9; an unencoded "&" would end
  // the token early.
  const Case cases[] = {
      {"wss://h", "abc.def-ghi_jkl~", "/rtc?access_token=abc.def-ghi_jkl~"},
      {"wss://h/", "a+b/c=", "/rtc?access_token=a%2Bb%2Fc%3D"},
      {"wss://h/lk/", "t", "/lk/rtc?access_token=t"},
      {"ws://h:1/base?region=eu", "t t", "/base/rtc?access_token=t%20t&region=eu"},
      {" wss://h ", "\xC3\xA9&", "/rtc?access_token=%C3%A9%26"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto target = signal_join_target(c.url, c.token);
    ASSERT_TRUE(target.has_value()) << target.error();
    EXPECT_EQ(target->target, c.target);
  }
  EXPECT_FALSE(signal_join_target("https://h", "t").has_value());
}

TEST(SignalAddress, LoopbackAddressesAreRecognised) {
  struct Case {
    const char* address;
    bool loopback;
  };
  // All of 127.x.x.x counts, but a name that merely starts with "127." does not. A loopback host
  // under a refused scheme is false too.
  const Case cases[] = {
      {"wss://127.0.0.1:7880", true},   {"ws://127.8.9.10", true},     {"wss://[::1]:443", true},
      {"wss://LocalHost:1", true},      {"wss://192.0.2.2:7880", false}, {"wss://sfu.example.org", false},
      {"wss://127.evil.example", false}, {"wss://1270.0.0.1", false},  {"https://127.0.0.1", false},
      {"wss://[::2]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(loopback_address(c.address), c.loopback);
  }
}

}  // namespace
}  // namespace venlox::livekit
