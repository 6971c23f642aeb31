// The claim records' own rules: the attestation and its strict signature check, the nonce
// that binds a sign-in to one group and member, the frame and its padding, the record's JSON
// forms, the acceptance of a received record and the table of claim keys.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>

#include "venlox/api/codec.hpp"
#include "venlox/crypto/ed25519.hpp"
#include "venlox/engine/discord_claim/claim_records.hpp"

namespace venlox::engine::discord_claim {
namespace {

using crypto::Bytes;

constexpr std::string_view kContext = "venlox-discord-claim-attestation-v1";

std::array<std::uint8_t, 32> claim_test_seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return seed;
}

crypto::Ed25519SigningKey claim_signer(std::uint8_t fill) {
  return crypto::Ed25519SigningKey::from_seed(claim_test_seed(fill)).value();
}

// Production key from seed 0x11, development key from seed 0x22.
ClaimKeys claim_test_keys() {
  return ClaimKeys{.production = claim_signer(0x11).public_key(), .development = claim_signer(0x22).public_key()};
}

std::string b64(std::string_view text) {
  return api::base64url_encode_unpadded(crypto::as_bytes(text));
}
std::string b64(crypto::ByteView bytes) { return api::base64url_encode_unpadded(bytes); }

Bytes signed_input(std::string_view payload) {
  Bytes out(kContext.begin(), kContext.end());
  out.push_back(0);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::string attestation_from(std::string_view payload, const crypto::Ed25519SigningKey& signer) {
  return b64(payload) + "." + b64(signer.sign(signed_input(payload)));
}

const std::string kSomeNonce(43, 'N');

std::string payload_text(std::string_view kid, std::string_view user, std::string_view n, std::string_view extra = "",
                         std::string_view v = "1", std::string_view iat = "1700000000000") {
  return std::string(R"({"v":)") + std::string(v) + R"(,"kid":")" + std::string(kid) + R"(","discord_user_id":")" +
         std::string(user) + R"(","n":")" + std::string(n) + R"(","iat":)" + std::string(iat) + std::string(extra) +
         "}";
}

TEST(DiscordClaimAttestation, PayloadRulesTable) {
  const auto keys = claim_test_keys();
  const auto dev = claim_signer(0x22);
  struct Case {
    std::string name;
    std::string payload;
    bool accepted;
  };
  const Case cases[] = {
      {"well formed", payload_text("dev-1", "4242", kSomeNonce), true},
      {"extra member ignored", payload_text("dev-1", "4242", kSomeNonce, R"(,"note":"x")"), true},
      {"members in another order", R"({"iat":5,"n":")" + kSomeNonce + R"(","discord_user_id":"1","kid":"dev-1","v":1})",
       true},
      {"twenty digits", payload_text("dev-1", std::string(20, '9'), kSomeNonce), true},
      {"version 2", payload_text("dev-1", "4242", kSomeNonce, "", "2"), false},
      {"version 256", payload_text("dev-1", "4242", kSomeNonce, "", "256"), false},
      {"empty user id", payload_text("dev-1", "", kSomeNonce), false},
      {"21 digits", payload_text("dev-1", std::string(21, '1'), kSomeNonce), false},
      {"letter in user id", payload_text("dev-1", "42a2", kSomeNonce), false},
      {"nonce of 42", payload_text("dev-1", "4242", std::string(42, 'N')), false},
      {"nonce of 44", payload_text("dev-1", "4242", std::string(44, 'N')), false},
      {"iat 0", payload_text("dev-1", "4242", kSomeNonce, "", "1", "0"), false},
      {"iat negative", payload_text("dev-1", "4242", kSomeNonce, "", "1", "-5"), false},
      {"iat as text", payload_text("dev-1", "4242", kSomeNonce, "", "1", "\"5\""), false},
      {"duplicated member", payload_text("dev-1", "4242", kSomeNonce, R"(,"kid":"dev-1")"), false},
      {"missing member", R"({"v":1,"kid":"dev-1","discord_user_id":"1","n":")" + kSomeNonce + R"("})", false},
      {"text after the object", payload_text("dev-1", "4242", kSomeNonce) + "{}", false},
      {"unknown key id", payload_text("dev-2", "4242", kSomeNonce), false},
      // Signed by the development key but naming the production one.
      {"key id of the other key", payload_text("prod-1", "4242", kSomeNonce), false},
  };
  for (const auto& c : cases) {
    const auto payload = verify_attestation(keys, attestation_from(c.payload, dev));
    EXPECT_EQ(payload.has_value(), c.accepted) << c.name;
  }
  const auto good = verify_attestation(keys, attestation_from(payload_text("dev-1", "4242", kSomeNonce), dev));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->kid, "dev-1");
  EXPECT_EQ(good->discord_user_id, "4242");
  EXPECT_EQ(good->n, kSomeNonce);
  EXPECT_EQ(good->iat, 1700000000000);
  // Both key classes verify here; which one counts is the fold's choice.
  EXPECT_TRUE(verify_attestation(keys, attestation_from(payload_text("prod-1", "1", kSomeNonce), claim_signer(0x11))));
}

