// The server snapshot's records and the Discord bridge's way in: permission bit sets in their
// four forms, defaults, strict types, the array form, and the errors of the bridge's values in
// their order.
#include <gtest/gtest.h>

#include <string>

#include "venlox/import/discord_export.hpp"
#include "venlox/import/discord_records.hpp"

namespace venlox::import {
namespace {

using api_json = api::ordered_json;

// Looked for as a part of the error, since the text reader adds the place in the input to it. The
// bridge's errors further down are compared whole and have no such place.
constexpr std::string_view kBitsError = "data did not match any variant of untagged enum Bits";

TEST(SnapshotRecords, BitsTakeStringsNumbersAndNull) {
  struct Case {
    // Raw JSON that is pasted into the documents below, so the quotes matter: "\"2048\"" is a JSON
    // string and "2048" a JSON number.
    const char* value;
    std::optional<std::uint64_t> bits;  // none: the snapshot fails with the Bits error
  };
  // Strings are read leniently and numbers strictly. A string that is no plain unsigned number,
  // such as "-8", " 8" or 18446744073709551616 (one past the largest 64-bit value), gives 0. The
  // same mistakes written as a number fail the whole snapshot, and 2.0 fails too because a
  // fraction form is not an integer.
  const Case cases[] = {
      {R"("2048")", 2048},
      {"2048", 2048},
      {"null", 0},
      {R"("+8")", 8},
      {R"("18446744073709551615")", 18446744073709551615u},
      {"18446744073709551615", 18446744073709551615u},
      {R"("")", 0},
      {R"("+")", 0},
      {R"("abc")", 0},
      {R"("-8")", 0},
      {R"(" 8")", 0},
      {R"("8 ")", 0},
      {R"("18446744073709551616")", 0},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"2.0", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"true", std::nullopt},
      {"[]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The same value goes through a role's permissions here and an overwrite's deny below, so both
    // places are held to one rule. The tail closes the role, the list, the guild and the document,
    // in that order.
    const std::string role = std::string(R"({"guild":{"id":"1","roles":[{"id":"2","permissions":)") + c.value + "}]}}";
    const auto read = read_guild_snapshot(role);
    const std::string overwrite =
        std::string(R"({"channels":[{"id":"3","permission_overwrites":[{"id":"2","allow":"1024","deny":)") + c.value + "}]}]}";
    const auto read_overwrite = read_guild_snapshot(overwrite);
    // A case with an expected value of 0 still enters this branch, because the optional is tested
    // for presence and not for its number.
    if (c.bits) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(read->guild.roles.at(0).permissions.value, *c.bits);
      ASSERT_TRUE(read_overwrite.has_value()) << read_overwrite.error();
      const ApiOverwrite& o = read_overwrite->channels.at(0).permission_overwrites.at(0);
      // The allow set beside it is fixed at 1024, which shows that a deny read as 0 does not spill
      // over into its neighbour.
      EXPECT_EQ(o.allow.value, 1024u);
      EXPECT_EQ(o.deny.value, *c.bits);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_NE(read.error().find(kBitsError), std::string::npos) << read.error();
      EXPECT_NE(read.error().find("line 1 column"), std::string::npos) << read.error();
      ASSERT_FALSE(read_overwrite.has_value());
      EXPECT_NE(read_overwrite.error().find(kBitsError), std::string::npos) << read_overwrite.error();
    }
  }
}

TEST(SnapshotRecords, ValuesAreReadByTheirTypes) {
  struct Case {
    const char* label;
    std::string text;
    // A part of the message is enough, so the place the reader adds need not be spelled out in the
    // cases.
    std::string error;  // "" when it reads
  };
  // A key may be missing, but a key that is present must have its type: null is accepted for a
  // topic, yet refused for a name, for roles and for managed. 9223372036854775808 is one past the
  // i64 maximum. Ids must be strings in each record that has one. A repeated known key is an
  // error, while unlisted keys are skipped whatever they hold.
  const Case cases[] = {
      {"a guild with an id only", R"({"guild":{"id":"1"},"extra":[{"x":null}]})", ""},
      {"a guild as a text", R"({"guild":"x"})", "expected struct ApiGuild"},
      {"a snapshot as a number", "5", "expected struct Snapshot"},
      {"channels as an object", R"({"channels":{}})", "expected a sequence"},
      {"a topic null", R"({"channels":[{"id":"3","topic":null}]})", ""},
      {"a name null", R"({"channels":[{"id":"3","name":null}]})", "invalid type: null, expected a string"},
      {"a type as a text", R"({"channels":[{"type":"0"}]})", "expected i64"},
      {"a type past i64", R"({"channels":[{"type":9223372036854775808}]})", "i64"},
      {"a position -3", R"({"channels":[{"position":-3}]})", ""},
      {"an id as a number in a channel", R"({"channels":[{"id":123}]})", "expected a string"},
      {"an id as a number in a role", R"({"guild":{"roles":[{"id":123}]}})", "expected a string"},
      {"an id as a number in a user", R"({"members":[{"user":{"id":123}}]})", "expected a string"},
      {"an id as a number in an overwrite", R"({"channels":[{"permission_overwrites":[{"id":123}]}]})", "expected a string"},
      {"an id as a number in an emoji", R"({"guild":{"emojis":[{"id":123}]}})", "expected a string"},
      {"a name twice", R"({"guild":{"name":"a","name":"b"}})", "duplicate field `name`"},
      {"a role id as a number", R"({"members":[{"roles":[5]}]})", "expected a string"},
      {"roles null", R"({"members":[{"roles":null}]})", "expected a sequence"},
      {"managed null", R"({"guild":{"roles":[{"managed":null}]}})", "expected a boolean"},
      {"a channel of three values", R"({"channels":[["3",0,"general"]]})", ""},
      {"a channel of eight values", R"({"channels":[["3",0,"general",null,0,null,[],"x"]]})", "invalid length 8"},
      {"unlisted keys of any value", R"({"guild":{"icon":{"a":[1]},"roles":[{"icon":[null]}]},"members":[{"avatar":[1,{}]}]})", ""},
      {"text after the value", "{} {}", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto read = read_guild_snapshot(c.text);
    // An empty expectation has to be handled first. Searching an error for "" would match at once,
    // and the case would pass with whatever error came back.
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << read.error();
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
}

TEST(SnapshotRecords, MissingKeysGiveDefaults) {
  // An empty object is a full snapshot: the guild id is an empty string, not an error. It is the
  // bridge's entry point that refuses a missing guild id.
  const auto empty = read_guild_snapshot("{}");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(empty->guild.id, "");
  EXPECT_TRUE(empty->guild.roles.empty() && empty->guild.emojis.empty() && empty->channels.empty() && empty->members.empty());
  EXPECT_EQ(empty->guild.owner_id, std::nullopt);

  // Records may be written as arrays that fill the fields from the front, and both forms can stand
  // in one list. ["3",0,"general"] sets id, type and name and leaves the rest at the defaults. The
  // second member has a nick but no user, so its user is a default one with an empty id.
  const auto read = read_guild_snapshot(
      R"({"guild":["1","G"],"channels":[["3",0,"general"],{"id":"4","topic":null}],)"
      R"("members":[{"user":{"id":"u1"}},{"nick":"N"}]})");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->guild.id, "1");
  EXPECT_EQ(read->guild.name, "G");
  EXPECT_EQ(read->guild.owner_id, std::nullopt);
  EXPECT_TRUE(read->guild.roles.empty());
  const ApiChannel& array_channel = read->channels.at(0);
  EXPECT_EQ(array_channel.id, "3");
  EXPECT_EQ(array_channel.type, 0);
  EXPECT_EQ(array_channel.name, "general");
  EXPECT_EQ(array_channel.topic, std::nullopt);
  EXPECT_EQ(array_channel.parent_id, std::nullopt);
  EXPECT_EQ(read->channels.at(1).topic, std::nullopt);
  const ApiMember& only_id = read->members.at(0);
  EXPECT_EQ(only_id.user.id, "u1");
  EXPECT_EQ(only_id.user.username, "");
  EXPECT_EQ(only_id.user.global_name, std::nullopt);
  EXPECT_FALSE(only_id.user.bot);
  EXPECT_EQ(only_id.nick, std::nullopt);
  EXPECT_TRUE(only_id.roles.empty());
  EXPECT_EQ(read->members.at(1).user.id, "");

  // An owner id that is given but empty stays a present, empty string. It is not folded into the
  // absent value that a missing key gives above.
  const auto owner = read_guild_snapshot(R"({"guild":{"owner_id":""}})");
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->guild.owner_id, "");
}

TEST(SnapshotApi, ErrorsComeInTheirOrder) {
  // The guild is read first, then the channels, and the guild id is looked at last. The cases with
  // two mistakes pin this: with both values bad the guild's error is reported, and with no id and
  // bad channels it is the channels' error.
  const api_json good_guild = {{"id", "1"}, {"name", "G"}};
  const api_json bad_guild = "x";
  // A brace list of key and value pairs makes an object, so this is one channel where a list of
  // channels is needed, and the error speaks of a map.
  const api_json bad_channels = {{"id", "3"}};
  struct Case {
    const char* label;
    api_json guild;
    api_json channels;
    std::string error;
  };
  const Case cases[] = {
      {"a bad guild", bad_guild, api_json::array(), "guild: invalid type: string \"x\", expected struct ApiGuild"},
      {"both bad", bad_guild, bad_channels, "guild: invalid type: string \"x\", expected struct ApiGuild"},
      {"bad bits in the guild", {{"id", "1"}, {"roles", {{{"permissions", true}}}}}, api_json::array(),
       "guild: data did not match any variant of untagged enum Bits"},
      {"bad channels", good_guild, bad_channels, "channels: invalid type: map, expected a sequence"},
      {"a bad channel", good_guild, api_json::array({{{"type", "text"}}}), "channels: invalid type: string \"text\", expected i64"},
      {"no guild id, bad channels", api_json::object(), bad_channels, "channels: invalid type: map, expected a sequence"},
      {"no guild id", {{"name", "G"}}, api_json::array(), "no guild id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto read = read_discord_api_snapshot(c.guild, c.channels);
    ASSERT_FALSE(read.has_value());
    // Compared whole, so the prefix naming the value at fault and the absence of a line and column
    // are both part of what is checked.
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(SnapshotApi, ValuesBecomeAnExportOfTheMergeAlone) {
  // Holds things the result must change or leave out: permissions as text, an icon hash, and an
  // emoji that has a name but no id.
  const api_json guild = {{"id", "100"},
                      {"name", "Guild"},
                      {"owner_id", "u1"},
                      {"icon", "abc"},
                      {"roles", {{{"id", "100"}, {"name", "@everyone"}, {"permissions", "1024"}}}},
                      {"emojis", {{{"id", "e1"}, {"name", "party"}, {"animated", true}}, {{"name", "nameless"}}}}};
  const auto empty = read_discord_api_snapshot(guild, api_json::array());
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(empty->format, ExportFormat::discord_snapshot);
  EXPECT_EQ(empty->source_id, "100");
  EXPECT_EQ(empty->name, "Guild");
  EXPECT_EQ(empty->owner_id, "u1");
  EXPECT_TRUE(empty->has_snapshot);
  // The bridge passes a guild and channels but no members, so there are no people. The warnings
  // are empty as well: no note about missing export files may show up here.
  EXPECT_TRUE(empty->channels.empty() && empty->categories.empty() && empty->people.empty() && empty->warnings.empty());
  // The guild's icon value "abc" does not turn into an icon, since no folder is given in which one
  // could be found.
  EXPECT_EQ(empty->icon, std::nullopt);
  ASSERT_EQ(empty->roles.size(), 1u);
  // The text "1024" has become the number 1024.
  EXPECT_EQ(empty->roles[0], (ExportRole{1024, "100", "@everyone", 0, false, true}));
  // Emoji are kept by their id, so the nameless one without an id has no place in the map and is
  // dropped without a warning.
  ASSERT_EQ(empty->emoji.size(), 1u);
  EXPECT_EQ(empty->emoji.at("e1"), (ExportEmoji{"e1", "party", std::nullopt, std::nullopt, 0, true}));

  // Type 4 goes to the categories and the other two stay channels, in the order given. Channel 11
  // points to the category by its parent id, and channel 12 has a type that cannot be imported.
  const api_json channels = api_json::array({{{"id", "10"}, {"type", 4}, {"name", "Talk"}, {"position", 2}},
                                     {{"id", "11"}, {"type", 0}, {"name", "general"}, {"parent_id", "10"}, {"topic", "  "}},
                                     {{"id", "12"}, {"type", 1}, {"name", "dm"}}});
  const auto read = read_discord_api_snapshot(guild, channels);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->categories.size(), 1u);
  EXPECT_EQ(read->categories[0], (ExportCategory{2, "10", "Talk"}));
  ASSERT_EQ(read->channels.size(), 2u);
  // The channel carries a full copy of the category's values, position 2 included, not just the id
  // "10" that the bridge sent.
  EXPECT_EQ(read->channels[0].category, read->categories[0]);
  EXPECT_EQ(read->channels[0].topic, std::nullopt);
  // A direct message channel is kept and marked with its type number, so a later step can still
  // tell what was not supported.
  EXPECT_EQ(read->channels[1].kind, ChannelKind::unsupported_type("1"));
}

}  // namespace
}  // namespace venlox::import
