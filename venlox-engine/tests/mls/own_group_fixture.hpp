/*
 * Builds MLS groups for tests from this device's side and lets the member's side follow. The
 * helpers depend on each other through the service: a member package has to be published in a
 * suite before a group of that suite can claim it. Adding the member then runs claim, commit,
 * stage and merge against this device's database, and submitting hands the commit and the Welcome
 * to the service. Each claim uses a published package, so a test that needs another one has to
 * publish again.
 */
#pragma once
// The two devices of the welcome-member fixture with groups this device (u1/d1) builds
// itself: in any suite, with the member's key packages claimed and added, optionally
// submitted to /v1/commits with the member's Welcome so the member can join.
#include <grovekit/commit.hpp>
#include <grovekit/framing.hpp>
#include <grovekit/key_package.hpp>

#include "venlox/core/ds/commit_submission.hpp"
#include "venlox/core/ds/key_package_calls.hpp"
#include "venlox/engine/mls/device_signing.hpp"
#include "venlox/engine/mls/key_packages.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"
#include "venlox/engine/mls/welcome_apply.hpp"
#include "../support/welcome_member_fixture.hpp"

namespace venlox::engine::testing {

inline constexpr std::uint16_t kLegacySuite = 0x0001;

// The helpers use fatal assertions, which end only the helper itself. A test or SetUp that goes on
// to rely on the result has to check HasFatalFailure first.
class OwnGroupTest : public WelcomeMemberTest {
 protected:
  core::db::Connection& db() { return *state().db()->connection; }

  // Publishes one key package of the member in `suite`.
  void publish_member_package(std::uint16_t suite) {
    // Built against the member's own database and signers, because the member later needs the
    // stored private part to open a Welcome made for this package.
    auto built = mls::build_key_package(member_db(), member().ds().signers, kMemberUser, kMemberDevice, suite, false);
    ASSERT_TRUE(built) << built.error().display();
    core::PublishedKeyPackage entry = mls::published_entry(*built, false);
    // The entry states the suite it was built for, so that a claim for that suite can find it.
    entry.ciphersuite = suite;
    auto published = run(core::ds_publish_key_packages(
        member_handle(), std::string(core::kPublishKeyPackagesPath),
        core::PublishKeyPackagesRequest{.device_id = kMemberDevice, .packages = {entry}, .user_id = kMemberUser}));
    ASSERT_TRUE(published) << published.error().display();
  }

  // Publishes one key package of this device in `suite`.
  void publish_own_package(std::uint16_t suite) {
    // Uses this device's database and, below, its own handle, so that another device can claim the
    // package and add this one.
    auto built = mls::build_key_package(db(), state().ds().signers, kMlsUser, kMlsDevice, suite, false);
    ASSERT_TRUE(built) << built.error().display();
    core::PublishedKeyPackage entry = mls::published_entry(*built, false);
    entry.ciphersuite = suite;
    auto published = run(core::ds_publish_key_packages(
        handle(), std::string(core::kPublishKeyPackagesPath),
        core::PublishKeyPackagesRequest{.device_id = kMlsDevice, .packages = {entry}, .user_id = kMlsUser}));
    ASSERT_TRUE(published) << published.error().display();
  }

  // This device's group of `conversation_id` at generation 0 in `suite`, stored in its
  // database, with the member's claimed package added when `with_member`. With `submit`
  // the adding commit goes to /v1/commits with the member's Welcome.
  void make_own_group(const std::string& conversation_id, std::uint16_t suite, bool with_member, bool submit = false) {
    const auto mls_suite = static_cast<grovekit::Ciphersuite>(suite);
    // The signing identity depends on the suite, so it is looked up for this group and not shared
    // between groups of different suites.
    auto identity = mls::device_signing_identity(db(), state().ds().signers, kMlsUser, kMlsDevice, mls_suite);
    ASSERT_TRUE(identity) << identity.error().display();
    // The group id is the conversation id's bytes, unchanged: "c1" becomes the two bytes c and 1.
    grovekit::GroupCreateConfig config{mls_suite, mls::standard_join_config(),
                                       grovekit::Bytes(conversation_id.begin(), conversation_id.end()),
                                       {}, {}, {}};
    mls::MlsKvStorage storage(db());
    auto group = grovekit::create_group(storage, identity->signer,
                                        grovekit::CredentialWithKey{identity->credential, identity->signature_key},
                                        config);
    ASSERT_TRUE(group) << group.error().message();
    // Leaves a group of one device at epoch 0, stored locally and unknown to the service.
    if (!with_member) return;
    auto claimed = run(core::ds_claim_key_package(handle(), kMemberUser, kMemberDevice, suite));
    // Two things can go wrong here: the request itself fails, or it succeeds and holds no package
    // because none was published in this suite. The message tells them apart.
    ASSERT_TRUE(claimed && *claimed) << (claimed ? "no package" : claimed.error().display());
    auto package = grovekit::decode_exact_with(**claimed, [](grovekit::Reader& r) { return grovekit::read_key_package(r); });
    ASSERT_TRUE(package);
    grovekit::CommitOptions add;
    add.own_proposals.push_back(grovekit::AddProposal{std::move(*package)});
    auto psks = grovekit::load_commit_psks(*group, storage, add);
    ASSERT_TRUE(psks);
    auto built = grovekit::build_commit(*group, add, std::move(*psks), identity->signer);
    ASSERT_TRUE(built) << built.error().message();
    auto staged = grovekit::stage_commit(*group, storage, std::move(*built));
    ASSERT_TRUE(staged) << staged.error().message();
    // Has to be read before the merge, which moves the group from epoch 0 to 1. Read afterwards,
    // the submission would claim to build on epoch 1, which the service has not reached.
    const std::uint64_t based_on = group->epoch();
    auto merged = grovekit::merge_own_commit(*group, storage);
    ASSERT_TRUE(merged) << merged.error().message();
    // Without submission the local group is at epoch 1 with the member added, while the service
    // has seen no commit and the member gets no Welcome.
    if (!submit) return;
    auto welcome = grovekit::encode_mls_message(grovekit::MlsMessage{staged->version, *staged->welcome});
    auto commit = grovekit::encode_mls_message(staged->commit);
    ASSERT_TRUE(welcome && commit);
    // For a new group both epochs are 0: the commit builds on epoch 0 and closes it, and the group
    // continues at 1. The Welcome is addressed to the member's user and device, which is how the
    // member's poll can pick it up.
    core::CommitSubmission submission{.conversation_id = conversation_id,
                                      .generation = 0,
                                      .based_on_epoch = static_cast<std::int64_t>(based_on),
                                      .closes_epoch = static_cast<std::int64_t>(based_on),
                                      .sender_id = kMlsUser,
                                      .commit = api::base64_encode(*commit),
                                      .added_user_id = kMemberUser,
                                      .added_device_ids = kMemberDevice,
                                      .group_info = std::nullopt,
                                      .welcomes = {{kMemberUser, kMemberDevice, api::base64_encode(*welcome)}}};
    auto body = core::write_request_body(api::to_wire_json(submission), "ds_post");
    auto answer = run(core::ds_post(std::move(*body), handle(), std::string(core::kCommitsPath), core::RequestClass::Write));
    // Anything but 200 is fatal, because the merge has already happened: the local group would be
    // an epoch ahead of a service that never accepted the commit.
    ASSERT_TRUE(answer && answer->status == 200) << (answer ? std::to_string(answer->status) : answer.error().display());
  }
};

}  // namespace venlox::engine::testing
