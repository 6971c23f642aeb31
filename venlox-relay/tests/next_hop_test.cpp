// The next-hop table read from the signed directory, and the policy that decides whether a
// relay may dial a requested next hop.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "signed_documents.hpp"
#include "venlox/relay/next_hop_policy.hpp"

namespace venlox::relay::next_hop_checks {
namespace {

using testing::DocumentSigner;
using testing::operator_signer;

constexpr std::int64_t kNow = 5'000;

api::ordered_json relay(std::string addr, std::optional<crypto::Bytes> cert = std::nullopt) {
  api::ordered_json out = api::ordered_json::object();
  out["addr"] = std::move(addr);
  if (cert) out["cert_b64"] = api::base64_encode(*cert);
  return out;
}
api::ordered_json directory(std::int64_t issued_at, api::ordered_json relays,
                            api::ordered_json peers = api::ordered_json::array()) {
  api::ordered_json out = api::ordered_json::object();
  out["version"] = 1;
  out["type"] = "venlox-relay-directory";
  out["issued_at"] = issued_at;
  out["expires_at"] = kNow + 60;
  out["relays"] = std::move(relays);
  out["peers"] = std::move(peers);
  return out;
}
api::ordered_json changed(api::ordered_json payload, std::string_view key, api::ordered_json value) {
  if (value.is_discarded()) payload.erase(std::string(key));
  else payload[std::string(key)] = std::move(value);
  return payload;
}
api::ordered_json removed() { return api::ordered_json(api::ordered_json::value_t::discarded); }
std::string signed_directory(const api::ordered_json& payload) {
  return operator_signer().envelope(DocumentSigner::text_of(payload));
}

SocketAddress at(std::string_view text) {
  const auto parsed = parse_socket_address(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(SocketAddress{});
}

std::string table_of(const NextHopDirectory& d) {
  if (!d.entries) return "none";
  std::string out;
  for (const auto& hop : *d.entries) {
    out += (out.empty() ? "" : " ") + hop.addr.address().to_string() + "/" + std::to_string(hop.addr.port()) + "=" +
           std::to_string(hop.cert.size());
  }
  return "[" + out + "]";
}

TEST(NextHopDirectoryApply, TablesAndRefusals) {
  const crypto::Bytes cert_a = {1, 2, 3};
  const crypto::Bytes cert_b = {4, 5};
  const auto two = api::ordered_json::array({relay(" 203.0.113.5:443 ", cert_a), relay("[2001:db8::5]:8443", cert_b)});
  const auto base = directory(100, two);
  struct Case {
    const char* name;
    std::optional<std::int64_t> held_issued_at;
    std::string envelope;
    std::optional<std::string> pin;
    std::string expected;  // the table, or the error's text
  };
  api::ordered_json parked = api::ordered_json::array(
      {api::ordered_json{{"parked_at", {"203.0.113.5:443", "198.51.100.9:7000", "bogus"}}}, api::ordered_json::object()});
  const std::vector<Case> cases = {
      {"two relays", std::nullopt, signed_directory(base), operator_signer().ed_pin(),
       "[203.0.113.5/443=3 2001:db8::5/8443=2]"},
      {"relays, then peers' parking relays", std::nullopt, signed_directory(directory(100, two, parked)),
       operator_signer().ed_pin(), "[203.0.113.5/443=3 2001:db8::5/8443=2 198.51.100.9/7000=0]"},
      {"first listing of an address wins", std::nullopt,
       signed_directory(directory(100, api::ordered_json::array({relay("203.0.113.5:443", cert_b), relay("203.0.113.5:443", cert_a)}))),
       operator_signer().ed_pin(), "[203.0.113.5/443=2]"},
      {"unparsable addresses give an empty table", std::nullopt,
       signed_directory(directory(100, api::ordered_json::array({relay("relay.example:443"), relay("203.0.113.5"),
                                                                 relay("2001:db8::1:443"), relay("203.0.113.05:1")}))),
       operator_signer().ed_pin(), "[]"},
      {"bad certificate base64 keeps the relay", std::nullopt,
       signed_directory(directory(100, api::ordered_json::array({api::ordered_json{{"addr", "203.0.113.5:443"}, {"cert_b64", "**"}}}))),
       operator_signer().ed_pin(), "[203.0.113.5/443=0]"},
      {"an empty relays array", std::nullopt, signed_directory(directory(100, api::ordered_json::array(), parked)),
       operator_signer().ed_pin(), "directory lists no relays"},
      {"no relays key", std::nullopt, signed_directory(changed(base, "relays", removed())), operator_signer().ed_pin(),
       "directory lists no relays"},
      {"no type key", std::nullopt, signed_directory(changed(base, "type", removed())), operator_signer().ed_pin(),
       "[203.0.113.5/443=3 2001:db8::5/8443=2]"},
      {"null type", std::nullopt, signed_directory(changed(base, "type", nullptr)), operator_signer().ed_pin(),
       "[203.0.113.5/443=3 2001:db8::5/8443=2]"},
      {"another type", std::nullopt, signed_directory(changed(base, "type", "venlox-relay-revocations")),
       operator_signer().ed_pin(),
       "wrong artifact type \"venlox-relay-revocations\" (expected \"venlox-relay-directory\" or none)"},
      {"version 0", std::nullopt, signed_directory(changed(base, "version", 0)), operator_signer().ed_pin(),
       "unsupported directory version 0"},
      {"expired", std::nullopt, signed_directory(changed(base, "expires_at", kNow)), operator_signer().ed_pin(),
       "directory expired (now 5000 >= expires_at 5000)"},
      {"older issued_at", 150, signed_directory(base), operator_signer().ed_pin(),
       "directory rolled back (issued_at 100 < held 150)"},
      {"equal issued_at", 100, signed_directory(base), operator_signer().ed_pin(),
       "[203.0.113.5/443=3 2001:db8::5/8443=2]"},
      {"malformed payload", std::nullopt, operator_signer().envelope("{\"version\":1,\"version\":1}"),
       operator_signer().ed_pin(), "malformed directory payload JSON"},
      {"malformed envelope", std::nullopt, "{", operator_signer().ed_pin(), "malformed directory envelope JSON"},
      {"bad pin", std::nullopt, signed_directory(base), api::base64_encode(crypto::Bytes(33, 0)),
       "pinned directory key is not a 32-byte Ed25519 public key"},
      {"hybrid pin, other ML-DSA key", std::nullopt, signed_directory(base),
       operator_signer().ed_pin() + "+mldsa44:" + api::base64_encode(DocumentSigner(3).mldsa_pub), "bad signature"},
      {"no pin", std::nullopt, signed_directory(base), std::nullopt,
       "no pinned directory key configured \u2014 the directory cannot be evaluated"},
  };
  for (const auto& c : cases) {
    auto d = new_next_hop_directory();
    std::string held_table = "none";
    if (c.held_issued_at) {
      const auto first = directory(*c.held_issued_at, api::ordered_json::array({relay("192.0.2.200:1")}));
      ASSERT_TRUE(apply_directory(*d, signed_directory(first), operator_signer().ed_pin(), kNow)) << c.name;
      held_table = table_of(*d);
    }
    const auto result = apply_directory(*d, c.envelope, c.pin, kNow);
    EXPECT_EQ(result ? table_of(*d) : result.error().display(), c.expected) << c.name;
    if (!result) { EXPECT_EQ(table_of(*d), held_table) << c.name << ": the held table changed"; }
  }
}

TEST(NextHopDirectoryApply, ConcurrentAppliesKeepTheNewerWhileReadersLookUp) {
  const std::string older =
      signed_directory(directory(10, api::ordered_json::array({relay("203.0.113.10:443", crypto::Bytes{1})})));
  const std::string newer =
      signed_directory(directory(20, api::ordered_json::array({relay("203.0.113.20:443", crypto::Bytes{2})})));
  const SocketAddress newer_hop = at("203.0.113.20:443");
  for (int round = 0; round < 20; ++round) {
    auto d = new_next_hop_directory();
    std::latch start(3);
    std::jthread a([&] {
      start.arrive_and_wait();
      (void)apply_directory(*d, older, operator_signer().ed_pin(), kNow);
    });
    std::jthread b([&] {
      start.arrive_and_wait();
      (void)apply_directory(*d, newer, operator_signer().ed_pin(), kNow);
    });
    std::jthread reader([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 200; ++i) {
        const auto verdict = next_hop_policy(d.get(), newer_hop, {}, kNow);
        ASSERT_TRUE(verdict == NextHopVerdict::Listed || verdict == NextHopVerdict::NotListed ||
                    verdict == NextHopVerdict::NoDirectory);
      }
    });
    a.join();
    b.join();
    reader.join();
    EXPECT_EQ(table_of(*d), "[203.0.113.20/443=1]") << "round " << round;
    EXPECT_EQ(next_hop_policy(d.get(), newer_hop, {}, kNow), NextHopVerdict::Listed);
  }
}

TEST(NextHopPolicy, AddressesFirstThenTheTable) {
  const crypto::Bytes own_cert = {9, 9, 9};
  auto d = new_next_hop_directory();
  const auto relays = api::ordered_json::array({relay("203.0.113.7:443", own_cert), relay("203.0.113.8:443", {{1}}),
                                                relay("[2001:db8::8]:443", {{2}}), relay("203.0.113.7:443", {{3}}),
                                                relay("198.18.0.1:4433", {{4}})});
  const auto parked = api::ordered_json::array({api::ordered_json{{"parked_at", {"203.0.113.9:443"}}}});
  ASSERT_TRUE(apply_directory(*d, signed_directory(directory(1, relays, parked)), operator_signer().ed_pin(), kNow));
  auto empty = new_next_hop_directory();

  struct Case {
    const char* address;
    const NextHopDirectory* directory;
    crypto::Bytes own;
    std::int64_t now;
    NextHopVerdict expected;
  };
  const std::vector<Case> cases = {
      {"203.0.113.8:443", d.get(), own_cert, kNow, NextHopVerdict::Listed},
      {"[2001:db8::8]:443", d.get(), own_cert, kNow, NextHopVerdict::Listed},
      {"198.18.0.1:4433", d.get(), own_cert, kNow, NextHopVerdict::Listed},
      {"203.0.113.8:444", d.get(), own_cert, kNow, NextHopVerdict::NotListed},
      {"203.0.113.7:443", d.get(), own_cert, kNow, NextHopVerdict::OwnAddress},
      {"203.0.113.7:443", d.get(), {}, kNow, NextHopVerdict::Listed},
      {"203.0.113.9:443", d.get(), {}, kNow, NextHopVerdict::Listed},
      {"203.0.113.9:443", d.get(), own_cert, kNow, NextHopVerdict::Listed},
      {"203.0.113.8:443", d.get(), own_cert, kNow + 60, NextHopVerdict::NoDirectory},
      {"203.0.113.8:443", empty.get(), own_cert, kNow, NextHopVerdict::NoDirectory},
      {"203.0.113.8:443", nullptr, own_cert, kNow, NextHopVerdict::NoDirectory},
      // Addresses are judged before any table.
      {"100.64.1.1:443", nullptr, {}, kNow, NextHopVerdict::BadAddress},
      {"172.31.255.255:443", nullptr, {}, kNow, NextHopVerdict::BadAddress},
      {"192.168.0.1:443", nullptr, {}, kNow, NextHopVerdict::BadAddress},
      {"[::ffff:10.1.2.3]:443", nullptr, {}, kNow, NextHopVerdict::BadAddress},
      {"203.0.113.8:0", d.get(), {}, kNow, NextHopVerdict::BadAddress},
      {"203.0.113.8:0", nullptr, {}, kNow, NextHopVerdict::BadAddress},
      {"0.0.0.0:443", nullptr, {}, kNow, NextHopVerdict::BadAddress},
      {"255.255.255.255:443", nullptr, {}, kNow, NextHopVerdict::BadAddress},
      {"10.0.0.1:443", nullptr, {}, kNow, NextHopVerdict::BadAddress},
      {"127.0.0.1:443", nullptr, {}, kNow, NextHopVerdict::BadAddress},
      {"169.254.1.1:443", nullptr, {}, kNow, NextHopVerdict::BadAddress},
      {"224.0.0.1:443", nullptr, {}, kNow, NextHopVerdict::BadAddress},
      {"[::]:443", nullptr, {}, kNow, NextHopVerdict::BadAddress},
      {"[::1]:443", nullptr, {}, kNow, NextHopVerdict::BadAddress},
      {"[fd00::1]:443", nullptr, {}, kNow, NextHopVerdict::BadAddress},
      {"[fe80::1]:443", nullptr, {}, kNow, NextHopVerdict::BadAddress},
      {"[ff02::1]:443", nullptr, {}, kNow, NextHopVerdict::BadAddress},
      // Public by the rule: they reach the table step.
      {"172.32.0.1:443", nullptr, {}, kNow, NextHopVerdict::NoDirectory},
      {"100.128.0.1:443", nullptr, {}, kNow, NextHopVerdict::NoDirectory},
      {"0.1.2.3:443", nullptr, {}, kNow, NextHopVerdict::NoDirectory},
      {"240.0.0.1:443", nullptr, {}, kNow, NextHopVerdict::NoDirectory},
      {"198.19.255.1:443", nullptr, {}, kNow, NextHopVerdict::NoDirectory},
      {"[::ffff:8.8.8.8]:443", nullptr, {}, kNow, NextHopVerdict::NoDirectory},
      {"[fec0::1]:443", nullptr, {}, kNow, NextHopVerdict::NoDirectory},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_hop_verdict_name(next_hop_policy(c.directory, at(c.address), c.own, c.now)),
              next_hop_verdict_name(c.expected))
        << c.address;
  }
}

TEST(NextHopPolicy, SocketAddressTextsAndEquality) {
  const std::vector<std::pair<std::string, bool>> texts = {
      {"192.0.2.1:443", true},     {"[2001:db8::1]:443", true}, {"[fe80::1%3]:443", true},
      {"192.0.2.1:65536", false},  {"192.0.2.1:", false},       {"192.0.2.1:+1", false},
      {"2001:db8::1:443", false},  {"[fe80::1%eth0]:443", false}, {"host:443", false},
      {"192.0.2:443", false},      {"[192.0.2.1]:443", false},  {"", false},
  };
  for (const auto& [text, parses] : texts) EXPECT_EQ(parse_socket_address(text).has_value(), parses) << text;
  EXPECT_FALSE(same_socket_address(at("[fe80::1%3]:443"), at("[fe80::1]:443")));
  EXPECT_FALSE(same_socket_address(at("192.0.2.1:443"), at("[::ffff:192.0.2.1]:443")));
  EXPECT_TRUE(same_socket_address(at("[2001:db8::1]:443"), at("[2001:db8:0:0::1]:443")));
}

}  // namespace
}  // namespace venlox::relay::next_hop_checks