TEST(DiscordClaimAttestation, TextFormTable) {
  const auto keys = claim_test_keys();
  const auto dev = claim_signer(0x22);
  const std::string payload = payload_text("dev-1", "4242", kSomeNonce);
  const auto signature = dev.sign(signed_input(payload));
  const Bytes sig63(signature.begin(), signature.end() - 1);
  Bytes sig65(signature.begin(), signature.end());
  sig65.push_back(0);
  Bytes tampered(signature.begin(), signature.end());
  tampered[10] ^= 1;
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"as signed", b64(payload) + "." + b64(signature), true},
      {"no dot", b64(payload) + b64(signature), false},
      {"signature of 63 bytes", b64(payload) + "." + b64(sig63), false},
      {"signature of 65 bytes", b64(payload) + "." + b64(sig65), false},
      {"padded signature", b64(payload) + "." + api::base64url_encode(signature), false},
      {"padded payload", api::base64url_encode(crypto::as_bytes(payload)) + "." + b64(signature), false},
      {"tampered signature", b64(payload) + "." + b64(tampered), false},
      // The signature covers the bytes received: the same JSON re-spaced is another text.
      {"payload re-encoded", b64(payload_text("dev-1", "4242", kSomeNonce, " ")) + "." + b64(signature), false},
      {"second dot in signature", b64(payload) + "." + b64(signature) + ".x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_attestation(keys, c.text).has_value(), c.accepted) << c.name;
}

// An unpadded base64url part is never 1 more than a multiple of 4 long, and a 64-byte
// signature is 86 characters, so the longest text that can verify is 1,023 bytes long.
TEST(DiscordClaimAttestation, LongestTextVerifiesAndOneOverTheLimitIsRefused) {
  const auto keys = claim_test_keys();
  const auto dev = claim_signer(0x22);
  auto with_padding_member = [&](std::size_t payload_bytes) {
    const std::string base = payload_text("dev-1", "4242", kSomeNonce, R"(,"pad":"")");
    std::string extra = R"(,"pad":")" + std::string(payload_bytes - base.size(), 'p') + "\"";
    return attestation_from(payload_text("dev-1", "4242", kSomeNonce, extra), dev);
  };
  const auto longest = with_padding_member(702);  // 936 characters, then "." and 86
  const auto over = with_padding_member(703);     // 938 characters
  ASSERT_EQ(longest.size(), 1023u);
  ASSERT_EQ(over.size(), 1025u);
  EXPECT_TRUE(verify_attestation(keys, longest));
  EXPECT_FALSE(verify_attestation(keys, over));
}

// The encoding of the neutral point, which has order 1.
constexpr std::array<std::uint8_t, 32> kIdentityPoint = {1};

