// DiscordChatExporter's records: every key optional, strict types, null only where a key takes
// it, a repeated listed key refused, unlisted keys skipped, and the array form of each record.
#include <gtest/gtest.h>

#include <string>

#include "venlox/import/discord_records.hpp"

namespace venlox::import {
namespace {

// The error of reading the text as a file, or "" when it reads.
std::string dce_file_error(const std::string& text) {
  const auto read = read_dce_file(text);
  // An empty string stands for success, which lets the table below hold the outcome of every row
  // as one string.
  return read ? std::string() : read.error();
}

// The message text is spliced in unparsed, so a row can pass an object, an array form or broken
// bytes: `{"id":"5"}` becomes `{"messages":[{"id":"5"}]}`.
std::string dce_message_file(const std::string& message) { return R"({"messages":[)" + message + "]}"; }

// Reads a file of one message and returns a copy of that message. It checks with EXPECT because
// the ASSERT macros only work in functions returning void. When the read fails, the failure is
// recorded and the caller gets a default DceMessage instead of a dereferenced error.
DceMessage dce_only_message(const std::string& message) {
  auto read = read_dce_file(dce_message_file(message));
  EXPECT_TRUE(read.has_value()) << read.error();
  if (!read || read->messages.size() != 1) return {};
  return read->messages[0];
}

// Only acceptance or refusal is tested here, through dce_file_error; the values that come out of a
// read are checked in the tests further down.
TEST(DceRecords, ValuesAreReadByTheirForms) {
  struct Case {
    const char* label;
    std::string file;
    std::string error;  // a part of the error text, or "" when the file reads
  };
  // The number rows sit on the edges of their types. 18446744073709551615 is the largest u64 and
  // reads, while one more is refused, as are -1 and 2.0, although 2.0 is whole. A role's position
  // is signed, so -3 reads, but it refuses the null that a channel's position takes. In array form
  // a message may stop early, as with three values, but a fifteenth value is too many. The last
  // row is an ordinary literal because a raw string would keep `\xff` as four characters.
  const Case cases[] = {
      {"an empty object", "{}", ""},
      {"an empty array", " [] \n", ""},
      {"null", "null", "invalid type: null, expected struct DceFile"},
      {"a number", "5", "invalid type: integer `5`, expected struct DceFile"},
      {"text after the value", "{} x", "trailing characters"},
      {"nickname and avatar null", dce_message_file(R"({"author":{"id":"1","nickname":null,"avatarUrl":null}})"), ""},
      {"a user's name null", dce_message_file(R"({"author":{"id":"1","name":null}})"), "invalid type: null, expected a string"},
      {"content null", dce_message_file(R"({"content":null})"), "invalid type: null, expected a string"},
      {"isPinned null", dce_message_file(R"({"isPinned":null})"), "invalid type: null, expected a boolean"},
      {"attachments null", dce_message_file(R"({"attachments":null})"), "invalid type: null, expected a sequence"},
      {"attachments empty", dce_message_file(R"({"attachments":[]})"), ""},
      {"count 0", dce_message_file(R"({"reactions":[{"count":0}]})"), ""},
      {"count 2^64-1", dce_message_file(R"({"reactions":[{"count":18446744073709551615}]})"), ""},
      {"count -1", dce_message_file(R"({"reactions":[{"count":-1}]})"), "invalid value: integer `-1`, expected u64"},
      {"count 2.0", dce_message_file(R"({"reactions":[{"count":2.0}]})"), "expected u64"},
      {"count 2^64", dce_message_file(R"({"reactions":[{"count":18446744073709551616}]})"), "expected u64"},
      {"fileSizeBytes -1", dce_message_file(R"({"attachments":[{"fileSizeBytes":-1}]})"), "expected u64"},
      {"role position -3", dce_message_file(R"({"author":{"roles":[{"id":"7","position":-3}]}})"), ""},
      {"role position null", dce_message_file(R"({"author":{"roles":[{"id":"7","position":null}]}})"), "invalid type: null, expected i64"},
      {"channel position null", R"({"channel":{"id":"2","position":null}})", ""},
      {"channel position 1.5", R"({"channel":{"id":"2","position":1.5}})", "expected i64"},
      {"an id as a number", R"({"guild":{"id":123}})", "invalid type: integer `123`, expected a string"},
      {"a message id twice", dce_message_file(R"({"id":"1","id":"2"})"), "duplicate field `id`"},
      {"isPinned twice", dce_message_file(R"({"isPinned":true,"isPinned":false})"), "duplicate field `isPinned`"},
      {"an unlisted key twice", dce_message_file(R"({"x":1,"x":[2]})"), ""},
      {"extra keys in a reaction, sticker and emoji",
       dce_message_file(R"({"reactions":[{"emoji":{"id":"5","name":"a","x":[1,{"y":null}]},"count":1,"users":[{}]}],)"
                    R"("stickers":[{"name":"s","x":[1,{"y":null}]}],"inlineEmojis":[{"name":"b","x":[1,{"y":null}]}]})"),
       ""},
      {"a message of three values", dce_message_file(R"(["1","Default","t"])"), ""},
      {"a message of fifteen values", dce_message_file(R"(["1","Default","t",null,false,"",{},[],[],[],[],[],null,[],0])"), "invalid length 15"},
      {"a reference as a text", dce_message_file(R"({"reference":"5"})"), "expected struct DceReference"},
      {"an author null", dce_message_file(R"({"author":null})"), "expected struct DceUser"},
      {"any text as a type", R"({"channel":{"type":""},"messages":[{"type":"ThreadCreated"}]})", ""},
      {"invalid UTF-8 in content", dce_message_file("{\"content\":\"a\xff\"}"), "invalid unicode code point"},
  };
  for (const auto& c : cases) {
    // The label is added to the message of any check that fails within this pass of the loop.
    SCOPED_TRACE(c.label);
    const std::string error = dce_file_error(c.file);
    // Rows that read need an exact comparison: find("") matches at position 0 of any text, so the
    // search in the other branch would let every error through.
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_NE(error.find("line 1 column"), std::string::npos) << error;
    }
  }
}

TEST(DceRecords, MissingKeysGiveDefaults) {
  // The third text shows that keys are matched with their case: "ID" and "Guild" count as unlisted
  // and are skipped, so guild.id stays empty rather than becoming "9".
  for (const char* text : {"{}", "[]", R"({"ID":"1","Guild":{"id":"9"}})"}) {
    SCOPED_TRACE(text);
    const auto read = read_dce_file(text);
    // ASSERT leaves the test here on a failed read, since the lines below dereference the result.
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->guild.id, "");
    EXPECT_EQ(read->guild.name, "");
    // An absent icon or position is nullopt, while an absent id or name is an empty string, so for
    // those two a missing key looks the same as "".
    EXPECT_EQ(read->guild.iconUrl, std::nullopt);
    EXPECT_EQ(read->channel.id, "");
    EXPECT_EQ(read->channel.name, "");
    EXPECT_EQ(read->channel.position, std::nullopt);
    EXPECT_TRUE(read->messages.empty());
  }

