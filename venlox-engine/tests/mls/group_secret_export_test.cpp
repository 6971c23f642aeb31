// The conversation exporter and the seeded key record: both members of a group at one epoch
// export the same secret; label, context and epoch each change it.
#include <grovekit/commit.hpp>

#include "../support/joined_group_fixture.hpp"
#include "venlox/engine/mls/group_secret_export.hpp"

namespace venlox::engine::mls {
namespace {

using testing::kConversation;

// Exports secrets from two members of one group and compares the raw bytes, varying one input at a
// time. The first test loads this device's group from the database, sets it against the fixture's
// member group, then commits in the local group alone to reach another epoch. The record test
// needs no group and checks only the byte layout.
class group_secret_export : public testing::JoinedGroupTest {
 protected:
  grovekit::MlsGroup own_group() {
    auto ready = require_mls_group(db(), state().ds().signers, kConversation, 0);
    EXPECT_TRUE(ready) << ready.error().display();
    // Only the group leaves here. The signer loaded with it is dropped, so the test loads again
    // before it builds a commit.
    return std::move(ready->group);
  }
  static crypto::Bytes plain(const crypto::SecretBytes& s) { return crypto::Bytes(s.view().begin(), s.view().end()); }
  static crypto::Bytes exported(const grovekit::MlsGroup& g, std::string_view label, crypto::ByteView context) {
    auto secret = mls_export_secret(g, label, context);
    EXPECT_TRUE(secret) << secret.error().message();
    // A failed export yields empty bytes, which the size check on the first secret turns into a
    // stop.
    return secret ? plain(*secret) : crypto::Bytes{};
  }
};

TEST_F(group_secret_export, MembersAgreeAndEveryInputMatters) {
  auto ours = own_group();
  const crypto::Bytes ctx = {1, 2, 3};
  const auto base = exported(ours, "venlox/test/v1", ctx);
  ASSERT_EQ(base.size(), kExportedSecretSize);
  EXPECT_EQ(base, exported(*member_group_, "venlox/test/v1", ctx)) << "the other member exports the same bytes";
  EXPECT_NE(base, exported(ours, "venlox/test/v2", ctx));
  EXPECT_NE(base, exported(ours, "venlox/test/v1", crypto::Bytes{1, 2, 4}));
  const auto empty = exported(ours, "venlox/test/v1", {});
  EXPECT_EQ(empty, exported(*member_group_, "venlox/test/v1", {}));
  EXPECT_NE(empty, exported(ours, "venlox/test/v1", crypto::Bytes{0})) << "an empty context is hashed, not skipped";

  // The next epoch exports something else.
  auto ready = require_mls_group(db(), state().ds().signers, kConversation, 0);
  ASSERT_TRUE(ready) << ready.error().display();
  grovekit::CommitOptions options;
  options.force_self_update = true;
  MlsKvStorage storage(db());
  auto psks = grovekit::load_commit_psks(ours, storage, options);
  ASSERT_TRUE(psks);
  auto built = grovekit::build_commit(ours, options, std::move(*psks), *ready->signer);
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_TRUE(grovekit::stage_commit(ours, storage, std::move(*built)));
  // Staging leaves the epoch alone; the merge moves it from 1 to 2. The other member never
  // receives this commit, so it must not be compared after this point.
  ASSERT_TRUE(grovekit::merge_own_commit(ours, storage));
  ASSERT_EQ(ours.epoch(), 2u);
  EXPECT_NE(base, exported(ours, "venlox/test/v1", ctx));

}

TEST(group_secret_export_record, SeededKeyRecordLayout) {
  const auto a = seeded_key_record(1, 2).value();
  ASSERT_EQ(a.size(), kSeededKeyRecordSize);
  const crypto::Bytes tail = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2};
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), a.begin() + 32));
  const auto b = seeded_key_record(0x0102030405060708, 0xFFFFFFFFFFFFFFFF).value();
  const crypto::Bytes tail_b = {1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Both integers follow the 32 random bytes in big-endian order: 0x0102030405060708 is stored as
  // 1, 2, up to 8, and the second one starts at offset 40.
  EXPECT_TRUE(std::equal(tail_b.begin(), tail_b.end(), b.begin() + 32));
  EXPECT_FALSE(std::equal(a.begin(), a.begin() + 32, b.begin())) << "each record draws fresh random bytes";
}

}  // namespace
}  // namespace venlox::engine::mls