// A signature with R the neutral point that satisfies [S]B = R + [k]A for the real key of
// `seed`: S = k * a. A check that does not refuse a small-order R takes it for any message.
Bytes forge_with_small_order_r(std::uint8_t seed_fill, const crypto::Ed25519PublicKey& key, crypto::ByteView message) {
  EXPECT_GE(sodium_init(), 0);
  const auto seed = claim_test_seed(seed_fill);
  std::array<std::uint8_t, 64> expanded{};
  crypto_hash_sha512(expanded.data(), seed.data(), seed.size());
  expanded[0] &= 248;
  expanded[31] &= 127;
  expanded[31] |= 64;
  std::array<std::uint8_t, 64> wide{};
  std::copy_n(expanded.begin(), 32, wide.begin());
  std::array<std::uint8_t, 32> a{};
  crypto_core_ed25519_scalar_reduce(a.data(), wide.data());
  Bytes hashed(kIdentityPoint.begin(), kIdentityPoint.end());
  hashed.insert(hashed.end(), key.begin(), key.end());
  hashed.insert(hashed.end(), message.begin(), message.end());
  std::array<std::uint8_t, 64> k_wide{};
  crypto_hash_sha512(k_wide.data(), hashed.data(), hashed.size());
  std::array<std::uint8_t, 32> k{};
  crypto_core_ed25519_scalar_reduce(k.data(), k_wide.data());
  std::array<std::uint8_t, 32> s{};
  crypto_core_ed25519_scalar_mul(s.data(), k.data(), a.data());
  Bytes signature(kIdentityPoint.begin(), kIdentityPoint.end());
  signature.insert(signature.end(), s.begin(), s.end());
  return signature;
}

TEST(DiscordClaimAttestation, SmallOrderRAndSmallOrderKeyAreRefused) {
  const std::string payload = payload_text("dev-1", "4242", kSomeNonce);
  const Bytes message = signed_input(payload);

  const auto keys = claim_test_keys();
  const Bytes small_r = forge_with_small_order_r(0x22, *keys.development, message);
  // The forgery holds under the plain equation, so only the small-order refusal stops it.
  ASSERT_TRUE(crypto::ed25519_verify(*keys.development, message, small_r));
  EXPECT_FALSE(verify_attestation(keys, b64(payload) + "." + b64(small_r)));

  // With the neutral point as key and R, S = 0 satisfies the plain equation for every message.
  ClaimKeys neutral_key{.development = kIdentityPoint};
  Bytes zero_s(kIdentityPoint.begin(), kIdentityPoint.end());
  zero_s.resize(64, 0);
  ASSERT_TRUE(crypto::ed25519_verify(kIdentityPoint, message, zero_s));
  EXPECT_FALSE(verify_attestation(neutral_key, b64(payload) + "." + b64(zero_s)));

  // A non-canonical S (S + L) is refused.
  const auto dev = claim_signer(0x22);
  auto signature = dev.sign(message);
  constexpr std::array<std::uint8_t, 32> kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                                   0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + kOrder[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum & 0xFF);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(verify_attestation(keys, b64(payload) + "." + b64(signature)));
}

TEST(DiscordClaimNonce, KnownAnswerAndBinding) {
  std::array<std::uint8_t, 32> r{};
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(i);
  // SHA-256 of "venlox-claim-v1", then each field after its 64-bit big-endian length.
  EXPECT_EQ(claim_nonce("g1", "bob", r), "D_UFl-bs9iYLKFJl9aFQ8ZAza1RjtkECWSAZA30e63w");
  // The lengths keep "g1"+"bob" apart from "g1b"+"ob".
  EXPECT_NE(claim_nonce("g1b", "ob", r), claim_nonce("g1", "bob", r));
  EXPECT_NE(claim_nonce("g2", "bob", r), claim_nonce("g1", "bob", r));
}

