#pragma once
// The signed-in device u1/d1 of the MLS testbed fixture, and a member of another account
// (u2/e1) in the same process with its own data directory and database, signed in and
// certified the same way: it claims u1's key packages, builds groups with the group library
// and posts its commits with their Welcomes to /v1/commits, as a member's client does.
#include <grovekit/commit.hpp>
#include <grovekit/framing.hpp>
#include <grovekit/group.hpp>
#include <grovekit/incoming.hpp>
#include <grovekit/application_message.hpp>
#include <grovekit/key_package.hpp>

#include "mls_testbed_fixture.hpp"
#include "test_values.hpp"
#include "venlox/core/ds/commit_submission.hpp"
#include "venlox/core/ds/envelope_calls.hpp"
#include "venlox/core/ds/key_package_calls.hpp"
#include "venlox/engine/mls/device_signing.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"
#include "venlox/engine/messages/framed_plaintext.hpp"
#include "venlox/engine/mls/welcome_apply.hpp"

namespace venlox::engine::testing {

inline const std::string kMemberUser = "u2";
inline const std::string kMemberDevice = "e1";
inline const crypto::Bytes kMemberAccountSeed(32, 0x42);
inline constexpr grovekit::Ciphersuite kKpSuite =
    grovekit::Ciphersuite::MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44;

class WelcomeMemberTest : public MlsTestbedTest {
 protected:
  void SetUp() override;

  // Another signed-in, certified device in its own data directory under this test's one:
  // its account is seeded, its device registered under a session of its own, its account
  // key unlocked and its certificate published.
  struct Peer {
    std::shared_ptr<Session> session;
    std::unique_ptr<core::StateLock> lock;
    core::AppState& state() { return session->state(); }
    std::shared_ptr<core::AppState> handle() { return session->state_handle(); }
    core::db::Connection& db() { return *state().db()->connection; }
  };
  void open_peer(Peer& peer, const std::string& user, const std::string& device, const crypto::Bytes& account_seed,
                 std::uint8_t db_key_byte);
  void TearDown() override;

  core::AppState& member() { return member_->state(); }
  std::shared_ptr<core::AppState> member_handle() { return member_->state_handle(); }
  core::db::Connection& member_db() { return *member().db()->connection; }

  // A conversation both users are on the roster of.
  void seed_conversation(const std::string& id);

  // The member's group for `conversation_id`, made with its certified signing key, or with
  // a key its account never certified.
  grovekit::MlsGroup member_group(const std::string& conversation_id, bool certified = true);

  // u1/d1's key package as the member claims it.
  std::optional<grovekit::KeyPackage> claim_from_u1();

  // Adds u1/d1 to the member's group with a claimed key package, submits the commit with its
  // Welcome to /v1/commits and merges it. The encoded Welcome message, for tests that look.
  std::string add_u1(grovekit::MlsGroup& group, const std::string& conversation_id);

  // A key package of `user`:`device` as another device (`claimer`) claims it.
  std::optional<grovekit::KeyPackage> claim_key_package(const std::shared_ptr<core::AppState>& claimer,
                                                        const std::string& user, const std::string& device);

  // Commits the member's proposals (with the member's signer) on the log's head, merges the
  // commit and posts it with the Welcome for `added` (user, device) when one is given, and
  // with the new epoch's GroupInfo when `publish_group_info` asks for it.
  std::string submit_member_commit(grovekit::MlsGroup& group, const std::string& conversation_id,
                                   grovekit::CommitOptions options,
                                   std::optional<std::pair<std::string, std::string>> added,
                                   bool publish_group_info = false);

  // The chat message `text` as the member seals it in `group` at its epoch (an encoded MLS
  // message; empty, with the test failed, when it cannot be sealed).
  crypto::Bytes member_seals(grovekit::MlsGroup& group, std::string_view text);

  // The member seals the chat message `text` in `group` at its epoch and posts it to the
  // conversation's log under `id`, as its client does.
  void member_posts(grovekit::MlsGroup& group, const std::string& conversation_id, const std::string& id,
                    std::string_view text);

  // Adds (user, device) with `package` to the member's group; the encoded Welcome.
  std::string add_device(grovekit::MlsGroup& group, const std::string& conversation_id, grovekit::KeyPackage package,
                         const std::string& user, const std::string& device);

  // The member's device as the delivery service sees it once revoked at `at`.
  void revoke_member_device(std::string at);
  // The member takes another device's commit (an encoded MLS message) into `group`.
  void member_applies(grovekit::MlsGroup& group, grovekit::ByteView commit);
  // The member takes in the commit the log holds at `epoch` (B's external commit, say).
  void member_takes_logged_commit(grovekit::MlsGroup& group, const std::string& id, std::int64_t epoch);

  // The group of (conversation, generation 0) in a device's database, if it loads. Read
  // under the database slot's lock: a background pass (the eviction reconcile, say) may be
  // stepping the same connection's statements on a runtime thread meanwhile.
  static std::optional<grovekit::MlsGroup> stored_group(core::AppState& device, const std::string& conversation_id);
  // The epoch's file-key exporter output: equal only for members of the same epoch.
  static crypto::Bytes exported(const grovekit::MlsGroup& group);

  // The welcomes the testbed holds for u1/d1.
  std::vector<std::string> waiting_welcome_ids();

  Peer member_peer_;
  std::shared_ptr<Session> member_;
  std::unique_ptr<grovekit::SignatureKeyPair> signer_;
};

}  // namespace venlox::engine::testing
