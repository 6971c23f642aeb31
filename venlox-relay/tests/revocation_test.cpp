// The revocation list: what an apply accepts and refuses (with the texts callers log), what
// a look-up answers, and two applies racing.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "signed_documents.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/relay/revocation.hpp"

namespace venlox::relay::revocation_checks {
namespace {

using testing::DocumentSigner;
using testing::operator_signer;

// Every apply and look-up here takes its time as an argument, so the checks never read a real
// clock. Lists from revocations() are issued at 990 and end at 1100 around this value.
constexpr std::int64_t kNow = 1'000;
// A list names a certificate by its SHA-256 while a look-up takes the raw bytes, so four bytes are
// enough to match on and need not form a whole certificate.
const crypto::Bytes kRevokedCert = {0x30, 0x82, 0x01, 0x02};

// An unsigned payload that is acceptable at kNow. Each refusal row spoils one thing in it, so the
// refusal text can be tied to that one change.
api::ordered_json revocations(std::uint64_t seq, api::ordered_json revoked = api::ordered_json::array()) {
  api::ordered_json out = api::ordered_json::object();
  out["version"] = 1;
  out["type"] = "venlox-relay-revocations";
  out["seq"] = seq;
  out["issued_at"] = kNow - 10;
  out["expires_at"] = kNow + 100;
  out["revoked"] = std::move(revoked);
  return out;
}
// Both keys are written even when a value is absent: nullopt becomes a JSON null, not a missing
// key.
api::ordered_json entry(std::optional<std::string> addr, std::optional<std::string> hash) {
  api::ordered_json out = api::ordered_json::object();
  out["addr"] = addr ? api::ordered_json(*addr) : api::ordered_json(nullptr);
  out["cert_sha256_b64"] = hash ? api::ordered_json(*hash) : api::ordered_json(nullptr);
  return out;
}
// The payload is taken by value, so the caller's base stays intact and can be reused for the next
// row.
api::ordered_json changed(api::ordered_json payload, std::string_view key, api::ordered_json value) {
  payload[std::string(key)] = std::move(value);
  return payload;
}
// Signs after the payload has been altered, so the signature fits the altered text and a refusal
// comes from the content, not from the signature.
std::string signed_list(const api::ordered_json& payload) {
  return operator_signer().envelope(DocumentSigner::text_of(payload));
}
std::string hash_b64(crypto::ByteView bytes) { return api::base64_encode(crypto::hash(crypto::HashAlg::Sha256, bytes)); }

// Folds success and refusal into one string, so a table row can state either: "seq 5" for an
// accepted list, or the exact text of the error.
std::string outcome(const std::expected<std::uint64_t, RevocationError>& result) {
  return result ? "seq " + std::to_string(*result) : result.error().display();
}

struct ApplyCase {
  const char* name;
  std::optional<std::uint64_t> held;  // a list accepted first
  std::string envelope;
  // The caller's own minimum seq. The required seq is the higher of this and the held one: with 6
  // held and a floor of 2, seq 5 is refused as below 6; with nothing held and a floor of 9, seq 8
  // is refused as below 9.
  std::uint64_t floor;
  std::string expected;
};

TEST(RevocationList, ApplyAcceptsAndRefuses) {
  const std::string ed = operator_signer().ed_pin();
  const auto base = revocations(5, api::ordered_json::array({entry("192.0.2.7:443", std::nullopt)}));
  auto payload_text = DocumentSigner::text_of(base);
  auto with_break = operator_signer().envelope_json(payload_text);
  std::string broken = with_break["payload_b64"];
  // The break goes into the base64 text after its first four characters, with the signatures left
  // as they were. The row expects the base64 error, so a decoder that skips line breaks would make
  // it fail.
  broken.insert(4, "\r\n");
  with_break["payload_b64"] = broken;

  // Two boundaries differ in direction: a seq equal to the required one is accepted, while a time
  // equal to expires_at already counts as expired. The entry rows show that one unusable entry
  // refuses the whole list, even when that entry also carries a good address.
  const std::vector<ApplyCase> cases = {
      {"first list", std::nullopt, signed_list(base), 0, "seq 5"},
      {"seq 4 after 5", 5, signed_list(changed(base, "seq", 4)), 0,
       "revocation list rolled back (seq 4 < required 5)"},
      {"the same seq again", 5, signed_list(base), 0, "seq 5"},
      {"below the caller's floor", std::nullopt, signed_list(changed(base, "seq", 8)), 9,
       "revocation list rolled back (seq 8 < required 9)"},
      {"held seq above the floor", 6, signed_list(changed(base, "seq", 5)), 2,
       "revocation list rolled back (seq 5 < required 6)"},
      {"now at expires_at", std::nullopt, signed_list(changed(base, "expires_at", kNow)), 0,
       "revocation list expired (now 1000 >= expires_at 1000)"},
      {"negative expiry", std::nullopt, signed_list(changed(base, "expires_at", -3)), 0,
       "revocation list expired (now 1000 >= expires_at -3)"},
      {"version 2", std::nullopt, signed_list(changed(base, "version", 2)), 0, "unsupported revocation version 2"},
      {"another type", std::nullopt, signed_list(changed(base, "type", "venlox-relay-directory")), 0,
       "wrong artifact type \"venlox-relay-directory\" (expected \"venlox-relay-revocations\")"},
      {"seq as a fraction", std::nullopt, signed_list(changed(base, "seq", 5.5)), 0,
       "malformed revocation payload JSON"},
      {"seq negative", std::nullopt, signed_list(changed(base, "seq", -1)), 0, "malformed revocation payload JSON"},
      {"no revoked key", std::nullopt, [&] { auto p = base; p.erase("revoked"); return signed_list(p); }(), 0,
       "malformed revocation payload JSON"},
      {"payload in array form", std::nullopt,
       signed_list(api::ordered_json::array({1, "venlox-relay-revocations", 3, 0, kNow + 1, api::ordered_json::array()})),
       0, "seq 3"},
      {"blank address and no hash", std::nullopt,
       signed_list(changed(base, "revoked", api::ordered_json::array({entry("   ", std::nullopt)}))), 0,
       "revocation entry is not enforceable by this build: entry carries no addr and no cert_sha256_b64"},
      {"a 31-byte hash", std::nullopt,
       signed_list(changed(base, "revoked",
                           api::ordered_json::array({entry("192.0.2.9:1", api::base64_encode(crypto::Bytes(31, 2)))}))),
       0, "revocation entry is not enforceable by this build: cert_sha256_b64 is not a 32-byte SHA-256"},
      {"a usable address beside a bad hash", std::nullopt,
       signed_list(changed(base, "revoked", api::ordered_json::array({entry("192.0.2.9:1", "no!e")}))), 0,
       "revocation entry is not enforceable by this build: cert_sha256_b64 is not base64"},
      {"not an envelope", std::nullopt, "[]", 0, "malformed revocation envelope JSON"},
      {"payload_b64 with a line break", std::nullopt, DocumentSigner::text_of(with_break), 0,
       "bad base64 in payload_b64"},
      {"signed by another key", std::nullopt, DocumentSigner(9).envelope(payload_text), 0, "bad signature"},
  };
  for (const auto& c : cases) {
    // A fresh set for each row, since a seq accepted in one row would raise the required seq for
    // the next.
    auto set = new_revocation_set(ed);
    if (c.held) {
      // Stops the test if the first list is not taken, because the row would then run against an
      // empty set and prove nothing about rollback.
      ASSERT_TRUE(apply_signed(*set, signed_list(changed(base, "seq", *c.held)), kNow, 0)) << c.name;
    }
    // Empty when the row holds no list, so the comparison after a refusal also catches a refused
    // list being stored as the first one.
    const auto before = current_revocation_seq(*set);
    const auto result = apply_signed(*set, c.envelope, kNow, c.floor);
    EXPECT_EQ(outcome(result), c.expected) << c.name;
    if (!result) { EXPECT_EQ(current_revocation_seq(*set), before) << c.name << ": the held list changed"; }
  }
}

TEST(RevocationList, PinProblemsAndMissingPin) {
  const auto payload = DocumentSigner::text_of(revocations(1));
  auto no_mldsa = operator_signer().envelope_json(payload);
  // The Ed25519 signature stays valid, so this envelope fails only because a hybrid pin demands
  // both signatures.
  no_mldsa.erase("mldsa_signature_b64");
  struct Case {
    const char* name;
    std::optional<std::string> pin;
    std::string envelope;
    std::string expected;
  };
  // A pin with the marker but no second key is refused outright instead of being treated as a
  // plain Ed25519 pin. A set can be created with a bad pin or none; the error appears when a list
  // is applied.
  const std::vector<Case> cases = {
      {"marker with nothing after it", operator_signer().ed_pin() + "+mldsa44:", operator_signer().envelope(payload),
       "pinned directory key is not a 32-byte Ed25519 public key"},
      {"hybrid pin, no ML-DSA signature", operator_signer().hybrid_pin(), DocumentSigner::text_of(no_mldsa),
       "bad signature"},
      {"hybrid pin, both signatures", operator_signer().hybrid_pin(), operator_signer().envelope(payload), "seq 1"},
      {"no pin", std::nullopt, operator_signer().envelope(payload),
       "no pinned directory key configured \u2014 revocation cannot be evaluated"},
  };
  for (const auto& c : cases) {
    auto set = new_revocation_set(c.pin);
    EXPECT_EQ(outcome(apply_signed(*set, c.envelope, kNow, 0)), c.expected) << c.name;
  }
}

TEST(RevocationList, LookUpsByAddressTextAndCertificateHash) {
  auto set = new_revocation_set(operator_signer().ed_pin());
  EXPECT_EQ(check_revocation(*set, "[2001:db8::1]:443", {}, kNow), RevocationVerdict::Unknown) << "no list yet";
  const auto list = revocations(
      2, api::ordered_json::array({entry(" [2001:DB8::AB]:443 ", std::nullopt),
                                   entry(std::nullopt, "  " + hash_b64(kRevokedCert) + " "), entry("relay.Example:1", "")}));
  ASSERT_TRUE(apply_signed(*set, signed_list(list), kNow, 0));
  struct Case {
    const char* name;
    std::string address;
    crypto::Bytes cert;
    std::int64_t now;
    RevocationVerdict expected;
  };
  // Addresses are compared as text after trimming blanks and folding case, not as parsed
  // addresses: "2001:db8:0::ab" is the same host as "2001:db8::ab" yet does not match. The last
  // row asks at 1100, when the list ends, and gets Unknown although both its address and its
  // certificate are listed.
  const std::vector<Case> cases = {
      {"blanks and capitals differ", "\t[2001:db8::ab]:443  ", {1}, kNow, RevocationVerdict::Revoked},
      {"host name, other case", "RELAY.example:1", {1}, kNow, RevocationVerdict::Revoked},
      {"listed certificate", "192.0.2.1:443", kRevokedCert, kNow, RevocationVerdict::Revoked},
      {"another written form of the same address", "[2001:db8:0::ab]:443", {1}, kNow, RevocationVerdict::NotRevoked},
      {"unlisted", "192.0.2.1:443", {1}, kNow, RevocationVerdict::NotRevoked},
      {"revoked, list expired", "[2001:db8::ab]:443", kRevokedCert, kNow + 100, RevocationVerdict::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(check_revocation(*set, c.address, c.cert, c.now), c.expected) << c.name;

  // The expired look-up above only changed its own answer; the list is still held.
  EXPECT_EQ(current_revocation_seq(*set), std::optional<std::uint64_t>(2));
  // A list with the held seq replaces the held one.
  ASSERT_TRUE(apply_signed(*set, signed_list(revocations(2, api::ordered_json::array({entry("192.0.2.3:9", "")}))),
                           kNow, 0));
  EXPECT_EQ(check_revocation(*set, "192.0.2.3:9", {}, kNow), RevocationVerdict::Revoked);
  // The new list replaces the entries as a whole; they are not merged with the earlier ones.
  EXPECT_EQ(check_revocation(*set, "[2001:db8::ab]:443", {}, kNow), RevocationVerdict::NotRevoked);

  auto unconfigured = new_revocation_set(std::nullopt);
  EXPECT_EQ(check_revocation(*unconfigured, "[2001:db8::ab]:443", kRevokedCert, kNow), RevocationVerdict::Unknown);
}

TEST(RevocationList, ConcurrentAppliesKeepTheHigherSeq) {
  const std::string seven = signed_list(revocations(7, api::ordered_json::array({entry("192.0.2.7:1", std::nullopt)})));
  const std::string eight = signed_list(revocations(8, api::ordered_json::array({entry("192.0.2.8:1", std::nullopt)})));
  for (int round = 0; round < 20; ++round) {
    auto set = new_revocation_set(operator_signer().ed_pin());
    // The latch releases both threads together so that their applies overlap. Either order must
    // end at 8: if 7 lands first, 8 replaces it; if 8 lands first, 7 is refused. The threads drop
    // their results because the outcome for 7 depends on that order.
    std::latch start(2);
    std::jthread a([&] {
      start.arrive_and_wait();
      (void)apply_signed(*set, seven, kNow, 0);
    });
    std::jthread b([&] {
      start.arrive_and_wait();
      (void)apply_signed(*set, eight, kNow, 0);
    });
    // Both applies must be finished before the checks read the set; left to their destructors, the
    // threads would be joined only at the end of the round.
    a.join();
    b.join();
    EXPECT_EQ(current_revocation_seq(*set), std::optional<std::uint64_t>(8)) << "round " << round;
    // The entries must belong to the same list as the seq; 8 paired with the entries of list 7
    // would pass the seq check alone.
    EXPECT_EQ(check_revocation(*set, "192.0.2.8:1", {}, kNow), RevocationVerdict::Revoked);
    EXPECT_EQ(check_revocation(*set, "192.0.2.7:1", {}, kNow), RevocationVerdict::NotRevoked);
    EXPECT_EQ(outcome(apply_signed(*set, seven, kNow, 0)), "revocation list rolled back (seq 7 < required 8)");
  }
}

}  // namespace
}  // namespace venlox::relay::revocation_checks
