// Previewing and applying an import against the testbed: the plan against a group, the
// group's structure built and found again on a second run, each failed item recorded, the
// files sent from an export kept inside it, and the MLS set-up of the new group.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "../../support/groups_fixture.hpp"
#include "venlox/core/ds/group_info_upload.hpp"
#include "venlox/engine/groups/groups.hpp"
#include "venlox/engine/import/import_apply.hpp"
#include "venlox/engine/import/import_preview.hpp"
#include "venlox/engine/media/square_icon.hpp"
#include "venlox/engine/mls/group_creation.hpp"

namespace venlox::engine::import {
namespace {

namespace vi = venlox::import;
namespace fs = std::filesystem;
using testing::GroupsTest;
using testing::kMlsUser;

// Designated initialisers have to follow the member order of the struct, so position is written
// first here although the function takes it last.
vi::ExportCategory category(std::string id, std::string name, std::int64_t position) {
  return vi::ExportCategory{.position = position, .id = std::move(id), .name = std::move(name)};
}

// A channel holds its category as a whole copy, not as a reference into the export's category
// list. Leaving `in` empty makes the channel uncategorised.
vi::ExportChannel text_channel(std::string id, std::string name, std::int64_t position,
                               std::optional<vi::ExportCategory> in = {}) {
  vi::ExportChannel c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.position = position;
  c.category = std::move(in);
  c.kind = vi::ChannelKind::of(vi::ChannelKind::text);
  return c;
}

// An export named "Crew": "general" uncategorised, "news" and "chat" in "Talk", "games" in
// "Play".
vi::ParsedExport crew_export() {
  vi::ParsedExport e;
  e.source_id = "crew-1";
  e.name = "Crew";
  e.format = vi::ExportFormat::telegram;
  // Both categories are used twice: once in the export's own list, and as copies inside the
  // channels. Building them once keeps id, name and position the same in both places.
  const auto talk = category("k1", "Talk", 0);
  const auto play = category("k2", "Play", 1);
  e.categories = {talk, play};
  // Positions run from 0 to 3 over the whole export and do not restart in each category: in
  // "Talk", "news" at 1 comes before "chat" at 2. The counts expected below rest on these four
  // channels and two categories.
  e.channels = {text_channel("c1", "general", 0), text_channel("c2", "news", 1, talk),
                text_channel("c3", "chat", 2, talk), text_channel("c4", "games", 3, play)};
  return e;
}

// Applies an export held in memory to a group in the testbed. The base fixture supplies the
// seeding, the scripted answers, the sent bodies and the log; this class adds the export folder
// and two ways to read the resulting group.
class ImportApply : public GroupsTest {
 protected:
  void SetUp() override {
    // dir_ belongs to the base fixture, so its set-up has to run before root_ is derived from it.
    GroupsTest::SetUp();
    // Files under root_ count as inside the export. Tests put files directly in dir_, one level
    // up, when they need something outside it.
    root_ = dir_ / "export";
    fs::create_directories(root_);
  }
  // The target is the id of an existing group or the text "new". One test leaves it empty with no
  // group seeded, which also ends in a new group.
  core::CoreResult<ImportApplyResult> apply(const vi::ParsedExport& source, std::optional<std::string> target,
                                            ImportApplyOptions options = {}) {
    return run(apply_parsed_import(handle(), source, root_,
                                   ImportApplyRequest{.user_id = kMlsUser, .target = std::move(target), .options = options}));
  }
  // The group's channels as (category name or "-", name): grouped by category name, each
  // category's channels in the service's order (the order the interface shows them in).
  std::vector<std::pair<std::string, std::string>> layout(const std::string& group_id) {
    // The result is a list of pairs, not a map, so that both the order of the channels and a
    // channel that was created twice stay visible to the comparison.
    std::vector<std::pair<std::string, std::string>> out;
    auto g = world_group(group_id);
    if (!g) {
      // ADD_FAILURE marks the test as failed and lets it go on. The ASSERT macros cannot be used
      // here, because they return without a value and this function has to return one.
      ADD_FAILURE() << "no group " << group_id;
      return out;
    }
    for (const auto& c : g->channels) {
      // A channel stays under "-" when it has no category, and also when its category id matches
      // none of the group's categories.
      std::string in = "-";
      for (const auto& k : g->categories) {
        if (c.category_id && k.id == *c.category_id) in = k.name;
      }
      out.emplace_back(in, c.name);
    }
    // The sort has to be stable and compare the category name alone, since the order inside a
    // category is what the tests check. Names compare by bytes: "-" sorts before the letters and
    // capitals before small letters, so "Play" comes before "talk".
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }
  // Gives the categories in the group's own order, unsorted. If the group does not exist, value()
  // throws and the test fails there.
  std::vector<std::string> category_names(const std::string& group_id) {
    std::vector<std::string> out;
    // Held here: a loop over a member of the returned group would outlive the group itself.
    const auto group = world_group(group_id).value();
    for (const auto& k : group.categories) out.push_back(k.name);
    return out;
  }
  fs::path root_;
};

using Layout = std::vector<std::pair<std::string, std::string>>;

TEST_F(ImportApply, AnExistingGroupIsCompletedWithoutDuplicatesInTheExportsOrderAndASecondRunCreatesNothing) {
  // The group already has "General" (another letter case) and the category "talk".
  seed_group("G", "crew", {{kMlsUser, "admin"}}, nlohmann::json::array({channel("C0", "G", "General")}),
             nlohmann::json::array({{{"id", "K0"}, {"group_id", "G"}, {"name", "talk"}}}));
  // "general" is matched to "General" and "Talk" to "talk". That leaves "Play" as the one category
  // to create, and "news", "chat" and "games" as the three channels.
  auto first = apply(crew_export(), "G");
  ASSERT_TRUE(first) << text_of(first.error());
  EXPECT_FALSE(first->created_group);
  // The existing group keeps its own name: the export says "Crew", the reply says "crew".
  EXPECT_EQ(first->group_name, "crew");
  EXPECT_EQ(first->categories_existing, 1U);
  EXPECT_EQ(first->categories_created, 1U);
  EXPECT_EQ(first->channels_existing, 1U);
  EXPECT_EQ(first->channels_created, 3U);
  EXPECT_TRUE(first->failures.empty()) << import_apply_result_json(*first).dump();
  // The first run makes the link and returns it. The second run reports that a link exists and
  // gives null in its place.
  ASSERT_TRUE(first->invite_link);
  EXPECT_FALSE(first->invite_link_existing);
  EXPECT_TRUE((*first->invite_link)["url"].get<std::string>().find("/invite/") != std::string::npos);
  // The category that was found keeps its spelling, and the created one is added behind it.
  EXPECT_EQ(category_names("G"), (std::vector<std::string>{"talk", "Play"}));
  EXPECT_EQ(layout("G"), (Layout{{"-", "General"}, {"Play", "games"}, {"talk", "news"}, {"talk", "chat"}}));

  // Applies the same export to the group as the first run left it. Everything is now found, so the
  // counts of existing items reach the full 2 and 4, and those of created and moved items stay at
  // 0.
  auto second = apply(crew_export(), "G");
  ASSERT_TRUE(second) << text_of(second.error());
  const auto json = import_apply_result_json(*second);
  EXPECT_EQ(json["categories_created"], 0);
  EXPECT_EQ(json["channels_created"], 0);
  EXPECT_EQ(json["channels_moved"], 0);
  EXPECT_EQ(json["categories_existing"], 2);
  EXPECT_EQ(json["channels_existing"], 4);
  EXPECT_EQ(json["invite_link_existing"], true);
  EXPECT_TRUE(json["invite_link"].is_null());
  EXPECT_TRUE(json["failures"].empty());
  EXPECT_TRUE(json["email_invites"].empty());
  EXPECT_EQ(layout("G").size(), 4U);
  // These zeros can come only from the second run, because the first one created a category and
  // three channels.
  EXPECT_NE(log_text().find("[import] Telegram into crew: +0 categories, +0 channels, +0 emoji, +0 invites, 0 failures"),
            std::string::npos);
}

TEST_F(ImportApply, OrderIsRepairedInAnExistingGroupWhenChannelsWereBothFoundAndCreated) {
  // "chat" exists but the export puts "news" first; "games" is new.
  seed_group("G", "Crew", {{kMlsUser, "admin"}},
             nlohmann::json::array({channel("C1", "G", "chat", "K1"), channel("C2", "G", "general")}),
             nlohmann::json::array({{{"id", "K1"}, {"group_id", "G"}, {"name", "Talk"}}}));
  // "Talk" holds just "chat" at the start. "news" is created later but has position 1 against 2
  // for "chat", so one move is needed to bring the pair into the export's order. "general" and
  // "games" each stand alone in their place and need none.
  auto applied = apply(crew_export(), "G");
  ASSERT_TRUE(applied) << text_of(applied.error());
  EXPECT_EQ(applied->channels_existing, 2U);
  EXPECT_EQ(applied->channels_created, 2U);
  EXPECT_EQ(applied->channels_moved, 1U);
  EXPECT_EQ(layout("G"), (Layout{{"-", "general"}, {"Play", "games"}, {"Talk", "news"}, {"Talk", "chat"}}));
}

TEST_F(ImportApply, ANewGroupGetsExactlyThePlannedChannelsAndAFailedCategoryTakesItsChannelsWithIt) {
  // The last argument ties the scripted 500 to the request that mentions "Play", so "Talk" is
  // created as usual.
  answer_once("/v1/channel-categories/create", 500, R"({"error":"store offline"})", "Play");
  auto applied = apply(crew_export(), "new");
  // A failed item does not fail the run. The call still succeeds, and the failure is found in the
  // result's list.
  ASSERT_TRUE(applied) << text_of(applied.error());
  EXPECT_TRUE(applied->created_group);
  EXPECT_EQ(applied->group_name, "Crew");
  EXPECT_EQ(applied->categories_created, 1U);
  EXPECT_EQ(applied->channels_created, 3U);
  EXPECT_EQ(applied->channels_existing, 0U);
  EXPECT_EQ(applied->channels_moved, 0U);
  // There is one failure, not two: "games" is left out because its category is missing and gets no
  // entry of its own.
  ASSERT_EQ(applied->failures.size(), 1U) << import_apply_result_json(*applied).dump();
  EXPECT_EQ(applied->failures[0].kind, "category");
  EXPECT_EQ(applied->failures[0].name, "Play");
  // No default channels: only the export's, "games" left out with its category.
  EXPECT_EQ(layout(applied->group_id), (Layout{{"-", "general"}, {"Talk", "news"}, {"Talk", "chat"}}));
  // A second run finishes what the first left undone.
  auto again = apply(crew_export(), applied->group_id);
  // The 500 was good for one request, so "Play" can now be made and "games" put into it. The other
  // three channels are found from the first run.
  ASSERT_TRUE(again) << text_of(again.error());
  EXPECT_EQ(again->categories_created, 1U);
  EXPECT_EQ(again->channels_created, 1U);
  EXPECT_EQ(again->channels_existing, 3U);
  // The invite link was made in the first run even though that run recorded a failure.
  EXPECT_TRUE(again->invite_link_existing);
  EXPECT_EQ(layout(applied->group_id).size(), 4U);
}

TEST_F(ImportApply, ANewGroupsMlsGroupStandsAtEpochZeroWithItsGroupInfoPublished) {
  auto applied = apply(crew_export(), std::nullopt);
  ASSERT_TRUE(applied) << text_of(applied.error());
  std::optional<core::GroupInfoState> info;
  bool pin_key = false;
  bool file_keys = false;
  // The state is copied out here and checked afterwards. An ASSERT inside the lambda would leave
  // only the lambda and let the test run on.
  on_world([&](testbed::DsWorld& w) {
    // Emptiness is checked before back(), which is undefined on an empty container. A missing
    // conversation or generation leaves `info` empty, and the ASSERT below reports it.
    if (auto c = w.conversations.find(applied->group_id); c != w.conversations.end() && !c->second.generations.empty()) {
      info = c->second.generations.back().group_info;
    }
    pin_key = w.pin_keystates.contains(applied->group_id);
    file_keys = w.file_keystates.contains(applied->group_id);
  });
  ASSERT_TRUE(info);
  // An MLS group starts at epoch 0 and each commit raises the number by one, so 0 shows that the
  // set-up made no commit.
  EXPECT_EQ(info->epoch, 0);
  EXPECT_TRUE(info->group_info);
  EXPECT_TRUE(pin_key);
  EXPECT_TRUE(file_keys);
}

TEST_F(ImportApply, RefusedGroupInfoIsLoggedAndTheKeysAreStillMinted) {
  answer_once(core::kGroupInfoPath, 500, R"({"error":"no"})");
  // The group is created directly and not through an import, so the keys checked below can come
  // only from the creation itself.
  auto created = run(groups::create_group(handle(), "Crew", std::nullopt, kMlsUser, false, false));
  ASSERT_TRUE(created) << text_of(created.error());
  // The text ends at the colon because the error's own wording follows it and is not fixed by this
  // test.
  EXPECT_NE(log_text().find("[mls] init_mls_group: publish_group_info failed (non-fatal): "), std::string::npos)
      << log_text();
  bool pin_key = false;
  bool file_keys = false;
  on_world([&](testbed::DsWorld& w) {
    pin_key = w.pin_keystates.contains(created->id);
    file_keys = w.file_keystates.contains(created->id);
  });
  EXPECT_TRUE(pin_key);
  EXPECT_TRUE(file_keys);
}

// The MLS identity lives in the account database: without it the set-up fails with
// not_signed_in, and a group creation is refused before anything is sent, since the record
// that lets an interrupted creation be finished cannot be written either.
TEST_F(ImportApply, WithoutAnMlsIdentityTheSetUpFailsWithNotSignedInAndNoGroupIsHalfMade) {
  // Resets the connection while holding the database's mutex; `turn` keeps the lock until the
  // coroutine ends. The lambda captures nothing and takes the state as a parameter, because a
  // coroutine keeps its parameters in its own frame while captures stay in the lambda object.
  auto closing = [](core::AppState& s) -> boost::asio::awaitable<void> {
    auto turn = co_await s.db()->mutex.lock();
    s.db()->connection.reset();
  };
  run(closing(state()));
  const std::string not_signed_in = "core_error:not_signed_in: Not signed in";
  // The three calls go from the inside outwards: the MLS set-up, the creation of a group, and an
  // import into a new group. All three have to give the same error text, so no layer rewords it.
  auto set_up = run(mls::init_mls_group(handle(), "01JDM00000000000000000000A", kMlsUser));
  ASSERT_FALSE(set_up);
  EXPECT_EQ(text_of(set_up.error()), not_signed_in);
  auto created = run(groups::create_group(handle(), "Crew", std::nullopt, kMlsUser, false, false));
  ASSERT_FALSE(created);
  EXPECT_EQ(text_of(created.error()), not_signed_in);
  EXPECT_TRUE(bodies_sent_to("/v1/groups/create").empty());
  auto applied = apply(crew_export(), "new");
  // Here the import itself fails, unlike with a refused category or icon, because without a group
  // there is nothing to apply the rest to.
  ASSERT_FALSE(applied);
  EXPECT_EQ(text_of(applied.error()), not_signed_in);
}

TEST_F(ImportApply, WithoutADeviceIdTheSetUpFailsFirst) {
  // The account database stays open, so the missing device id is the one thing wrong. Its error is
  // plain text without the "core_error:" prefix.
  run(state().ds().device_id.set(std::nullopt));
  auto set_up = run(mls::init_mls_group(handle(), "01JDM00000000000000000000B", kMlsUser));
  ASSERT_FALSE(set_up);
  EXPECT_EQ(text_of(set_up.error()), "device_id not set");
}

TEST_F(ImportApply, IconsOutsideTheExportOrTooLargeFailBeforeAnythingIsSent) {
  const fs::path outside = dir_ / "private.png";
  // The file has to exist, or the answer could be "missing" instead of "outside".
  std::ofstream(outside, std::ios::binary) << "not for the public store";
  // By its path this link lies inside the export, and only following it shows that it leads out. A
  // check of the path text alone would let it pass.
  fs::create_symlink(outside, root_ / "icon.png");
  {
    // Seeking to kIconSourceMax and writing one byte there gives a file of kIconSourceMax + 1
    // bytes, one over the limit. The block closes the stream, so the size is on disk before the
    // file is used.
    std::ofstream big(root_ / "big.png", std::ios::binary);
    big.seekp(static_cast<std::streamoff>(media::kIconSourceMax));
    big.put('\0');
  }
  struct Case {
    fs::path icon;
    std::string error;
  };
  // The second path climbs from export/sub/../../private.png to private.png beside the export and
  // counts as outside, although "sub" does not exist. The paths that stay inside but name no file
  // are reported as missing.
  for (const Case& c : {Case{root_ / "icon.png", "Crew: the file is outside the export"},
                        Case{root_ / "sub" / ".." / ".." / "private.png", "Crew: the file is outside the export"},
                        Case{root_ / "not-there.png", "Crew: the file is missing from the export"},
                        Case{root_ / "sub" / "not-there.png", "Crew: the file is missing from the export"},
                        Case{root_ / "big.png", "that image is too large"}}) {
    auto source = crew_export();
    source.icon = vi::LocalMedia{c.icon};
    auto applied = apply(source, "new");
    // An icon that cannot be used does not stop the import: the group is still made, and the icon
    // comes first in the list of failures.
    ASSERT_TRUE(applied) << text_of(applied.error());
    EXPECT_FALSE(applied->icon_set);
    ASSERT_FALSE(applied->failures.empty()) << c.icon;
    EXPECT_EQ(applied->failures[0], (ImportFailure{"icon", "Crew", c.error})) << c.icon;
  }
  EXPECT_TRUE(bodies_sent_to("/v1/r2/presign").empty());
}

TEST_F(ImportApply, EmojiPicturesAreSentOnlyFromLocalFilesInsideTheExport) {
  seed_group("G", "Crew", {{kMlsUser, "admin"}});
  const fs::path outside = dir_ / "secret.png";
  std::ofstream(outside, std::ios::binary) << "private";
  fs::create_symlink(outside, root_ / "party.png");
  auto source = crew_export();
  auto emoji = [&](std::string id, std::string name, vi::MediaSource image) {
    // id is copied, not moved, because it is both the map's key and a member of the value.
    source.emoji[id] = vi::ExportEmoji{.id = id, .name = std::move(name), .image = std::move(image), .use_count = 1};
  };
  // Three kinds of source with two outcomes: the local file that leads out of the export is
  // recorded as a failure, while the remote and the archived picture are passed over without a
  // failure or a count.
  emoji("e1", "party", vi::LocalMedia{root_ / "party.png"});
  emoji("e2", "remote", vi::RemoteMedia{"https://cdn.example.test/remote.png"});
  emoji("e3", "zipped", vi::ArchivedMedia{root_ / "export.zip", "emoji/zipped.png"});
  auto applied = apply(source, "G");
  ASSERT_TRUE(applied) << text_of(applied.error());
  EXPECT_EQ(applied->emoji_uploaded, 0U);
  EXPECT_EQ(applied->emoji_existing, 0U);
  EXPECT_EQ(applied->failures, (std::vector<ImportFailure>{{"emoji", "party", "party: the file is outside the export"}}));
  EXPECT_TRUE(bodies_sent_to("/v1/r2/presign").empty());
}

TEST_F(ImportApply, EmailInvitationsMapEveryAnswerAndABlockerLooksLikeNobody) {
  seed_group("G", "Crew", {{kMlsUser, "admin"}, {"carl", "member"}});
  on_world([](testbed::DsWorld& w) {
    for (const auto& [id, email] : std::vector<std::pair<std::string, std::string>>{
             {kMlsUser, "me@example.test"}, {"bob", "bob@example.test"}, {"carl", "carl@example.test"},
             {"dora", "dora@example.test"}}) {
      w.users[id] = core::UserWire{.id = id, .username = id};
      w.accounts[id] = core::AccountStatus{.user_id = id, .identity_version = 1, .email = email};
    }
    // dora blocks the importing user. The expected answer for her is "no_account", the same as for
    // an address without an account, so the importer cannot tell that a block exists.
    w.blocks.push_back(testbed::DsBlock{.blocker_id = "dora", .blocked_id = kMlsUser, .blocked_at = testing::kSeedTime});
  });
  auto source = crew_export();
  auto add = [&](std::string id, std::optional<std::string> email, bool bot = false) {
    source.people[id] = vi::ExportPerson{.id = id, .name = id, .display_name = id + " D", .email = std::move(email),
                                         .is_bot = bot, .is_active = true};
  };
  // Each of the first five people stands for one case. p6 has no email and p7 is a bot, so neither
  // appears among the outcomes.
  add("p1", "bob@example.test");
  add("p2", "carl@example.test");
  add("p3", "me@example.test");
  add("p4", "dora@example.test");
  add("p5", "nobody@example.test");
  add("p6", std::nullopt);
  add("p7", "robot@example.test", true);
  auto first = apply(source, "G", ImportApplyOptions{.invite_by_email = true});
  ASSERT_TRUE(first) << text_of(first.error());
  // Keying the outcomes by email makes the comparison independent of the order in which the
  // invitations were handled.
  std::map<std::string, std::string> outcomes;
  for (const auto& invite : first->email_invites) outcomes[invite.email] = invite.outcome;
  EXPECT_EQ(outcomes, (std::map<std::string, std::string>{{"bob@example.test", "invited"},
                                                          {"carl@example.test", "already_member"},
                                                          {"me@example.test", "you"},
                                                          {"dora@example.test", "no_account"},
                                                          {"nobody@example.test", "no_account"}}));
  EXPECT_TRUE(first->failures.empty()) << import_apply_result_json(*first).dump();
  auto second = apply(source, "G", ImportApplyOptions{.invite_by_email = true});
  ASSERT_TRUE(second) << text_of(second.error());
  // Without this check an empty list would pass the loop below unnoticed.
  ASSERT_FALSE(second->email_invites.empty());
  for (const auto& invite : second->email_invites) {
    if (invite.email == "bob@example.test") { EXPECT_EQ(invite.outcome, "already_invited"); }
  }
  // With default options no invitations are made, although the export still holds the same people.
  auto quiet = apply(source, "G");
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->email_invites.empty());
}

TEST_F(ImportApply, ThePreviewPlansAgainstTheTargetAndWritesNothing) {
  seed_group("G", "CREW", {{kMlsUser, "admin"}}, nlohmann::json::array({channel("C0", "G", "General")}));
  // The count is taken before the preview and compared afterwards, so requests sent during the
  // set-up do not matter.
  const auto before = bodies_sent_to("/v1/channels/create").size();
  auto preview = run(preview_parsed_import(handle(), crew_export(),
                                           ImportPreviewRequest{.source = vi::ImportSource::telegram,
                                                                .path = "/picked",
                                                                .user_id = kMlsUser}));
  ASSERT_TRUE(preview) << text_of(preview.error());
  // No target was given, so the group is found by its name regardless of case: "Crew" matches
  // "CREW", the one candidate.
  EXPECT_EQ((*preview)["target"], nlohmann::ordered_json::parse(R"({"group_id":"G","name":"CREW"})"));
  EXPECT_EQ((*preview)["candidates"].size(), 1U);
  // The path is handed back as it came. "/picked" does not have to exist, because the export is
  // passed in already parsed.
  EXPECT_EQ((*preview)["path"], "/picked");
  const auto& channels = (*preview)["plan"]["channels"];
  ASSERT_EQ(channels.size(), 4U);
  EXPECT_EQ(channels[0]["name"], "general");
  EXPECT_EQ(channels[0]["exists"], true);
  // Four planned channels less "general", which the group already has as "General", leaves three.
  EXPECT_EQ((*preview)["plan"]["totals"]["to_create_channels"], 3);
  EXPECT_TRUE((*preview)["invite_sheet"].get<std::string>().starts_with("username,display_name,email,venlox_role,telegram_roles"));
  EXPECT_EQ(bodies_sent_to("/v1/channels/create").size(), before);

  auto fresh = run(preview_parsed_import(handle(), crew_export(),
                                         ImportPreviewRequest{.source = vi::ImportSource::telegram,
                                                              .path = "/picked",
                                                              .user_id = kMlsUser,
                                                              .target = "new"}));
  ASSERT_TRUE(fresh);
  // "new" overrides the match by name. The group "CREW" is still there, yet the target is null and
  // "general" counts as not existing.
  EXPECT_TRUE((*fresh)["target"].is_null());
  EXPECT_EQ((*fresh)["plan"]["channels"][0]["exists"], false);
}

// The whole reply the import wizard reads: every count, the failures, the link and the invites.
TEST(ImportApplyResultJson, EveryKeyIsWrittenInOrder) {
  // The seven counters carry the numbers 1 to 7, so two keys with swapped values would show in the
  // text.
  ImportApplyResult result{.group_id = "g1",
                           .group_name = "crew",
                           .created_group = true,
                           .icon_set = false,
                           .categories_created = 1,
                           .channels_created = 2,
                           .channels_moved = 3,
                           .emoji_uploaded = 4,
                           .categories_existing = 5,
                           .channels_existing = 6,
                           .emoji_existing = 7,
                           .failures = {ImportFailure{.kind = "channel", .name = "news", .error = "refused"}},
                           .invite_link = nlohmann::ordered_json{{"id", "l1"}},
                           .invite_link_existing = false,
                           .email_invites = {EmailInviteResult{
                               .username = "bo", .display_name = "Bo", .email = "bo@x.example", .outcome = "invited"}}};
  // Both checks share this part, which ends with the comma after the failures; each adds its own
  // tail.
  const std::string head =
      R"({"group_id":"g1","group_name":"crew","created_group":true,"icon_set":false,"categories_created":1,)"
      R"("channels_created":2,"channels_moved":3,"emoji_uploaded":4,"categories_existing":5,"channels_existing":6,)"
      R"("emoji_existing":7,"failures":[{"kind":"channel","name":"news","error":"refused"}],)";
  // Comparing the dumped text, not the parsed values, is what checks the order of the keys.
  EXPECT_EQ(import_apply_result_json(result).dump(),
            head + R"("invite_link":{"id":"l1"},"invite_link_existing":false,"email_invites":[{"username":"bo",)"
                   R"("display_name":"Bo","email":"bo@x.example","outcome":"invited"}]})");
  // Without a link or invitations both keys remain, as null and as an empty list, so a reader
  // finds the same keys in each reply.
  result.invite_link.reset();
  result.email_invites.clear();
  EXPECT_EQ(import_apply_result_json(result).dump(),
            head + R"("invite_link":null,"invite_link_existing":false,"email_invites":[]})");
}

}  // namespace
}  // namespace venlox::engine::import