TEST(DiscordClaimFrame, PaddingAndReadingBack) {
  struct Case {
    std::size_t json_bytes;
    std::size_t frame_bytes;
  };
  // Up to 256 bytes of block: 256. Above, the Padme length: 257 -> 272, 1000 -> 1024,
  // 2053 -> 2176.
  const Case cases[] = {{0, 256}, {251, 256}, {252, 272}, {995, 1024}, {2048, 2176}};
  for (const auto& c : cases) {
    const std::string json(c.json_bytes, 'j');
    const Bytes frame = claim_frame(json).value();
    EXPECT_EQ(frame.size(), c.frame_bytes) << c.json_bytes;
    ASSERT_GE(frame.size(), 5 + json.size());
    EXPECT_EQ(frame[0], 0xFB);
    EXPECT_EQ(frame[1] | (frame[2] << 8) | (frame[3] << 16) | (frame[4] << 24), static_cast<int>(json.size()));
    EXPECT_TRUE(std::all_of(frame.begin() + 5 + json.size(), frame.end(), [](auto b) { return b == 0; }));
    EXPECT_EQ(claim_frame_json(frame), std::optional<std::string_view>(json)) << c.json_bytes;
  }
  EXPECT_FALSE(claim_frame(std::string(2049, 'j'))) << "a frame no receiver reads is not made";
  // A received length over 2,048 is refused even when the block holds it.
  Bytes too_long = claim_frame(std::string(2048, 'j')).value();
  too_long[1] = 0x01;  // 2049
  EXPECT_FALSE(claim_frame_json(too_long));
  Bytes past_end = claim_frame("{}").value();
  past_end[1] = 252;  // 5 + 252 runs past the 256 bytes
  EXPECT_FALSE(claim_frame_json(past_end));
  past_end[1] = 251;
  EXPECT_TRUE(claim_frame_json(past_end));
  Bytes other_tag = claim_frame("{}").value();
  other_tag[0] = 0xF5;
  EXPECT_FALSE(claim_frame_json(other_tag));
  EXPECT_FALSE(claim_frame_json(Bytes{0xFB, 0, 0}));
}

TEST(DiscordClaimWire, EncodedFormsAndReadingBack) {
  const WireRecord claim = ClaimWire{.v = 1, .attestation = "a.b", .r = "rr"};
  const WireRecord unclaim = UnclaimWire{.v = 1, .claim_id = "m1"};
  const WireRecord revoke = RevokeWire{.v = 1, .claim_id = "m2"};
  EXPECT_EQ(encode_wire_record(claim), R"({"op":"claim","v":1,"attestation":"a.b","r":"rr"})");
  EXPECT_EQ(encode_wire_record(unclaim), R"({"op":"unclaim","v":1,"claim_id":"m1"})");
  EXPECT_EQ(encode_wire_record(revoke), R"({"op":"revoke","v":1,"claim_id":"m2"})");
  for (const auto& record : {claim, unclaim, revoke}) {
    const auto back = decode_wire_record(encode_wire_record(record));
    ASSERT_TRUE(back);
    EXPECT_EQ(encode_wire_record(*back), encode_wire_record(record));
  }
}

