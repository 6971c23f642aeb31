// The look at a welcome's tree before it is applied: a leaf the service's certificates
// refute is answered, one that cannot be judged passes, and the look leaves no trace (the
// key package it used is still there to join with).
#include "grovekit/commit.hpp"
#include "grovekit/framing.hpp"
#include "grovekit/key_package.hpp"
#include "grovekit/welcome_join.hpp"
#include "../support/mls_testbed_fixture.hpp"
#include "venlox/api/device_cert.hpp"
#include "venlox/core/ds/device_signer.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/engine/mls/leaf_cert.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"
#include "../support/test_values.hpp"

namespace venlox::engine::mls {
namespace {

using testing::bytes_of;

using testing::kMlsDevice;
using testing::kMlsUser;
using testing::public_key_of;

constexpr auto kPeekSuite = grovekit::Ciphersuite::MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44;

grovekit::MlsGroupJoinConfig peek_join_config() {
  grovekit::MlsGroupJoinConfig config;
  config.use_ratchet_tree_extension = true;
  return config;
}

class WelcomePeek : public testing::MlsTestbedTest {
 protected:
  // u2's device d2 creates group "c1" in a database of its own and adds this device (d1,
  // with its certified key) from a key package d1 stored; the Welcome as sent.
  grovekit::Bytes welcome_for_this_device() {
    grovekit::KeyPackage key_package;
    {
      auto guard = run(state().db()->mutex.lock());
      auto& db = *state().db()->connection;
      auto signer = core::load_device_signer(db, state().ds().signers, kMlsUser, kMlsDevice,
                                             grovekit::SignatureScheme::MLDSA44);
      EXPECT_TRUE(signer) << signer.error().display();
      const grovekit::CredentialWithKey credential{grovekit::Credential::basic(bytes_of("u1:d1")), signer->public_key()};
      MlsKvStorage storage(db);
      auto built = grovekit::build_key_package(kPeekSuite, *signer, credential, {}, storage);
      EXPECT_TRUE(built) << built.error().message();
      key_package = built->key_package;
    }
    std::filesystem::create_directories(dir_ / "creator");
    creator_lock_ = std::make_unique<core::StateLock>(dir_ / "creator" / "state.lock");
    auto creator_db = core::db::open_local_database(dir_ / "creator", "u2", std::vector<std::uint8_t>(32, 8), *creator_lock_);
    EXPECT_TRUE(creator_db) << creator_db.error().display();
    creator_db_.emplace(std::move(*creator_db));
    auto signer = grovekit::generate_signature_key_pair(grovekit::SignatureScheme::MLDSA44);
    EXPECT_TRUE(signer);
    creator_key_ = signer->public_key();
    const grovekit::CredentialWithKey credential{grovekit::Credential::basic(bytes_of("u2:d2")), signer->public_key()};
    MlsKvStorage storage(*creator_db_);
    auto group = grovekit::create_group(storage, *signer, credential,
                                        grovekit::GroupCreateConfig{kPeekSuite, peek_join_config(), bytes_of("c1"), {}, {}, {}});
    EXPECT_TRUE(group) << group.error().message();
    grovekit::CommitOptions add;
    add.own_proposals.push_back(grovekit::AddProposal{key_package});
    auto psks = grovekit::load_commit_psks(*group, storage, add);
    auto built = grovekit::build_commit(*group, add, std::move(*psks), *signer);
    EXPECT_TRUE(built) << built.error().message();
    auto staged = grovekit::stage_commit(*group, storage, std::move(*built));
    EXPECT_TRUE(staged && staged->welcome);
    welcome_ = *staged->welcome;
    auto encoded = grovekit::encode_mls_message(grovekit::MlsMessage{grovekit::kMls10, *staged->welcome});
    EXPECT_TRUE(encoded);
    return *encoded;
  }
  std::optional<UncertifiedLeaf> peek(grovekit::Bytes welcome) {
    return run(peek_welcome_tree(handle(), std::move(welcome), kMlsUser));
  }

