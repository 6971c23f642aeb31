// The delete capability of posted envelopes: the token and its hash against an independent
// derivation, their binding to seed and id, and the locked account that posts without one.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "venlox/api/codec.hpp"
#include "venlox/core/account_key.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/crypto/hkdf.hpp"
#include "venlox/crypto/hmac.hpp"
#include "venlox/engine/messages/delete_token.hpp"
#include "../../support/logged_state_fixture.hpp"

namespace venlox::engine::messages {
namespace {

// Pins how a delete token comes from an account seed and an envelope id, and how its digest comes
// from the token. The first tests work on the pure functions with one fixed seed, comparing them
// with constants, with the same derivation spelled out step by step, and with changed inputs. The
// last goes through the session state, where the seed is there only while the account is unlocked:
// it unlocks, reads a digest, locks again and expects none.
crypto::Bytes seed_one_to_32() {
  crypto::Bytes s(32);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i + 1);
  return s;
}

// The constants below hold for exactly this id and the seed above; changing either means computing
// all three again.
constexpr std::string_view kId = "01HZY3M5Q7R8S9T0V1W2X3Y4Z5";

// Computed outside this code base (Python's hmac and hashlib) from the seed 01 02 .. 20.
constexpr std::string_view kToken = "tN8kWihesRh11SqvnPs6ZDE9FVUUXTnzJMKRZGWmnSA=";
constexpr std::string_view kHash = "QHs/NSn5znIW+deLDMqqzjWrz744z//VqDFQNhmVzaw=";
constexpr std::string_view kTokenOfNextId = "TxRa3/wGhk+Zdi7w3810oCNN1HhN1ivxFoRHDMsSM2w=";

TEST(delete_token, MatchesTheCommittedVector) {
  const auto seed = seed_one_to_32();
  EXPECT_EQ(envelope_delete_token(seed, kId), kToken);
  EXPECT_EQ(delete_token_digest(seed, kId), kHash);
  // Only the last character of the id differs, 5 against 6, and the whole token changes with it.
  EXPECT_EQ(envelope_delete_token(seed, "01HZY3M5Q7R8S9T0V1W2X3Y4Z6"), kTokenOfNextId);
  // A token is 32 bytes in padded base64: ten groups of three bytes give 40 characters, and the
  // last two bytes give three more and one "=".
  EXPECT_EQ(envelope_delete_token(seed, kId).size(), 44u);
}

TEST(delete_token, EqualsTheDerivationWithAnExplicitZeroSalt) {
  const auto seed = seed_one_to_32();
  // HKDF takes a missing salt as as many zero bytes as the hash is long, 32 for SHA-256, so
  // writing them out must give the same key.
  const crypto::Bytes zero_salt(32, 0);
  auto prk = crypto::hkdf_extract(crypto::HashAlg::Sha256, zero_salt, seed);
  // The label is an input of the derivation, so changing one character of it changes every token.
  auto key = crypto::hkdf_expand(crypto::HashAlg::Sha256, prk, crypto::as_bytes("venlox/envelope-delete/v1"), 32);
  ASSERT_TRUE(key);
  // The seed itself never keys this MAC; the expanded key does, and the message is the id as text.
  const auto mac = crypto::hmac(crypto::HashAlg::Sha256, *key, crypto::as_bytes(kId));
  EXPECT_EQ(api::base64_encode(mac), envelope_delete_token(seed, kId));
}

// Whoever checks a token has to hash the 44 characters as received. Decoding them to 32 bytes
// first gives another digest, as the first comparison shows.
TEST(delete_token, TheHashIsOverTheTokenTextNotItsBytes) {
  const auto seed = seed_one_to_32();
  const auto token = envelope_delete_token(seed, kId);
  const auto raw = api::base64_decode(token);
  ASSERT_TRUE(raw);
  EXPECT_NE(api::base64_encode(crypto::hash(crypto::HashAlg::Sha256, *raw)), delete_token_digest(seed, kId));
  EXPECT_EQ(api::base64_encode(crypto::hash(crypto::HashAlg::Sha256, crypto::as_bytes(token))),
            delete_token_digest(seed, kId));
}

TEST(delete_token, BoundToSeedAndId) {
  const auto seed = seed_one_to_32();
  auto other_seed = seed;
  // Flips the lowest bit of the last byte, 32 to 33, the smallest change a seed can have.
  other_seed[31] ^= 1;
  const auto base = envelope_delete_token(seed, kId);
  EXPECT_EQ(base, envelope_delete_token(seed, kId)) << "stable across calls";
  EXPECT_NE(base, envelope_delete_token(other_seed, kId));
  EXPECT_NE(base, envelope_delete_token(seed, "01hzy3m5q7r8s9t0v1w2x3y4z5")) << "the id text as given, case included";
  EXPECT_NE(delete_token_digest(seed, kId), delete_token_digest(other_seed, kId));
}

class delete_token_session : public testing::LoggedStateTest {
 protected:
  // Puts keys for the user into the session state; setting nullopt there is what locks it again.
  void unlock(const std::string& user, const crypto::Bytes& seed) {
    run(state().unlocked_keys().set(core::new_unlocked_keys(user, seed)));
  }
  // The search resumes one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  static std::size_t count(const std::string& hay, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
  }
};

TEST_F(delete_token_session, UnlockedGivesTheHashLockedGivesNoneAndLogsOnce) {
  unlock("u-1", seed_one_to_32());
  auto seed = run(account_key_seed(state()));
  ASSERT_TRUE(seed);
  // The seed is copied out of its view to compare it as plain bytes.
  EXPECT_EQ(crypto::Bytes(seed->view().begin(), seed->view().end()), seed_one_to_32());
  EXPECT_EQ(run(envelope_delete_token_hash(state(), std::string(kId))), std::optional<std::string>(kHash));

  run(state().unlocked_keys().set(std::nullopt));
  EXPECT_FALSE(run(account_key_seed(state())));
  // A locked account yields no hash instead of an error, so the caller can still go on without
  // one.
  EXPECT_EQ(run(envelope_delete_token_hash(state(), "01AAAAAAAAAAAAAAAAAAAAAAAA")), std::nullopt);
  EXPECT_EQ(run(envelope_delete_token_hash(state(), "01BBBBBBBBBBBBBBBBBBBBBBBB")), std::nullopt);
  const auto log = log_text();
  EXPECT_EQ(count(log, "[messages] no delete capability for envelope 01AAAAAAAAAAAAAAAAAAAAAAAA (locked); it falls "
                       "back to the pre-#1086 membership check"),
            1u)
      << log;
  // Two locked calls, two lines: one per envelope, and none from the unlocked call before them.
  EXPECT_EQ(count(log, "no delete capability"), 2u) << log;
}

}  // namespace
}  // namespace venlox::engine::messages
