// A group's bots as its admins see them, against the testbed with the bot's two host devices
// signed in for real (their key packages published, so the group's MLS group holds their
// leaves): the views over the wire records, the lookup among the caller's groups (a list
// the service refuses is skipped, the first group listing the bot wins, ids compare exactly),
// the deletion and the host revocation each followed by the reconcile that drops the leaves.
#include <algorithm>
#include <set>

#include "../../support/welcome_member_fixture.hpp"
#include "venlox/engine/bots/admin.hpp"
#include "venlox/engine/bots/directory.hpp"
#include "venlox/engine/mls/group_creation.hpp"
#include "venlox/engine/mls/key_packages.hpp"
#include "venlox/engine/mls/tree_members.hpp"

namespace venlox::engine::bots {
namespace {

using nlohmann::json;

// The creation text depends on the revocation, "c-r" for a revoked host and "c-a" for a live one,
// so a view built from the wrong host shows it. Initializers run in the order written, so
// revoked_at is read for that text before it is moved from in the last member.
core::BotHostWire host(std::string id, std::optional<std::string> name, std::optional<std::string> platform,
                       std::optional<std::string> revoked_at) {
  return core::BotHostWire{.device_id = std::move(id),
                           .device_name = std::move(name),
                           .created_at = "c-" + std::string(revoked_at ? "r" : "a"),
                           .last_seen = "seen",
                           .platform = std::move(platform),
                           .certified = true,
                           .revoked_at = std::move(revoked_at)};
}

// Follows the same records from the wire to the summaries, the host views and finally the JSON.
TEST(BotDirectoryViews, SummariesAndHostViewsFollowTheWireRecords) {
  struct Case {
    const char* why;
    core::BotWire bot;
    BotSummary summary;
  };
  // An empty preferred name and an absent one are different inputs: the first is shown as it is,
  // the second falls back to the username. The last row has three hosts, of which h2 is revoked,
  // so it counts 2. That row is used again by index below.
  const Case cases[] = {
      {"an empty preferred name is still the one shown",
       {.user_id = "b1", .username = "helper", .preferred_name = "", .created_by = "u1", .created_at = "t0"},
       {.user_id = "b1", .group_id = "g1", .display_name = "", .username = "helper", .created_by = "u1",
        .created_at = "t0", .host_count = 0}},
      {"no preferred name shows the username, no creator an empty text",
       {.user_id = "b2", .username = "sorter", .created_at = "t1"},
       {.user_id = "b2", .group_id = "g1", .display_name = "sorter", .username = "sorter", .created_by = "",
        .created_at = "t1", .host_count = 0}},
      {"revoked hosts do not count",
       {.user_id = "b3",
        .username = "relay",
        .preferred_name = "Relay",
        .created_at = "t2",
        .hosts = {host("h1", "Rack", "linux", std::nullopt), host("h2", std::nullopt, std::nullopt, "gone"),
                  host("h3", std::nullopt, std::nullopt, std::nullopt)}},
       {.user_id = "b3", .group_id = "g1", .display_name = "Relay", .username = "relay", .created_by = "",
        .created_at = "t2", .host_count = 2}},
  };
  std::vector<core::BotWire> wires;
  std::vector<BotSummary> expected;
  for (const Case& c : cases) {
    // Each record is converted alone and then again as part of the list, so the list must give the
    // same summaries in the same order.
    EXPECT_EQ(bot_summary_from_wire("g1", c.bot), c.summary) << c.why;
    wires.push_back(c.bot);
    expected.push_back(c.summary);
  }
  EXPECT_EQ(bot_summaries_from_wires("g1", wires), expected);
  EXPECT_TRUE(bot_summaries_from_wires("g1", {}).empty());

  // h2 is left out and the others keep their order. A host without a name is shown as "host",
  // while a missing platform stays missing.
  const std::vector<BotHostView> views = active_host_views(cases[2].bot.hosts);
  EXPECT_EQ(views, (std::vector<BotHostView>{
                       {.device_id = "h1", .name = "Rack", .platform = "linux", .last_seen_at = "seen", .created_at = "c-a"},
                       {.device_id = "h3", .name = "host", .platform = std::nullopt, .last_seen_at = "seen",
                        .created_at = "c-a"}}));
  // A bot whose hosts are all revoked has an empty list, not an error.
  EXPECT_TRUE(active_host_views(std::vector<core::BotHostWire>{host("h9", "x", "y", "t")}).empty());

  // The summary's members are written at the top level beside the hosts and the cap, not nested
  // under a name of their own. The comparison takes the whole text, so it fixes the order of
  // members and the null for h3's platform.
  const BotDetail detail{.summary = cases[2].summary, .hosts = views, .group_bot_cap = 25};
  EXPECT_EQ(bot_detail_json(detail).dump(),
            R"({"userId":"b3","groupId":"g1","displayName":"Relay","username":"relay","createdBy":"","createdAt":"t2",)"
            R"("hostCount":2,"hosts":[{"deviceId":"h1","name":"Rack","platform":"linux","lastSeenAt":"seen",)"
            R"("createdAt":"c-a"},{"deviceId":"h3","name":"host","platform":null,"lastSeenAt":"seen","createdAt":"c-a"}],)"
            R"("groupBotCap":25})");
  EXPECT_EQ(bot_summaries_json({}).dump(), "[]");
}

// Ids are compared with their case, so "b2" does not find "B2", and an empty id finds nothing.
TEST(BotDirectoryViews, TakingABotFindsTheFirstExactMatch) {
  // The id b1 is there twice under different usernames, which shows that the earlier entry is the
  // one taken.
  const std::vector<core::BotWire> bots = {{.user_id = "b1", .username = "first", .created_at = "t"},
                                           {.user_id = "B2", .username = "upper", .created_at = "t"},
                                           {.user_id = "b1", .username = "second", .created_at = "t"}};
  struct Case {
    const char* id;
    std::optional<std::string> username;
  };
  const Case cases[] = {{"b1", "first"}, {"B2", "upper"}, {"b2", std::nullopt}, {"B1", std::nullopt}, {"", std::nullopt}};
  for (const Case& c : cases) {
    auto taken = take_bot_by_user_id(bots, c.id);
    EXPECT_EQ(taken ? std::optional<std::string>(taken->username) : std::nullopt, c.username) << c.id;
  }
  EXPECT_FALSE(take_bot_by_user_id({}, "b1"));
}

// The id has to sort between "conv-aaa" and "conv-zzz": the lookup test seeds those two around it
// and relies on the order in which the groups are asked.
const std::string kGroup = "conv-abc";
const std::string kBot = "b1";
const std::string kWhen = "2026-01-01T00:00:00+00:00";

json directory_member_record(const std::string& user, const std::string& role, bool is_bot = false) {
  return {{"user_id", user}, {"role", role}, {"joined_at", kWhen}, {"is_bot", is_bot}};
}
// A live host carries revoked_at as null, not as a missing member.
json wire_host(const std::string& device, std::optional<std::string> revoked_at = std::nullopt) {
  return {{"device_id", device}, {"device_name", "host " + device}, {"created_at", kWhen}, {"last_seen", kWhen},
          {"platform", "linux"}, {"certified", true}, {"revoked_at", api::text_or_null(revoked_at)}};
}
// The limit given here is what a bot's detail later returns as its group_bot_cap, so different
// limits tell the groups apart.
json group_record(const std::string& id, json members, json bots, std::uint32_t limit) {
  return {{"group", {{"id", id}, {"name", "Crew " + id}, {"owner_id", "u1"}, {"created_at", kWhen}}},
          {"members", std::move(members)},
          {"bots", std::move(bots)},
          {"bot_limit", limit}};
}
// The user id is the same for each record made here. Only the username tells which group's entry a
// lookup returned.
json bot_record(const std::string& username, json hosts) {
  return {{"user_id", kBot}, {"username", username}, {"created_by", "u1"}, {"created_at", kWhen}, {"hosts", std::move(hosts)}};
}

// alice (u1/d1) administers the group, bob (u2/e1) is a member, the bot b1 runs on h1 and h2
// (h0 revoked long ago); all of them are on the group's MLS roster.
class BotAdminTest : public testing::WelcomeMemberTest {
 protected:
  // A fatal failure in a called function returns from that function only, so the setup checks
  // after each step and stops instead of going on with a peer that did not open.
  void SetUp() override {
    WelcomeMemberTest::SetUp();
    if (HasFatalFailure()) return;
    // The two hosts are separate devices of one account: they share the user id and account seed
    // and differ in device id and the last number.
    open_peer(host1_, kBot, "h1", kBotAccountSeed, 9);
    if (HasFatalFailure()) return;
    open_peer(host2_, kBot, "h2", kBotAccountSeed, 10);
    if (HasFatalFailure()) return;
    // The conversation's roster names users, not devices. The bot is one entry here and ends up
    // with two leaves, one for each host that published key packages.
    const json roster = json::array({{{"user_id", testing::kMlsUser}, {"member_since", kWhen}},
                                     {{"user_id", testing::kMemberUser}, {"member_since", kWhen}},
                                     {{"user_id", kBot}, {"member_since", kWhen}}});
    // h0 is revoked from the start and never gets a peer, so it appears in the wire record but not
    // among the leaves.
    seed({{"groups",
           {group_record(kGroup,
                         {directory_member_record(testing::kMlsUser, "admin"), directory_member_record(testing::kMemberUser, "member"),
                          directory_member_record(kBot, "member", true)},
                         {bot_record("helper", {wire_host("h1"), wire_host("h0", kWhen), wire_host("h2")})}, 3)}},
          {"conversations", {{{"id", kGroup}, {"kind", "group"}, {"roster", roster}}}}});
    // Each device publishes through its own handle, and the reconcile in everyone_joined needs
    // these packages to add the leaves. alice is not in the list because she creates the group and
    // is in it from the start.
    ASSERT_TRUE(run(mls::rotate_key_packages(member_handle(), testing::kMemberUser, testing::kMemberDevice, std::nullopt)));
    ASSERT_TRUE(run(mls::rotate_key_packages(host1_.handle(), kBot, "h1", std::nullopt)));
    ASSERT_TRUE(run(mls::rotate_key_packages(host2_.handle(), kBot, "h2", std::nullopt)));
  }
  // The peers opened last are let go first, before the base fixture takes down its own part.
  void TearDown() override {
    host1_ = Peer{};
    host2_ = Peer{};
    WelcomeMemberTest::TearDown();
  }
  // alice's group with every roster device's leaf in it.
  void everyone_joined() {
    // The group must exist before it can be reconciled. Creating it covers alice's device, and the
    // reconcile brings in bob's and the bot's two.
    ASSERT_TRUE(run(mls::init_mls_group(handle(), kGroup, testing::kMlsUser)));
    auto added = run(mls::reconcile_with_retry(handle(), kGroup, testing::kMlsUser));
    ASSERT_TRUE(added) << added.error().display();
    // A failure here only leaves this helper, which is why the tests call it inside
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(leaves(), (std::multiset<std::string>{"b1:h1", "b1:h2", "u1:d1", "u2:e1"}));
  }
  // Lists alice's stored copy of the group as "user:device" texts. A multiset keeps a leaf that is
  // in the tree twice visible, and no stored group gives an empty result.
  std::multiset<std::string> leaves() {
    std::multiset<std::string> out;
    auto group = stored_group(state(), kGroup);
    if (!group) return out;
    for (const auto& m : group->members()) {
      const auto& identity = m.credential.serialized_credential_content;
      out.insert(mls::credential_user_id(identity) + ":" + mls::credential_device_id(identity).value_or(""));
    }
    return out;
  }
  std::uint64_t epoch() {
    auto group = stored_group(state(), kGroup);
    // The largest value stands for no group, so that a missing group is not taken for one at epoch
    // 0.
    return group ? group->epoch() : ~0ull;
  }
  testbed::DsGroup world_group() {
    testbed::DsGroup out;
    // The group is copied out inside the callback, so the test can inspect it afterwards without
    // going back to the world.
    on_world([&](testbed::DsWorld& world) { out = world.groups.at(kGroup); });
    return out;
  }
  bool device_revoked(const std::string& device) {
    bool revoked = false;
    // The key is always the bot's user id, so this answers for its hosts only. An unknown device
    // makes at() throw instead of reading as not revoked.
    on_world([&](testbed::DsWorld& world) { revoked = world.devices.at({kBot, device}).revoked; });
    return revoked;
  }
  inline static const crypto::Bytes kBotAccountSeed = crypto::Bytes(32, 0x44);
  Peer host1_;
  Peer host2_;
};

TEST_F(BotAdminTest, TheLookupSkipsRefusedListsAndStopsAtTheFirstGroupListingTheBot) {
  // Groups are listed in id order: alice is a plain member of the first (its list is refused),
  // and the bot is listed again, under another name, in the last.
  seed({{"groups",
         {group_record("conv-aaa", {directory_member_record(testing::kMlsUser, "member"), directory_member_record(kBot, "member", true)},
                       {bot_record("refused", {wire_host("h1")})}, 9),
          group_record("conv-zzz", {directory_member_record(testing::kMlsUser, "admin")}, {bot_record("later", {wire_host("h1")})}, 7)}}});
  // conv-aaa is asked first and refuses, conv-abc lists the bot, and conv-zzz is not reached. The
  // username, the cap of 3 (not 9 or 7) and the count of two live hosts all show that the answer
  // is from conv-abc.
  auto detail = run(get_bot(handle(), kBot));
  ASSERT_TRUE(detail) << detail.error().display();
  EXPECT_EQ(detail->summary.group_id, kGroup);
  EXPECT_EQ(detail->summary.username, "helper");
  EXPECT_EQ(detail->summary.host_count, 2u);
  EXPECT_EQ(detail->group_bot_cap, 3u);
  ASSERT_EQ(detail->hosts.size(), 2u);
  EXPECT_EQ(detail->hosts[0].device_id, "h1");
  EXPECT_EQ(detail->hosts[1].device_id, "h2");
  // One request was refused and one answered; a third would mean the lookup went on past the
  // match.
  EXPECT_EQ(bodies_sent_to("/v1/read/bots").size(), 2u) << "the lookup stops at the group that lists the bot";

  // The ids differ from b1 by case, by being only its beginning, or altogether. They all end in
  // the same error, which does not say that a list was refused on the way.
  for (const std::string id : {"B1", "b", "nobody"}) {
    auto missing = run(get_bot(handle(), id));
    ASSERT_FALSE(missing) << id;
    EXPECT_EQ(core::core_error_to_string(missing.error()),
              "core_error:bot_gone: no bot with that id in a group you administer");
  }

  // Listing one named group skips nothing: a refusal that the lookup passes over comes back to the
  // caller here. It also reads conv-zzz, where the later entry for the same bot is found.
  auto listed = run(list_group_bots(handle(), kGroup));
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].group_id, kGroup);
  auto refused = run(list_group_bots(handle(), "conv-aaa"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("403"), std::string::npos) << refused.error().display();
  auto later = run(list_group_bots(handle(), "conv-zzz"));
  ASSERT_TRUE(later) << later.error().display();
  ASSERT_EQ(later->size(), 1u);
  EXPECT_EQ((*later)[0].username, "later");
}

TEST_F(BotAdminTest, EveryListFailingIsBotGoneWhileTheListItselfAnswersItsStatus) {
  // alice is in a single group here, so one failing answer means that every list failed. The
  // prepared answer serves one request, which is why it is set again before the listing.
  answer_once("/v1/read/bots", 409, "not now");
  auto gone = run(get_bot(handle(), kBot));
  ASSERT_FALSE(gone);
  // The lookup turns the 409 into BotGone, whereas the listing below keeps both the status and the
  // text of the answer.
  EXPECT_EQ(gone.error().code(), core::CoreErrorCode::BotGone);
  answer_once("/v1/read/bots", 409, "not now");
  auto status = run(list_group_bots(handle(), kGroup));
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().display().find("409"), std::string::npos) << status.error().display();
  EXPECT_NE(status.error().display().find("not now"), std::string::npos) << status.error().display();
  // bob is a member but no admin: the service gives him no list, so he finds no bot there.
  auto bobs = run(get_bot(member_handle(), kBot));
  ASSERT_FALSE(bobs);
  EXPECT_EQ(bobs.error().code(), core::CoreErrorCode::BotGone);
  auto bobs_list = run(list_group_bots(member_handle(), kGroup));
  ASSERT_FALSE(bobs_list);
  EXPECT_NE(bobs_list.error().display().find("403"), std::string::npos) << bobs_list.error().display();
  // The service's refusal reaches the caller as text without one of the engine's own codes, unlike
  // the BotGone just above.
  EXPECT_FALSE(bobs_list.error().code());
}