TEST(DiscordClaimWire, ReadingRulesTable) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> reads_as;  // re-encoded, or refused
  };
  const Case cases[] = {
      {R"({"v":1,"claim_id":"m1","op":"revoke"})", R"({"op":"revoke","v":1,"claim_id":"m1"})"},
      {R"({"op":"unclaim","x":[1],"v":7,"claim_id":"m1"})", R"({"op":"unclaim","v":7,"claim_id":"m1"})"},
      // A member of another variant is ignored, whatever its type.
      {R"({"op":"claim","v":1,"attestation":"a","r":"b","claim_id":5})",
       R"({"op":"claim","v":1,"attestation":"a","r":"b"})"},
      {R"({"op":"claim","op":"claim","v":1,"attestation":"a","r":"b"})", std::nullopt},
      {R"({"op":"unclaim","v":1,"claim_id":"m1","claim_id":"m2"})", std::nullopt},
      {R"({"op":"grab","v":1,"claim_id":"m1"})", std::nullopt},
      {R"({"v":1,"claim_id":"m1"})", std::nullopt},
      {R"({"op":"revoke","v":256,"claim_id":"m1"})", std::nullopt},
      {R"({"op":"revoke","v":-1,"claim_id":"m1"})", std::nullopt},
      {R"({"op":"revoke","v":"1","claim_id":"m1"})", std::nullopt},
      {R"({"op":"revoke","v":1})", std::nullopt},
      {R"({"op":"claim","v":1,"attestation":"a"})", std::nullopt},
      {R"({"op":"revoke","v":1,"claim_id":"m1"} {})", std::nullopt},
      {R"(["revoke",1,"m1"])", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto record = decode_wire_record(c.text);
    ASSERT_EQ(record.has_value(), c.reads_as.has_value()) << c.text;
    if (record) {
      EXPECT_EQ(encode_wire_record(*record), *c.reads_as) << c.text;
    }
  }
}

struct SignedClaim {
  std::string json;
  std::string nonce;
};

// A claim record as `poster` would post it in `group`, signed by the development key.
SignedClaim claim_record_for(std::string_view group, std::string_view poster, crypto::ByteView r,
                             std::string_view user = "4242") {
  // The nonce over `r` as given, so that a wrong length is refused for its length alone.
  const std::string nonce = claim_nonce(group, poster, r);
  const auto attestation = attestation_from(payload_text("dev-1", user, nonce), claim_signer(0x22));
  return {encode_wire_record(ClaimWire{.v = 1, .attestation = attestation, .r = b64(r)}), nonce};
}

TEST(DiscordClaimReceipt, AcceptanceRulesTable) {
  const auto keys = claim_test_keys();
  std::array<std::uint8_t, 32> r{};
  r.fill(7);
  const auto bobs = claim_record_for("g1", "bob", r);
  // A valid claim's row carries the attested account.
  const auto row = verify_claim_record(keys, "m1", "g1", "bob", bobs.json);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id, "m1");
  EXPECT_EQ(row->poster_id, "bob");
  EXPECT_EQ(row->op, ClaimOp::claim);
  EXPECT_EQ(row->discord_user_id, "4242");
  EXPECT_EQ(row->kid, "dev-1");
  EXPECT_EQ(row->iat, 1700000000000);
  EXPECT_TRUE(row->target_id.empty());

  // "r" of 31 or 33 bytes, each with the nonce of those very bytes.
  const Bytes r31(r.begin(), r.end() - 1);
  Bytes r33(r.begin(), r.end());
  r33.push_back(7);
  std::string bobs_v2 = bobs.json;
  bobs_v2.replace(bobs_v2.find(R"("v":1)"), 5, R"("v":2)");
  const std::string withdrawal_json = encode_wire_record(RevokeWire{.v = 1, .claim_id = "m1"});
  struct Case {
    std::string name;
    std::string record_id;
    std::string group;
    std::string poster;
    std::string json;
    bool accepted;
  };
  const Case cases[] = {
      {"as posted", "m1", "g1", "bob", bobs.json, true},
      {"copied by another member", "m2", "g1", "carol", bobs.json, false},
      {"posted in another group", "m2", "g2", "bob", bobs.json, false},
      {"r of 31 bytes", "m1", "g1", "bob", claim_record_for("g1", "bob", r31).json, false},
      {"r of 33 bytes", "m1", "g1", "bob", claim_record_for("g1", "bob", r33).json, false},
      {"record version 2", "m1", "g1", "bob", bobs_v2, false},
      {"record id of 64 bytes", std::string(64, 'i'), "g1", "bob", bobs.json, true},
      {"record id of 65 bytes", std::string(65, 'i'), "g1", "bob", bobs.json, false},
      {"empty record id", "", "g1", "bob", bobs.json, false},
      {"record of 2,049 bytes", "m1", "g1", "bob", bobs.json.substr(0, bobs.json.size() - 1) +
                                                  std::string(2049 - bobs.json.size(), ' ') + "}", false},
      {"record of 2,048 bytes", "m1", "g1", "bob", bobs.json.substr(0, bobs.json.size() - 1) +
                                                  std::string(2048 - bobs.json.size(), ' ') + "}", true},
      {"revoke", "m9", "g1", "alice", withdrawal_json, true},
      {"claim id of 64 bytes", "m9", "g1", "alice",
       encode_wire_record(UnclaimWire{.v = 1, .claim_id = std::string(64, 'c')}), true},
      {"claim id of 65 bytes", "m9", "g1", "alice",
       encode_wire_record(UnclaimWire{.v = 1, .claim_id = std::string(65, 'c')}), false},
      {"empty claim id", "m9", "g1", "alice", encode_wire_record(RevokeWire{.v = 1, .claim_id = ""}), false},
      {"withdrawal version 0", "m9", "g1", "alice", encode_wire_record(RevokeWire{.v = 0, .claim_id = "m1"}), false},
      {"not JSON", "m9", "g1", "alice", "revoke m1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_claim_record(keys, c.record_id, c.group, c.poster, c.json).has_value(), c.accepted) << c.name;
  }
  const auto revoke = verify_claim_record(keys, "m9", "g1", "alice", withdrawal_json);
  ASSERT_TRUE(revoke);
  EXPECT_EQ(revoke->op, ClaimOp::revoke);
  EXPECT_EQ(revoke->target_id, "m1");
  EXPECT_EQ(revoke->poster_id, "alice");
  EXPECT_TRUE(revoke->discord_user_id.empty() && revoke->kid.empty());
  // Without the key that signed it, the same claim is dropped.
  EXPECT_FALSE(verify_claim_record(ClaimKeys{.production = keys.production}, "m1", "g1", "bob", bobs.json));
}

