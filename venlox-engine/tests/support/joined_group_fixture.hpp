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
  void SetUp() override;

  core::db::Connection& db() { return *state().db()->connection; }

  // Read under the slot's lock: a step of the test (a merge that stored messages, say) may
  // have left a task of the device using the connection.
  std::optional<mls::GroupHead> head();
  std::uint64_t epoch();

  // Stages a self-update in u1's group and answers the encoded commit.
  crypto::Bytes stage_own_commit();
  crypto::Bytes stage_own_commit_on(core::db::Connection& db);

  mls::StagedCommit staged(crypto::Bytes commit, bool migration = false);

  // The member's self-update at its current epoch, merged and posted as the member's
  // client would; the HTTP status of the post.
  unsigned member_commits();

  unsigned post_as_member(const std::string& path, const api::ordered_json& body);

  // What the member reads from an encoded MLS message u1 sealed, or the library's refusal.
  std::string member_opens(const crypto::Bytes& ciphertext);

  // The commits the testbed holds for c1 at generation 0.
  std::vector<core::CommitWire> log_rows();

  // The next `times` answers of the send route.
  void answer(unsigned status, std::string body, unsigned times);
  std::vector<testbed::DsEnvelope> logged();
  std::size_t posts();
  std::size_t log_count(std::string_view needle);

  std::optional<grovekit::MlsGroup> member_group_;
};

}  // namespace venlox::engine::testing
