// Channels, channel categories and their order, and channel mutes, against the testbed:
// what each change sends, the administrator check by the channel's id, how the answers are
// read, and what the service's world holds afterwards.
#include <functional>
#include <set>

#include "../../support/mls_testbed_fixture.hpp"
#include "venlox/api/ulid.hpp"
#include "venlox/core/ds/channel_calls.hpp"
#include "venlox/core/ds/directory_group.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/engine/groups/channel_mutes.hpp"
#include "venlox/engine/groups/channels.hpp"

namespace venlox::engine::groups {
namespace {

using testing::kMlsUser;

// ---- the update answer and the mute list, read on their own ----

TEST(groups_channel_records, UpdatedChannelDecodesOnlyTheOkVariantWithItsRequiredKeys) {
  // `general` is the expected value wherever the description is missing or null, since both read
  // as nullopt. `described` differs from it in that one field.
  const core::UpdatedChannel general{.status = "ok",
                                     .id = "C1",
                                     .group_id = "G1",
                                     .name = "general",
                                     .description = std::nullopt,
                                     .channel_type = "text"};
  core::UpdatedChannel described = general;
  described.description = "chat";
  struct Case {
    const char* body;
    std::optional<core::UpdatedChannel> read;  // none: undecodable
  };
  // The readable rows vary key order, add an unknown key and use the array form, which is read by
  // position with the status first. The others fail for one reason apiece: no status, a status
  // other than "ok", no channel_type, "id" given twice, a number as name, an array one element too
  // long, and one that stops after the group.
  const Case cases[] = {
      {R"({"status":"ok","id":"C1","group_id":"G1","name":"general","channel_type":"text"})", general},
      {R"({"id":"C1","group_id":"G1","name":"general","description":null,"channel_type":"text","status":"ok"})", general},
      {R"({"id":"C1","status":"ok","group_id":"G1","name":"general","description":"chat","channel_type":"text","x":1})",
       described},
      {R"(["ok","C1","G1","general","chat","text"])", described},
      {R"(["ok","C1","G1","general",null,"text"])", general},
      {R"({"id":"C1","group_id":"G1","name":"general","channel_type":"text"})", std::nullopt},
      {R"({"status":"error","id":"C1","group_id":"G1","name":"general","channel_type":"text"})", std::nullopt},
      {R"({"status":"ok","id":"C1","group_id":"G1","name":"general"})", std::nullopt},
      {R"({"status":"ok","id":"C1","id":"C2","group_id":"G1","name":"general","channel_type":"text"})", std::nullopt},
      {R"({"status":"ok","id":"C1","group_id":"G1","name":7,"channel_type":"text"})", std::nullopt},
      {R"(["ok","C1","G1","general","chat","text","extra"])", std::nullopt},
      {R"(["ok","C1","G1"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = core::read_updated_channel(c.body);
    if (c.read) {
      ASSERT_TRUE(read) << c.body << ": " << read.error().text();
      EXPECT_EQ(*read, *c.read) << c.body;
    } else {
      EXPECT_FALSE(read) << c.body;
    }
  }
  // The record is complete apart from its status, so the error can only come from the tag, and its
  // message names the text that was found.
  auto wrong_tag = core::read_updated_channel(R"({"status":"gone","id":"C","group_id":"G","name":"n","channel_type":"t"})");
  ASSERT_FALSE(wrong_tag);
  EXPECT_EQ(wrong_tag.error().message, "unknown variant `gone`, expected `ok`");
}

// ---- against the testbed ----

class groups_channels : public testing::MlsTestbedTest {
 protected:
  // Group G of u1 in `role`, with channels C1 (in category K1) and C2, and a second
  // category K2.
  void seed_group(const std::string& role) {
    // "owner" is an admin whatever role u1 is given, so the group has an administrator even when
    // u1 is a plain member. Tests that loop over roles call this again to change the role of u1.
    seed({{"groups",
           {{{"group", {{"id", "G"}, {"name", "Crew"}, {"owner_id", "owner"}, {"created_at", "2026-01-01T00:00:00+00:00"}}},
             {"channels",
              {{{"id", "C1"}, {"group_id", "G"}, {"name", "general"}, {"description", nullptr}, {"channel_type", "text"},
                {"category_id", "K1"}},
               {{"id", "C2"}, {"group_id", "G"}, {"name", "random"}, {"description", nullptr}, {"channel_type", "text"},
                {"category_id", nullptr}}}},
             {"categories", {{{"id", "K1"}, {"group_id", "G"}, {"name", "Talk"}}, {{"id", "K2"}, {"group_id", "G"}, {"name", "Play"}}}},
             {"members",
              {{{"user_id", kMlsUser}, {"role", role}, {"joined_at", "2026-01-01T00:00:00+00:00"}},
               {{"user_id", "owner"}, {"role", "admin"}, {"joined_at", "2026-01-01T00:00:00+00:00"}}}}}}}});
  }
  std::vector<core::ChannelWire> channels() {
    std::vector<core::ChannelWire> out;
    on_world([&](testbed::DsWorld& w) { out = w.groups.at("G").channels; });
    return out;
  }
  std::vector<core::ChannelCategoryWire> categories() {
    std::vector<core::ChannelCategoryWire> out;
    on_world([&](testbed::DsWorld& w) { out = w.groups.at("G").categories; });
    return out;
  }
  // The ids come in the order the world holds the channels, which is what the tests on moving
  // compare.
  std::vector<std::string> channel_ids() {
    std::vector<std::string> out;
    for (const auto& c : channels()) out.push_back(c.id);
    return out;
  }
  std::optional<std::string> category_of(const std::string& channel_id) {
    for (const auto& c : channels()) {
      if (c.id == channel_id) return c.category_id;
    }
    // No category and no such channel would both come back as nullopt. Recording a failure keeps a
    // mistyped id from passing as a channel without a category.
    ADD_FAILURE() << "no channel " << channel_id;
    return std::nullopt;
  }
  // The status of a refusal by the service; 0 for any other error.
  static unsigned refused_status(const core::CoreError& error) {
    const auto* refused = error.downcast<core::DsRefused>();
    return refused ? refused->status : 0;
  }
  template <class T>
  static std::string error_text(const core::CoreResult<T>& result) {
    // Success gets a text of its own, so a table row that expects an error fails with a readable
    // difference and `error()` is not called on a success.
    return result ? std::string("(succeeded)") : core::core_error_to_string(result.error());
  }
};


TEST_F(groups_channels, CreateSendsTheChannelAsGivenWithANewIdAndTheDefaultType) {
  seed_group("admin");
  struct Case {
    std::optional<std::string> type;
    std::string sent_type;
  };
  // Only an absent type takes the default "text". An empty type counts as given and is sent as it
  // is.
  const Case cases[] = {{std::nullopt, "text"}, {std::string("voice"), "voice"}, {std::string(""), ""}};
  std::set<std::string> ids;
  for (const auto& c : cases) {
    auto made = run(create_channel(handle(), "G", "  spaced name ", std::nullopt, c.type, kMlsUser, std::nullopt));
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(made->channel_type, c.sent_type);
    EXPECT_EQ(made->name, "  spaced name ");
    EXPECT_EQ(made->group_id, "G");
    EXPECT_EQ(made->description, std::nullopt);
    EXPECT_EQ(made->category_id, std::nullopt);
    // Three checks on the fresh id: its length, that it parses as a ULID, and that it uses only
    // the ULID alphabet in capitals, which leaves out I, L, O and U.
    ASSERT_EQ(made->id.size(), api::kUlidTextLength);
    EXPECT_TRUE(api::parse_ulid(made->id)) << made->id;
    EXPECT_EQ(made->id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos) << made->id;
    ids.insert(made->id);
    EXPECT_EQ(channels().back(), *made);  // the service holds what the record says
  }
  EXPECT_EQ(ids.size(), 3u);
  const auto bodies = bodies_sent_to(core::kCreateChannelPath);
  ASSERT_EQ(bodies.size(), 3u);
  // The group starts with C1 and C2, so the first channel made here is at index 2. Its id is
  // generated and has to be spliced into the expected text. Absent values are sent as null, not
  // left out.
  EXPECT_EQ(bodies[0], R"({"id":")" + channels()[2].id +
                           R"(","group_id":"G","name":"  spaced name ","description":null,"channel_type":"text",)"
                           R"("creator_id":"u1","category_id":null})");

