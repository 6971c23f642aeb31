#pragma once
// This device (u1/d1) and a member of another account (u2/e1) in one MLS group: the member
// creates the group of conversation "c1", adds u1 through /v1/commits (the log holds the
// commit of epoch 0) and u1 joins by the Welcome, so both stand at epoch 1. Either side
// can stage a self-update; the member's is posted like a member's client does.
#include <grovekit/commit.hpp>
#include <grovekit/framing.hpp>
#include <grovekit/incoming.hpp>

#include "venlox/engine/mls/group_head.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/key_packages.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"
#include "venlox/engine/mls/staged_commit_submission.hpp"
#include "venlox/engine/mls/welcome_apply.hpp"
#include "welcome_member_fixture.hpp"

namespace venlox::engine::testing {

inline const std::string kConversation = "c1";

class JoinedGroupTest : public WelcomeMemberTest {
 protected:
  void SetUp() override {
    WelcomeMemberTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(run(mls::rotate_key_packages(handle(), kMlsUser, kMlsDevice, std::nullopt)));
    seed_conversation(kConversation);
    member_group_.emplace(member_group(kConversation));
    const std::string welcome = add_u1(*member_group_, kConversation);
    ASSERT_FALSE(welcome.empty());
    auto bytes = api::base64_decode(welcome);
    ASSERT_TRUE(bytes);
    auto joined = mls::apply_welcome(db(), crypto::Bytes(bytes->begin(), bytes->end()), kConversation);
    ASSERT_TRUE(joined) << joined.error().display();
    ASSERT_EQ(epoch(), 1u);
  }

  core::db::Connection& db() { return *state().db()->connection; }

  // Read under the slot's lock: a step of the test (a merge that stored messages, say) may
  // have left a task of the device using the connection.
  std::optional<mls::GroupHead> head() {
    return under_db_lock(state(), [](core::db::Connection& db) { return mls::peek_group_head(db, kConversation, 0); });
  }
  std::uint64_t epoch() {
    auto h = head();
    return h ? h->epoch : ~0ull;
  }

  // Stages a self-update in u1's group and answers the encoded commit.
  crypto::Bytes stage_own_commit() {
    return under_db_lock(state(), [this](core::db::Connection& db) { return stage_own_commit_on(db); });
  }
  crypto::Bytes stage_own_commit_on(core::db::Connection& db) {
    auto ready = mls::require_mls_group(db, state().ds().signers, kConversation, 0);
    EXPECT_TRUE(ready) << ready.error().display();
    if (!ready) return {};
    grovekit::CommitOptions options;
    options.force_self_update = true;
    mls::MlsKvStorage storage(db);
    auto psks = grovekit::load_commit_psks(ready->group, storage, options);
    auto built = grovekit::build_commit(ready->group, options, std::move(*psks), *ready->signer);
    EXPECT_TRUE(built) << built.error().message();
    auto staged = grovekit::stage_commit(ready->group, storage, std::move(*built));
    EXPECT_TRUE(staged) << staged.error().message();
    auto encoded = grovekit::encode_mls_message(staged->commit);
    EXPECT_TRUE(encoded);
    return encoded ? std::move(*encoded) : crypto::Bytes{};
  }

  mls::StagedCommit staged(crypto::Bytes commit, bool migration = false) {
    const std::int64_t based_on = static_cast<std::int64_t>(epoch());
    return mls::StagedCommit{.migration = migration,
                             .label = "self-update",
                             .upload = {.conversation_id = kConversation,
                                        .generation = 0,
                                        .based_on_epoch = based_on,
                                        .closes_epoch = based_on,
                                        .sender_id = kMlsUser,
                                        .commit = std::move(commit),
                                        .added_user_id = std::nullopt,
                                        .added_device_ids = std::nullopt,
                                        .group_info = std::nullopt,
                                        .welcomes = {}}};
  }

  // The member's self-update at its current epoch, merged and posted as the member's
  // client would; the HTTP status of the post.
  unsigned member_commits() {
    grovekit::CommitOptions options;
    options.force_self_update = true;
    mls::MlsKvStorage storage(member_db());
    auto psks = grovekit::load_commit_psks(*member_group_, storage, options);
    auto built = grovekit::build_commit(*member_group_, options, std::move(*psks), *signer_);
    EXPECT_TRUE(built) << built.error().message();
    auto staged_member = grovekit::stage_commit(*member_group_, storage, std::move(*built));
    EXPECT_TRUE(staged_member) << staged_member.error().message();
    const auto based_on = static_cast<std::int64_t>(member_group_->epoch());
    EXPECT_TRUE(grovekit::merge_own_commit(*member_group_, storage));
    auto commit = grovekit::encode_mls_message(staged_member->commit);
    core::CommitSubmission submission{.conversation_id = kConversation,
                                      .generation = 0,
                                      .based_on_epoch = based_on,
                                      .closes_epoch = based_on,
                                      .sender_id = kMemberUser,
                                      .commit = api::base64_encode(*commit),
                                      .added_user_id = std::nullopt,
                                      .added_device_ids = std::nullopt,
                                      .group_info = std::nullopt,
                                      .welcomes = {}};
    return post_as_member(std::string(core::kCommitsPath), api::to_wire_json(submission));
  }

  unsigned post_as_member(const std::string& path, const api::ordered_json& body) {
    auto bytes = core::write_request_body(body, "ds_post");
    auto answer = run(core::ds_post(std::move(*bytes), member_handle(), path, core::RequestClass::Write));
    EXPECT_TRUE(answer) << answer.error().display();
    return answer ? answer->status : 0;
  }

  // What the member reads from an encoded MLS message u1 sealed, or the library's refusal.
  std::string member_opens(const crypto::Bytes& ciphertext) {
    auto message =
        grovekit::decode_exact_with(ciphertext, [](grovekit::Reader& r) { return grovekit::decode_mls_message(r); });
    if (!message) return "undecodable";
    mls::MlsKvStorage storage(member_db());
    auto processed = grovekit::process_message(*member_group_, storage, *message);
    if (!processed) return "refused: " + processed.error().message();
    const auto* data = std::get_if<grovekit::ApplicationData>(&processed->content);
    if (!data) return "not application data";
    return std::string(data->data.begin(), data->data.end());
  }

  // The commits the testbed holds for c1 at generation 0.
  std::vector<core::CommitWire> log_rows() {
    std::vector<core::CommitWire> rows;
    on_world([&](testbed::DsWorld& world) {
      if (auto* g = testbed::find_generation(world.conversations.at(kConversation), 0)) rows = g->commits;
    });
    return rows;
  }

  // The next `times` answers of the send route.
  void answer(unsigned status, std::string body, unsigned times) {
    testbed_.on_server_thread([&](testbed::Server& s) {
      s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::override_answer,
                                              .path = "/v1/messages/send",
                                              .uses_left = times,
                                              .status = status,
                                              .body = std::move(body)});
    });
  }
  std::vector<testbed::DsEnvelope> logged() {
    std::vector<testbed::DsEnvelope> out;
    on_world([&](testbed::DsWorld& world) {
      if (auto log = world.envelope_logs.find(kConversation); log != world.envelope_logs.end())
        out = log->second.envelopes;
    });
    return out;
  }
  std::size_t posts() { return bodies_sent_to("/v1/messages/send").size(); }
  std::size_t log_count(std::string_view needle) {
    const std::string text = log_text();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
  }

  std::optional<grovekit::MlsGroup> member_group_;
};

}  // namespace venlox::engine::testing
