#pragma once
// Three accounts in one process against the testbed, each on a device of its own: alice
// (u1/d1, this device) creates the group of conversation "conv-abc" and adds bob (u2/e1)
// and carol (u3/f1), who join by their Welcomes; every member then takes the others'
// commits so all stand at the same epoch. A test removes carol by taking her off the
// service's roster, so that alice's next reconcile pass commits her removal.
#include "venlox/engine/file_keys/file_key_cache_rows.hpp"
#include "venlox/engine/file_keys/file_keys.hpp"
#include "venlox/engine/mls/commit_replay.hpp"
#include "venlox/engine/mls/group_creation.hpp"
#include "venlox/engine/mls/key_packages.hpp"
#include "venlox/engine/mls/reconcile.hpp"
#include "venlox/engine/mls/welcome_intake.hpp"
#include "../../support/welcome_member_fixture.hpp"

namespace venlox::engine::testing {

inline const std::string kThreeConversation = "conv-abc";
inline const std::string kCarolUser = "u3";
inline const std::string kCarolDevice = "f1";
inline const crypto::Bytes kCarolAccountSeed(32, 0x43);

class FileKeysMembersTest : public WelcomeMemberTest {
 protected:
  void SetUp() override {
    WelcomeMemberTest::SetUp();
    if (HasFatalFailure()) return;
    open_peer(carol_, kCarolUser, kCarolDevice, kCarolAccountSeed, 9);
    if (HasFatalFailure()) return;
    seed({{"conversations",
           {{{"id", kThreeConversation},
             {"kind", "group"},
             {"roster",
              {{{"user_id", kMlsUser}, {"member_since", "2026-01-01T00:00:00+00:00"}},
               {{"user_id", kMemberUser}, {"member_since", "2026-01-01T00:00:00+00:00"}},
               {{"user_id", kCarolUser}, {"member_since", "2026-01-01T00:00:00+00:00"}}}}}}}});
    ASSERT_TRUE(run(mls::rotate_key_packages(member_handle(), kMemberUser, kMemberDevice, std::nullopt)));
    ASSERT_TRUE(run(mls::rotate_key_packages(carol_.handle(), kCarolUser, kCarolDevice, std::nullopt)));
  }
  void TearDown() override {
    carol_ = Peer{};
    WelcomeMemberTest::TearDown();
  }

  // Alice creates the group (minting its ring) and adds bob and carol, who join; then all
  // three take every commit of the log.
  void all_three_joined() {
    ASSERT_TRUE(run(mls::init_mls_group(handle(), kThreeConversation, kMlsUser)));
    auto added = run(mls::reconcile_with_retry(handle(), kThreeConversation, kMlsUser));
    ASSERT_TRUE(added) << added.error().display();
    ASSERT_EQ(added->added.size(), 2u);
    ASSERT_TRUE(run(mls::poll_welcomes_with_rerun(member_handle(), kMemberUser, kMemberDevice, {})));
    ASSERT_TRUE(run(mls::poll_welcomes_with_rerun(carol_.handle(), kCarolUser, kCarolDevice, {})));
    everyone_catches_up();
  }
  void catch_up(const std::shared_ptr<core::AppState>& device, const std::string& user) {
    auto replayed = run(mls::replay::process_pending_commits(
        device, mls::ReplayRequest{.conversation_id = kThreeConversation, .user_id = user}));
    ASSERT_TRUE(replayed) << replayed.error().display();
  }
  void everyone_catches_up() {
    catch_up(handle(), kMlsUser);
    catch_up(member_handle(), kMemberUser);
    catch_up(carol_.handle(), kCarolUser);
    catch_up(handle(), kMlsUser);
  }
  void take_carol_off_the_roster() {
    on_world([](testbed::DsWorld& world) {
      auto& roster = world.conversations.at(kThreeConversation).roster;
      std::erase_if(roster, [](const testbed::DsRosterMember& m) { return m.user_id == kCarolUser; });
      ++world.conversations.at(kThreeConversation).membership_version;
    });
  }
  std::optional<testbed::DsFileKeystate> stored_keystate() {
    std::optional<testbed::DsFileKeystate> out;
    on_world([&](testbed::DsWorld& world) {
      if (auto found = world.file_keystates.find(kThreeConversation); found != world.file_keystates.end())
        out = found->second;
    });
    return out;
  }
  // The keystate writes taken (updated true) with `op`.
  std::size_t taken_writes(std::string_view op) {
    std::size_t n = 0;
    on_world([&](testbed::DsWorld& world) {
      for (const auto& w : world.file_keystate_writes) n += w["op"] == op && w["updated"] == true ? 1 : 0;
    });
    return n;
  }
  std::size_t writes_by(std::string_view op, std::string_view user) {
    std::size_t n = 0;
    on_world([&](testbed::DsWorld& world) {
      for (const auto& w : world.file_keystate_writes) n += w["op"] == op && w["actor_id"] == user ? 1 : 0;
    });
    return n;
  }
  std::optional<file_keys::FileKeyCacheRow> cached(const std::shared_ptr<core::AppState>& device) {
    auto row = run(file_keys::read_file_key_cache(device, kThreeConversation));
    EXPECT_TRUE(row) << row.error().display();
    return row ? std::move(*row) : std::nullopt;
  }
  std::uint64_t epoch_of(core::AppState& device) {
    auto group = stored_group(device, kThreeConversation);
    return group ? group->epoch() : ~0ull;
  }

  Peer carol_;
};

}  // namespace venlox::engine::testing