  std::unique_ptr<core::StateLock> creator_lock_;
  std::optional<core::db::Connection> creator_db_;
  grovekit::Bytes creator_key_;
  grovekit::Welcome welcome_;
};

TEST_F(WelcomePeek, ARefutedLeafIsAnsweredAndTheLookLeavesNoTrace) {
  const grovekit::Bytes welcome = welcome_for_this_device();
  ASSERT_FALSE(HasFailure());
  // u2's device is certified, but for other keys than its leaf carries.
  const crypto::Bytes u2_seed(32, 0x72), ed(32, 0x31), pq(1312, 0x32);
  auto statement = api::device_cert_v2_bytes("d2", ed, pq, 1, 1'700'000'000);
  auto signature = crypto::mldsa::sign(crypto::mldsa::ParameterSet::MlDsa44, u2_seed, *statement, {},
                                       crypto::mldsa::kDeterministicRnd);
  ASSERT_TRUE(signature);
  seed({{"accounts", {{{"user_id", "u2"}, {"identity_version", 1}, {"account_id_pub", api::base64_encode(public_key_of(u2_seed))}}}},
        {"devices",
         {{{"user_id", "u2"}, {"device_id", "d2"}, {"public_key", ""},
           {"cert", {{"device_cert", api::base64_encode(*signature)}, {"mls_signature_pub", api::base64_encode(ed)},
                     {"mls_signature_pub_pq", api::base64_encode(pq)}, {"cert_identity_version", 1},
                     {"cert_issued_at", 1700000000}}}}}}});

  for (int look = 0; look < 2; ++look) {
    auto refused = peek(welcome);
    ASSERT_TRUE(refused) << "look " << look;
    EXPECT_EQ(refused->user_id, "u2");
    EXPECT_EQ(refused->device_id, "d2");
    EXPECT_EQ(refused->reason, "leaf signature key is not the certified device key");
  }
  EXPECT_EQ(bodies_sent_to(core::kRosterIdentitiesPath),
            (std::vector<std::string>(2, R"({"user_ids":["u1","u2"]})")));

  // Without anything known of u2 its leaf is only unverifiable, and this device's own leaf
  // is certified: the welcome passes.
  on_world([](testbed::DsWorld& world) { world.devices.erase({"u2", "d2"}); world.accounts.erase("u2"); });
  EXPECT_EQ(peek(welcome), std::nullopt);

  // The key package the looks staged with is still there: the welcome joins.
  auto guard = run(state().db()->mutex.lock());
  MlsKvStorage storage(*state().db()->connection);
  auto joined = grovekit::join_from_welcome(storage, welcome_, peek_join_config());
  EXPECT_TRUE(joined) << grovekit::welcome_join_error_text(joined.error());
}

TEST_F(WelcomePeek, WhatIsNoWelcomeCannotStageOrCannotBeJudgedAnswersNone) {
  const grovekit::Bytes welcome = welcome_for_this_device();
  ASSERT_FALSE(HasFailure());
  const grovekit::Bytes cases[] = {{}, bytes_of("not an MLS message"), grovekit::Bytes(welcome.begin(), welcome.begin() + 40)};
  for (const auto& bytes : cases) EXPECT_EQ(peek(bytes), std::nullopt) << bytes.size();
  EXPECT_TRUE(bodies_sent_to(core::kRosterIdentitiesPath).empty());
  // The identities cannot be read: the leaves stay unverifiable and the welcome passes.
  answer_once(core::kRosterIdentitiesPath, 503, "later");
  EXPECT_EQ(peek(welcome), std::nullopt);
  EXPECT_NE(log_text().find("[mls] poll_mls_welcomes: cross-signing material for a Welcome's tree could not be "
                            "loaded (ds_post /v1/read/roster-identities 503 Service Unavailable: later) \u2014 its "
                            "leaves stay unverifiable"),
            std::string::npos)
      << log_text();
  // A welcome this device holds no key package for stages nothing.
  {
    auto guard = run(state().db()->mutex.lock());
    ASSERT_TRUE(state().db()->connection->exec("DELETE FROM mls_kv"));
  }
  EXPECT_EQ(peek(welcome), std::nullopt);
  EXPECT_EQ(bodies_sent_to(core::kRosterIdentitiesPath).size(), 1u);
  // No open database: nothing to look with.
  state().db()->connection.reset();
  EXPECT_EQ(peek(welcome), std::nullopt);
}

}  // namespace
}  // namespace venlox::engine::mls
