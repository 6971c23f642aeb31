// The pure parts of the channel-history replay: the cursor and the missing-file report as
// stored, the batch size, the derived ids, the selection and order of the messages, and the
// text and provenance record each message is posted with.
#include <gtest/gtest.h>

#include "venlox/engine/import/history_cursor.hpp"
#include "venlox/engine/import/history_message.hpp"
#include "venlox/engine/import/import_history.hpp"

namespace venlox::engine::import {
namespace {

namespace vi = venlox::import;

// The text is split at the first colon, so an id may hold colons itself: "1700000000000:a:b" gives
// the id "a:b". The time may start with a plus but not a minus and needs at least one digit. The
// largest 64-bit value is accepted and one more gives no cursor instead of wrapping round. An
// empty id is allowed, an absent colon is not.
TEST(ImportHistoryCursor, CursorTextsReadAsTimeAndIdOrNotAtAll) {
  struct Case {
    std::string_view text;
    std::optional<HistoryCursor> cursor;
  };
  for (const Case& c : {Case{"1700000000000:a:b", HistoryCursor{1700000000000, "a:b"}},
                        Case{"+5:x", HistoryCursor{5, "x"}}, Case{"7:", HistoryCursor{7, ""}},
                        Case{"18446744073709551615:z", HistoryCursor{18446744073709551615ULL, "z"}},
                        Case{"18446744073709551616:z", std::nullopt}, Case{"-5:x", std::nullopt},
                        Case{":x", std::nullopt}, Case{"5x:y", std::nullopt}, Case{"5", std::nullopt},
                        Case{"+:x", std::nullopt}}) {
    EXPECT_EQ(parse_history_cursor(c.text), c.cursor) << c.text;
  }
  EXPECT_EQ(history_cursor_text(1700000000000, "a:b"), "1700000000000:a:b");
  // Writing and reading have to be inverses even for ids with dots and colons, or a stored cursor
  // would point at another message.
  EXPECT_EQ(parse_history_cursor(history_cursor_text(42, "1.5:x")), (HistoryCursor{42, "1.5:x"}));
}

// Keys compare by time first and by id second, and the count is where the next batch starts. The
// cursor need not match a message: {5, "aa"} lies between {5, "a"} and {5, "b"} and gives 1, and
// {6, "zzz"} lies after both and gives 2. An export that lost the message at the cursor can
// therefore still be continued.
TEST(ImportHistoryCursor, ThePositionCountsTheMessagesAtOrBeforeTheCursor) {
  const std::vector<HistoryOrderKey> ordered{{5, "a"}, {5, "b"}, {7, "a"}};
  struct Case {
    std::optional<HistoryCursor> cursor;
    std::size_t position;
  };
  for (const Case& c : {Case{std::nullopt, 0}, Case{HistoryCursor{5, "a"}, 1}, Case{HistoryCursor{6, "zzz"}, 2},
                        Case{HistoryCursor{9, ""}, 3}, Case{HistoryCursor{5, ""}, 0}, Case{HistoryCursor{5, "aa"}, 1},
                        Case{HistoryCursor{4, "zzz"}, 0}, Case{HistoryCursor{7, "a"}, 3}}) {
    // The cursor's time is unsigned while history_cursor_text takes a signed one. The cast only
    // serves the failure message, and the times here are small.
    EXPECT_EQ(history_cursor_position(ordered, c.cursor), c.position)
        << (c.cursor ? history_cursor_text(static_cast<std::int64_t>(c.cursor->timestamp_ms), c.cursor->id) : "none");
  }
}

// These strings are row keys in kv. Changing their form would leave stored cursors and reports
// unfound, and the replay would start from the first message again.
TEST(ImportHistoryCursor, KeysNameSourceGroupAndChannel) {
  const std::string key = history_replay_key("slack", "G1", "C9");
  EXPECT_EQ(key, "slack:G1:C9");
  EXPECT_EQ(history_cursor_key(key), "import_history_cursor:slack:G1:C9");
  EXPECT_EQ(history_missing_key(key), "import_history_missing:slack:G1:C9");
}

// The size 12 and the message id "m1" are repeated in the JSON texts below, so they have to be
// changed together.
MissingFile missing(std::string name, MissingReason reason = MissingReason::not_in_export) {
  return MissingFile{.name = std::move(name), .size_bytes = 12, .message_id = "m1", .reason = reason};
}

// A report is either a pair of list and count, like [[],3], or an object with both fields. Field
// order does not matter and unknown fields are ignored. An absent field, a negative count or an
// unknown reason makes the whole report empty rather than partly read, and none of these is an
// error.
TEST(ImportHistoryCursor, StoredReportsReadInBothFormsAndAnythingElseIsEmpty) {
  const MissingReport one{.listed = {missing("a.png", MissingReason::too_large)}, .unlisted = 4};
  struct Case {
    std::string_view text;
    MissingReport report;
  };
  for (const Case& c : {
           Case{"[[],3]", MissingReport{.listed = {}, .unlisted = 3}},
           Case{"{}", MissingReport{}},
           Case{"not json", MissingReport{}},
           Case{R"({"listed":[]})", MissingReport{}},
           Case{R"({"listed":[],"unlisted":-1})", MissingReport{}},
           Case{R"({"listed":[{"name":"a","size_bytes":1,"message_id":"m","reason":"lost"}],"unlisted":0})",
                MissingReport{}},
           Case{R"({"other":1,"unlisted":4,"listed":[{"name":"a.png","size_bytes":12,"message_id":"m1",)"
                R"("reason":"too_large"}]})",
                one},
       }) {
    EXPECT_EQ(parse_missing_report(c.text), c.report) << c.text;
  }
  auto text = missing_report_text(one);
  ASSERT_TRUE(text);
  // Writing uses the object form, with listed before unlisted, and reading it back gives an equal
  // report.
  EXPECT_EQ(*text, R"({"listed":[{"name":"a.png","size_bytes":12,"message_id":"m1","reason":"too_large"}],)"
                   R"("unlisted":4})");
  EXPECT_EQ(parse_missing_report(*text), one);
}

// The list stops growing at kMissingReportListed entries. Each file after that only raises
// unlisted, so the total is still right although the further names are lost.
TEST(ImportHistoryCursor, AFullReportCountsFurtherFilesInUnlisted) {
  MissingReport report;
  for (std::size_t i = 0; i < kMissingReportListed; ++i) add_missing_file(report, missing("f" + std::to_string(i)));
  // This is a copy, taken before the two extra files, so it shows that the list neither grows nor
  // drops older entries to make room.
  const auto full = report.listed;
  add_missing_file(report, missing("one-more"));
  add_missing_file(report, missing("and-another"));
  EXPECT_EQ(report.listed, full);
  EXPECT_EQ(report.unlisted, 2u);
}

// Limits outside the range are moved to its nearest end instead of being refused: 0 becomes 1 and
// 500 becomes 200. A batch therefore has at least one message to work on.
TEST(ImportHistoryReplayRules, BatchSizeDefaultsToTwentyFiveAndStaysWithinOneAndTwoHundred) {
  EXPECT_EQ(history_batch_size(std::nullopt), 25u);
  EXPECT_EQ(history_batch_size(0), 1u);
  EXPECT_EQ(history_batch_size(7), 7u);
  EXPECT_EQ(history_batch_size(200), 200u);
  EXPECT_EQ(history_batch_size(500), 200u);
}

// An absent value and a JSON null both read as an empty map, which is a valid result. A value that
// is not text, or a list in place of the object, is refused as a whole.
TEST(ImportHistoryReplayRules, StandardEmojiAreAMapOfTexts) {
  EXPECT_TRUE(read_standard_emoji(nullptr)->empty());
  const nlohmann::ordered_json null_value = nullptr;
  EXPECT_TRUE(read_standard_emoji(&null_value)->empty());
  const nlohmann::ordered_json good = {{"smile", "😄"}, {"wave", "👋"}};
  EXPECT_EQ(read_standard_emoji(&good)->at("wave"), "👋");
  const nlohmann::ordered_json bad_value = {{"smile", 3}};
  EXPECT_FALSE(read_standard_emoji(&bad_value));
  const nlohmann::ordered_json list = nlohmann::ordered_json::array({"smile"});
  EXPECT_FALSE(read_standard_emoji(&list));
}

TEST(ImportHistoryMessage, DerivedIdsAreStableTimePrefixedAndCapped) {
  // The id has 26 characters: ten for the time and sixteen from a hash of the other inputs. Being
  // the same on every call is what lets a repeated replay recognise messages it has already
  // posted.
  const std::string id = import_message_id("telegram", "G", "C", "17", 1700000000000);
  EXPECT_EQ(id.size(), 26u);
  EXPECT_EQ(import_message_id("telegram", "G", "C", "17", 1700000000000), id);
  // The first ten characters are the time's: 1700000000000 ms is 01HF7YAT00 in Crockford base32.
  EXPECT_EQ(id.substr(0, 10), "01HF7YAT00");
  // Each variant changes one input or moves a letter between two, and keeps the time. The prefix
  // must then stay the same, so the difference has to come from the last sixteen characters.
  for (const auto& other : {import_message_id("slack", "G", "C", "17", 1700000000000),
                            import_message_id("telegram", "H", "C", "17", 1700000000000),
                            import_message_id("telegram", "G", "D", "17", 1700000000000),
                            import_message_id("telegram", "G", "C", "18", 1700000000000),
                            // The lengths are part of what is hashed: moving a letter across
                            // two texts changes the id.
                            import_message_id("telegram", "GC", "", "17", 1700000000000)}) {
    EXPECT_NE(other, id);
    EXPECT_EQ(other.substr(0, 10), id.substr(0, 10));
  }
  // Ten base32 characters hold 50 bits but the time is held to 48, so the first character goes no
  // higher than 7. The largest time, 281474976710655, gives 7ZZZZZZZZZ, and anything above it,
  // such as 1 << 50, gives the same prefix instead of overflowing.
  const std::string capped = import_message_id("telegram", "G", "C", "17", (std::int64_t{1} << 48) - 1);
  EXPECT_EQ(capped.substr(0, 10), "7ZZZZZZZZZ");
  EXPECT_EQ(import_message_id("telegram", "G", "C", "17", std::int64_t{1} << 50), capped);
  // The hashed part is the same for both times, so the time only affects the prefix.
  EXPECT_EQ(capped.substr(10), id.substr(10));
}

vi::ExportMessage message(std::string id, std::int64_t time, std::string text = "hi") {
  vi::ExportMessage m;
  m.id = std::move(id);
  m.timestamp_ms = time;
  m.content = std::move(text);
  m.author_id = "100";
  return m;
}

// A message taken from a thread is shown as "id@thread key", so one list comparison checks order,
// duplicates and thread membership.
std::vector<std::string> ids_of(const HistorySelection& selection) {
  std::vector<std::string> out;
  for (const auto& s : selection.messages) out.push_back(s.message->id + (s.thread_key ? "@" + *s.thread_key : ""));
  return out;
}

// Left out are a message of whitespace only, a system message and one whose id is not a usable
// Slack id. Whitespace with an attachment stays, because the file is still worth posting.
TEST(ImportHistoryMessage, TheSelectionKeepsVisibleMessagesOnceInTimeThenIdOrder) {
  vi::ParsedExport e;
  e.format = vi::ExportFormat::slack;
  vi::ExportChannel general;
  general.id = "C1";
  general.kind = vi::ChannelKind::of(vi::ChannelKind::text);
  auto blank = message("1.4", 4, " \t\n ");
  auto blank_with_file = message("1.5", 5, "  ");
  blank_with_file.attachments.push_back(vi::ExportAttachment{.id = "F", .file_name = "a.png"});
  auto joined = message("1.6", 6, "joined");
  joined.system_kind = "channel_join";
  auto root = message("1.3", 3, "root");
  // The list is deliberately out of order. "2.0" stands before "1.10" and both have the time 9, so
  // only the id can decide that "1.10" comes first.
  general.messages = {message("2.0", 9), root, blank, blank_with_file, joined, message("bad id", 1),
                      message("1.10", 9)};
  vi::ExportChannel thread;
  thread.id = "1.3";
  thread.parent_id = "C1";
  thread.kind = vi::ChannelKind::of(vi::ChannelKind::thread);
  // The thread repeats its root, as the channel already has it. Keeping the channel's copy leaves
  // the root without a thread key, so it is not posted as a reply to itself.
  thread.messages = {root, message("1.7", 7, "reply")};
  vi::ExportChannel other_thread = thread;
  // This thread holds the same messages but hangs below another channel, C2. The reply must still
  // come out with thread 1.3.
  other_thread.id = "9.9";
  other_thread.parent_id = "C2";
  // The channels are copied into the export here, so changes made to general or thread after this
  // line would not reach it.
  e.channels = {general, thread, other_thread};
  const auto selection = select_history_messages(e, e.channels[0], "slack");
  // The root appears in the channel and its thread; it is kept once (the channel's, met first).
  EXPECT_EQ(ids_of(selection), (std::vector<std::string>{"1.3", "1.5", "1.7@1.3", "1.10", "2.0"}));
  // The times cover replies in threads as well as channel messages, one entry for each selected
  // message. Replies and threads are resolved through this map later.
  EXPECT_EQ(selection.times.at("1.7"), 7);
  EXPECT_EQ(selection.times.size(), 5u);
}

// The context keeps pointers to times and people, not copies. Callers have to pass named maps that
// outlive it; a temporary would compile and leave the pointers dangling.
HistoryContext context_for(std::string source, const std::map<std::string, std::int64_t>& times,
                           const std::map<std::string, vi::ExportPerson>& people,
                           vi::ExportFormat format = vi::ExportFormat::telegram) {
  return HistoryContext{.source = std::move(source),
                        .group_id = "G",
                        .channel_id = "C",
                        .times = &times,
                        .custom_emoji = {},
                        .standard_emoji = {},
                        .people = &people,
                        .format = format};
}

// A derived id contains the time of the message it names, so a reply can only be linked if its
// target is in times. Here message 2 replies to 1, and the link is built with 1's time, 10, not
// with its own 20.
TEST(ImportHistoryMessage, ReplyAndThreadIdsOnlyNameOtherReplayedMessages) {
  const std::map<std::string, std::int64_t> times{{"1", 10}, {"2", 20}};
  const std::map<std::string, vi::ExportPerson> people;
  const auto context = context_for("telegram", times, people);
  auto m = message("2", 20);
  m.reply_to = "1";
  const SelectedMessage replying{.message = &m, .thread_key = std::string("1")};
  const auto ids = history_message_ids(context, replying);
  EXPECT_EQ(ids.id, import_message_id("telegram", "G", "C", "2", 20));
  EXPECT_EQ(ids.reply_id, import_message_id("telegram", "G", "C", "1", 10));
  EXPECT_EQ(ids.thread_id, import_message_id("telegram", "G", "C", "1", 10));
  m.reply_to = "3";  // not replayed: no local reply, but the origin still names it
  // The thread key is now the message's own id, which is how a thread's root looks. It gets no
  // thread id, since a message cannot be inside the thread it starts.
  const SelectedMessage own_thread{.message = &m, .thread_key = std::string("2")};
  const auto lone = history_message_ids(context, own_thread);
  EXPECT_EQ(lone.reply_id, std::nullopt);
  EXPECT_EQ(lone.thread_id, std::nullopt);
  const auto origin = history_message_origin(context, own_thread);
  // The origin records what the export said, so it keeps the reply to "3" although no posted
  // message matches it. The thread parent is dropped in both places.
  EXPECT_EQ(origin.reply_to, "3");
  EXPECT_EQ(origin.thread_parent, std::nullopt);
}

// A known shortcode is replaced and an unknown or unclosed one stays as written. In "time 10:30
// :smile:" the colon in the time must not use up the one that opens :smile:. Tone 3 is removed
// with its colons, while 7 is not a skin tone and stays as plain text.
TEST(ImportHistoryMessage, SlackSkinTonesAndShortcodesAreRewrittenOtherSourcesKeepTheirText) {
  const std::map<std::string, std::string> custom{{"partyparrot", "<:partyparrot:ab12>"}};
  const std::map<std::string, std::string> standard{{"smile", "😄"}, {"wave", "👋"}, {"thumbsup", "👍"}};
  struct Case {
    std::string_view text;
    std::string_view slack;
  };
  for (const Case& c : {Case{":thumbsup::skin-tone-3:", "👍"}, Case{":wave::skin-tone-7:", "👋:skin-tone-7:"},
                        Case{"hi :smile: there", "hi 😄 there"}, Case{"a:b", "a:b"}, Case{":nope:", ":nope:"},
                        Case{":partyparrot: :smile:", "<:partyparrot:ab12> 😄"}, Case{"::skin-tone-2", "::skin-tone-2"},
                        Case{"time 10:30 :smile:", "time 10:30 😄"}, Case{":smile", ":smile"}}) {
    const std::map<std::string, std::int64_t> times;
    const std::map<std::string, vi::ExportPerson> people;
    auto slack = context_for("slack", times, people, vi::ExportFormat::slack);
    slack.custom_emoji = custom;
    slack.standard_emoji = standard;
    // The copy keeps the emoji maps and the Slack format and changes only the source. That its
    // text stays untouched shows that the source decides about rewriting.
    auto telegram = slack;
    telegram.source = "telegram";
    const auto m = message("1", 1, std::string(c.text));
    EXPECT_EQ(history_message_text(slack, m, {}), c.slack) << c.text;
    EXPECT_EQ(history_message_text(telegram, m, {}), c.text) << c.text;
  }
  // Removing a tone leaves the shortcode before it whole, with both colons, so that it can still
  // be looked up afterwards.
  EXPECT_EQ(drop_skin_tones(":thumbsup::skin-tone-3:"), ":thumbsup:");
  EXPECT_EQ(drop_skin_tones(":wave::skin-tone-7:"), ":wave::skin-tone-7:");
}

// Lines are joined by newlines, and an empty text gets no blank line in front. The underscore in
// b_c.pdf is escaped so that it is not read as formatting.
TEST(ImportHistoryMessage, EachMissingFileGetsAnEscapedLine) {
  const std::map<std::string, std::int64_t> times;
  const std::map<std::string, vi::ExportPerson> people;
  const auto context = context_for("telegram", times, people);
  const std::vector<MissingFile> files{missing("a.png"), missing("b_c.pdf")};
  EXPECT_EQ(history_message_text(context, message("1", 1, "hello"), files),
            "hello\n[file not imported: a.png]\n[file not imported: b\\_c.pdf]");
  EXPECT_EQ(history_message_text(context, message("1", 1, ""), files),
            "[file not imported: a.png]\n[file not imported: b\\_c.pdf]");
}

// The key is the name used in the export and the value is the group's emoji with its content hash.
// The shortcode has to match exactly: the group's gone_2 does not serve for "gone", and the third
// entry was planned without a shortcode. Names left out of the map stay as plain shortcodes in the
// text.
TEST(ImportHistoryMessage, CustomEmojiMapOnlyHoldsShortcodesTheGroupHas) {
  std::vector<vi::PlannedEmoji> planned(3);
  planned[0].source_name = "party parrot";
  planned[0].shortcode = "party_parrot";
  planned[1].source_name = "gone";
  planned[1].shortcode = "gone";
  planned[2].source_name = "bad name";
  const std::vector<emoji::CustomEmoji> group{{.shortcode = "party_parrot", .content_hash = "abcd"},
                                              {.shortcode = "gone_2", .content_hash = "ef01"}};
  EXPECT_EQ(history_custom_emoji_map(planned, group),
            (std::map<std::string, std::string>{{"party parrot", "<:party_parrot:abcd>"}}));
}

// The display name comes first, then the name, then the source's placeholder. Control characters
// and outer spaces are removed before choosing, so a name made only of control characters counts
// as none. The username is kept only when it differs from the name shown: "ada" beside "Ada
// Lovelace", but nothing for "same" or "bob".
TEST(ImportHistoryMessage, AuthorsComeFromPeopleOrThePlaceholders) {
  std::map<std::string, vi::ExportPerson> people;
  people["100"] = vi::ExportPerson{.id = "100", .name = "ada", .display_name = std::string("Ada\x01 Lovelace ")};
  people["101"] = vi::ExportPerson{.id = "101", .name = "same", .display_name = std::string("same")};
  people["102"] = vi::ExportPerson{.id = "102", .name = "bob", .is_bot = true};
  people["103"] = vi::ExportPerson{.id = "103", .name = "\x02\x03"};
  const std::map<std::string, std::int64_t> times;
  struct Case {
    std::string source;
    vi::ExportFormat format;
    std::string author;
    std::string id;
    std::string name;
    std::optional<std::string> username;
    bool bot;
  };
  for (const Case& c : {
           Case{"telegram", vi::ExportFormat::telegram, "100", "100", "Ada Lovelace", "ada", false},
           Case{"telegram", vi::ExportFormat::telegram, "101", "101", "same", std::nullopt, false},
           Case{"telegram", vi::ExportFormat::telegram, "102", "102", "bob", std::nullopt, true},
           Case{"telegram", vi::ExportFormat::telegram, "103", "103", "Telegram user", std::nullopt, false},
           Case{"telegram", vi::ExportFormat::telegram, "999", "999", "Telegram user", std::nullopt, false},
           Case{"telegram", vi::ExportFormat::telegram, "user12", "0", "Telegram user", std::nullopt, false},
           Case{"slack", vi::ExportFormat::slack, "u-1", "UNKNOWN", "Slack user", std::nullopt, false},
           Case{"matrix", vi::ExportFormat::matrix, "nobody", "@unknown:invalid", "Matrix user", std::nullopt, false},
       }) {
    const auto context = context_for(c.source, times, people, c.format);
    // Slack message ids have the form "1.0" and the other sources here accept "5". The id has to
    // suit the source for the origin to pass the validation at the end of the loop.
    auto m = message(c.source == "slack" ? "1.0" : "5", 1);
    m.author_id = c.author;
    const auto origin = history_message_origin(context, SelectedMessage{.message = &m, .thread_key = {}});
    EXPECT_EQ(origin.author_id, c.id) << c.author;
    EXPECT_EQ(origin.author_name, c.name) << c.author;
    EXPECT_EQ(origin.author_username, c.username) << c.author;
    EXPECT_EQ(origin.author_is_bot, c.bot) << c.author;
    // The placeholders have to pass the same validation as real authors, or messages from unknown
    // people could not be stored with their origin.
    EXPECT_TRUE(app_manifest::validate_message_origin(origin)) << c.author;
  }
}

// Fractions are cut to milliseconds, so .123456 gives 123 and .5 gives 500. An offset is taken
// off: 23:13:20.250+01:00 is 22:13:20.250 UTC, or 1700000000250. Outer spaces and a plus are
// accepted. Zero, negative numbers, a dot without digits and exponents give no time.
TEST(ImportHistoryMessage, EditTextsReadAsRfc3339OrUnixSeconds) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> ms;
  };
  for (const Case& c : {Case{"1700000000", 1700000000000}, Case{"1700000000.123456", 1700000000123},
                        Case{"1700000000.5", 1700000000500}, Case{" +1700000000 ", 1700000000000},
                        Case{"2023-11-14T22:13:20Z", 1700000000000}, Case{"2023-11-14T23:13:20.250+01:00", 1700000000250},
                        Case{"0", std::nullopt}, Case{"abc", std::nullopt}, Case{"-5", std::nullopt},
                        Case{"1700000000.", std::nullopt}, Case{"17e9", std::nullopt}, Case{"", std::nullopt}}) {
    EXPECT_EQ(history_edit_time(c.text), c.ms) << c.text;
  }
}

