// The records of a Slack export's files: strict about types, lenient about missing and unknown
// keys, null only where a key takes it, and the array form of a record.
#include <gtest/gtest.h>

#include <string>

#include "venlox/import/slack_export.hpp"

namespace venlox::import {
namespace {

// The error of a day file holding one message object, or "" when it reads.
std::string day_file_error(const std::string& message) {
  const auto read = read_slack_day_file("[" + message + "]");
  return read ? std::string() : read.error();
}

TEST(SlackRecords, MessageValuesAreReadByTheirTypes) {
  struct Case {
    const char* label;
    std::string message;
    std::string error;  // a part of the error text, or "" when the file reads
  };
  // Null reads as absent for the optional texts, records and lists of a message, but not for a
  // count inside a reaction. A size must be a whole number of zero or more: 1.5 fails by its type
  // and -1 by its value. A reaction may also be an array of name and count in that order, where
  // the count may be missing but a third value is an error.
  const Case cases[] = {
      {"no text", R"({"ts":"1.0"})", ""},
      {"text null", R"({"ts":"1.0","text":null})", ""},
      {"text a number", R"({"ts":"1.0","text":5})", "invalid type: integer"},
      {"user, subtype, edited and bot_profile null", R"({"ts":"1.0","user":null,"subtype":null,"edited":null,"bot_profile":null})", ""},
      {"files null", R"({"ts":"1.0","files":null})", ""},
      {"reactions null", R"({"ts":"1.0","reactions":null})", ""},
      {"pinned_to null", R"({"ts":"1.0","pinned_to":null})", ""},
      {"files a text", R"({"ts":"1.0","files":"F1"})", "invalid type: string"},
      {"a count null", R"({"ts":"1.0","reactions":[{"name":"x","count":null}]})", "invalid type: null"},
      {"size 1.5", R"({"ts":"1.0","files":[{"id":"F1","size":1.5}]})", "invalid type"},
      {"size -1", R"({"ts":"1.0","files":[{"id":"F1","size":-1}]})", "invalid value"},
      {"size as a text", R"({"ts":"1.0","files":[{"id":"F1","size":"12"}]})", "invalid type: string"},
      {"ts twice", R"({"ts":"1.0","ts":"2.0"})", "duplicate field `ts`"},
      {"a reaction of a name and a count", R"({"ts":"1.0","reactions":[["tada",2]]})", ""},
      {"a reaction of a name alone", R"({"ts":"1.0","reactions":[["tada"]]})", ""},
      {"a reaction of three values", R"({"ts":"1.0","reactions":[["tada",2,["U1"]]]})", "invalid length 3"},
      {"edited as a text", R"({"ts":"1.0","edited":"x"})", "struct SlackEdited"},
      {"a flag as a text", R"({"ts":"1.0","files":[],"reactions":[{"name":"x","count":true}]})", "invalid type: boolean"},
      {"unknown keys of any value", R"({"ts":"1.0","blocks":[{"type":"rich_text","elements":[null]}],"team":null})", ""},
  };
  for (const auto& c : cases) {
    // The label names the failing row, as both branches below share the same checks.
    SCOPED_TRACE(c.label);
    const std::string error = day_file_error(c.message);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      // An error must also say where in the text it arose, since this text ends up in the warnings
      // of an import.
      EXPECT_NE(error.find("line 1 column"), std::string::npos) << error;
    }
  }
}

TEST(SlackRecords, DefaultsAndNullsReadAsAbsent) {
  // The two literals join into one text: a message full of nulls, then one with its values filled
  // in.
  const auto read = read_slack_day_file(
      R"([{"ts":"5.1","user":null,"subtype":null,"edited":null,"bot_profile":null},)"
      R"({"ts":"6.2","user":"U1","edited":{"ts":"7.0","user":"U1"},"files":[{"id":"F1"}],"reactions":[["tada",2],["fire"]]}])");
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->size(), 2u);
  const SlackMessage& first = (*read)[0];
  EXPECT_EQ(first.ts, "5.1");
  EXPECT_FALSE(first.user.has_value());
  EXPECT_FALSE(first.subtype.has_value());
  EXPECT_FALSE(first.edited.has_value());
  EXPECT_FALSE(first.bot_profile.has_value());
  // A missing text reads as "", whereas user, subtype, edited and bot_profile stay distinguishable
  // as absent.
  EXPECT_EQ(first.text, "");
  EXPECT_TRUE(first.files.empty());
  const SlackMessage& second = (*read)[1];
  EXPECT_EQ(second.user, "U1");
  // Fatal, because the next check reads through the optional.
  ASSERT_TRUE(second.edited.has_value());
  EXPECT_EQ(second.edited->ts, "7.0");
  ASSERT_EQ(second.files.size(), 1u);
  EXPECT_EQ(second.files[0].size, 0u);
  ASSERT_EQ(second.reactions.size(), 2u);
  EXPECT_EQ(second.reactions[0].name, "tada");
  EXPECT_EQ(second.reactions[0].count, 2u);
  EXPECT_EQ(second.reactions[1].name, "fire");
  // ["fire"] has no second value, so its count takes the default 0.
  EXPECT_EQ(second.reactions[1].count, 0u);
}

