// Records two programs exchange, declared once: the operator's signed envelope and the Discord
// relay's attestation payload, written with their keys in order and read back whole.
#include <gtest/gtest.h>

#include "venlox/api/discord_attestation.hpp"
#include "venlox/api/signed_envelope.hpp"

namespace venlox::api {
namespace {

TEST(SharedRecords, SignedEnvelopeLeavesOutAnAbsentMldsaSignature) {
  const std::pair<SignedEnvelope, std::string> cases[] = {
      {SignedEnvelope{.payload_b64 = "cA==", .signature_b64 = "c2ln"}, R"({"payload_b64":"cA==","signature_b64":"c2ln"})"},
      {SignedEnvelope{.payload_b64 = "cA==", .signature_b64 = "c2ln", .mldsa_signature_b64 = "bWw="},
       R"({"payload_b64":"cA==","signature_b64":"c2ln","mldsa_signature_b64":"bWw="})"},
  };
  for (const auto& [envelope, text] : cases) {
    EXPECT_EQ(to_wire_json(envelope).dump(), text);
    EXPECT_EQ(to_wire_text(envelope).value_or(""), text);
    const auto read = read_wire_text<SignedEnvelope>(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->mldsa_signature_b64, envelope.mldsa_signature_b64);
  }
  // The array form and a null signature read as before.
  EXPECT_TRUE(read_wire_text<SignedEnvelope>(R"(["cA==","c2ln"])"));
  EXPECT_FALSE(read_wire_text<SignedEnvelope>(R"({"payload_b64":"cA==","mldsa_signature_b64":null})"));
}

TEST(SharedRecords, DiscordAttestationPayloadIsWrittenInSignedOrder) {
  const DiscordAttestationPayload payload{.v = 1, .kid = "dev-1", .discord_user_id = "4242", .n = "nonce", .iat = 1700000000123};
  const std::string text = R"({"v":1,"kid":"dev-1","discord_user_id":"4242","n":"nonce","iat":1700000000123})";
  EXPECT_EQ(to_wire_json(payload).dump(), text);
  const auto read = read_wire_text<DiscordAttestationPayload>(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->discord_user_id, "4242");
  EXPECT_EQ(read->iat, 1700000000123);
  EXPECT_FALSE(read_wire_text<DiscordAttestationPayload>(R"({"v":1,"kid":"dev-1","n":"x","iat":1})"));
}

}  // namespace
}  // namespace venlox::api
