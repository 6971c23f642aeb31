#pragma once
// One device's account database for the MLS store tests, with the device's signer and the
// group operations the tests drive through the store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "grovekit/commit.hpp"
#include "grovekit/group.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/ds_state.hpp"
#include "venlox/core/state_lock.hpp"
#include "venlox/engine/mls/device_signing.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"
#include "../support/test_values.hpp"

namespace venlox::engine::testing {

inline constexpr grovekit::Ciphersuite kStoreSuite =
    grovekit::Ciphersuite::MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44;

// The account database of one device (u1:d1 unless named) in its own folder.
struct StoreDevice {
  std::filesystem::path dir;
  std::string user_id = "u1";
  std::string device_id = "d1";
  std::unique_ptr<core::StateLock> lock;
  std::optional<core::db::Connection> db;
  core::SignerCache signers;

  explicit StoreDevice(std::filesystem::path folder) : dir(std::move(folder)) {
    std::filesystem::create_directories(dir);
    lock = std::make_unique<core::StateLock>(dir / "state.lock");
  }
  void open() {
    auto conn = core::db::open_local_database(dir, "u1", std::vector<std::uint8_t>(32, 5), *lock);
    ASSERT_TRUE(conn) << conn.error().display();
    db.emplace(std::move(*conn));
  }
  void close() { db.reset(); }
  std::int64_t count(std::string_view sql) { return **db->query_optional_integer(sql); }

  // A one-member group of the conversation at the generation, signed by the device's key.
  grovekit::MlsGroup create(std::string_view conversation_id, std::int64_t generation,
                            grovekit::MlsGroupJoinConfig config = {});

  // Stages a self-update as the group's pending commit; the commit message comes back.
  grovekit::StagedCommitMessages stage_update(grovekit::MlsGroup& group, const grovekit::Signer& signer) {
    mls::MlsKvStorage storage(*db);
    grovekit::CommitOptions options;
    options.force_self_update = true;
    auto psks = grovekit::load_commit_psks(group, storage, options);
    EXPECT_TRUE(psks) << psks.error().message();
    auto built = grovekit::build_commit(group, options, std::move(*psks), signer);
    EXPECT_TRUE(built) << built.error().message();
    auto staged = grovekit::stage_commit(group, storage, std::move(*built));
    EXPECT_TRUE(staged) << staged.error().text;
    return std::move(*staged);
  }
  void merge(grovekit::MlsGroup& group) {
    mls::MlsKvStorage storage(*db);
    auto merged = grovekit::merge_own_commit(group, storage);
    ASSERT_TRUE(merged) << merged.error().message();
  }
};

// A one-member group of (conversation, generation) in `db`, signed by the device's key.
inline grovekit::MlsGroup create_test_group(core::db::Connection& db, core::SignerCache& signers,
                                            std::string_view user_id, std::string_view device_id,
                                            std::string_view conversation_id, std::int64_t generation,
                                            grovekit::MlsGroupJoinConfig config = {}) {
  auto identity = mls::device_signing_identity(db, signers, user_id, device_id, kStoreSuite);
  EXPECT_TRUE(identity) << identity.error().display();
  grovekit::CredentialWithKey credential{identity->credential, identity->signature_key};
  grovekit::GroupCreateConfig create{kStoreSuite, std::move(config), mls::generation_label(conversation_id, generation),
                                     {}, {}, {}};
  mls::MlsKvStorage storage(db);
  auto group = grovekit::create_group(storage, identity->signer, credential, create);
  EXPECT_TRUE(group) << group.error().text;
  return std::move(*group);
}

inline grovekit::MlsGroup StoreDevice::create(std::string_view conversation_id, std::int64_t generation,
                                              grovekit::MlsGroupJoinConfig config) {
  return create_test_group(*db, signers, user_id, device_id, conversation_id, generation, std::move(config));
}

}  // namespace venlox::engine::testing