// Of the eighteen reactions, ":" is dropped despite its count of 99, and so is the one with count
// 0. Sixteen remain and the twelve largest are kept, which cuts r4 to r1. Equal counts stay in the
// order of the export, so r9 comes before the heart.
TEST(ImportHistoryMessage, ReactionsAreOrderedByCountAndTheTwelveLargestKept) {
  const std::map<std::string, std::int64_t> times;
  const std::map<std::string, vi::ExportPerson> people;
  auto context = context_for("telegram", times, people);
  // Reaction names are looked up in the emoji map even for Telegram, although message texts from
  // that source are left alone.
  context.standard_emoji = {{"heart", "❤"}};
  auto m = message("5", 1);
  for (int count = 1; count <= 15; ++count)
    m.reactions.push_back(vi::ExportReaction{.emoji_name = "r" + std::to_string(count), .count = std::uint64_t(count)});
  m.reactions.push_back(vi::ExportReaction{.emoji_name = ":", .count = 99});
  m.reactions.push_back(vi::ExportReaction{.emoji_name = "zero", .count = 0});
  m.reactions.push_back(vi::ExportReaction{.emoji_name = "heart", .count = 9});  // ties with r9, after it
  const auto origin = history_message_origin(context, SelectedMessage{.message = &m, .thread_key = {}});
  std::vector<std::string> names;
  for (const auto& r : origin.reactions) names.push_back(r.name + "=" + std::to_string(r.count));
  EXPECT_EQ(names, (std::vector<std::string>{"r15=15", "r14=14", "r13=13", "r12=12", "r11=11", "r10=10", "r9=9",
                                             "❤=9", "r8=8", "r7=7", "r6=6", "r5=5"}));
}