TEST_F(BotAdminTest, DeletingABotDropsItsLeavesAndASecondDeletionSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(everyone_joined());
  // bob administers no group, so the deletion fails at the lookup and no delete request is sent.
  // The group is still whole for alice's deletion.
  auto refused = run(delete_bot(member_handle(), kBot));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), core::CoreErrorCode::BotGone);
  EXPECT_TRUE(bodies_sent_to("/v1/bots/delete").empty());

  auto deleted = run(delete_bot(handle(), kBot));
  ASSERT_TRUE(deleted) << deleted.error().display();
  // The leaves are gone as soon as the call returns, without a reconcile by the test, so
  // delete_bot does that itself. The checks that follow look at the service's side: the bot list,
  // the member list and both devices.
  EXPECT_EQ(leaves(), (std::multiset<std::string>{"u1:d1", "u2:e1"}));
  const testbed::DsGroup group = world_group();
  EXPECT_TRUE(group.bots.empty());
  EXPECT_FALSE(std::ranges::any_of(group.members, [](const auto& m) { return m.user_id == kBot; }));
  EXPECT_TRUE(device_revoked("h1"));
  EXPECT_TRUE(device_revoked("h2"));
  // The body names the bot and the admin who asks. Comparing the whole list also shows that it was
  // sent exactly once.
  EXPECT_EQ(bodies_sent_to("/v1/bots/delete"),
            (std::vector<std::string>{R"({"bot_user_id":"b1","user_id":"u1"})"}));

  // The bot is no longer in a list, so the lookup ends the second call before a request is made
  // and the count stays at 1.
  auto again = run(delete_bot(handle(), kBot));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), core::CoreErrorCode::BotGone);
  EXPECT_EQ(bodies_sent_to("/v1/bots/delete").size(), 1u);
}

