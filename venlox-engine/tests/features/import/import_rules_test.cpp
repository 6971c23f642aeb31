// The import's single-item rules, its target choice, its channel order and its invite sheet:
// plain functions over plain records.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "venlox/api/ulid.hpp"
#include "venlox/core/error.hpp"
#include "venlox/engine/import/import_apply.hpp"
#include "venlox/engine/import/import_preview.hpp"
#include "venlox/engine/import/import_rules.hpp"
#include "venlox/engine/import/import_target.hpp"
#include "venlox/engine/import/invite_sheet.hpp"
#include "scratch_dir.hpp"

namespace venlox::engine::import {
namespace {

namespace vi = venlox::import;

// Gives the coded form of an error, the code followed by its text, which is the form kNotMember
// and kAdminOnly are written in.
std::string error_text(const core::CoreError& error) { return core::core_error_to_string(error); }

// Sets just the id, name and role. Categories and channels keep their defaults until a test
// assigns them. The role sits beside the nested group record, not inside it.
GroupRecord group(std::string id, std::string name, std::string role) {
  GroupRecord g;
  g.group.id = std::move(id);
  g.group.name = std::move(name);
  g.current_user_role = std::move(role);
  return g;
}

// Builds a text channel of group "G". The category argument is a category id, and leaving it out
// makes the channel uncategorised. A test that needs another type, such as voice, builds its own
// record.
core::ChannelWire channel(std::string id, std::string name, std::optional<std::string> category = {}) {
  return core::ChannelWire{.id = std::move(id), .group_id = "G", .name = std::move(name), .description = {},
                           .channel_type = "text", .category_id = std::move(category)};
}

// Both texts are compared whole, so a change to either the code or the wording of these errors
// fails the tests that use them.
constexpr std::string_view kNotMember = "core_error:not_group_member: you are not a member of this group";
constexpr std::string_view kAdminOnly = "core_error:group_admin_only: only group admins can import into a group";

// Membership is settled before the role: an id missing from the list reports "not a member", while
// a listed group with the wrong role reports "admins only". Neither comparison folds case, so role
// "Admin" in g2 is refused and id "G3" does not find g3.
TEST(ImportRules, OnlyAnExactAdminOfTheExactIdMayImport) {
  const std::vector<GroupRecord> groups{group("g1", "One", "member"), group("g2", "Two", "Admin"),
                                        group("g3", "Three", "admin")};
  struct Case {
    std::string group_id;
    std::string_view error;  // empty: admitted
  };
  for (const Case& c : {Case{"g3", ""}, Case{"g1", kAdminOnly}, Case{"g2", kAdminOnly}, Case{"G3", kNotMember},
                        Case{"g9", kNotMember}}) {
    auto checked = check_import_target(groups, c.group_id);
    if (c.error.empty()) {
      // ASSERT leaves the test at once, so the result is not dereferenced below when it holds an
      // error.
      ASSERT_TRUE(checked) << c.group_id;
      EXPECT_EQ(checked->group.id, c.group_id);
    } else {
      ASSERT_FALSE(checked) << c.group_id;
      EXPECT_EQ(error_text(checked.error()), c.error) << c.group_id;
    }
  }
}

TEST(ImportRules, AFailureCarriesTheDisplayTextNotTheCodedForm) {
  // The error passed in has the coded form "core_error:group_admin_only: ...". The failure keeps
  // just the part after the code, since that text is meant for display.
  const auto failure = import_failure("category", "Talk", import_admin_only_error());
  EXPECT_EQ(failure.error, "only group admins can import into a group");
  // Comparing the dumped string also pins the key order. Sorted keys would put "error" first, so
  // the JSON must keep its insertion order.
  EXPECT_EQ(import_failure_json(failure).dump(),
            R"({"kind":"category","name":"Talk","error":"only group admins can import into a group"})");
}

TEST(ImportRules, ContentTypesFollowTheLowerCasedExtension) {
  // Just the part after the last dot counts: "archive.tar.gz" is looked up as "gz" and falls back
  // to the generic type. A dot in a directory name is no extension, so "dir.png/file" falls back
  // too, as do an empty extension and one whose bytes are not valid UTF-8.
  const std::pair<std::string, std::string> cases[] = {
      {"photo.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"}, {"clip.MoV", "video/quicktime"},
      {"voice.m4a", "audio/mp4"},  {"README", "application/octet-stream"},
      {"x.", "application/octet-stream"}, {"odd.\xff\xfe", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"}, {"dir.png/file", "application/octet-stream"}};
  for (const auto& [name, type] : cases) EXPECT_EQ(guess_content_type(name), type) << name;
}

TEST(ImportRules, OnlySlackExportsFetchAndOnlyFromSlackHostsOverHttps) {
  struct Case {
    bool slack;
    std::string url;
    bool allowed;
  };
  // The host must equal an accepted domain or end in one at a dot. "evilslack.com" ends in the
  // right letters without that dot, and "slack.com.evil.test" has the domain at the wrong end.
  // Host case is ignored, plain http is refused, and the last case shows that a good address is
  // still refused when the export is not from Slack.
  const Case cases[] = {{true, "https://files.slack.com/files-pri/T1/a.png", true},
                        {true, "https://slack.com/x", true},
                        {true, "https://a.b.slack-edge.com/x", true},
                        {true, "https://FILES.Slack-Files.com/x", true},
                        {true, "http://files.slack.com/x", false},
                        {true, "https://evilslack.com/x", false},
                        {true, "https://slack.com.evil.test/x", false},
                        {true, "not a url", false},
                        {false, "https://files.slack.com/x", false}};
  for (const auto& c : cases) {
    const auto allowed = allowed_remote_media_url(c.slack, c.url);
    EXPECT_EQ(allowed.has_value(), c.allowed) << c.url << " slack=" << c.slack;
    // An accepted address comes back exactly as given, so the mixed-case host is not rewritten to
    // lower case.
    if (allowed) { EXPECT_EQ(*allowed, c.url); }
  }
}

TEST(ImportRules, ItemIdsAreStableUlidsCarryingTheTime) {
  // A ULID is 26 characters: a 48-bit millisecond time followed by 80 bits that are usually
  // random. Here those bits must come from the texts, because the same input has to give the same
  // id again.
  const std::string id = import_item_ulid("telegram", "chat", "42", "", 1'700'000'000'123);
  ASSERT_EQ(id.size(), 26U);
  EXPECT_EQ(id, import_item_ulid("telegram", "chat", "42", "", 1'700'000'000'123));
  auto time = api::ulid_timestamp_ms(id);
  ASSERT_TRUE(time) << time.error();
  EXPECT_EQ(*time, 1'700'000'000'123U);
  // The texts are length-prefixed: moving a byte from one text to the next gives another id.
  std::set<std::string> ids{id, import_item_ulid("telegram", "chat4", "2", "", 1'700'000'000'123),
                            import_item_ulid("telegram", "chat", "42", "x", 1'700'000'000'123),
                            import_item_ulid("slack", "chat", "42", "", 1'700'000'000'123)};
  // A set drops duplicates, so four entries prove four different ids. "chat" + "42" and "chat4" +
  // "2" join to the same characters and would collide if the texts were simply concatenated.
  EXPECT_EQ(ids.size(), 4U);
  // Beyond 48 bits the time is held at the largest value.
  auto held = api::ulid_timestamp_ms(import_item_ulid("a", "b", "c", "d", ~0ULL));
  ASSERT_TRUE(held);
  // This is 2^48 - 1. Cutting off the upper bits of a larger time would instead let it wrap round
  // to an unrelated moment.
  EXPECT_EQ(*held, 281'474'976'710'655ULL);
  // 26 characters of 5 bits hold 130 bits, two more than a ULID has, so the first character
  // carries only 3 bits. With every time bit set it is 7, the largest valid first character.
  EXPECT_EQ(import_item_ulid("a", "b", "c", "d", ~0ULL).front(), '7');
}

TEST(ImportRules, CountPrefixes) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::uint64_t, std::string>> parsed;
  };
  // The count ends at the first colon and the rest is kept untouched, so "a:b" keeps its own colon
  // and "+7:" gives an empty rest. One leading plus is accepted; a minus, a space, a second plus
  // or a lack of digits is not. 18446744073709551615 is the largest 64-bit value, and one more
  // gives no result where wrapping would give 0.
  const Case cases[] = {{"12:rest", std::pair<std::uint64_t, std::string>{12, "rest"}},
                        {"+7:", std::pair<std::uint64_t, std::string>{7, ""}},
                        {"18446744073709551615:a:b", std::pair<std::uint64_t, std::string>{18446744073709551615ULL, "a:b"}},
                        {"18446744073709551616:x", std::nullopt},
                        {"12", std::nullopt},
                        {":x", std::nullopt},
                        {"+:x", std::nullopt},
                        {"-1:x", std::nullopt},
                        {" 1:x", std::nullopt},
                        {"++1:x", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_count_prefix(c.text), c.parsed) << c.text;
}

TEST(ImportRules, MissingFilesRoundTripAndAnUnknownReasonNamesTheFour) {
  const MissingFile file{.name = "a.png", .size_bytes = 5, .message_id = "m1", .reason = MissingReason::not_allowed_host};
  const auto json = missing_file_json(file);
  // The order name, size_bytes, message_id, reason is not alphabetical, so this too depends on
  // JSON that keeps insertion order.
  EXPECT_EQ(json.dump(), R"({"name":"a.png","size_bytes":5,"message_id":"m1","reason":"not_allowed_host"})");
  // The text is parsed into the plain JSON type, which sorts its keys. The reader therefore has to
  // find the fields by name and cannot rely on the written order.
  auto back = read_missing_file(nlohmann::json::parse(json.dump()));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, file);
  auto refused = read_missing_file(nlohmann::json::parse(R"({"name":"a","size_bytes":1,"message_id":"m","reason":"lost"})"));
  ASSERT_FALSE(refused);
  // The message lists the accepted reasons in a fixed order, so adding, renaming or reordering a
  // reason changes this text.
  EXPECT_EQ(refused.error().display(),
            "Serialization error: unknown variant `lost`, expected one of `not_in_export`, `link_failed`, `too_large`, `not_allowed_host`");
}

TEST(ImportRules, SenderNamesAndReactionsAreCleaned) {
  // The name is 150 characters long with a space at position 100. A cut just after that space
  // would leave it at the end, so trimming has to happen after the cut for the expected 99 letters
  // to come out.
  const std::string long_name = std::string(99, 'a') + " " + std::string(50, 'b');
  EXPECT_EQ(sanitize_import_name(long_name), std::string(99, 'a'));
  // U+0001 and U+0085 are control characters and are dropped, while U+00C2 stays. In UTF-8 U+0085
  // is C2 85 and U+00C2 is C3 82, so controls must be recognised by code point: a filter on single
  // bytes between 80 and 9F would break the letter.
  EXPECT_EQ(sanitize_import_name("  An\x01n\u00c2\u0085e \xc3\xa9  "), "Ann\u00c2e \xc3\xa9");
  // The value for "odd" is deliberately untidy: it shows that text taken from this table is
  // cleaned just like a name from the export, leaving "x".
  const std::map<std::string, std::string> standard{{"thumbsup", "\xf0\x9f\x91\x8d"}, {"odd", ":\x7f x :"}};
  struct Case {
    std::string name;
    std::uint64_t count;
    std::optional<ImportedReaction> kept;
  };
  // A known name is replaced by its table entry; any other keeps its own text without the colons.
  // A count of 2^40 is held at 4294967295, the 32-bit maximum. A count of zero, or a name with
  // nothing left after cleaning as in "::", gives no reaction. 60 letters are cut to 48.
  const Case cases[] = {{"thumbsup", 3, ImportedReaction{"\xf0\x9f\x91\x8d", 3}},
                        {":party:", 2, ImportedReaction{"party", 2}},
                        {"odd", 1, ImportedReaction{"x", 1}},
                        {"big", 1ULL << 40, ImportedReaction{"big", 4'294'967'295U}},
                        {"zero", 0, std::nullopt},
                        {"::", 5, std::nullopt},
                        {std::string(60, 'r'), 1, ImportedReaction{std::string(48, 'r'), 1}}};
  for (const auto& c : cases) EXPECT_EQ(reaction_from_export(standard, c.name, c.count), c.kept) << c.name;
}

TEST(ImportRules, TheTargetChannelPrefersTheWantedCategoryThenTheUncategorised) {
  const std::vector<core::ChannelCategoryWire> categories{{.id = "K1", .group_id = "G", .name = "Talk"}};
  // Unlike the shared channel helper, this one also takes the channel type, which the voice
  // channel "V" needs.
  auto at = [](std::string id, std::string name, std::optional<std::string> category, std::string type = "text") {
    return core::ChannelWire{.id = std::move(id), .group_id = "G", .name = std::move(name), .description = {},
                             .channel_type = std::move(type), .category_id = std::move(category)};
  };
  const std::vector<core::ChannelWire> channels{at("A", "General", "K1"), at("B", "general", std::nullopt),
                                                at("C", "GENERAL", "K9"), at("V", "chat", std::nullopt, "voice"),
                                                at("D", "news", "K1"), at("E", "News", "K1")};
  struct Case {
    std::string name;
    std::optional<std::string> category;
    std::optional<std::string> picked;
  };
  // Names compare without case. "general" wanted in "talk" finds A, because K1 is named Talk. With
  // no category, or one the group lacks, B wins although A comes earlier in the list. "news"
  // exists only under Talk, so the first of the two, D, is taken whatever was asked. "chat"
  // matches only a voice channel and gives nothing.
  const Case cases[] = {{"general", "talk", "A"},  {"general", std::nullopt, "B"}, {"general", "Other", "B"},
                        {"news", "Elsewhere", "D"}, {"news", std::nullopt, "D"},   {"chat", std::nullopt, std::nullopt},
                        {"missing", std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(pick_target_channel(channels, categories, c.name, c.category), c.picked) << c.name;
  }
  // With no categories at all, an unknown category id counts as none.
  EXPECT_EQ(pick_target_channel({at("X", "a", "K1"), at("Y", "A", "K2")}, {}, "a", std::nullopt), "X");
}

TEST(ImportRules, AnAppliedImportSendsOnlyPicturesThatAreRegularFilesOnThisDevice) {
  const auto dir = venlox::testing::scratch_dir("engine", "applied-media");
  // A directory with a picture's name: the extension alone must not be enough to accept a path.
  std::filesystem::create_directories(dir / "folder.png");
  std::ofstream(dir / "party.png") << "png";
  std::filesystem::create_symlink(dir / "party.png", dir / "linked.png");
  struct Case {
    std::string id;
    std::optional<vi::MediaSource> image;
  };
  // Remote and archived sources have no file of their own on disk. The archived entry is named
  // "party.png" like the real file next to it, yet it must not be mistaken for that file.
  const std::vector<Case> cases{{"present", vi::LocalMedia{dir / "party.png"}},
                                {"missing", vi::LocalMedia{dir / "gone.png"}},
                                {"folder", vi::LocalMedia{dir / "folder.png"}},
                                {"remote", vi::RemoteMedia{"https://emoji.slack-edge.com/a.png"}},
                                {"zipped", vi::ArchivedMedia{dir / "export.zip", "party.png"}},
                                {"none", std::nullopt},
                                {"linked", vi::LocalMedia{dir / "linked.png"}}};
  std::vector<std::string> taken;
  for (const auto& c : cases) {
    // Recording the id together with the file name checks both which sources pass and which path
    // comes back. The link is followed to decide whether it is a regular file, but the returned
    // path still has the link's own name.
    if (auto path = local_picture_file(c.image)) taken.push_back(c.id + ":" + path->filename().string());
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"present:party.png", "linked:linked.png"}));
}

TEST(ImportRules, AnEmojiTheGroupHasCountsAsExistingEvenWhenItsPictureIsGone) {
  const auto dir = venlox::testing::scratch_dir("engine", "emoji-steps");
  std::ofstream(dir / "party.png") << "png";
  const vi::MediaSource present = vi::LocalMedia{dir / "party.png"};
  const vi::MediaSource gone = vi::LocalMedia{dir / "gone.png"};
  const vi::MediaSource remote = vi::RemoteMedia{"https://emoji.slack-edge.com/a.png"};
  using enum EmojiApplyAction;
  struct Case {
    std::string label;
    std::optional<std::string> shortcode;
    std::optional<vi::MediaSource> image;
    bool exists;
    EmojiApplyAction action;
  };
  // The order of checks shows in the pairs. A missing shortcode, a missing image or a remote image
  // means skip, even when the group has the emoji. After that, exists wins before the disk is
  // looked at, so a vanished file still counts as existing. Only a new emoji depends on the file:
  // upload when it is there, skip when it is gone.
  const std::vector<Case> cases{{"new with its picture", "party", present, false, upload},
                                {"new without its picture", "party", gone, false, skip},
                                {"the group's, picture gone", "party", gone, true, existing},
                                {"the group's, picture present", "party", present, true, existing},
                                {"the group's, picture a link", "party", remote, true, skip},
                                {"the group's, no picture", "party", std::nullopt, true, skip},
                                {"no shortcode", std::nullopt, present, true, skip}};
  for (const auto& c : cases) {
    const vi::PlannedEmoji entry{.source_id = "e", .source_name = "party", .shortcode = c.shortcode, .image = c.image,
                                 .exists = c.exists};
    const EmojiApplyStep step = emoji_apply_step(entry);
    EXPECT_EQ(step.action, c.action) << c.label;
    // The path is filled in for an upload only; with the other two actions it stays empty and must
    // not be used as a file.
    EXPECT_EQ(step.picture, c.action == upload ? dir / "party.png" : std::filesystem::path()) << c.label;
  }
}

TEST(ImportTarget, TheTargetFollowsTheCandidatesAndTheAskedId) {
  const std::vector<GroupRecord> one{group("G1", "Crew", "admin"), group("G2", "crew", "member"),
                                     group("G3", "Other", "admin"), group("G4", "Plain", "member"),
                                     group("G5", "Loud", "Admin")};
  // Both groups match the name and both are administered, which makes the choice ambiguous. In the
  // other list G2 has a matching name too, but the user is only a member there, so G1 is the
  // single candidate.
  const std::vector<GroupRecord> two{group("G1", "Crew", "admin"), group("G2", "CREW", "admin")};
  struct Case {
    const std::vector<GroupRecord>* groups;
    std::optional<std::string> target;
    std::optional<std::string> chosen;  // the target's id
    std::string_view error;
  };
  // With no id asked, a single candidate is chosen, while two give no target and no error. "new"
  // also gives no target, but only in that exact spelling: "New" is looked up as an id and fails.
  // An asked id need not be a candidate, so G3 is accepted although its name differs, but the user
  // must still be an exact admin of it.
  const Case cases[] = {{&one, std::nullopt, "G1", ""},    {&two, std::nullopt, std::nullopt, ""},
                        {&one, "new", std::nullopt, ""},   {&one, "New", std::nullopt, kNotMember},
                        {&one, "G9", std::nullopt, kNotMember}, {&one, "G4", std::nullopt, kAdminOnly},
                        {&one, "G5", std::nullopt, kAdminOnly}, {&one, "G3", "G3", ""}};
  for (const auto& c : cases) {
    const auto candidates = import_candidates(*c.groups, "cReW");
    auto target = resolve_preview_target(*c.groups, candidates, c.target);
    const std::string label = c.target.value_or("(none)") + " of " + std::to_string(c.groups->size());
    if (!c.error.empty()) {
      ASSERT_FALSE(target) << label;
      EXPECT_EQ(error_text(target.error()), c.error) << label;
      continue;
    }
    ASSERT_TRUE(target) << label << ": " << error_text(target.error());
    // The result has two layers: the outer one tells failure from success, the inner one tells
    // whether a group was chosen. An empty inner value is a valid outcome, so it is checked
    // separately.
    EXPECT_EQ(target->has_value(), c.chosen.has_value()) << label;
    if (*target && c.chosen) { EXPECT_EQ((*target)->group.id, *c.chosen) << label; }
  }
  EXPECT_EQ(import_candidates(one, "crew"), (std::vector<ImportCandidate>{{"G1", "Crew"}}));
  // Candidates keep the order of the group list and each group's own spelling, so "CREW" is not
  // changed to the name that was asked for.
  EXPECT_EQ(import_candidates(two, "Crew"), (std::vector<ImportCandidate>{{"G1", "Crew"}, {"G2", "CREW"}}));
}

TEST(ImportTarget, AChannelOfAnUnknownCategoryIsUncategorised) {
  GroupRecord g = group("G", "Crew", "admin");
  g.categories = {{.id = "K1", .group_id = "G", .name = "Talk"}};
  // K9 is not among the group's categories, so "lost" must be reported the same way as "free",
  // which has no category id at all.
  g.channels = {channel("C1", "general", "K1"), channel("C2", "lost", "K9"), channel("C3", "free")};
  // Two shortcodes share one content hash. The digest map must therefore hold a list for each
  // hash, or the second emoji would replace the first.
  const std::vector<emoji::CustomEmoji> listed{{.shortcode = "party_3", .content_hash = "h1"},
                                               {.shortcode = "wave", .content_hash = "h1"}};
  const auto state = existing_group_state(g, listed, {{"e1", "party_3"}}, true);
  using Pair = std::pair<std::string, std::optional<std::string>>;
  EXPECT_EQ(state.existing_channels,
            (std::vector<Pair>{{"general", "Talk"}, {"lost", std::nullopt}, {"free", std::nullopt}}));
  EXPECT_EQ(state.existing_categories, std::vector<std::string>{"Talk"});
  EXPECT_EQ(state.existing_emoji, (std::vector<std::string>{"party_3", "wave"}));
  EXPECT_EQ(state.known_emoji.at("e1"), "party_3");
  EXPECT_TRUE(state.include_archived);
  EXPECT_EQ(existing_emoji_digests(listed).at("h1"), (std::vector<std::string>{"party_3", "wave"}));
}

// Admin, roles, channels and message count are left at their defaults, which the sheet writes as
// "member", two empty fields and 0.
vi::PlannedPerson person(std::string username, std::string display, std::optional<std::string> email, bool bot = false) {
  vi::PlannedPerson p;
  p.username = std::move(username);
  p.display_name = std::move(display);
  p.email = std::move(email);
  p.is_bot = bot;
  return p;
}

TEST(ImportSheet, HeaderQuotingFormulaGuardAndNoBots) {
  vi::ImportPlan plan;
  plan.source = vi::SourceKind::telegram;
  auto ann = person("ann", "Smith, Ann", "ann@example.test");
  ann.admin = true;
  ann.roles = {"Owner", "Mods"};
  ann.channels = {"general", "Talk / news"};
  ann.messages = 12;
  auto eve = person("=HYPERLINK(\"x\")", "@eve", std::nullopt);
  eve.messages = 3;
  // The robot has an email address, yet no row for it is expected: being a bot is enough to be
  // left out.
  plan.people = {ann, person("robot", "Robot", "bot@example.test", true), eve, person("-1", "\tTab", std::nullopt)};
  // The name of the roles column follows the source, while venlox_role comes from the admin flag.
  // Roles and channels are each joined with "; ", which needs no quoting. Eve's name gets a
  // leading apostrophe, then quotes around it with the inner ones doubled. A missing email leaves
  // its field empty, so the number of columns stays the same.
  EXPECT_EQ(invite_sheet(plan),
            "username,display_name,email,venlox_role,telegram_roles,channels,messages\n"
            "ann,\"Smith, Ann\",ann@example.test,admin,Owner; Mods,general; Talk / news,12\n"
            "\"'=HYPERLINK(\"\"x\"\")\",'@eve,,member,,,3\n"
            "'-1,'\tTab,,member,,,0\n");
  plan.source = vi::SourceKind::slack;
  plan.people.clear();
  // A plan without people still yields the header line.
  EXPECT_EQ(invite_sheet(plan), "username,display_name,email,venlox_role,slack_roles,channels,messages\n");
}

TEST(ImportSheet, FieldsAreGuardedThenQuoted) {
  // A field starting with =, +, -, @, tab or carriage return would be read by spreadsheets as a
  // formula or could lead to one, so it gets an apostrophe; "a=b" does not start that way and
  // stays as it is. Quoting comes second: "=1,2" becomes "'=1,2" inside the quotes. The other
  // order would put the apostrophe before the opening quote, and the comma would then split the
  // field.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},        {"a,b", "\"a,b\""},       {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""}, {"+1", "'+1"},     {"\rcr", "\"'\rcr\""},
      {"=1,2", "\"'=1,2\""},     {"", ""},                 {"a=b", "a=b"}};
  for (const auto& [field, written] : cases) EXPECT_EQ(invite_sheet_field(field), written) << field;
}

TEST(ImportApplyOptions, AbsentNullObjectOrTwoValueArray) {
  struct Case {
    std::optional<std::string> json;  // none: the argument is absent
    std::optional<ImportApplyOptions> read;
  };
  // The two values are include_archived and invite_by_email, in that order, which is also the
  // order in the array form. An array needs exactly two booleans. In an object a missing or null
  // key means false and an unknown key is ignored, but a value of the wrong type refuses the whole
  // argument.
  const Case cases[] = {{std::nullopt, ImportApplyOptions{}},
                        {"null", ImportApplyOptions{}},
                        {"{}", ImportApplyOptions{}},
                        {R"({"invite_by_email":true,"other":1})", ImportApplyOptions{false, true}},
                        {R"({"include_archived":true,"invite_by_email":null})", ImportApplyOptions{true, false}},
                        {"[true,false]", ImportApplyOptions{true, false}},
                        {"[false,true]", ImportApplyOptions{false, true}},
                        {"[true]", std::nullopt},
                        {"[1,2]", std::nullopt},
                        {R"({"invite_by_email":"yes"})", std::nullopt},
                        {"\"both\"", std::nullopt}};
  for (const auto& c : cases) {
    std::optional<nlohmann::ordered_json> value;
    if (c.json) value = nlohmann::ordered_json::parse(*c.json);
    // A null pointer stands for an absent argument, which differs from a JSON null though both
    // give the defaults. The optional outlives the call, so the pointer into it stays valid.
    auto read = read_import_apply_options(value ? &*value : nullptr);
    EXPECT_EQ(read.has_value(), c.read.has_value()) << c.json.value_or("(absent)");
    if (read && c.read) { EXPECT_EQ(*read, *c.read) << c.json.value_or("(absent)"); }
  }
}

// The category here is a name, as plans hold it, whereas the channel helper takes a category id.
// Matching the two goes through the group's category list.
vi::PlannedChannel planned(std::string name, std::optional<std::string> category = {}) {
  vi::PlannedChannel c;
  c.name = std::move(name);
  c.category = std::move(category);
  return c;
}

TEST(ImportOrder, MovesFollowThePlanSlotBySlotAndAMissingChannelKeepsItsIndex) {
  GroupRecord g = group("G", "Crew", "admin");
  g.categories = {{.id = "K1", .group_id = "G", .name = "Talk"}};
  // C5 points to an unknown category, so it belongs to the uncategorised slot, which starts as
  // Random, general, stray. The Talk slot starts as news, chat.
  g.channels = {channel("C1", "Random"), channel("C2", "general"), channel("C3", "news", "K1"),
                channel("C4", "chat", "K1"), channel("C5", "stray", "K9")};
  vi::ImportPlan plan;
  plan.categories = {{.source_id = "k", .name = "talk"}, {.source_id = "z", .name = "Gone"}};
  // "gone" is wanted but missing: "random" still goes to index 2 of the uncategorised slot.
  plan.channels = {planned("General"), planned("gone"), planned("random"), planned("chat", "talk"),
                   planned("news", "talk"), planned("x", "Gone")};
  // Each move is applied before the next comparison. Moving C2 to 0 gives general, Random, stray;
  // Random is then at 1 but wanted at 2, so C1 moves. In Talk, moving C4 to 0 pushes news to 1,
  // where the plan wants it, so C3 needs no move. Nothing comes from "x", since the group has
  // neither that channel nor its category.
  const std::vector<ChannelMove> expected{{"C2", std::nullopt, 0}, {"C1", std::nullopt, 2}, {"C4", "K1", 0}};
  EXPECT_EQ(channel_order_moves(g, plan), expected);
  // Already in order: no moves.
  plan.channels = {planned("random"), planned("general"), planned("news", "Talk"), planned("chat", "Talk")};
  EXPECT_TRUE(channel_order_moves(g, plan).empty());
}

TEST(ImportOrder, TheLogLineNamesTheSourceAndCounts) {
  ImportApplyResult result;
  result.group_name = "Crew";
  result.categories_created = 2;
  result.channels_created = 5;
  result.emoji_uploaded = 1;
  result.failures = {{"channel", "x", "boom"}};
  // Only the outcome "invited" is counted, so these three entries appear as +2 invites in the
  // line.
  result.email_invites = {{.outcome = "invited"}, {.outcome = "no_account"}, {.outcome = "invited"}};
  EXPECT_EQ(import_apply_log_line(vi::SourceKind::telegram, result),
            "[import] Telegram into Crew: +2 categories, +5 channels, +1 emoji, +2 invites, 1 failures");
  // A result with just a name set still prints every count, as zero.
  EXPECT_EQ(import_apply_log_line(vi::SourceKind::slack, ImportApplyResult{.group_name = "S"}),
            "[import] Slack into S: +0 categories, +0 channels, +0 emoji, +0 invites, 0 failures");
}

}  // namespace
}  // namespace venlox::engine::import