// The encoded origin has an upper size, and reactions are what gives way to meet it. They are cut
// from the end, where the smallest counts are, while the reply stays.
TEST(ImportHistoryMessage, AnOriginTooLongLosesItsLastReactionsFirst) {
  const std::map<std::string, std::int64_t> times;
  const std::map<std::string, vi::ExportPerson> people;
  const auto context = context_for("telegram", times, people);
  auto m = message("5", 1);
  m.reply_to = "4";
  // Twelve names of 48 four-byte characters: about 2.5 KB of reactions.
  std::string wide;
  for (int i = 0; i < 48; ++i) wide += "😀";
  // The reactions are added from count 12 down to 1, so the order is already final and the entry
  // at index i must have the count 12 - i.
  for (int count = 12; count >= 1; --count) m.reactions.push_back({.emoji_name = wide, .count = std::uint64_t(count)});
  const auto origin = history_message_origin(context, SelectedMessage{.message = &m, .thread_key = {}});
  EXPECT_LE(app_manifest::encode_message_origin(origin).size(), app_manifest::kMaxOriginBytes);
  // Some reactions must remain and some must have been cut. Without both checks the loop below
  // could pass with nothing to compare, or without any trimming having happened.
  ASSERT_FALSE(origin.reactions.empty());
  ASSERT_LT(origin.reactions.size(), 12u);
  // The largest counts stay; the ones cut are from the end.
  for (std::size_t i = 0; i < origin.reactions.size(); ++i) EXPECT_EQ(origin.reactions[i].count, 12 - i);
  EXPECT_EQ(origin.reply_to, "4");
  // One more reaction would not have fit.
  auto longer = origin;
  // A one-digit count makes this the shortest entry possible with that name. If even this goes
  // over the limit, no more was cut than necessary.
  longer.reactions.push_back({.name = wide, .count = 1});
  EXPECT_GT(app_manifest::encode_message_origin(longer).size(), app_manifest::kMaxOriginBytes);
}

}  // namespace
}  // namespace venlox::engine::import