TEST(DiscordClaimKeys, ConfiguredTextsTable) {
  const auto dev_key = claim_signer(0x22).public_key();
  std::array<std::uint8_t, 32> off_curve{};
  off_curve.fill(0xFF);  // y above the field prime
  struct Case {
    std::string name;
    std::string text;
    bool present;
  };
  const Case cases[] = {
      {"a real key", b64(dev_key), true},
      {"empty", "", false},
      {"42 characters", b64(dev_key).substr(0, 42), false},
      {"31 bytes", b64(crypto::ByteView(dev_key).first(31)), false},
      {"padded", api::base64url_encode(dev_key), false},
      {"not a point", b64(off_curve), false},
      {"standard alphabet", std::string(42, '+') + "A", false},
  };
  for (const auto& c : cases) EXPECT_EQ(claim_key_from_text(c.text).has_value(), c.present) << c.name;
  EXPECT_EQ(claim_key_from_text(b64(dev_key)), std::optional(dev_key));

  const auto keys = claim_keys_from_texts("", b64(dev_key));
  EXPECT_FALSE(claim_key_for_kid(keys, "prod-1"));
  EXPECT_EQ(claim_key_for_kid(keys, "dev-1"), std::optional(dev_key));
  EXPECT_FALSE(claim_key_for_kid(keys, "dev-2"));
  EXPECT_FALSE(claim_key_for_kid(keys, "DEV-1"));

  EXPECT_TRUE(claim_kid_allowed("prod-1", true));
  EXPECT_FALSE(claim_kid_allowed("dev-1", true));
  EXPECT_TRUE(claim_kid_allowed("dev-1", false));
  EXPECT_FALSE(claim_kid_allowed("prod-1", false));
  EXPECT_FALSE(claim_kid_allowed("dev-2", false));
  EXPECT_FALSE(claim_kid_allowed("", true));
}

}  // namespace
}  // namespace venlox::engine::discord_claim
