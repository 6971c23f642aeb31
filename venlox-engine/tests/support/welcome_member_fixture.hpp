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
  void SetUp() override {
    MlsTestbedTest::SetUp();
    if (HasFatalFailure()) return;
    open_peer(member_peer_, kMemberUser, kMemberDevice, kMemberAccountSeed, 8);
    member_ = member_peer_.session;
  }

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
                 std::uint8_t db_key_byte) {
    const std::filesystem::path peer_dir = dir_ / ("peer-" + user + "-" + device);
    std::filesystem::create_directories(peer_dir);
    peer.session = Session::open(state().config(), state().process_handle(), peer_dir);
    peer.lock = std::make_unique<core::StateLock>(peer.state().paths().server_data_dir() / "state.lock");
    auto conn = core::db::open_local_database(peer_dir, user, std::vector<std::uint8_t>(32, db_key_byte), *peer.lock);
    ASSERT_TRUE(conn) << conn.error().display();
    peer.state().db()->connection.emplace(std::move(*conn));
    peer.state().db_generation().fetch_add(1);
    run(peer.state().ds().device_id.set(device));
    run(peer.state().ds().signed_in_user.set(core::SignedInSession{user}));
    const std::string session_token = "session-" + user;
    seed({{"accounts",
           {{{"user_id", user}, {"identity_version", 1}, {"account_id_pub", api::base64_encode(public_key_of(account_seed))}}}},
          {"sessions", {{session_token, user}}}});
    auto registered = run(core::ds_register_device(peer.handle(), core::SecretText(session_token),
                                                   core::RegisterDeviceRequest{device, "Linux desktop"}));
    ASSERT_TRUE(registered) << registered.error().display();
    run(peer.state().unlocked_keys().set(core::new_unlocked_keys(user, account_seed)));
    auto published = run(ensure_device_cert(peer.handle(), user, device, std::nullopt));
    ASSERT_TRUE(published && *published) << (published ? "nothing published" : published.error().display());
  }
  void TearDown() override {
    member_.reset();
    member_peer_ = Peer{};
    MlsTestbedTest::TearDown();
  }

  core::AppState& member() { return member_->state(); }
  std::shared_ptr<core::AppState> member_handle() { return member_->state_handle(); }
  core::db::Connection& member_db() { return *member().db()->connection; }

  // A conversation both users are on the roster of.
  void seed_conversation(const std::string& id) {
    seed({{"conversations",
           {{{"id", id},
             {"kind", "group"},
             {"roster",
              {{{"user_id", kMlsUser}, {"member_since", "2026-01-01T00:00:00+00:00"}},
               {{"user_id", kMemberUser}, {"member_since", "2026-01-01T00:00:00+00:00"}}}}}}}});
  }

  // The member's group for `conversation_id`, made with its certified signing key, or with
  // a key its account never certified.
  grovekit::MlsGroup member_group(const std::string& conversation_id, bool certified = true) {
    auto identity = mls::device_signing_identity(member_db(), member().ds().signers, kMemberUser, kMemberDevice, kKpSuite);
    EXPECT_TRUE(identity) << identity.error().display();
    grovekit::CredentialWithKey credential{identity->credential, identity->signature_key};
    if (!certified) {
      auto other = grovekit::generate_signature_key_pair(grovekit::signature_scheme(kKpSuite));
      credential.signature_key = other->public_key();
      signer_ = std::make_unique<grovekit::SignatureKeyPair>(std::move(*other));
    } else {
      signer_ = std::make_unique<grovekit::SignatureKeyPair>(std::move(identity->signer));
    }
    grovekit::GroupCreateConfig config{kKpSuite, mls::standard_join_config(),
                                       grovekit::Bytes(conversation_id.begin(), conversation_id.end()),
                                       {}, {}, {}};
    mls::MlsKvStorage storage(member_db());
    auto group = grovekit::create_group(storage, *signer_, credential, config);
    EXPECT_TRUE(group) << group.error().message();
    return std::move(*group);
  }

  // u1/d1's key package as the member claims it.
  std::optional<grovekit::KeyPackage> claim_from_u1() { return claim_key_package(member_handle(), kMlsUser, kMlsDevice); }

  // Adds u1/d1 to the member's group with a claimed key package, submits the commit with its
  // Welcome to /v1/commits and merges it. The encoded Welcome message, for tests that look.
  std::string add_u1(grovekit::MlsGroup& group, const std::string& conversation_id) {
    auto package = claim_from_u1();
    if (!package) return {};
    return add_device(group, conversation_id, std::move(*package), kMlsUser, kMlsDevice);
  }

  // A key package of `user`:`device` as another device (`claimer`) claims it.
  std::optional<grovekit::KeyPackage> claim_key_package(const std::shared_ptr<core::AppState>& claimer,
                                                        const std::string& user, const std::string& device) {
    auto claimed = run(core::ds_claim_key_package(claimer, user, device, 0x0052));
    EXPECT_TRUE(claimed) << claimed.error().display();
    if (!claimed || !*claimed) return std::nullopt;
    auto package = grovekit::decode_exact_with(**claimed, [](grovekit::Reader& r) { return grovekit::read_key_package(r); });
    EXPECT_TRUE(package);
    return package ? std::optional(std::move(*package)) : std::nullopt;
  }

  // Commits the member's proposals (with the member's signer) on the log's head, merges the
  // commit and posts it with the Welcome for `added` (user, device) when one is given, and
  // with the new epoch's GroupInfo when `publish_group_info` asks for it.
  std::string submit_member_commit(grovekit::MlsGroup& group, const std::string& conversation_id,
                                   grovekit::CommitOptions options,
                                   std::optional<std::pair<std::string, std::string>> added,
                                   bool publish_group_info = false) {
    mls::MlsKvStorage storage(member_db());
    auto psks = grovekit::load_commit_psks(group, storage, options);
    EXPECT_TRUE(psks);
    auto built = grovekit::build_commit(group, options, std::move(*psks), *signer_);
    EXPECT_TRUE(built) << built.error().message();
    if (!built) return {};
    auto staged = grovekit::stage_commit(group, storage, std::move(*built));
    EXPECT_TRUE(staged) << staged.error().message();
    const std::uint64_t based_on = group.epoch();
    auto merged = grovekit::merge_own_commit(group, storage);
    EXPECT_TRUE(merged) << merged.error().message();
    auto commit = grovekit::encode_mls_message(staged->commit);
    EXPECT_TRUE(commit);
    std::string welcome_text;
    std::vector<core::WelcomeDelivery> welcomes;
    if (added) {
      EXPECT_TRUE(staged->welcome);
      auto welcome = grovekit::encode_mls_message(grovekit::MlsMessage{staged->version, *staged->welcome});
      EXPECT_TRUE(welcome);
      welcome_text = api::base64_encode(*welcome);
      welcomes.push_back({added->first, added->second, welcome_text});
    }
    core::CommitSubmission submission{.conversation_id = conversation_id,
                                      .generation = 0,
                                      .based_on_epoch = static_cast<std::int64_t>(based_on),
                                      .closes_epoch = static_cast<std::int64_t>(based_on),
                                      .sender_id = kMemberUser,
                                      .commit = api::base64_encode(*commit),
                                      .added_user_id = added ? std::optional(added->first) : std::nullopt,
                                      .added_device_ids = added ? std::optional(added->second) : std::nullopt,
                                      .group_info = std::nullopt,
                                      .welcomes = std::move(welcomes)};
    if (publish_group_info) {
      EXPECT_TRUE(staged->group_info);
      auto info = grovekit::encode_mls_message(grovekit::MlsMessage{staged->version, *staged->group_info});
      EXPECT_TRUE(info);
      submission.group_info = api::base64_encode(*info);
    }
    auto body = core::write_request_body(api::to_wire_json(submission), "ds_post");
    auto answer = run(core::ds_post(std::move(*body), member_handle(), std::string(core::kCommitsPath),
                                    core::RequestClass::Write));
    EXPECT_TRUE(answer && answer->status == 200) << (answer ? std::to_string(answer->status) : answer.error().display());
    return welcome_text;
  }

  // The chat message `text` as the member seals it in `group` at its epoch (an encoded MLS
  // message; empty, with the test failed, when it cannot be sealed).
  crypto::Bytes member_seals(grovekit::MlsGroup& group, std::string_view text) {
    auto framed = messages::frame_message_plaintext(text, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(framed);
    if (!framed) return {};
    mls::MlsKvStorage storage(member_db());
    auto sealed = grovekit::create_message(group, storage, *signer_, *framed);
    EXPECT_TRUE(sealed) << sealed.error().message();
    if (!sealed) return {};
    auto encoded = grovekit::encode_mls_message(*sealed);
    EXPECT_TRUE(encoded);
    return encoded ? std::move(*encoded) : crypto::Bytes{};
  }

  // The member seals the chat message `text` in `group` at its epoch and posts it to the
  // conversation's log under `id`, as its client does.
  void member_posts(grovekit::MlsGroup& group, const std::string& conversation_id, const std::string& id,
                    std::string_view text) {
    const crypto::Bytes encoded = member_seals(group, text);
    ASSERT_FALSE(encoded.empty());
    core::SendEnvelopeRequest request{.id = id,
                                      .conversation_id = conversation_id,
                                      .sender_id = std::string(core::kSealedSender),
                                      .ciphertext = core::hex_lower(encoded),
                                      .sent_at = "2026-01-01T00:00:00+00:00",
                                      .generation = 0,
                                      .epoch = static_cast<std::int64_t>(group.epoch())};
    auto sent = run(core::ds_send_message(member_handle(), std::move(request)));
    ASSERT_TRUE(sent) << sent.error().display();
  }

  // Adds (user, device) with `package` to the member's group; the encoded Welcome.
  std::string add_device(grovekit::MlsGroup& group, const std::string& conversation_id, grovekit::KeyPackage package,
                         const std::string& user, const std::string& device) {
    grovekit::CommitOptions add;
    add.own_proposals.push_back(grovekit::AddProposal{std::move(package)});
    return submit_member_commit(group, conversation_id, std::move(add), std::pair(user, device));
  }

  // The member's device as the delivery service sees it once revoked at `at`.
  void revoke_member_device(std::string at) {
    on_world([&](testbed::DsWorld& world) {
      auto& device = world.devices.at({kMemberUser, kMemberDevice});
      device.revoked = true;
      device.revoked_at = std::move(at);
    });
  }
  // The member takes another device's commit (an encoded MLS message) into `group`.
  void member_applies(grovekit::MlsGroup& group, grovekit::ByteView commit) {
    auto message = grovekit::decode_exact_with(commit, [](grovekit::Reader& r) { return grovekit::decode_mls_message(r); });
    ASSERT_TRUE(message);
    mls::MlsKvStorage storage(member_db());
    auto staged = grovekit::stage_received_commit(group, storage, *message);
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_TRUE(grovekit::merge_commit_into_group(group, storage, std::move(*staged)));
  }
  // The member takes in the commit the log holds at `epoch` (B's external commit, say).
  void member_takes_logged_commit(grovekit::MlsGroup& group, const std::string& id, std::int64_t epoch) {
    std::string text;
    on_world([&](testbed::DsWorld& world) {
      for (const auto& commit : world.conversations[id].generations[0].commits) {
        if (commit.epoch == epoch) text = commit.commit;
      }
    });
    auto bytes = api::base64_decode(text);
    ASSERT_TRUE(bytes && !bytes->empty()) << "no commit at epoch " << epoch;
    member_applies(group, crypto::Bytes(bytes->begin(), bytes->end()));
  }

  // The group of (conversation, generation 0) in a device's database, if it loads. Read
  // under the database slot's lock: a background pass (the eviction reconcile, say) may be
  // stepping the same connection's statements on a runtime thread meanwhile.
  static std::optional<grovekit::MlsGroup> stored_group(core::AppState& device, const std::string& conversation_id) {
    auto load = [](core::AppState& device, std::string id) -> boost::asio::awaitable<std::optional<grovekit::MlsGroup>> {
      auto turn = co_await device.db()->mutex.lock();
      if (!device.db()->connection) co_return std::nullopt;
      auto loaded = mls::load_mls_group(*device.db()->connection, id, 0);
      if (auto* group = std::get_if<grovekit::MlsGroup>(&loaded)) co_return std::move(*group);
      co_return std::nullopt;
    };
    return boost::asio::co_spawn(device.executor(), load(device, conversation_id), boost::asio::use_future).get();
  }
  // The epoch's file-key exporter output: equal only for members of the same epoch.
  static crypto::Bytes exported(const grovekit::MlsGroup& group) {
    auto secret = grovekit::export_secret(group, "venlox-file-kek", {}, 32);
    EXPECT_TRUE(secret);
    return crypto::Bytes(secret->view().begin(), secret->view().end());
  }

  // The welcomes the testbed holds for u1/d1.
  std::vector<std::string> waiting_welcome_ids() {
    std::vector<std::string> ids;
    on_world([&](testbed::DsWorld& world) {
      for (const auto& [id, conversation] : world.conversations) {
        for (const auto& w : conversation.welcomes) {
          if (!w.acknowledged && w.user_id == kMlsUser && w.device_id == kMlsDevice) ids.push_back(w.id);
        }
      }
    });
    return ids;
  }

  Peer member_peer_;
  std::shared_ptr<Session> member_;
  std::unique_ptr<grovekit::SignatureKeyPair> signer_;
};

}  // namespace venlox::engine::testing
