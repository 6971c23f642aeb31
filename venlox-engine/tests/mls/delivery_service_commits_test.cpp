// What the delivery service stand-in accepts at /v1/commits, /v1/group-info,
// /v1/commits/since and /v1/livekit/send-data, with real MLS messages from two devices:
// commits framed for another group or epoch, built on a stale head, from non-members or
// for unregistered devices are refused; an external commit must come from the device it
// adds and remove that device's earlier leaf; a GroupInfo never replaces a newer one; and
// what was accepted is in the world file a restart reads.
#include <grovekit/external_commit.hpp>

#include "../support/joined_group_fixture.hpp"
#include "venlox/core/ds/confirmed_heads.hpp"
#include "venlox/core/ds/group_info_upload.hpp"
#include "venlox/engine/mls/device_signing.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_info_publication.hpp"
#include "venlox/testbed/world_store.hpp"

namespace venlox::engine::mls {
namespace {

using testing::kConversation;
using testing::kMemberDevice;
using testing::kMemberUser;
using testing::kMlsDevice;
using testing::kMlsUser;

class DeliveryServiceCommits : public testing::JoinedGroupTest {
 protected:
  struct Answer {
    unsigned status = 0;
    std::string body;
  };
  // Sends through the engine's own request path and returns whatever status the service gave, so a
  // refusal is an ordinary answer here. If no answer arrives the test is marked failed and status
  // 0 comes back, which matches no expected status.
  Answer post_as_u1(std::string_view path, const api::ordered_json& body) {
    auto bytes = core::write_request_body(body, "ds_post");
    auto answer = run(core::ds_post(std::move(*bytes), handle(), std::string(path), core::RequestClass::Write));
    EXPECT_TRUE(answer) << answer.error().display();
    if (!answer) return {};
    Answer out{.status = answer->status, .body = {}};
    if (answer->body) {
      auto read = run(core::net::read_body(*answer->body));
      if (read) out.body.assign(read->begin(), read->end());
    }
    return out;
  }
  // Builds an ordinary commit body from u1 in generation 0. The one epoch argument fills both
  // based_on_epoch and closes_epoch; tests that open a generation or join externally then override
  // closes_epoch themselves.
  core::CommitSubmission submission(const crypto::Bytes& commit, std::int64_t based_on) {
    return commit_submission_body(
        CommitUpload{.conversation_id = kConversation, .generation = 0, .based_on_epoch = based_on,
                     .closes_epoch = based_on, .sender_id = kMlsUser, .commit = commit});
  }
  std::optional<core::GroupInfoState> published() {
    std::optional<core::GroupInfoState> out;
    on_world([&](testbed::DsWorld& world) {
      // The value is copied out while on the server's side, because the generation pointer belongs
      // to the live world and should not be used after the callback returns.
      if (auto* g = testbed::find_generation(world.conversations.at(kConversation), 0)) out = g->group_info;
    });
    return out;
  }
  // u1's external commit rejoining from the GroupInfo the service holds, removing its
  // earlier leaf or not; nothing of the new branch stays in u1's database.
  crypto::Bytes external_commit(bool remove_earlier_leaf) {
    // A GroupInfo must already be published for generation 0, as the commit is built from the
    // service's copy and not from u1's stored group.
    auto info_text = published();
    EXPECT_TRUE(info_text && info_text->group_info);
    auto bytes = api::base64_decode(*info_text->group_info);
    auto message = grovekit::decode_exact_with(*bytes, [](grovekit::Reader& r) { return grovekit::decode_mls_message(r); });
    EXPECT_TRUE(message);
    const auto& info = std::get<grovekit::GroupInfo>(message->body);
    auto identity = device_signing_identity(db(), state().ds().signers, kMlsUser, kMlsDevice, testing::kKpSuite);
    EXPECT_TRUE(identity);
    // Building the commit writes the new branch through the same database that holds u1's current
    // group. The savepoint lets those writes be undone, so the helper can be called repeatedly
    // from the same starting state.
    EXPECT_TRUE(db().exec("SAVEPOINT external_probe"));
    crypto::Bytes out;
    {
      MlsKvStorage storage(db());
      auto own_leaf = require_mls_group(db(), state().ds().signers, kConversation, 0)->group.own_leaf_index;
      // Keeping the earlier leaf takes a fresh key: the library refuses two leaves with one key.
      auto fresh = grovekit::generate_signature_key_pair(grovekit::signature_scheme(testing::kKpSuite));
      // A rejoin that removes the old leaf may reuse the device's signature key, since that key
      // leaves the tree in the same commit. The credential below must carry the public half of
      // whichever signer is chosen here.
      const grovekit::SignatureKeyPair& signer = remove_earlier_leaf ? identity->signer : *fresh;
      grovekit::CredentialWithKey credential{identity->credential,
                                             remove_earlier_leaf ? identity->signature_key : fresh->public_key()};
      // The last argument names the leaf to remove, and an empty optional keeps it. That gives the
      // test a well-formed commit whose only offence is leaving the earlier leaf in place.
      auto join = grovekit::build_external_commit(storage, info, credential, signer, {}, standard_join_config(),
                                                  remove_earlier_leaf ? std::optional(own_leaf) : std::nullopt);
      EXPECT_TRUE(join) << join.error().message();
      if (join) out = *grovekit::encode_mls_message(join->commit);
    }
    EXPECT_TRUE(db().exec("ROLLBACK TO external_probe"));
    // In SQLite, rolling back to a savepoint undoes its writes but leaves it open, so the release
    // is needed to end it.
    EXPECT_TRUE(db().exec("RELEASE external_probe"));
    return out;
  }
};

TEST_F(DeliveryServiceCommits, CommitsThatDoNotFitTheLogOrTheGroupAreRefused) {
  // The two extra conversations separate the reasons for refusal. u1 belongs to c2, so a refusal
  // there cannot be about membership; c3 lists only the member, which makes u1 an outsider.
  seed({{"conversations",
         {{{"id", "c2"},
           {"kind", "group"},
           {"roster",
            {{{"user_id", kMlsUser}, {"member_since", "2026-01-01T00:00:00+00:00"}},
             {{"user_id", kMemberUser}, {"member_since", "2026-01-01T00:00:00+00:00"}}}}},
          {{"id", "c3"},
           {"kind", "group"},
           {"roster", {{{"user_id", kMemberUser}, {"member_since", "2026-01-01T00:00:00+00:00"}}}}}}}});
  const crypto::Bytes commit = stage_own_commit();  // framed for c1 at epoch 1
  // The member's commit from the log is a genuine message for the right group but framed at epoch
  // 0, which is what the framing case needs.
  const crypto::Bytes epoch0 = api::base64_decode(log_rows().at(0).commit).value();

  struct Case {
    std::string name;
    core::CommitSubmission body;
    unsigned status;
    std::string message;
  };
  std::vector<Case> cases;
  // The body claims epoch 0 while the head is 1. The commit is framed at epoch 1 and so disagrees
  // with the body as well, but the answer names the taken epoch: the head is compared first.
  cases.push_back({"stale head", submission(commit, 0), 409, "the epoch was already taken"});
  // Here the claimed epoch 1 equals the head, so the request gets past that comparison and is
  // refused by the epoch inside the message.
  cases.push_back({"framed at another epoch", submission(epoch0, 1), 409, "the commit is framed at epoch 0"});
  // c2 has no commits, so the body is based on epoch 0 to fit its head. The message belongs to c1
  // and is framed at epoch 1; the answer names the group, which shows that the group is compared
  // before the framed epoch.
  auto other_group = submission(commit, 0);
  other_group.conversation_id = "c2";
  cases.push_back({"framed for another group", other_group, 409, "the commit is framed for another group"});
  auto outsider = submission(commit, 1);
  outsider.conversation_id = "c3";
  cases.push_back({"not a member", outsider, 403, "not a member of the conversation"});
  auto someone_else = submission(commit, 1);
  someone_else.sender_id = kMemberUser;
  cases.push_back({"sender is not the signer", someone_else, 403, "sender_id is not the signing user"});
  auto garbage = submission(commit, 1);
  garbage.commit = "AAAA";
  cases.push_back({"not an MLS message", garbage, 400, "commit: not an MLS message"});
  // The commit itself fits the head. One Welcome addressed to a device the service does not know
  // is enough to refuse the whole request, so the commit is not stored without its Welcome.
  auto unregistered = submission(commit, 1);
  unregistered.welcomes.push_back({"u9", "d9", "AAAA"});
  cases.push_back({"welcome for an unregistered device", unregistered, 400, "welcome for u9:d9"});
  // Generation 0 is the current one, so the next that may be opened is 1 and a request for 2 is
  // refused.
  auto skipping = submission(commit, 0);
  skipping.generation = 2;
  cases.push_back({"skips a generation", skipping, 409, "not the next generation"});
  // Generation 1 is the right successor, but the body closes generation 0 at epoch 0 while its
  // head is 1. Accepting it would cut off the commit already made at epoch 0.
  auto unclosed = submission(commit, 0);
  unclosed.generation = 1;
  unclosed.closes_epoch = 0;
  cases.push_back({"opens the next generation without closing the head", unclosed, 409,
                   "generation 0 is not closed at its head 1"});

  for (const auto& c : cases) {
    const Answer answer = post_as_u1(core::kCommitsPath, api::to_wire_json(c.body));
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_NE(answer.body.find(c.message), std::string::npos) << c.name << ": " << answer.body;
  }
  EXPECT_EQ(log_rows().size(), 1u) << "nothing refused reaches the log";
  // The same commit with an unaltered body is now accepted. This shows that the cases above failed
  // through their changes, and that the refusals did not use up epoch 1.
  const Answer accepted = post_as_u1(core::kCommitsPath, api::to_wire_json(submission(commit, 1)));
  EXPECT_EQ(accepted.status, 200u) << accepted.body;
  EXPECT_EQ(log_rows().size(), 2u);
}

// The first commit of generation 1 in u1's fresh successor group, framed for "c1#g1".
crypto::Bytes successor_commit(core::db::Connection& db, core::SignerCache& signers) {
  auto identity = device_signing_identity(db, signers, kMlsUser, kMlsDevice, testing::kKpSuite);
  EXPECT_TRUE(identity);
  // The generation is part of the group id, so the successor is stored beside u1's generation 0
  // group and does not replace it. The migration test relies on this when it later stages a commit
  // in the old group.
  const std::string id = mls_group_id(kConversation, 1);
  grovekit::GroupCreateConfig config{testing::kKpSuite, standard_join_config(), grovekit::Bytes(id.begin(), id.end()),
                                     {}, {}, {}};
  MlsKvStorage storage(db);
  auto group = grovekit::create_group(storage, identity->signer,
                                      grovekit::CredentialWithKey{identity->credential, identity->signature_key}, config);
  EXPECT_TRUE(group) << group.error().message();
  grovekit::CommitOptions options;
  // There are no proposals to commit, so a self-update is forced to give the commit fresh key
  // material.
  options.force_self_update = true;
  auto psks = grovekit::load_commit_psks(*group, storage, options);
  auto built = grovekit::build_commit(*group, options, std::move(*psks), identity->signer);
  // The commit is staged but not merged, so the new group stays at epoch 0. That is why the
  // request that carries it is based on epoch 0.
  auto staged = grovekit::stage_commit(*group, storage, std::move(*built));
  EXPECT_TRUE(staged);
  return *grovekit::encode_mls_message(staged->commit);
}

// The request names two epochs from different groups: based_on_epoch 0 is the new group's first
// epoch, and closes_epoch is where the old generation ends. With the old head at 1, closing at 0
// gives 409 and closing at 1 gives 200. Sending the accepted body again gives 409, so opening a
// generation is not repeatable.
TEST_F(DeliveryServiceCommits, AMigrationOpensTheNextGenerationOnlyByClosingTheCurrentHead) {
  const crypto::Bytes commit = successor_commit(db(), state().ds().signers);
  auto opening = submission(commit, 0);
  opening.generation = 1;
  opening.closes_epoch = 0;
  EXPECT_EQ(post_as_u1(core::kCommitsPath, api::to_wire_json(opening)).status, 409u) << "epoch 0 is not the head";
  opening.closes_epoch = 1;
  const Answer opened = post_as_u1(core::kCommitsPath, api::to_wire_json(opening));
  EXPECT_EQ(opened.status, 200u) << opened.body;
  EXPECT_EQ(post_as_u1(core::kCommitsPath, api::to_wire_json(opening)).status, 409u) << "the epoch is taken now";

  // The starting value is not a valid generation, so the check below cannot pass unless the
  // callback assigned it.
  std::int64_t current = -1;
  on_world([&](testbed::DsWorld& world) { current = testbed::current_generation(world.conversations.at(kConversation)); });
  EXPECT_EQ(current, 1);
  // The old generation takes no more commits.
  EXPECT_EQ(post_as_u1(core::kCommitsPath, api::to_wire_json(submission(stage_own_commit(), 1))).status, 409u);
}

TEST_F(DeliveryServiceCommits, AnExternalCommitComesFromTheDeviceItAddsAndDropsItsEarlierLeaf) {
  // Publishing must come first, because the external commits are built from the published
  // GroupInfo. An error and a false result both fail here.
  ASSERT_TRUE(run(publish_group_info(handle(), kConversation)).value_or(false));
  // Each call builds a new commit from the same published state, and the rollback inside the
  // helper keeps u1's stored group unchanged between calls. An external commit closes no epoch on
  // the sender's behalf, so closes_epoch is cleared, and the added user and device say who is
  // joining.
  auto external = [&](bool remove, std::string added_user) {
    auto body = submission(external_commit(remove), 1);
    body.closes_epoch = std::nullopt;
    body.added_user_id = std::move(added_user);
    body.added_device_ids = kMlsDevice;
    return post_as_u1(core::kCommitsPath, api::to_wire_json(body));
  };
  const Answer keeps_leaf = external(false, kMlsUser);
  EXPECT_EQ(keeps_leaf.status, 400u);
  EXPECT_NE(keeps_leaf.body.find("the external commit keeps the joiner's earlier leaf 1"), std::string::npos)
      << keeps_leaf.body;
  // The commit is built properly and removes the old leaf; only the added user differs from the
  // sender. The refusal is therefore 403, about who may send it, where the kept leaf gave 400,
  // about its content.
  const Answer for_another = external(true, kMemberUser);
  EXPECT_EQ(for_another.status, 403u);
  EXPECT_NE(for_another.body.find("an external commit adds the device that sends it"), std::string::npos);
  const Answer rejoin = external(true, kMlsUser);
  EXPECT_EQ(rejoin.status, 200u) << rejoin.body;
  // Two rows after three attempts show that the refused ones were not stored, and that they left
  // epoch 1 free for the valid rejoin.
  ASSERT_EQ(log_rows().size(), 2u);
  EXPECT_EQ(log_rows()[1].added_user_id, kMlsUser);
  // The epoch moved on; the GroupInfo it was built from is no longer the head's.
  const Answer again = external(true, kMlsUser);
  EXPECT_EQ(again.status, 409u) << again.body;
}

TEST_F(DeliveryServiceCommits, AGroupInfoNeverReplacesANewerOneAndComesOnlyFromMembers) {
  ASSERT_TRUE(run(publish_group_info(handle(), kConversation)).value_or(false));
  ASSERT_TRUE(published());
  EXPECT_EQ(published()->epoch, 1);
  const auto sent = bodies_sent_to(core::kGroupInfoPath);
  ASSERT_EQ(sent.size(), 1u);
  // Only the text around the GroupInfo is compared, which fixes the field order and the labels
  // without depending on the encoded content.
  EXPECT_TRUE(sent[0].starts_with(R"({"conversation_id":"c1","generation":0,"epoch":1,"group_info":")")) << sent[0];
  EXPECT_TRUE(sent[0].ends_with(R"(","updated_by_device_id":"d1"})")) << sent[0];

  // The member moves to epoch 2 and publishes that epoch's GroupInfo.
  ASSERT_EQ(member_commits(), 200u);
  // The member's group moved to epoch 2 with its commit, so the GroupInfo made from it describes
  // epoch 2 and agrees with the label in the upload below.
  auto info = grovekit::make_current_group_info(*member_group_, *signer_);
  ASSERT_TRUE(info);
  auto encoded = grovekit::encode_mls_message(grovekit::MlsMessage{grovekit::kMls10, *info});
  const core::GroupInfoUpload newer{.conversation_id = kConversation, .generation = 0, .epoch = 2,
                                    .group_info = api::base64_encode(*encoded), .updated_by_device_id = kMemberDevice};
  ASSERT_EQ(post_as_member(std::string(core::kGroupInfoPath), api::to_wire_json(newer)), 204u);

  // u1 has not taken in the member's commit and still publishes from epoch 1. The service holds
  // epoch 2, refuses with 409 and keeps what it has; replacing it would hand later joiners a state
  // that is behind the log.
  auto stale = run(publish_group_info(handle(), kConversation));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().display().starts_with("publish_group_info DS 409: ")) << stale.error().display();
  EXPECT_NE(stale.error().display().find("a newer GroupInfo is published"), std::string::npos);
  EXPECT_EQ(published()->epoch, 2);

  // The content is still for epoch 2 while the label says 1. The answer is 400 and not the 409
  // given to an older GroupInfo, so the label is checked against the content before it is compared
  // with the published epoch.
  auto mislabelled = newer;
  mislabelled.epoch = 1;
  EXPECT_EQ(post_as_member(std::string(core::kGroupInfoPath), api::to_wire_json(mislabelled)), 400u);

  on_world([&](testbed::DsWorld& world) { std::erase_if(world.conversations.at(kConversation).roster,
                                                        [](const auto& m) { return m.user_id == kMemberUser; }); });
  // This is the same upload that was accepted with 204 earlier. Only the roster has changed since,
  // so the 403 comes from the lost membership.
  EXPECT_EQ(post_as_member(std::string(core::kGroupInfoPath), api::to_wire_json(newer)), 403u);
}

TEST_F(DeliveryServiceCommits, TheLogAndRoomMessagesAnswerMembersAndSurviveARestart) {
  const crypto::Bytes commit = stage_own_commit();
  ASSERT_EQ(post_as_u1(core::kCommitsPath, api::to_wire_json(submission(commit, 1))).status, 200u);

  // The lower bound is inclusive: with commits at epochs 0 and 1, asking since 1 returns the one
  // at epoch 1 and leaves out the member's earlier commit.
  const core::CommitsSinceRequest since{.conversation_id = kConversation, .generation = 0, .since = 1,
                                        .user_id = kMlsUser, .device_id = kMlsDevice};
  const Answer log = post_as_u1("/v1/commits/since", core::to_json(since));
  ASSERT_EQ(log.status, 200u) << log.body;
  const auto commits = nlohmann::json::parse(log.body).at("commits");
  ASSERT_EQ(commits.size(), 1u) << "only from epoch 1 on";
  EXPECT_EQ(commits[0].at("epoch"), 1);
  EXPECT_EQ(commits[0].at("commit"), api::base64_encode(commit));

  const api::ordered_json roster_changed = {{"room", kConversation},
                                            {"payload", {{"type", "roster_changed"}, {"conversation_id", kConversation},
                                                         {"epoch_before", 1}, {"epoch_after", 2}}},
                                            {"user_id", kMlsUser}};
  const Answer relayed = post_as_u1("/v1/livekit/send-data", roster_changed);
  EXPECT_EQ(relayed.status, 200u);
  EXPECT_EQ(relayed.body, R"({"ok":true,"delivered":false})");  // the testbed runs no rooms and says so
  // The request is still signed by u1's device, so naming the member as sender gives 403. The kept
  // world is checked below for a single room message, which shows that this one was not recorded.
  auto as_other = roster_changed;
  as_other["user_id"] = kMemberUser;
  EXPECT_EQ(post_as_u1("/v1/livekit/send-data", as_other).status, 403u);

  on_world([&](testbed::DsWorld& world) { std::erase_if(world.conversations.at(kConversation).roster,
                                                        [](const auto& m) { return m.user_id == kMlsUser; }); });
  // The request that returned commits before now gives 403, so membership is checked at the time
  // of the read, not once at joining.
  EXPECT_EQ(post_as_u1("/v1/commits/since", core::to_json(since)).status, 403u);

  // The world is read back from the state directory and not from the running server, so the checks
  // below cover what was written to disk.
  const auto kept = testbed::read_kept_world(testbed_.dir() / "state");
  ASSERT_FALSE(kept.problem) << *kept.problem;
  const auto& generation = kept.world.conversations.at(kConversation).generations.at(0);
  ASSERT_EQ(generation.commits.size(), 2u);
  EXPECT_EQ(generation.commits[1].commit, api::base64_encode(commit));
  // The head is one past the last closed epoch: commits at 0 and 1 give 2.
  EXPECT_EQ(testbed::generation_head(generation), 2);
  ASSERT_EQ(kept.world.sent_data.size(), 1u);
  EXPECT_EQ(kept.world.sent_data[0].at("room"), kConversation);
  EXPECT_EQ(kept.world.sent_data[0].at("payload").at("type"), "roster_changed");
}

}  // namespace
}  // namespace venlox::engine::mls
