// Groups as a whole against the testbed: creation with its ids, time, MLS group and inbox
// announcement; updates and deletions guarded by the administrator check; the listings
// (also from the saved directory) with their channel-name cache; the look-up by slug.
#include <set>

#include "../../support/groups_fixture.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/core/ds/group_calls.hpp"
#include "venlox/core/ds/group_info_upload.hpp"
#include "venlox/core/ds/typed_call.hpp"
#include "venlox/engine/groups/groups.hpp"
#include "venlox/engine/messages/pre_seal_catch_up.hpp"
#include "venlox/engine/messages/seal.hpp"
#include "venlox/engine/mls/group_creation.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"
#include "venlox/engine/mls/unfinished_creation.hpp"
#include "venlox/engine/stores/conversation_cache.hpp"

namespace venlox::engine::groups {
namespace {

using testing::kMlsUser;

// Accepts 26 characters of the ULID alphabet, capitals only, without I, L, O and U. Each character
// carries 5 bits, 130 in all, but a ULID has 128, so the first character has only 3 bits to use
// and stops at 7. For example "01HZY3K8Q4W5E6R7T8Y9ZABCDE" passes, while the same text starting
// with 8 does not. An empty id already fails the length test.
bool is_ulid(const std::string& id) {
  return id.size() == 26 && id[0] >= '0' && id[0] <= '7' &&
         id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ") == std::string::npos;
}

// The helpers look at a group from several sides: the stored MLS group, the creation record and
// the name cache in this device's database, the GroupInfo in the testbed's world, and the bodies
// sent between the two. The creation tests compare these sides, because a creation can succeed on
// one and be cut short on the other.
class groups_ops : public testing::GroupsTest {
 protected:
  // Gives the latest body sent to the path, whatever the service answered. Tests rely on that to
  // learn the id of a creation that failed, since the error does not carry it. When nothing was
  // sent the result is a null JSON value.
  nlohmann::json last_body(std::string_view path) {
    auto bodies = bodies_sent_to(path);
    if (bodies.empty()) return nullptr;
    return nlohmann::json::parse(bodies.back());
  }
  // Whatever the load gives other than an MlsGroup counts as not stored, so false does not tell an
  // absent group from one that failed to load.
  bool mls_group_stored(const std::string& id) {
    auto& slot = *state().db();
    return std::holds_alternative<grovekit::MlsGroup>(mls::load_mls_group(*slot.connection, id, 0));
  }
  // The record is what settling works from: while it is there the creation still counts as
  // unfinished.
  bool creation_kept(const std::string& id) {
    return mls::read_unfinished_creation(*state().db()->connection, id).has_value();
  }
  // True once any generation of the conversation carries a GroupInfo, and false for a conversation
  // the service does not know. The callback writes to a local variable by reference, so the result
  // depends on on_world having run it before it returns.
  bool group_info_published(const std::string& id) {
    bool published = false;
    on_world([&](testbed::DsWorld& world) {
      auto found = world.conversations.find(id);
      if (found == world.conversations.end()) return;
      for (const auto& generation : found->second.generations) published |= generation.group_info.has_value();
    });
    return published;
  }
  // Seals two bytes for real instead of looking at stored rows, so it tells whether the group can
  // actually take a message. A failure for whatever reason reads as false.
  bool seals(const std::string& id) {
    auto sealed = run(messages::seal_under_group_lock(handle(), id, crypto::Bytes{'h', 'i'},
                                                      messages::control_envelope_binding(id, "01HZY3K8Q4W5E6R7T8Y9ZABCDE")));
    return sealed.has_value();
  }
  std::vector<std::string> cached_names() {
    std::vector<std::string> out;
    // Joins each row into one text for easy comparison. In SQL, joining with NULL gives NULL, so a
    // row needs all five columns filled to come out as text. Ordering by id makes the result
    // independent of the order of writing.
    auto rows = state().db()->connection->prepare(
        "SELECT id || '|' || kind || '|' || name || '|' || group_id || '|' || group_name FROM conversation_cache "
        "ORDER BY id");
    EXPECT_TRUE(rows);
    while (rows && rows->step().value_or(false)) out.push_back(rows->text(0).value());
    return out;
  }
};

TEST_F(groups_ops, CreationSendsWhatItReturnsThenMakesTheMlsGroupAndTellsTheInbox) {
  // The spaces around the name are deliberate: the checks below expect them back unchanged in the
  // answer, in the request and in the JSON, so nothing trims the name.
  auto group = run(create_group(handle(), " Crew ", std::nullopt, kMlsUser, true, false));
  ASSERT_TRUE(group) << group.error().display();
  EXPECT_TRUE(is_ulid(group->id)) << group->id;
  EXPECT_EQ(group->name, " Crew ");
  EXPECT_EQ(group->description, std::nullopt);
  EXPECT_EQ(group->owner_id, kMlsUser);
  // The time is written with a numeric offset and not with "Z". Both forms are valid RFC 3339, so
  // the parse check alone would not notice a change.
  EXPECT_TRUE(group->created_at.ends_with("+00:00")) << group->created_at;
  EXPECT_TRUE(api::parse_rfc3339(group->created_at).has_value());

  const auto body = last_body(core::kGroupsCreatePath);
  // The id and the time are compared with the answer as text. They are made once on this device
  // and used for both; making either of them a second time would break the match.
  EXPECT_EQ(body["id"], group->id);
  EXPECT_EQ(body["created_at"], group->created_at);
  EXPECT_EQ(body["name"], " Crew ");
  EXPECT_TRUE(body["description"].is_null());
  EXPECT_TRUE(body["default_voice_channel_id"].is_null());
  const std::string text_channel = body["default_text_channel_id"];
  EXPECT_TRUE(is_ulid(text_channel));
  EXPECT_NE(text_channel, group->id);
  // ordered_json keeps the order in which keys are given, so comparing the dumps checks the key
  // order too, and that a missing description is written as null.
  EXPECT_EQ(group_json(*group).dump(),
            nlohmann::ordered_json({{"id", group->id}, {"name", " Crew "}, {"description", nullptr},
                                    {"owner_id", kMlsUser}, {"created_at", group->created_at}})
                .dump());

  // The service made the default channel under the id sent, with the owner as its admin.
  auto held = world_group(group->id);
  ASSERT_TRUE(held);
  ASSERT_EQ(held->channels.size(), 1u);
  EXPECT_EQ(held->channels[0].id, text_channel);
  EXPECT_EQ(held->channels[0].name, "General");
  EXPECT_EQ(held->channels[0].channel_type, "text");
  ASSERT_EQ(held->members.size(), 1u);
  EXPECT_EQ(held->members[0].role, "admin");

  EXPECT_TRUE(mls_group_stored(group->id));
  EXPECT_EQ(log_text().find("[mls] create_group"), std::string::npos) << log_text();
  settle();
  const auto sent = relayed();
  ASSERT_EQ(sent.size(), 1u);
  // The announcement goes to the creator's inbox room and not to a room named after the group, and
  // its payload carries no "kind".
  EXPECT_EQ(sent[0]["room"], "inbox-u1");
  EXPECT_EQ(nlohmann::json(sent[0]["payload"]),
            nlohmann::json({{"type", "membership_changed"}, {"group_id", group->id}}));
}

TEST_F(groups_ops, DefaultChannelFlagsMakeIdsOnlyWhenAsked) {
  struct Case {
    bool text;
    bool voice;
  };
  // Gathers the ids of all runs. An id used twice would collapse in the set and bring the final
  // count below six.
  std::set<std::string> ids;
  // Text without voice is the pairing left out here; the creation test above already runs it.
  for (const auto& c : {Case{false, false}, Case{false, true}, Case{true, true}}) {
    auto group = run(create_group(handle(), "G", "about", kMlsUser, c.text, c.voice));
    ASSERT_TRUE(group) << group.error().display();
    EXPECT_EQ(group->description, "about");
    const auto body = last_body(core::kGroupsCreatePath);
    EXPECT_EQ(body["default_text_channel_id"].is_string(), c.text);
    EXPECT_EQ(body["default_voice_channel_id"].is_string(), c.voice);
    ids.insert(group->id);
    for (const char* key : {"default_text_channel_id", "default_voice_channel_id"}) {
      if (body[key].is_string()) ids.insert(body[key].get<std::string>());
    }
    auto held = world_group(group->id);
    ASSERT_TRUE(held);
    std::vector<std::string> names;
    for (const auto& ch : held->channels) names.push_back(ch.name + "/" + ch.channel_type);
    // With both flags set the text channel has to come before the voice channel, as the lists are
    // compared in order.
    std::vector<std::string> expected;
    if (c.text) expected.push_back("General/text");
    if (c.voice) expected.push_back("Voice Chat/voice");
    EXPECT_EQ(names, expected);
  }
  EXPECT_EQ(ids.size(), 6u);  // three groups and three channels, all different
}

TEST_F(groups_ops, ARefusedCreationStopsBeforeAnythingLocal) {
  // A 409 says plainly that the service refused, so nothing needs settling later. The forced
  // answer also stands in for the service, which therefore stores no group.
  answer_once(core::kGroupsCreatePath, 409, "taken");
  auto group = run(create_group(handle(), "G", std::nullopt, kMlsUser, false, false));
  ASSERT_FALSE(group);
  EXPECT_EQ(text_of(group.error()), "ds_post /v1/groups/create 409 Conflict: taken");
  settle();
  EXPECT_TRUE(relayed().empty());
  // The failed call returns no group, so its id is taken from the request that was sent.
  const auto id = last_body(core::kGroupsCreatePath)["id"].get<std::string>();
  EXPECT_FALSE(mls_group_stored(id));
  EXPECT_FALSE(creation_kept(id)) << "a refused creation leaves nothing to settle";
}

// An answer that does not say the service refused (a server or gateway error, a timeout, a
// rate limit) may come after the service stored the group: the creation fails but keeps its
// record, and settling it finishes the group when the service holds it and undoes it when
// the service never took it.
TEST_F(groups_ops, AnUnsureAnswerToTheCreationKeepsItsRecordForSettling) {
  struct Case {
    const char* what;
    testbed::ControlKind fault;  // store_then_fail: the service wrote the group first
    unsigned status;
    mls::CreationSettled outcome;
  };
  // The status does not decide how settling ends: 500 and 502 are both server errors, yet the
  // first row ends Finished and the third Undone. What counts is whether the service holds the
  // group.
  const Case cases[] = {
      {"a 500 after the service stored it", testbed::ControlKind::store_then_fail, 500, mls::CreationSettled::Finished},
      {"a 408 after the service stored it", testbed::ControlKind::store_then_fail, 408, mls::CreationSettled::Finished},
      {"a 502 before the service saw it", testbed::ControlKind::override_answer, 502, mls::CreationSettled::Undone},
      {"a 429 before the service saw it", testbed::ControlKind::override_answer, 429, mls::CreationSettled::Undone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fault is used up by the one creation request, so settling afterwards talks to a service
    // that works normally.
    testbed_.on_server_thread([&](testbed::Server& s) {
      s.state().controls.add(testbed::Control{.kind = c.fault,
                                              .path = std::string(core::kGroupsCreatePath),
                                              .uses_left = 1,
                                              .status = c.status,
                                              .body = "unsure"});
    });
    auto group = run(create_group(handle(), "Crew", std::nullopt, kMlsUser, true, false));
    ASSERT_FALSE(group);
    const auto id = last_body(core::kGroupsCreatePath)["id"].get<std::string>();
    // One flag drives the checks that follow: a group the service holds must end up stored,
    // published and able to seal, and a group it does not hold must end up with none of these.
    const bool at_service = c.outcome == mls::CreationSettled::Finished;
    EXPECT_EQ(world_group(id).has_value(), at_service);
    // Even where the service stored the group, the creation stops at the unsure answer and makes
    // no MLS group. Only settling does that.
    EXPECT_FALSE(mls_group_stored(id));
    EXPECT_TRUE(creation_kept(id)) << "the record stays for settling";

    auto settled = run(mls::settle_unfinished_creation(handle(), id));
    ASSERT_TRUE(settled) << settled.error().display();
    EXPECT_EQ(*settled, c.outcome);
    // The record goes in both outcomes. If it stayed, a creation already decided would still look
    // unfinished.
    EXPECT_FALSE(creation_kept(id));
    EXPECT_EQ(mls_group_stored(id), at_service);
    EXPECT_EQ(group_info_published(id), at_service);
    EXPECT_EQ(seals(id), at_service);
  }
}

// A creation cut short where a crash can land: settling it gives a group that takes a
// message when the service holds it, and leaves nothing behind when the service never took
// it, whatever this device had already made.
TEST_F(groups_ops, AnInterruptedCreationEndsUsableOrGone) {
  struct Case {
    const char* where;
    bool at_service;
    bool made_here;
    mls::CreationSettled outcome;
  };
  const Case cases[] = {
      {"before the request", false, false, mls::CreationSettled::Undone},
      {"with a local group the service never heard of", false, true, mls::CreationSettled::Undone},
      {"after the service took it, before the MLS group", true, false, mls::CreationSettled::Finished},
  };
  for (const Case& c : cases) {
    // The steps of a creation are taken by hand here, so that the run can stop between them. The
    // record is written before the request, so a stop at any later point leaves something to
    // settle from.
    auto request = new_group_request("Crew", std::nullopt, kMlsUser, true, false);
    ASSERT_TRUE(request);
    ASSERT_TRUE(run(mls::record_creation(handle(), request->id, kMlsUser)));
    if (c.at_service) {
      ASSERT_TRUE(run(core::ds_post_only(handle(), std::string(core::kGroupsCreatePath), core::RequestClass::Write,
                                         api::to_wire_json(*request))));
    }
    // Used by the second row only: the device has its MLS group while the service knows nothing of
    // it. Settling has to remove that group again, which is why the stored check below follows
    // at_service and not made_here.
    if (c.made_here) { ASSERT_TRUE(run(mls::create_first_group(handle(), request->id, kMlsUser))); }
    auto settled = run(mls::settle_unfinished_creation(handle(), request->id));
    ASSERT_TRUE(settled) << c.where << ": " << settled.error().display();
    EXPECT_EQ(*settled, c.outcome) << c.where;
    EXPECT_FALSE(creation_kept(request->id)) << c.where;
    EXPECT_EQ(mls_group_stored(request->id), c.at_service) << c.where;
    EXPECT_EQ(group_info_published(request->id), c.at_service) << c.where;
    EXPECT_EQ(seals(request->id), c.at_service) << c.where;
    // Settling twice does no harm: the second call finds no record. A failed call is turned into
    // Finished, which differs from the expected NothingKept, so an error cannot pass unnoticed.
    auto again = run(mls::settle_unfinished_creation(handle(), request->id));
    EXPECT_EQ(again.value_or(mls::CreationSettled::Finished), mls::CreationSettled::NothingKept) << c.where;
  }
}

// The GroupInfo of a new group did not reach the service (neither the creation's own
// publication nor the retry its reconcile makes): the creation still answers, keeps its
// record, and the first send to the group's channel publishes it before sealing.
TEST_F(groups_ops, AnUnpublishedGroupInfoIsPublishedBeforeTheFirstSend) {
  // Two forced answers are needed, one for each attempt. With a single one the retry would get
  // through, and no unfinished creation would be left for the send to complete.
  answer_once(core::kGroupInfoPath, 503, "busy");
  answer_once(core::kGroupInfoPath, 503, "busy");
  auto group = run(create_group(handle(), "Crew", std::nullopt, kMlsUser, true, false));
  ASSERT_TRUE(group) << group.error().display();
  EXPECT_TRUE(mls_group_stored(group->id));
  EXPECT_TRUE(creation_kept(group->id));
  EXPECT_FALSE(group_info_published(group->id));
  // The send names the channel and not the group, so the catch-up first has to find the group that
  // the channel belongs to.
  const std::string channel = last_body(core::kGroupsCreatePath)["default_text_channel_id"];
  auto pre_seal = run(messages::pre_seal_catch_up(handle(), channel, kMlsUser, "send_message"));
  ASSERT_TRUE(pre_seal) << pre_seal.error().display();
  // The channel is sealed under its group's MLS state, so the key handed back is the group's id
  // and not the channel's.
  EXPECT_EQ(pre_seal->mls_key, group->id);
  // The record is dropped within the catch-up itself, before anything is sealed, once the
  // GroupInfo has reached the service.
  EXPECT_FALSE(creation_kept(group->id));
  EXPECT_TRUE(group_info_published(group->id));
  EXPECT_TRUE(seals(group->id));
}

TEST_F(groups_ops, AMemberCannotUpdateOrDeleteAndNothingIsSent) {
  // u1 is a member here, so the refusals come from the role and not from missing membership.
  seed_group("g1", "G", {{"u9", "admin"}, {kMlsUser, "member"}});
  auto updated = run(update_group(handle(), "g1", kMlsUser, "New", std::nullopt, std::nullopt));
  ASSERT_FALSE(updated);
  EXPECT_EQ(text_of(updated.error()), "core_error:group_admin_only: only group admins can update group settings");
  auto deleted = run(delete_group(handle(), "g1", kMlsUser));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(text_of(deleted.error()), "core_error:group_admin_only: only group admins can delete the group");
  EXPECT_TRUE(bodies_sent_to(core::kGroupsUpdatePath).empty());
  EXPECT_TRUE(bodies_sent_to(core::kGroupsDeletePath).empty());
  // Beyond the empty request lists, the world is checked as well: the name is still the seeded
  // one.
  EXPECT_EQ(world_group("g1")->group.name, "G");
}

TEST_F(groups_ops, AnAdminUpdatesAndGetsTheGroupTheServiceHolds) {
  seed_group("g1", "G", {{kMlsUser, "admin"}});
  auto updated = run(update_group(handle(), "g1", kMlsUser, "Renamed", "about", std::nullopt));
  ASSERT_TRUE(updated) << updated.error().display();
  EXPECT_EQ(updated->name, "Renamed");
  EXPECT_EQ(updated->description, "about");
  // The request does not carry a creation time, so getting the seeded one back shows that the
  // result comes from the service's answer.
  EXPECT_EQ(updated->created_at, testing::kSeedTime);
  EXPECT_EQ(world_group("g1")->group.name, "Renamed");

  // With nothing to change the request is still sent, with all three fields as explicit nulls. The
  // service takes null as "leave as it is": the name stays "Renamed" and is not cleared.
  auto unchanged = run(update_group(handle(), "g1", kMlsUser, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(unchanged) << unchanged.error().display();
  EXPECT_EQ(unchanged->name, "Renamed");
  EXPECT_EQ(bodies_sent_to(core::kGroupsUpdatePath).back(),
            R"({"group_id":"g1","requester_id":"u1","name":null,"description":null,"icon_url":null})");
}

TEST_F(groups_ops, UpdateAnswersAreReadByTheirTag) {
  seed_group("g1", "G", {{kMlsUser, "admin"}});
  const std::string decode_error = "ds_post /v1/groups/update decode: error decoding response body";
  // The first two rows are accepted: an array read by position with the tag in front, and an
  // object whose tag is not the first key and which has no description. The last two fail to
  // decode although the status is 200: one has all its fields but the wrong tag, the other has the
  // right tag but no owner_id.
  const std::pair<std::string, std::string> cases[] = {
      {R"(["ok","other","N",null,"o","t"])", "other"},
      {R"({"created_at":"t","status":"ok","id":"other","name":"N","owner_id":"o"})", "other"},
      {R"({"status":"error","id":"g1","name":"N","owner_id":"o","created_at":"t"})", decode_error},
      {R"({"status":"ok","id":"g1","name":"N","created_at":"t"})", decode_error},
  };
  for (const auto& [answer, outcome] : cases) {
    answer_once(core::kGroupsUpdatePath, 200, answer);
    // The command asks about g1 while the accepted answers say "other". Getting "other" back shows
    // that the id is read from the answer and not copied from the arguments.
    auto updated = run(update_group(handle(), "g1", kMlsUser, "N", std::nullopt, std::nullopt));
    EXPECT_EQ(updated ? updated->id : text_of(updated.error()), outcome) << answer;
  }
}

TEST_F(groups_ops, AnAdminDeletesAndTheListingForgetsTheGroup) {
  seed_group("g1", "G", {{kMlsUser, "admin"}}, nlohmann::json::array({channel("c1", "g1", "general")}));
  // The forced answer is used up by the first deletion. The second one reaches the real handler
  // and still passes the administrator check, because the group is still there.
  answer_once(core::kGroupsDeletePath, 200, "not json");
  auto deleted = run(delete_group(handle(), "g1", kMlsUser));
  ASSERT_TRUE(deleted) << deleted.error().display();  // any success body will do
  EXPECT_TRUE(world_group("g1"));  // the forced answer stood in for the service
  auto again = run(delete_group(handle(), "g1", kMlsUser));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_FALSE(world_group("g1"));
  auto listed = run(list_user_groups(handle(), kMlsUser));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // A 404 is not taken to mean that the group is already gone: it comes back as an error with its
  // status and body. u1 is admin of g2, so the request does go out.
  answer_once(core::kGroupsDeletePath, 404, "gone");
  seed_group("g2", "G", {{kMlsUser, "admin"}});
  auto missing = run(delete_group(handle(), "g2", kMlsUser));
  ASSERT_FALSE(missing);
  EXPECT_EQ(text_of(missing.error()), "ds_post /v1/groups/delete 404 Not Found: gone");
}

TEST_F(groups_ops, ListingsKeepTheDirectoryOrderAndCacheChannelNames) {
  // c2 is stored before c1, and "zeta" before "alpha", so a listing sorted by id or by name would
  // differ from the expected text. Only c2 has a category, which covers both a set category_id and
  // a null one.
  seed_group("g1", "First", {{kMlsUser, "admin"}},
             {channel("c2", "g1", "zeta", "k1"), channel("c1", "g1", "alpha")},
             {{{"id", "k1"}, {"group_id", "g1"}, {"name", "Cat"}}});
  // The role is seeded with a capital letter to show that the listing passes it on as the service
  // wrote it.
  seed_group("g2", "Second", {{"u9", "admin"}, {kMlsUser, "Member"}});
  auto listed = run(load_user_groups(handle(), kMlsUser));
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(group_with_channels_json((*listed)[0]).dump(),
            R"({"id":"g1","name":"First","description":null,"owner_id":"u1","created_at":")" + testing::kSeedTime +
                R"(","current_user_role":"admin","channels":[)"
                R"({"id":"c2","group_id":"g1","name":"zeta","description":null,"channel_type":"text","category_id":"k1"},)"
                R"({"id":"c1","group_id":"g1","name":"alpha","description":null,"channel_type":"text","category_id":null}],)"
                R"("categories":[{"id":"k1","group_id":"g1","name":"Cat"}]})");
  EXPECT_EQ((*listed)[1].current_user_role, "Member");
  EXPECT_TRUE((*listed)[1].channels.empty());
  // The rows come out as c1, c2 because the helper orders them by id, not because the listing
  // does. g2 has no channels and so adds no row.
  EXPECT_EQ(cached_names(), (std::vector<std::string>{"c1|channel|alpha|g1|First", "c2|channel|zeta|g1|First"}));

  // A rename on the service reaches the cache at the next listing; plain listings write nothing.
  on_world([](testbed::DsWorld& world) { world.groups["g1"].channels[0].name = "omega"; });
  auto plain = run(list_user_groups(handle(), kMlsUser));
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 2u);
  EXPECT_EQ((*plain)[1].id, "g2");
  // Index 1 is c2. The service already says "omega", but only load_user_groups writes the cache,
  // so the old name is still there after the plain listing.
  EXPECT_EQ(cached_names()[1], "c2|channel|zeta|g1|First");
  ASSERT_TRUE(run(load_user_groups(handle(), kMlsUser)));
  EXPECT_EQ(cached_names()[1], "c2|channel|omega|g1|First");
}

TEST_F(groups_ops, ListingsServeTheSavedDirectoryWhileTheServiceIsOut) {
  auto created = run(create_group(handle(), "Crew", std::nullopt, kMlsUser, true, false));
  ASSERT_TRUE(created) << created.error().display();
  // This listing has to succeed before the outage starts: it reads the directory while the service
  // still answers, so that a saved copy exists to fall back on.
  ASSERT_TRUE(run(load_user_groups(handle(), kMlsUser)));
  testbed_.on_server_thread([](testbed::Server& s) {
    // The outage has to cover both listings below, so no limit on its uses is set here, unlike the
    // one-time faults in the creation tests.
    s.state().controls.add(testbed::Control{
        .kind = testbed::ControlKind::override_answer, .path = "/v1/directory/bootstrap", .status = 503, .body = "down"});
  });
  auto offline = run(load_user_groups(handle(), kMlsUser));
  ASSERT_TRUE(offline) << offline.error().display();
  ASSERT_EQ(offline->size(), 1u);
  EXPECT_EQ((*offline)[0].group.id, created->id);
  // The role and the channels are checked along with the id, so the saved directory must hold the
  // whole listing and not just the group's name.
  EXPECT_EQ((*offline)[0].current_user_role, "admin");
  ASSERT_EQ((*offline)[0].channels.size(), 1u);
  EXPECT_EQ((*offline)[0].channels[0].channel_type, "text");
  // The plain listing falls back in the same way, though it writes no channel names.
  auto plain = run(list_user_groups(handle(), kMlsUser));
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(plain->size(), 1u);
}

TEST_F(groups_ops, CacheRowsLandTogetherAndAFailingRowIsSkippedAlone) {
  auto& db = *state().db()->connection;
  // The bad row sits in the middle on purpose. c1 has to survive a failure that comes after it,
  // and c3 has to be written although the row before it failed.
  const std::vector<core::ConversationCacheEntry> rows = {
      {"c1", "channel", "one", "g1", "G"}, {"c2", "not-a-kind", "two", "g1", "G"}, {"c3", "channel", "three", "g1", "G"}};
  // The result counts the rows that were written, not the rows given: two of three here, and zero
  // for an empty list.
  EXPECT_EQ(write_conversation_cache_rows(db, rows), 2u);
  EXPECT_EQ(cached_names(), (std::vector<std::string>{"c1|channel|one|g1|G", "c3|channel|three|g1|G"}));
  EXPECT_EQ(write_conversation_cache_rows(db, {}), 0u);
}

TEST_F(groups_ops, SlugLookUp) {
  auto created = run(create_group(handle(), "Crew Ops!", "the crew", kMlsUser, false, false));
  ASSERT_TRUE(created) << created.error().display();
  // The slug is derived from the name: letters in lower case, the space turned into a hyphen and
  // the "!" dropped, so "Crew Ops!" becomes "crew-ops".
  EXPECT_EQ(world_group(created->id)->slug, "crew-ops");
  // This slug is given outright and does not follow from the name "Quiet", so finding the group
  // shows that the search goes by the stored slug.
  seed_group("g2", "Quiet", {{"u9", "admin"}}, nlohmann::json::array(), nlohmann::json::array(), "quiet-place");

  auto found = run(search_group_by_slug(handle(), "crew-ops"));
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(group_preview_json(*found).dump(),
            R"({"id":")" + created->id + R"(","name":"Crew Ops!","description":"the crew"})");
  // u1 is not a member of g2 and still finds it. The look-up needs no membership, and the preview
  // holds just the id, name and description.
  auto seeded = run(search_group_by_slug(handle(), "quiet-place"));
  ASSERT_TRUE(seeded) << seeded.error().display();
  EXPECT_EQ(group_preview_json(*seeded).dump(), R"({"id":"g2","name":"Quiet","description":null})");

  // The slug is looked up exactly as typed. Added spaces or capitals make it miss, and the message
  // repeats the text unchanged, spaces included.
  const std::pair<std::string, std::string> misses[] = {
      {" crew-ops ", "No group found with slug ' crew-ops '"},
      {"Crew-Ops", "No group found with slug 'Crew-Ops'"},
  };
  for (const auto& [slug, text] : misses) {
    auto missing = run(search_group_by_slug(handle(), slug));
    ASSERT_FALSE(missing);
    EXPECT_EQ(text_of(missing.error()), text);
  }
  EXPECT_EQ(bodies_sent_to(core::kGroupBySlugPath).back(), R"({"slug":"Crew-Ops"})");
  answer_once(core::kGroupBySlugPath, 200, "{}");
  auto empty = run(search_group_by_slug(handle(), "x"));
  // An unexpected success becomes an empty text, which does not match the expected message. The
  // check then fails normally instead of reading an error that is not there.
  EXPECT_EQ(empty ? std::string() : text_of(empty.error()), "No group found with slug 'x'");
  // A preview without its name, and answers that are no object: none reads as "no group".
  for (std::string_view body : {R"({"group":{"id":"g"}})", "[]", "[null]", R"([{"id":"g","name":"n"}])"}) {
    // All of these come with status 200, so the error is about the body alone. The last one holds
    // a complete preview, but inside an array, and is refused as well.
    answer_once(core::kGroupBySlugPath, 200, std::string(body));
    auto broken = run(search_group_by_slug(handle(), "x"));
    EXPECT_EQ(broken ? std::string() : text_of(broken.error()),
              "ds_post /v1/directory/group-by-slug decode: error decoding response body")
        << body;
  }
  // A 404 is reported as a failed request. Only a successful answer without a group gives the "No
  // group found" text.
  answer_once(core::kGroupBySlugPath, 404, "nope");
  auto refused = run(search_group_by_slug(handle(), "x"));
  EXPECT_EQ(refused ? std::string() : text_of(refused.error()), "ds_post /v1/directory/group-by-slug 404 Not Found: nope");
}

}  // namespace
}  // namespace venlox::engine::groups
