// The stand-in relay's claim sign-in: where /claim/start sends the browser (only ever back
// to the loopback listener of the port it was given), the attestation it signs for the
// account the controls name, for the very nonce it was asked for and at its own time, and
// the failure the controls set.
#include <gtest/gtest.h>

#include "venlox/api/codec.hpp"
#include "venlox/crypto/ed25519.hpp"
#include "venlox/discord_relay/relay_world.hpp"
#include "venlox/text/form_encoding.hpp"

namespace venlox::discord_relay {
namespace {

using nlohmann::json;

// Forty-three characters is the length 32 bytes take in unpadded base64url, and the letter N needs
// no escaping, so the tests can look for the nonce unchanged inside a URL.
const std::string kNonce(43, 'N');
// One seed both signs the attestation and yields the public key that checks it, so the tests need
// no stored key pair.
const std::vector<std::uint8_t> kSeed(32, 9);

// EXPECT is used because ASSERT returns without a value and does not compile in a function that
// returns a string. After a failure the empty string makes the caller's own comparison fail too.
std::string location_of(const RelayWorld& world, std::string_view query, std::int64_t now = 5000) {
  auto location = claim_start_location(world, query, kSeed, now);
  EXPECT_TRUE(location) << query;
  return location ? *location : std::string();
}

TEST(DiscordClaimRelay, AStartWithoutAPortOrANonceIsRefused) {
  RelayWorld world;
  // Each query spoils one thing and keeps the rest valid, so a refusal points to that one rule.
  // 65536 is one past the highest port, "80.evil.example" would pass a parser that stops at the
  // first non-digit, and %2F decodes to a slash, which is not in the base64url alphabet.
  const char* refused[] = {"n=" "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN",
                           "n=NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN&ret=0",
                           "n=NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN&ret=65536",
                           "n=NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN&ret=80.evil.example",
                           "n=NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN&ret=-1",
                           "n=NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN&ret=",
                           "n=short&ret=4000",
                           "n=NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN%2F&ret=4000",
                           "ret=4000"};
  for (const char* query : refused) {
    auto location = claim_start_location(world, query, kSeed, 5000);
    ASSERT_FALSE(location) << query;
    EXPECT_EQ(location.error().status, 400u) << query;
  }
}

TEST(DiscordClaimRelay, TheAccountNamedSignsInForTheNonceAskedFor) {
  RelayWorld world;
  // A new world names no account, and the browser is still sent back, with access_denied instead
  // of an attestation.
  EXPECT_EQ(location_of(world, "n=" + kNonce + "&ret=4000"), "http://127.0.0.1:4000/discord-claim?n=" + kNonce + "&error=access_denied");
  ASSERT_EQ(set_claim_as(world, json{{"discord_user_id", "4242"}}).status, 200u);
  // 65535 is the highest port accepted, and 7777 differs from the helper's default of 5000, so the
  // iat checked below must come from the time passed in.
  const std::string location = location_of(world, "n=" + kNonce + "&ret=65535", 7777);
  const std::string prefix = "http://127.0.0.1:65535/discord-claim?n=" + kNonce + "&attestation=";
  ASSERT_TRUE(location.starts_with(prefix)) << location;
  const std::string attestation = location.substr(prefix.size());
  // Base64url has no dot, so the first one can only be the separator between payload and
  // signature.
  const auto dot = attestation.find('.');
  ASSERT_NE(dot, std::string::npos);
  const auto payload = api::base64url_decode_unpadded(attestation.substr(0, dot)).value();
  const auto signature = api::base64url_decode_unpadded(attestation.substr(dot + 1)).value();
  const std::string payload_text(payload.begin(), payload.end());
  // The text is compared exactly, key order and spacing included, because the signature covers
  // these bytes and not the JSON's meaning.
  EXPECT_EQ(payload_text, R"({"v":1,"kid":"dev-1","discord_user_id":"4242","n":")" + kNonce + R"(","iat":7777})");
  std::vector<std::uint8_t> signed_bytes(kClaimAttestationContext.begin(), kClaimAttestationContext.end());
  // The signed message is the context, one zero byte, then the decoded payload. Signing the
  // base64url text or leaving out the zero would make the check below fail.
  signed_bytes.push_back(0);
  signed_bytes.insert(signed_bytes.end(), payload.begin(), payload.end());
  const auto key = crypto::ed25519_public_key(kSeed).value();
  EXPECT_TRUE(crypto::ed25519_verify_refusing_small_order(key, signed_bytes, signature));
}

TEST(DiscordClaimRelay, ASetFailureWinsUntilAnAccountIsNamedAgain) {
  RelayWorld world;
  ASSERT_EQ(set_claim_as(world, json{{"discord_user_id", "4242"}}).status, 200u);
  // The text holds a space and an ampersand on purpose: unescaped, the ampersand would end the
  // error value at "access denied" and begin another parameter.
  ASSERT_EQ(set_claim_fail(world, json{{"error", "access denied&more"}}).status, 200u);
  const std::string location = location_of(world, "ret=4000&n=" + kNonce);
  EXPECT_EQ(location, "http://127.0.0.1:4000/discord-claim?n=" + kNonce + "&error=access%20denied%26more");
  // Pair 0 is the nonce and pair 1 the error, so this reads the value back as the listener's side
  // would.
  EXPECT_EQ(text::form_pairs(location.substr(location.find('?') + 1)).at(1).second, "access denied&more");
  // Naming an account clears the failure as well as replacing the account, which the empty
  // claim_fail at the end confirms.
  ASSERT_EQ(set_claim_as(world, json{{"discord_user_id", "9"}}).status, 200u);
  EXPECT_TRUE(location_of(world, "ret=4000&n=" + kNonce).starts_with("http://127.0.0.1:4000/discord-claim?n=" + kNonce + "&attestation="));
  // The controls refuse what no sign-in could bring, and the world keeps their state.
  EXPECT_EQ(set_claim_as(world, json{{"discord_user_id", "12a"}}).status, 400u);
  // Twenty-one digits are more than any unsigned 64-bit number has, since the largest has twenty.
  EXPECT_EQ(set_claim_as(world, json{{"discord_user_id", std::string(21, '1')}}).status, 400u);
  EXPECT_EQ(set_claim_fail(world, json{{"error", ""}}).status, 400u);
  const auto back = world_from_json(world_to_json(world));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->claim_as, std::optional<std::string>("9"));
  EXPECT_EQ(back->claim_fail, std::nullopt);
}

}  // namespace
}  // namespace venlox::discord_relay