TEST(SlackRecords, ChannelsUsersAndSnapshots) {
  // Gives the error text, or "" when the list reads, so that both outcomes can be checked in one
  // line.
  const auto channels = [](const char* text) {
    const auto r = read_slack_channels(text);
    return r ? std::string() : r.error();
  };
  EXPECT_NE(channels(R"([{"id":"C1","name":"a","topic":"plain"}])").find("struct TextField"), std::string::npos);
  // Null is accepted for topic, purpose and members, while a plain text or number as the topic is
  // refused above and below.
  EXPECT_EQ(channels(R"([{"id":"C1","name":"a","topic":null,"purpose":null,"members":null}])"), "");
  EXPECT_NE(channels(R"([{"id":"C1","name":"a","topic":5}])").find("struct TextField"), std::string::npos);
  EXPECT_NE(channels(R"([{"id":"C1","is_general":"yes"}])").find("a boolean"), std::string::npos);
  EXPECT_NE(channels(R"({"id":"C1"})").find("invalid type: map"), std::string::npos);
  // The list itself is complete; the text left after it makes the whole file fail.
  EXPECT_NE(channels(R"([] x)").find("line 1"), std::string::npos);
  // The keys beside "value" are unknown to the reader and must be skipped.
  const auto topic = read_slack_channels(R"([{"id":"C1","name":"a","topic":{"value":"t","creator":"U1","last_set":3}}])");
  ASSERT_TRUE(topic.has_value()) << topic.error();
  EXPECT_EQ((*topic)[0].topic.value, "t");

  // The array form goes by position: id, team id, name. The values after the last one given keep
  // their defaults.
  const auto users = read_slack_users(R"([{"id":"U1"},["U2","T9","bob"]])");
  ASSERT_TRUE(users.has_value()) << users.error();
  EXPECT_EQ((*users)[0].profile.email, "");
  EXPECT_EQ((*users)[1].team_id, "T9");
  EXPECT_EQ((*users)[1].name, "bob");
  const auto null_profile = read_slack_users(R"([{"id":"U1","profile":null,"real_name":null}])");
  ASSERT_TRUE(null_profile.has_value()) << null_profile.error();
  // A null profile reads like a missing one, with empty texts.
  EXPECT_EQ((*null_profile)[0].profile.real_name, "");
  EXPECT_NE(read_slack_users(R"([{"id":"U1","profile":"x"}])").error().find("struct SlackProfile"), std::string::npos);

  // "b" appears twice and the later value wins. A map of names takes a repeated key, unlike a
  // record, where a second "ts" is an error.
  const auto emoji_only = read_slack_snapshot(R"({"emoji":{"b":"alias:a","a":"https://x/a.png","b":"https://x/b.png"}})");
  ASSERT_TRUE(emoji_only.has_value()) << emoji_only.error();
  EXPECT_EQ(emoji_only->team.id, "");
  EXPECT_TRUE(emoji_only->usergroups.empty());
  EXPECT_EQ(emoji_only->emoji, (std::map<std::string, std::string>{{"a", "https://x/a.png"}, {"b", "https://x/b.png"}}));
  // Null is refused here for an emoji address and for the team, though a channel's topic may be
  // null. 1e3 is a whole number in value but written as a floating one, so it fails too, as does a
  // second object after the first.
  for (const char* bad : {R"({"emoji":{"a":5}})", R"({"emoji":{"a":null}})", R"({"team":null})",
                          R"({"usergroups":[{"id":"S1","date_delete":1e3}]})", R"({"team":{"id":"T1"}} {})"}) {
    EXPECT_FALSE(read_slack_snapshot(bad).has_value()) << bad;
  }
  const auto deleted = read_slack_snapshot(R"({"usergroups":[{"id":"S1","date_delete":-5}]})");
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  // The deletion time is signed, so -5 reads, where a file's size of -1 does not.
  EXPECT_EQ(deleted->usergroups[0].date_delete, -5);
}

}  // namespace
}  // namespace venlox::import