  // The same two situations one level down: no keys at all, and keys that differ from the listed
  // ones only in case.
  for (const char* message : {"{}", R"({"ID":"5","Content":"x"})"}) {
    SCOPED_TRACE(message);
    const DceMessage m = dce_only_message(message);
    EXPECT_EQ(m.id, "");
    EXPECT_EQ(m.type, "");
    EXPECT_EQ(m.timestamp, "");
    EXPECT_EQ(m.content, "");
    EXPECT_FALSE(m.isPinned);
    EXPECT_EQ(m.author.id, "");
    EXPECT_EQ(m.author.name, "");
    EXPECT_TRUE(m.attachments.empty() && m.embeds.empty() && m.stickers.empty() && m.reactions.empty() &&
                m.mentions.empty() && m.inlineEmojis.empty());
    EXPECT_FALSE(m.reference.has_value());
    EXPECT_FALSE(m.timestampEdited.has_value());
  }
}

// Null and a missing key both give an empty optional, but an empty string or an empty object
// counts as present. A reference therefore has three states: absent, present without a message id,
// and present with one.
TEST(DceRecords, OptionalValuesKeepAbsentApartFromEmpty) {
  struct Case {
    const char* message;
    std::optional<std::string> edited;
    bool has_reference;
    std::optional<std::string> reference_id;
  };
  // `{"reference":{}}` and `{"reference":[]}` both give a reference whose messageId is nullopt,
  // the second being the array form with no values. The row with "channelId" shows that messageId
  // is read by its key and comes out as "42".
  const Case cases[] = {
      {R"({"timestampEdited":null,"reference":null})", std::nullopt, false, std::nullopt},
      {R"({"timestampEdited":""})", "", false, std::nullopt},
      {R"({"timestampEdited":"2021-01-02","reference":{}})", "2021-01-02", true, std::nullopt},
      {R"({"reference":{"messageId":null}})", std::nullopt, true, std::nullopt},
      {R"({"reference":{"messageId":"42","channelId":"7"}})", std::nullopt, true, "42"},
      {R"({"reference":[]})", std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const DceMessage m = dce_only_message(c.message);
    EXPECT_EQ(m.timestampEdited, c.edited);
    // This has to stop the test on a mismatch: the comparison below covers only a reference that
    // exists, so a lost one would otherwise skip it.
    ASSERT_EQ(m.reference.has_value(), c.has_reference);
    if (m.reference) {
      EXPECT_EQ(m.reference->messageId, c.reference_id);
    }
  }
}

// In array form a value's place decides which field it fills, so reordering a record's fields
// changes what these texts mean.
TEST(DceRecords, ArrayFormsFollowTheFieldOrder) {
  const DceMessage m = dce_only_message(R"(["1","Default","t"])");
  EXPECT_EQ(m.id, "1");
  EXPECT_EQ(m.type, "Default");
  EXPECT_EQ(m.timestamp, "t");
  // Content lies beyond the three values given, so it keeps its default.
  EXPECT_EQ(m.content, "");

  // A channel: id, type, categoryId, category, name, topic, position; a user: id, name,
  // nickname, isBot, avatarUrl, roles.
  const auto read = read_dce_file(
      R"([{"id":"9","name":"G"},["2","GuildTextChat","40","Talk","general","news",3],)"
      R"([{"author":["u1","ann","Annie",true,"a.png",[["r1","Mods",2]]],"embeds":[1,"x",null,{"a":[ ]}]}]])");
  // The text mixes both forms to show that each record chooses its own: the file is an array of
  // guild, channel and messages, the guild is an object, the channel an array, and the message an
  // object whose author and role are arrays.
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->guild.id, "9");
  const DceChannel& c = read->channel;
  EXPECT_EQ(c.id, "2");
  EXPECT_EQ(c.type, "GuildTextChat");
  EXPECT_EQ(c.categoryId, "40");
  EXPECT_EQ(c.category, "Talk");
  EXPECT_EQ(c.name, "general");
  EXPECT_EQ(c.topic, "news");
  // Comparing the optional with a plain 3 also proves that it holds a value, because an empty
  // optional is unequal to any number.
  EXPECT_EQ(c.position, 3);
  ASSERT_EQ(read->messages.size(), 1u);
  const DceUser& u = read->messages[0].author;
  EXPECT_EQ(u.id, "u1");
  EXPECT_EQ(u.name, "ann");
  EXPECT_EQ(u.nickname, "Annie");
  EXPECT_TRUE(u.isBot);
  EXPECT_EQ(u.avatarUrl, "a.png");
  ASSERT_EQ(u.roles.size(), 1u);
  EXPECT_EQ(u.roles[0].name, "Mods");
  EXPECT_EQ(u.roles[0].position, 2);
  // Embeds are kept as raw JSON, so a number, a text, a null and an object can stand in one list,
  // and the null stays an element instead of being dropped.
  const auto& embeds = read->messages[0].embeds;
  ASSERT_EQ(embeds.size(), 4u);
  EXPECT_EQ(embeds[0], 1);
  EXPECT_EQ(embeds[1], "x");
  EXPECT_TRUE(embeds[2].is_null());
  // The braces build the object {"a":[]}, since a list of pairs that start with a string becomes
  // an object. The space inside `[ ]` in the source text has no effect on equality.
  EXPECT_EQ(embeds[3], api::ordered_json({{"a", api::ordered_json::array()}}));
}

}  // namespace
}  // namespace venlox::import