  // With every optional value given, the category has to reach both the returned record and the
  // channel the service holds.
  auto in_category = run(create_channel(handle(), "G", "lobby", std::string("hi"), std::string("voice"), kMlsUser,
                                        std::string("K2")));
  ASSERT_TRUE(in_category) << in_category.error().display();
  EXPECT_EQ(in_category->category_id, std::optional<std::string>("K2"));
  EXPECT_EQ(in_category->description, std::optional<std::string>("hi"));
  EXPECT_EQ(category_of(in_category->id), std::optional<std::string>("K2"));
}

TEST_F(groups_channels, TheServiceRefusesAChannelFromAMemberAndTheRefusalCarriesItsBody) {
  seed_group("member");
  auto made = run(create_channel(handle(), "G", "mine", std::nullopt, std::nullopt, kMlsUser, std::nullopt));
  ASSERT_FALSE(made);
  // The error being a DsRefused shows that the service made this decision. Update and delete are
  // stopped earlier, on the device, and give a core_error instead.
  const auto* refused = made.error().downcast<core::DsRefused>();
  ASSERT_NE(refused, nullptr) << made.error().display();
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(made.error().display(),
            "ds_post /v1/channels/create 403 Forbidden: " + refused->body);
  EXPECT_NE(refused->body.find("only group admins"), std::string::npos) << refused->body;
  EXPECT_EQ(channel_ids(), (std::vector<std::string>{"C1", "C2"}));

  // Naming someone else as the creator is refused whatever the role.
  seed_group("admin");
  // "owner" is an admin, and so is u1 by now, so neither role explains the refusal. What counts is
  // that the named creator is not the user who sends the request.
  auto impostor = run(create_channel(handle(), "G", "x", std::nullopt, std::nullopt, std::string("owner"), std::nullopt));
  ASSERT_FALSE(impostor);
  EXPECT_NE(impostor.error().display().find("403 Forbidden"), std::string::npos) << impostor.error().display();
  EXPECT_EQ(channel_ids(), (std::vector<std::string>{"C1", "C2"}));
}

TEST_F(groups_channels, UpdateAndDeleteAreRefusedOnTheDeviceForAnyoneButAnAdmin) {
  struct Case {
    const char* role;  // null: the channel is unknown
    const char* channel;
    std::string update_error;
    std::string delete_error;
  };
  // The role has to be exactly "admin", so "Admin" and "admin " are turned away like "member".
  // With the unknown channel "nope" the role makes no difference: admin and member both get
  // channel_gone, so that question is settled first.
  const Case cases[] = {
      {"member", "C1", "core_error:group_admin_only: only group admins can update channels",
       "core_error:group_admin_only: only group admins can delete channels"},
      {"Admin", "C1", "core_error:group_admin_only: only group admins can update channels",
       "core_error:group_admin_only: only group admins can delete channels"},
      {"admin ", "C1", "core_error:group_admin_only: only group admins can update channels",
       "core_error:group_admin_only: only group admins can delete channels"},
      {"admin", "nope", "core_error:channel_gone: channel not found", "core_error:channel_gone: channel not found"},
      {"member", "nope", "core_error:channel_gone: channel not found", "core_error:channel_gone: channel not found"},
  };
  for (const auto& c : cases) {
    seed_group(c.role);
    EXPECT_EQ(error_text(run(update_channel(handle(), c.channel, kMlsUser, std::string("x"), std::nullopt))),
              c.update_error)
        << c.role;
    EXPECT_EQ(error_text(run(delete_channel(handle(), c.channel, kMlsUser))), c.delete_error) << c.role;
  }
  // A user the group does not list at all is refused as a non-administrator.
  on_world([](testbed::DsWorld& w) { std::erase_if(w.groups.at("G").members, [](auto& m) { return m.user_id == kMlsUser; }); });
  EXPECT_EQ(error_text(run(delete_channel(handle(), "C1", kMlsUser))),
            "core_error:group_admin_only: only group admins can delete channels");

  // No request on either path shows that the refusals above were made before anything was sent.
  EXPECT_TRUE(bodies_sent_to(core::kUpdateChannelPath).empty());
  EXPECT_TRUE(bodies_sent_to(core::kDeleteChannelPath).empty());
  // The check asked the directory by the channel's id.
  const auto checks = bodies_sent_to("/v1/directory/group");
  ASSERT_FALSE(checks.empty());
  // The field is called group_id but carries the channel's id "C1". The caller knows only the
  // channel, and the directory finds the group from it.
  EXPECT_EQ(checks[0], R"({"group_id":"C1","user_id":"u1","role_only":true,"want_emoji":false,"want_invites":false})");
  EXPECT_EQ(channel_ids(), (std::vector<std::string>{"C1", "C2"}));
}

TEST_F(groups_channels, TheDirectoryAnswersForAChannelWithItsGroup) {
  seed_group("admin");
  auto by_channel = run(core::fetch_directory_group(handle(), "C2", kMlsUser));
  ASSERT_TRUE(by_channel) << by_channel.error().display();
  EXPECT_TRUE(by_channel->exists);
  EXPECT_TRUE(by_channel->authorized);
  // Asked for C2, the record names G, the group that holds it, and the role is the one u1 has in
  // that group.
  EXPECT_EQ(by_channel->group_id, "G");
  EXPECT_EQ(by_channel->role, std::optional<std::string>("admin"));
  // An unknown id is not a failed call: the answer arrives with `exists` false and no role.
  // Callers have to look at `exists`, since a missing role alone could also mean a user who is not
  // a member.
  auto unknown = run(core::fetch_directory_group(handle(), "nope", kMlsUser));
  ASSERT_TRUE(unknown) << unknown.error().display();
  EXPECT_FALSE(unknown->exists);
  EXPECT_EQ(unknown->role, std::nullopt);
}

TEST_F(groups_channels, UpdateReturnsTheServicesChannelWithoutItsCategory) {
  seed_group("admin");
  auto updated = run(update_channel(handle(), "C1", kMlsUser, std::string("renamed"), std::nullopt));
  ASSERT_TRUE(updated) << updated.error().display();
  // C1 sits in K1, yet the returned record has no category, because the update answer has no key
  // for it. A caller that replaces its stored channel with this record would lose the category.
  EXPECT_EQ(*updated, (Channel{.id = "C1",
                               .group_id = "G",
                               .name = "renamed",
                               .description = std::nullopt,
                               .channel_type = "text",
                               .category_id = std::nullopt}));
  // The channel keeps its category on the service; only the returned record lacks it.
  EXPECT_EQ(channels()[0].name, "renamed");
  EXPECT_EQ(channels()[0].category_id, std::optional<std::string>("K1"));
  // The description was not given and goes out as null, which means "leave as it is".
  EXPECT_EQ(bodies_sent_to(core::kUpdateChannelPath),
            std::vector<std::string>{R"({"channel_id":"C1","requester_id":"u1","name":"renamed","description":null})"});

  // The reverse case: only the description is given. The name stays "renamed" from the first call,
  // so a null name does not clear it.
  auto described = run(update_channel(handle(), "C1", kMlsUser, std::nullopt, std::string("about")));
  ASSERT_TRUE(described) << described.error().display();
  EXPECT_EQ(described->name, "renamed");
  EXPECT_EQ(described->description, std::optional<std::string>("about"));
}

TEST_F(groups_channels, AnUpdateAnswerThatDoesNotDecodeFailsAfterTheChange) {
  seed_group("admin");
  const std::string decode_error = "ds_post /v1/channels/update decode: error decoding response body";
  // Three ways a 200 can be unreadable: another status tag, a missing channel_type, and a body
  // that is not JSON. They end in the same error text, so the caller does not learn which it was.
  const char* answers[] = {
      R"({"status":"pending","id":"C1","group_id":"G","name":"n","channel_type":"text"})",
      R"({"status":"ok","id":"C1","group_id":"G","name":"n"})",
      "not json",
  };
  for (const char* answer : answers) {
    // A prepared answer serves one request, so it is set again on every round.
    answer_once(core::kUpdateChannelPath, 200, answer);
    auto updated = run(update_channel(handle(), "C1", kMlsUser, std::string("n"), std::nullopt));
    ASSERT_FALSE(updated) << answer;
    EXPECT_EQ(updated.error().display(), decode_error) << answer;
  }
  // An answer in the array form with no description reads.
  answer_once(core::kUpdateChannelPath, 200, R"(["ok","C1","G","n",null,"voice"])");
  auto arrayed = run(update_channel(handle(), "C1", kMlsUser, std::string("n"), std::nullopt));
  ASSERT_TRUE(arrayed) << arrayed.error().display();
  // The seeded C1 is a "text" channel, so "voice" can only come from the prepared answer. The
  // command returns what the service says and does not fill in what it knew before.
  EXPECT_EQ(arrayed->channel_type, "voice");
  EXPECT_EQ(arrayed->description, std::nullopt);
}

TEST_F(groups_channels, DeleteRemovesTheChannelAndReturnsNothing) {
  seed_group("admin");
  // Success carries no value, so the test looks at the channels left in the world and at the
  // single request that was sent.
  auto deleted = run(delete_channel(handle(), "C2", kMlsUser));
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_EQ(channel_ids(), std::vector<std::string>{"C1"});
  EXPECT_EQ(bodies_sent_to(core::kDeleteChannelPath),
            std::vector<std::string>{R"({"channel_id":"C2","requester_id":"u1"})"});
  // Gone now: the next attempt stops at the check.
  EXPECT_EQ(error_text(run(delete_channel(handle(), "C2", kMlsUser))), "core_error:channel_gone: channel not found");
}

TEST_F(groups_channels, CategoryNamesAreTrimmedOfUnicodeWhiteSpaceOnly) {
  seed_group("admin");
  struct Case {
    std::string given;
    std::string sent;
  };
  // Trimming takes off the ideographic space U+3000 and the no-break space U+00A0 as well as the
  // ASCII ones. The two spaces inside "a  b" stay. A name made only of spaces becomes empty and is
  // still accepted.
  const Case cases[] = {
      {"  Games  ", "Games"},
      {"   ", ""},
      {"\u3000\u00a0Voice rooms\t\n", "Voice rooms"},
      {"a  b", "a  b"},
  };
  std::set<std::string> ids;
  for (const auto& c : cases) {
    auto made = run(create_channel_category(handle(), "G", c.given, kMlsUser));
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(made->name, c.sent);
    EXPECT_EQ(made->group_id, "G");
    EXPECT_TRUE(api::parse_ulid(made->id)) << made->id;
    ids.insert(made->id);
    EXPECT_EQ(categories().back(), *made);
    // Rename gets the name with one more space on either side and has to arrive at the same text,
    // so it trims for itself and does not rely on what creation did.
    auto renamed = run(rename_channel_category(handle(), "G", made->id, " " + c.given + " ", kMlsUser));
    ASSERT_TRUE(renamed) << renamed.error().display();
    EXPECT_EQ(categories().back().name, c.sent);
  }
  EXPECT_EQ(ids.size(), 4u);
  const auto bodies = bodies_sent_to(core::kCreateChannelCategoryPath);
  ASSERT_EQ(bodies.size(), 4u);
  // K1 and K2 come first, so the first category made here is at index 2. Its body already holds
  // the trimmed "Games": the trimming is done before sending.
  EXPECT_EQ(bodies[0], R"({"id":")" + categories()[2].id + R"(","group_id":"G","name":"Games","requester_id":"u1"})");
}

TEST_F(groups_channels, AChannelMovedIntoACategoryTakesItsPlaceAndLosesItWhenTheCategoryGoes) {
  seed_group("admin");
  // The position counts within the destination category. K1 holds only C1, so position 0 puts C2
  // ahead of it and the order becomes C2, C1.
  ASSERT_TRUE(run(move_channel(handle(), "G", "C2", std::string("K1"), 0, kMlsUser)));
  EXPECT_EQ(category_of("C2"), std::optional<std::string>("K1"));
  EXPECT_EQ(channel_ids(), (std::vector<std::string>{"C2", "C1"}));
  EXPECT_EQ(bodies_sent_to(core::kMoveChannelPath),
            std::vector<std::string>{
                R"({"channel_id":"C2","group_id":"G","category_id":"K1","position":0,"requester_id":"u1"})"});

  // Past the end of the destination: last there.
  ASSERT_TRUE(run(move_channel(handle(), "G", "C2", std::string("K1"), 4294967295u, kMlsUser)));
  // The position sent was the largest 32-bit value. It is accepted and taken as the end of the
  // category, so a caller can ask for "last" without knowing how many channels there are.
  EXPECT_EQ(channel_ids(), (std::vector<std::string>{"C1", "C2"}));

  // Deleting a category does not delete its channels. C1 and C2 lose their category and keep their
  // order.
  ASSERT_TRUE(run(delete_channel_category(handle(), "G", "K1", kMlsUser)));
  EXPECT_EQ(category_of("C1"), std::nullopt);
  EXPECT_EQ(category_of("C2"), std::nullopt);
  EXPECT_EQ(channel_ids(), (std::vector<std::string>{"C1", "C2"}));
  ASSERT_EQ(categories().size(), 1u);
  EXPECT_EQ(categories()[0].id, "K2");

  // No category: among the channels without one.
  ASSERT_TRUE(run(move_channel(handle(), "G", "C2", std::nullopt, 0, kMlsUser)));
  // Both channels are without a category by now, so they form one list, and position 0 brings C2
  // to its front.
  EXPECT_EQ(channel_ids(), (std::vector<std::string>{"C2", "C1"}));
  EXPECT_EQ(bodies_sent_to(core::kMoveChannelPath).back(),
            R"({"channel_id":"C2","group_id":"G","category_id":null,"position":0,"requester_id":"u1"})");
}

TEST_F(groups_channels, CategoriesMoveWithinTheGroupsOrder) {
  seed_group("admin");
  auto third = run(create_channel_category(handle(), "G", "Third", kMlsUser));
  ASSERT_TRUE(third);
  // The new category starts out last, after K1 and K2. Position 0 moves it to the front and the
  // other two keep their order.
  ASSERT_TRUE(run(move_channel_category(handle(), "G", third->id, 0, kMlsUser)));
  // Reads the world anew on every call, so it can be used again after the next move.
  auto order = [&] {
    std::vector<std::string> ids;
    for (const auto& c : categories()) ids.push_back(c.id);
    return ids;
  };
  EXPECT_EQ(order(), (std::vector<std::string>{third->id, "K1", "K2"}));
  // There are three categories, so position 7 lies past the end and K1 becomes the last one.
  ASSERT_TRUE(run(move_channel_category(handle(), "G", "K1", 7, kMlsUser)));
  EXPECT_EQ(order(), (std::vector<std::string>{third->id, "K2", "K1"}));
  // The 7 is sent unchanged: it is the service, not the device, that fits it to the length of the
  // list.
  EXPECT_EQ(bodies_sent_to(core::kMoveChannelCategoryPath).back(),
            R"({"category_id":"K1","group_id":"G","position":7,"requester_id":"u1"})");
}

TEST_F(groups_channels, LayoutChangesByAMemberOrOfUnknownThingsAreTheServicesRefusals) {
  struct Case {
    const char* role;
    // The change is stored as a function because the table is built before the loop seeds the
    // group. Run right away, it would meet a world without G.
    std::function<core::CoreResult<void>()> change;
    unsigned status;
  };
  // A member gets 403 for all four layout changes. An admin gets 404 where the channel C9, the
  // category K9 or the group G9 does not exist. The last row is 403 for an admin too, since it
  // names "owner" as the requester while u1 sends it.
  const Case cases[] = {
      {"member", [this] { return run(move_channel(handle(), "G", "C1", std::nullopt, 0, kMlsUser)); }, 403},
      {"member", [this] { return run(rename_channel_category(handle(), "G", "K1", "x", kMlsUser)); }, 403},
      {"member", [this] { return run(delete_channel_category(handle(), "G", "K1", kMlsUser)); }, 403},
      {"member", [this] { return run(move_channel_category(handle(), "G", "K1", 1, kMlsUser)); }, 403},
      {"admin", [this] { return run(move_channel(handle(), "G", "C9", std::nullopt, 0, kMlsUser)); }, 404},
      {"admin", [this] { return run(move_channel(handle(), "G", "C1", std::string("K9"), 0, kMlsUser)); }, 404},
      {"admin", [this] { return run(delete_channel_category(handle(), "G", "K9", kMlsUser)); }, 404},
      {"admin", [this] { return run(rename_channel_category(handle(), "G9", "K1", "x", kMlsUser)); }, 404},
      {"admin", [this] { return run(move_channel_category(handle(), "G", "K1", 0, "owner")); }, 403},
  };
  for (const auto& c : cases) {
    // Seeding comes first in every round, as the role in the row has to be in place when the
    // change runs.
    seed_group(c.role);
    auto changed = c.change();
    ASSERT_FALSE(changed) << c.role << " " << c.status;
    // A status of 0 would mean an error from the device itself, so matching 403 or 404 also shows
    // that these checks are left to the service.
    EXPECT_EQ(refused_status(changed.error()), c.status) << changed.error().display();
  }
  EXPECT_EQ(channel_ids(), (std::vector<std::string>{"C1", "C2"}));
  EXPECT_EQ(category_of("C1"), std::optional<std::string>("K1"));
  EXPECT_EQ(categories().size(), 2u);
}

TEST_F(groups_channels, IdsTheServiceAlreadyHoldsAreConflicts) {
  seed_group("admin");
  // The device makes fresh ids, so a taken one is sent by hand.
  const core::CreateChannelRequest channel{.id = "C1", .group_id = "G", .name = "again", .description = std::nullopt,
                                           .channel_type = "text", .creator_id = kMlsUser, .category_id = std::nullopt};
  const core::CreateChannelCategoryRequest category{.id = "K2", .group_id = "G", .name = "again",
                                                    .requester_id = kMlsUser};
  // ds_post_change sends the prepared record directly. The create commands take no id from the
  // caller and so could not produce this clash.
  auto channel_taken = run(core::ds_post_change(handle(), core::kCreateChannelPath, api::to_wire_json(channel)));
  auto category_taken =
      run(core::ds_post_change(handle(), core::kCreateChannelCategoryPath, api::to_wire_json(category)));
  ASSERT_FALSE(channel_taken);
  ASSERT_FALSE(category_taken);
  // The caller is an admin and the group exists, so the taken id is what is left to refuse. It
  // comes back as 409, apart from the 403 and 404 of the layout changes.
  EXPECT_EQ(refused_status(channel_taken.error()), 409u);
  EXPECT_EQ(refused_status(category_taken.error()), 409u);
  EXPECT_EQ(channel_ids(), (std::vector<std::string>{"C1", "C2"}));
  EXPECT_EQ(categories().size(), 2u);
}

// ---- mutes ----

class groups_channel_mutes : public groups_channels {};

TEST_F(groups_channel_mutes, MutesAreKeptPerUserAndListedInTheirOrder) {
  // A plain member is enough here: muting is a personal setting and needs no administrator.
  seed_group("member");
  ASSERT_TRUE(run(set_channel_muted(handle(), kMlsUser, "C2", true)));
  ASSERT_TRUE(run(set_channel_muted(handle(), kMlsUser, "C1", true)));
  // Muting C1 a second time succeeds and adds no second entry, so a repeated request does no harm.
  ASSERT_TRUE(run(set_channel_muted(handle(), kMlsUser, "C1", true)));
  auto listed = run(list_muted_channels(handle(), kMlsUser));
  ASSERT_TRUE(listed) << listed.error().display();
  // The order is that in which the channels were muted, C2 and then C1, and not their order in the
  // group.
  EXPECT_EQ(*listed, (std::vector<std::string>{"C2", "C1"}));
  ASSERT_TRUE(run(set_channel_muted(handle(), kMlsUser, "C2", false)));
  listed = run(list_muted_channels(handle(), kMlsUser));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<std::string>{"C1"});
  const auto sets = bodies_sent_to(core::kSetChannelMutedPath);
  // Three mutes and one unmute make four requests. The repeated mute was sent too: the device does
  // not compare with what it set before.
  ASSERT_EQ(sets.size(), 4u);
  EXPECT_EQ(sets[1], R"({"user_id":"u1","channel_id":"C1","muted":true})");
  EXPECT_EQ(sets[3], R"({"user_id":"u1","channel_id":"C2","muted":false})");
  EXPECT_EQ(bodies_sent_to(core::kReadChannelMutesPath).back(), R"({"user_id":"u1"})");