TEST_F(BotAdminTest, RevokingAHostDropsOnlyItsLeafAndAnUnknownOneChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(everyone_joined());
  // A commit moves the group to a new epoch, so an equal number later means that the refused calls
  // committed nothing.
  const std::uint64_t before = epoch();
  // The first id does not exist, the second is a host of this bot that was revoked earlier, and
  // the third is a live device, but alice's. All three must get the same error.
  for (const std::string device : {"nope", "h0", "d1"}) {
    auto unknown = run(revoke_bot_host(handle(), kBot, device));
    ASSERT_FALSE(unknown) << device;
    EXPECT_EQ(core::core_error_to_string(unknown.error()), "core_error:bot_host_gone: no such host for this bot");
  }
  EXPECT_EQ(epoch(), before) << "no reconcile after a refused revocation";

  auto revoked = run(revoke_bot_host(handle(), kBot, "h2"));
  ASSERT_TRUE(revoked) << revoked.error().display();
  // The bot keeps its place in the group through h1; only the leaf of h2 is removed.
  EXPECT_EQ(leaves(), (std::multiset<std::string>{"b1:h1", "u1:d1", "u2:e1"}));
  EXPECT_TRUE(device_revoked("h2"));
  EXPECT_FALSE(device_revoked("h1"));
  auto detail = run(get_bot(handle(), kBot));
  ASSERT_TRUE(detail) << detail.error().display();
  // The count falls from 2 to 1, because h2 has now joined h0 among the revoked hosts that are not
  // counted.
  EXPECT_EQ(detail->summary.host_count, 1u);
  ASSERT_EQ(detail->hosts.size(), 1u);
  EXPECT_EQ(detail->hosts[0].device_id, "h1");

  // The revocation asked for the bot's device, not the caller's: alice's own device stays.
  auto twice = run(revoke_bot_host(handle(), kBot, "h2"));
  // After its revocation h2 is treated as h0 was above, so repeating the call is an error and not
  // a silent success.
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code(), core::CoreErrorCode::BotHostGone);
  // device_revoked looks only under the bot's user id, so alice's device is read from the world
  // directly.
  bool own_device_live = false;
  on_world([&](testbed::DsWorld& world) { own_device_live = !world.devices.at({"u1", "d1"}).revoked; });
  EXPECT_TRUE(own_device_live);
}

}  // namespace
}  // namespace venlox::engine::bots