  // Someone else's mutes are not the caller's to change or read.
  EXPECT_EQ(refused_status(run(set_channel_muted(handle(), "owner", "C1", true)).error()), 403u);
  // Reading is refused like changing: the request names "owner" while u1 sends it, and the service
  // answers 403.
  EXPECT_EQ(refused_status(run(list_muted_channels(handle(), "owner")).error()), 403u);
}

TEST_F(groups_channel_mutes, TheListIsReadAsTheServiceSendsIt) {
  seed_group("member");
  const std::string decode_error = "ds_post /v1/read/channel-mutes decode: error decoding response body";
  struct Case {
    const char* body;
    std::optional<std::vector<std::string>> ids;  // none: undecodable
  };
  // The list is passed on untouched, so "b", "a", "b" keeps both its order and its duplicate. A
  // missing list, a number among the ids and a repeated key are errors. In particular `{}` does
  // not read as "nothing muted".
  const Case cases[] = {
      {R"({"channel_ids":[]})", std::vector<std::string>{}},
      {R"({"channel_ids":["b","a","b"],"extra":{"x":1}})", std::vector<std::string>{"b", "a", "b"}},
      {R"({})", std::nullopt},
      {R"({"channel_ids":["a",3]})", std::nullopt},
      {R"({"channel_ids":[],"channel_ids":[]})", std::nullopt},
  };
  for (const auto& c : cases) {
    answer_once(core::kReadChannelMutesPath, 200, c.body);
    auto listed = run(list_muted_channels(handle(), kMlsUser));
    if (c.ids) {
      ASSERT_TRUE(listed) << c.body << ": " << listed.error().display();
      EXPECT_EQ(*listed, *c.ids) << c.body;
    } else {
      ASSERT_FALSE(listed) << c.body;
      EXPECT_EQ(listed.error().display(), decode_error) << c.body;
    }
  }
  // A failing status is reported with its body and is not put through decoding, so the error
  // differs from the decode error above.
  answer_once(core::kReadChannelMutesPath, 500, "down for a moment");
  auto failed = run(list_muted_channels(handle(), kMlsUser));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "ds_post /v1/read/channel-mutes 500 Internal Server Error: down for a moment");
  // A success with a body that is not JSON still mutes.
  answer_once(core::kSetChannelMutedPath, 200, "fine");
  // The status alone decides here. The answer to a mute holds nothing the caller needs, so its
  // body is not decoded.
  EXPECT_TRUE(run(set_channel_muted(handle(), kMlsUser, "C1", true)));
}

}  // namespace
}  // namespace venlox::engine::groups
