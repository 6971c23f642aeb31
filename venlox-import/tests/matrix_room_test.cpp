// A Matrix room's events interpreted: state, edits, reactions, redactions, replies, threads,
// the kinds of message, attachments matched to media files, people and the time texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matrix_export_writer.hpp"
#include "venlox/import/matrix_export.hpp"

namespace venlox::import {
namespace {

using fixtures::mjson;
using fixtures::mx_decoded;
using fixtures::mx_event;
using fixtures::mx_member;
using fixtures::mx_text;

// Every test goes through here, so the events pass mx_decoded before interpret_matrix_room sees
// them. The last argument is the id used when no event supplies a room id; the fixtures normally
// give "!room:example.org", so "!fallback" should surface only in the test that takes the room id
// away.
MatrixRoom interpret(const std::vector<mjson>& events, const MatrixMediaIndex& media = {}, std::string_view name = "Room",
                     std::string_view topic = "") {
  return interpret_matrix_room(mx_decoded(events), name, topic, media, "!fallback");
}

// Returns the first message with the id as a pointer into the given vector, or null when there is
// none. The pointer is valid only as long as that vector, so callers keep the MatrixRoom in a
// named variable. Tests also use the null result to prove that an event yielded no message.
const ExportMessage* find_message(const std::vector<ExportMessage>& messages, std::string_view id) {
  for (const auto& m : messages) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// Builds the value of "m.relates_to". The entries of more are assigned last, so a "rel_type" or
// "event_id" among them would replace the one given as an argument.
mjson relates(const std::string& rel_type, const std::string& target, mjson more = mjson::object()) {
  mjson out = {{"rel_type", rel_type}, {"event_id", target}};
  for (auto& [key, value] : more.items()) out[key] = value;
  return out;
}

// The outer body "* edited" stands for the text that clients without edit support display. No test
// expects it in a result, so an interpreter that read the outer body instead of "m.new_content"
// would be caught. new_content may be any JSON value, which lets a test pass a malformed one.
mjson edit_of(const std::string& id, const std::string& sender, std::uint64_t ts, const std::string& target, mjson new_content) {
  return mx_event(id, sender, ts, "m.room.message",
                  {{"msgtype", "m.text"}, {"body", "* edited"}, {"m.new_content", std::move(new_content)},
                   {"m.relates_to", relates("m.replace", target)}});
}

// The reacted-to event and the key both sit inside "m.relates_to"; the reaction's own id matters
// only as the target of a later redaction.
mjson reaction(const std::string& id, const std::string& sender, std::uint64_t ts, const std::string& target,
               const std::string& key) {
  return mx_event(id, sender, ts, "m.reaction", {{"m.relates_to", relates("m.annotation", target, {{"key", key}})}});
}

// Milliseconds since 1970 split into whole days and a remainder: 951868799999 is 11016 days and
// 86399999 ms, hence 23:59:59.999, and one millisecond more starts day 11017, 1 March 2000. The
// cases sit on both sides of such borders, where a wrong leap rule or rounding would show.
TEST(MatrixRoom, WritesTimesAsProlepticGregorianDates) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951868799999, "2000-02-29T23:59:59.999Z"},  // 2000 is a leap year (divisible by 400)
      {951868800000, "2000-03-01T00:00:00.000Z"},
      {1709164800000, "2024-02-29T00:00:00.000Z"},
      {4107456000000, "2100-02-28T00:00:00.000Z"},  // 2100 is not: one day later is 1 March
      {4107542400000, "2100-03-01T00:00:00.000Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {1700000000123, "2023-11-14T22:13:20.123Z"},
      {253402300800000, "10000-01-01T00:00:00.000Z"},
  };
  // The last case is one millisecond after the end of 9999: the year grows to five digits and is
  // neither cut nor wrapped. Text comparison of times therefore stops matching time order from
  // there on.
  for (const auto& [millis, text] : cases) EXPECT_EQ(matrix_time_text(millis), text) << millis;
}

// Both functions must arrive at the same key, because a media file is found by looking up the key
// of the event's id. From the id only ASCII letters and digits remain: "$Ab-9:x" becomes "Ab9x",
// and the two bytes of the accented letter and the underscore vanish from the second id.
TEST(MatrixRoom, KeysMatchEventIdsToMediaFileNames) {
  EXPECT_EQ(media_key_from_event_id("$Ab-9:x"), "Ab9x");
  EXPECT_EQ(media_key_from_event_id("$\xC3\xA9z_1"), "z1");
  // The name is cut at its first dot, not its last, so "abc123.tar.gz" gives "abc123". A copy
  // counter such as "_(2)" is dropped as well, while an ordinary underscore as in "a_b.png" stays.
  const std::pair<std::string_view, std::string_view> names[] = {
      {"abc123.png", "abc123"}, {"abc123.tar.gz", "abc123"}, {"abc123_(2).png", "abc123"},
      {"abc123", "abc123"},     {".hidden", ""},             {"a_b.png", "a_b"},
  };
  for (const auto& [name, key] : names) EXPECT_EQ(media_key_from_file_name(name), key) << name;
}

// Candidates are tried in the order "body", "org.matrix.msc1767.text", "m.text". In an array only
// the first entry is looked at: when that one has no body the result is nullopt, even though the
// second entry has a text. A value that is no object, such as the bare string "plain", gives
// nullopt too.
TEST(MatrixRoom, ReadsExtensibleTextsInTheirOrder) {
  const std::pair<mjson, std::optional<std::string>> cases[] = {
      {{{"body", "b"}, {"org.matrix.msc1767.text", "t"}}, "b"},
      {{{"body", ""}, {"org.matrix.msc1767.text", "t"}, {"m.text", "m"}}, "t"},
      {{{"m.text", "m"}}, "m"},
      {{{"m.text", mjson::array({{{"body", "first"}}, {{"body", "second"}}})}}, "first"},
      {{{"m.text", mjson::array({{{"mimetype", "text/html"}}, {{"body", "second"}}})}}, std::nullopt},
      {{{"m.text", mjson::array()}}, std::nullopt},
      {"plain", std::nullopt},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(extensible_text(value), text) << value.dump();
}

// The edits of "$a" are listed with the 3000 one before the 2000 one, so taking the last in the
// list would give "second". The edit by @bob:x is the newest at 4000, so choosing by time before
// checking the sender would pick a foreign edit and lose the valid one.
TEST(MatrixRoom, AppliesTheLatestEditOfTheSenderOnly) {
  const MatrixRoom room = interpret({
      mx_text("$a", "@alice:x", 1000, "first"),
      edit_of("$e2", "@alice:x", 3000, "$a", {{"msgtype", "m.text"}, {"body", "third *time*"}}),
      edit_of("$e1", "@alice:x", 2000, "$a", {{"msgtype", "m.text"}, {"body", "second"}}),
      edit_of("$e3", "@bob:x", 4000, "$a", {{"msgtype", "m.text"}, {"body", "not yours"}}),
      mx_text("$b", "@alice:x", 1100, "kept"),
      edit_of("$e4", "@bob:x", 4000, "$b", {{"msgtype", "m.text"}, {"body", "not yours"}}),
      mx_text("$c", "@alice:x", 1200, "text stays"),
      edit_of("$e5", "@alice:x", 4000, "$c", "a string"),
      mx_event("$d", "@alice:x", 1300, "m.room.message", {{"msgtype", "m.text"}, {"body", "summary"}},
               {{"unsigned", {{"m.relations", {{"m.replace", {{"origin_server_ts", 5000}}}}}}}}),
      edit_of("$e6", "@alice:x", 6000, "$missing", {{"body", "nothing to edit"}}),
  });
  // Four originals remain: edits are no messages themselves, and the edit of "$missing" has
  // nothing to attach to and does not create a message.
  ASSERT_EQ(room.room.messages.size(), 4u);
  const ExportMessage* a = find_message(room.room.messages, "$a");
  ASSERT_NE(a, nullptr);
  // The new text passes through the same escaping as an original one, so the asterisks of a plain
  // body come out as literal characters and not as emphasis.
  EXPECT_EQ(a->content, "third \\*time\\*");
  // The edit time is the winning edit's own 3000 ms, while sent_at keeps the 1000 ms of the
  // original, so the message holds its place in the history.
  EXPECT_EQ(a->edited_at, "1970-01-01T00:00:03.000Z");
  EXPECT_EQ(a->sent_at, "1970-01-01T00:00:01.000Z");
  const ExportMessage* b = find_message(room.room.messages, "$b");
  EXPECT_EQ(b->content, "kept");
  EXPECT_EQ(b->edited_at, std::nullopt);
  // The new content of "$e5" is a string and no object. Such an edit is ignored as a whole:
  // neither the text nor the edit time changes.
  EXPECT_EQ(find_message(room.room.messages, "$c")->content, "text stays");
  EXPECT_EQ(find_message(room.room.messages, "$c")->edited_at, std::nullopt);
  // No edit event for "$d" is present; the 5000 ms come from the "m.replace" summary under
  // "unsigned". An edit can thus be known by its time alone.
  EXPECT_EQ(find_message(room.room.messages, "$d")->edited_at, "1970-01-01T00:00:05.000Z");
}

// Reactions reach a message by two ways, as events of their own and as counts summarised under
// "unsigned". The two can describe the same reactions, so they must not simply be added up.
TEST(MatrixRoom, CountsReactionsFromEventsAndSummaries) {
  // Wraps the items into the shape of the "unsigned" member: relations, then "m.annotation", then
  // "chunk".
  const auto chunk = [](mjson items) { return mjson{{"m.relations", {{"m.annotation", {{"chunk", std::move(items)}}}}}}; };
  const MatrixRoom room = interpret({
      mx_event("$m", "@alice:x", 1, "m.room.message", {{"body", "hi"}}),
      reaction("$r1", "@bob:x", 2, "$m", "+1"),
      reaction("$r2", "@bob:x", 3, "$m", "+1"),
      reaction("$r3", "@carol:x", 4, "$m", "+1"),
      mx_event("$n", "@alice:x", 5, "m.room.message", {{"body", "summarised"}},
               {{"unsigned", chunk(mjson::array({{{"key", "+1"}, {"count", 5}}, {{"key", "zero"}, {"count", 0}},
                                                 {{"key", ""}, {"count", 3}}, {{"key", "neg"}, {"count", -1}}, "junk"}))}}),
      reaction("$r4", "@bob:x", 6, "$n", "+1"),
      reaction("$r5", "@carol:x", 7, "$n", "+1"),
      mx_event("$o", "@alice:x", 8, "m.room.message", {{"body", "ordered"}},
               {{"unsigned", chunk(mjson::array({{{"key", "b"}, {"count", 1}}, {{"key", "a"}, {"count", 3}},
                                                 {{"key", "a2"}, {"count", 1}}}))}}),
      reaction("$r6", "@bob:x", 9, "$o", "gone"),
      mx_event("$x1", "@alice:x", 10, "m.room.redaction", mjson::object(), {{"redacts", "$r6"}}),
      reaction("$r7", "@bob:x", 11, "$m", "late"),
      mx_event("$x2", "@alice:x", 12, "m.room.redaction", {{"redacts", "$r7"}}),
  });
  // Returns a copy of the message's reactions and dereferences the lookup unchecked, so it may
  // only be asked for ids that yield a message.
  const auto reactions = [&](std::string_view id) { return find_message(room.room.messages, id)->reactions; };
  // @bob:x sent "+1" twice but counts once, and with @carol:x that makes 2. The "late" reaction is
  // gone because "$x2" redacts it; there the target stands in the content, whereas "$x1" has it at
  // the top level of the event. Both places are read.
  EXPECT_EQ(reactions("$m"), (std::vector<ExportReaction>{{"+1", std::nullopt, 2}}));
  // The summary says 5 and two events are present: the result is 5, not 7. The chunk's entries
  // with a count of zero or below, and the one that is no object, are left out without harming the
  // valid one.
  EXPECT_EQ(reactions("$n"), (std::vector<ExportReaction>{{"+1", std::nullopt, 5}}));
  // The order is by count, highest first, and then by key: "a" with 3 leads, then "a2" before "b"
  // with 1 each, although the chunk lists "b" first. The redacted "gone" does not appear.
  EXPECT_EQ(reactions("$o"), (std::vector<ExportReaction>{{"a", std::nullopt, 3}, {"a2", std::nullopt, 1}, {"b", std::nullopt, 1}}));
  // Reactions and redactions are no messages themselves.
  EXPECT_EQ(room.room.messages.size(), 3u);
}

// Covers both signs of a redaction: a separate redaction event, and a "redacted_because" on the
// event itself. A null there does not count, so testing merely whether the member exists would
// wrongly drop "$c". State events are redacted the same way: the join "$d" leaves no system
// message.
TEST(MatrixRoom, LeavesRedactedMessagesOut) {
  const MatrixRoom room = interpret({
      mx_text("$a", "@alice:x", 1, "by event"),
      mx_event("$x", "@alice:x", 2, "m.room.redaction", mjson::object(), {{"redacts", "$a"}}),
      mx_event("$b", "@alice:x", 3, "m.room.message", {{"body", "by unsigned"}}, {{"unsigned", {{"redacted_because", mjson::object()}}}}),
      mx_event("$c", "@alice:x", 4, "m.room.message", {{"body", "null is no redaction"}}, {{"unsigned", {{"redacted_because", nullptr}}}}),
      mx_event("$d", "@alice:x", 5, "m.room.member", {{"membership", "join"}}, {{"state_key", "@alice:x"}}),
      mx_event("$y", "@alice:x", 6, "m.room.redaction", {{"redacts", "$d"}}),
  });
  ASSERT_EQ(room.room.messages.size(), 1u);
  EXPECT_EQ(room.room.messages[0].id, "$c");
}

// A threaded message leaves the room's list and goes to the thread of its root; the root itself
// stays in the room. The thread is made from the replies, so it exists even when the root is blank
// or absent.
TEST(MatrixRoom, PlacesThreadRepliesAndNamesThreads) {
  const std::string fifty(50, 'w');
  const MatrixRoom room = interpret({
      mx_text("$root1", "@alice:x", 1, "a_b *c*\nmore"),
      mx_text("$root2", "@alice:x", 2, fifty),
      mx_text("$root3", "@alice:x", 3, "   \n"),
      mx_text("$t1", "@bob:x", 10, "falls back",
              {{"m.relates_to", relates("m.thread", "$root1", {{"is_falling_back", true}, {"m.in_reply_to", {{"event_id", "$root1"}}}})}}),
      mx_text("$t2", "@bob:x", 11, "real reply",
              {{"m.relates_to", relates("m.thread", "$root1", {{"is_falling_back", false}, {"m.in_reply_to", {{"event_id", "$t1"}}}})}}),
      mx_text("$t3", "@bob:x", 12, "in two", {{"m.relates_to", relates("m.thread", "$root2")}}),
      mx_text("$t4", "@bob:x", 13, "root missing", {{"m.relates_to", relates("m.thread", "$gone")}}),
      mx_text("$t5", "@bob:x", 14, "blank root", {{"m.relates_to", relates("m.thread", "$root3")}}),
      mx_text("$plain", "@bob:x", 15, "> quoted\n\nanswer", {{"m.relates_to", {{"m.in_reply_to", {{"event_id", "$root1"}}}}}}),
  });
  // "$root3" is white space only and yields nothing; the thread is still made.
  ASSERT_EQ(room.room.messages.size(), 3u);
  // Index 2 is "$plain", after the two roots that have text. Its reply has no "rel_type", so it
  // stays in the room, and the quoted lines that precede the answer are removed because reply_to
  // already carries the reference.
  EXPECT_EQ(room.room.messages[2].reply_to, "$root1");
  EXPECT_EQ(room.room.messages[2].content, "answer");
  ASSERT_EQ(room.threads.size(), 4u);
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& t : room.threads) {
    names.emplace_back(t.id, t.name);
    EXPECT_EQ(t.parent_id, "!room:example.org");
    EXPECT_EQ(t.kind, ChannelKind::of(ChannelKind::thread));
  }
  // The threads come ordered by root id, which puts "$gone" first. A name is the root's first
  // line, unescaped, cut to 40 characters: the 50 of "$root2" become 40. Roots that are blank or
  // absent give "Thread".
  EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{
                       {"$gone", "Thread"}, {"$root1", "a_b *c*"}, {"$root2", std::string(40, 'w')}, {"$root3", "Thread"}}));
  const auto& first = room.threads[1].messages;
  ASSERT_EQ(first.size(), 2u);
  // With "is_falling_back" true the reply target is only there for clients without threads, so it
  // is no real reply. With false, "$t2" keeps its reply to "$t1".
  EXPECT_EQ(first[0].reply_to, std::nullopt);
  EXPECT_EQ(first[1].reply_to, "$t1");
  // Membership in a thread shows by the list a message stands in; thread_root stays unset.
  EXPECT_EQ(first[0].thread_root, std::nullopt);
}

// One room holds an example of each kind, so a case can be added without disturbing the others:
// the checks look messages up by id and not by position.
TEST(MatrixRoom, TurnsEachKindOfEventIntoItsMessage) {
  // The keys are what media_key_from_event_id makes of "$img1" and "$img2"; the number beside each
  // file is its size.
  const MatrixMediaIndex media = {
      {"img1", {LocalMedia{"/m/images/img1.png"}, 2000}},
      {"img2", {LocalMedia{"/m/images/img2_(1).png"}, 2000}},
  };
  const std::string long_text(40000, 'y');
  const MatrixRoom room = interpret(
      {
          mx_member("@alice:x", 0, "join", "Alice *A*"),
          mx_event("$enc", "@alice:x", 1, "m.room.encrypted", {{"algorithm", "m.megolm.v1.aes-sha2"}}),
          mx_event("$bad", "@alice:x", 2, "m.room.message", {{"msgtype", "m.bad.encrypted"}, {"body", "x"}}),
          mx_event("$ver", "@alice:x", 3, "m.room.message", {{"msgtype", "m.key.verification.request"}, {"body", "v"}}),
          mx_event("$emote", "@alice:x", 4, "m.room.message", {{"msgtype", "m.emote"}, {"body", "waves *hi*"}}),
          mx_event("$emote2", "@nobody_x:x", 5, "m.room.message", {{"msgtype", "m.emote"}, {"body", "sits"}}),
          mx_event("$loc", "@alice:x", 6, "m.room.message", {{"msgtype", "m.location"}, {"body", " Big *Ben* "}, {"geo_uri", "geo:51.5,-0.1"}}),
          mx_event("$loc2", "@alice:x", 7, "m.room.message", {{"msgtype", "m.location"}, {"body", "here_*"}}),
          mx_event("$img1", "@alice:x", 8, "m.room.message",
                   {{"msgtype", "m.image"}, {"body", "a.png"}, {"filename", "a.png"}, {"info", {{"size", 1500}}}}),
          mx_event("$img2", "@alice:x", 9, "m.room.message",
                   {{"msgtype", "m.image"}, {"body", "look at this"}, {"filename", " a.png "}, {"info", {{"size", 3000}}},
                    {"format", "org.matrix.custom.html"}, {"formatted_body", "<b>look</b> at this"}}),
          mx_event("$file", "@alice:x", 10, "m.room.message", {{"msgtype", "m.file"}, {"body", "doc.pdf"}}),
          mx_event("$enc_file", "@alice:x", 11, "m.room.message",
                   {{"msgtype", "m.video"}, {"body", ""}, {"file", {{"url", "mxc://x/enc"}}}, {"info", {{"size", 7}}}}),
          mx_event("$url_file", "@alice:x", 12, "m.room.message", {{"msgtype", "m.audio"}, {"body", "a.ogg"}, {"url", "mxc://x/a"}}),
          mx_event("$stk", "@alice:x", 13, "m.sticker", {{"body", "a sticker"}, {"filename", "s.png"}, {"url", "mxc://x/s"}}),
          mx_event("$poll1", "@alice:x", 14, "org.matrix.msc3381.poll.start",
                   {{"org.matrix.msc3381.poll.start",
                     {{"question", {{"m.text", mjson::array({{{"body", "Lunch?"}}})}}},
                      {"answers", mjson::array({{{"m.text", " Pizza "}}, {{"body", "Soup"}}, {{"id", "no text"}}})}}}}),
          mx_event("$poll2", "@alice:x", 15, "m.poll.start",
                   {{"m.poll.start", {{"question", {{"org.matrix.msc1767.text", "Where_to *go*?"}}}, {"answers", "none"}}}}),
          mx_event("$poll3", "@alice:x", 16, "m.poll.start", {{"m.poll.start", {{"answers", mjson::array()}}}}),
          mx_event("$poll4", "@alice:x", 17, "m.poll.start", {{"body", "Fallback?"}, {"m.poll.start", {{"question", "x"}}}}),
          mx_event("$blank", "@alice:x", 18, "m.room.message", {{"msgtype", "m.text"}, {"body", " \n\t\u3000"}}),
          mx_event("$long", "@alice:x", 19, "m.room.message", {{"msgtype", "m.text"}, {"body", long_text}}),
          mx_event("$topic", "@alice:x", 20, "m.room.topic", {{"topic", "t"}}, {{"state_key", ""}}),
          mx_event("$mention", "@alice:x", 21, "m.room.message",
                   {{"body", "hi"}, {"m.mentions", {{"user_ids", mjson::array({"@bob:x", 5, "@carol:x"})}}}}),
      },
      media);
  const auto& messages = room.room.messages;
  // Gives a copy, and an empty message when the id is missing. The failure is recorded with its
  // id, and the remaining checks still run instead of stopping at a null pointer.
  const auto get = [&](std::string_view id) {
    const ExportMessage* m = find_message(messages, id);
    EXPECT_NE(m, nullptr) << id;
    return m ? *m : ExportMessage{};
  };
  // The id is one the mx_member fixture builds from the user and the time: "@alice:x" and 0.
  EXPECT_EQ(get("$member-@alice:x0").system_kind, "m.room.member");
  EXPECT_EQ(get("$enc").system_kind, "m.room.encrypted");
  // A message whose decryption failed is reported under the same kind as one that is still
  // encrypted.
  EXPECT_EQ(get("$bad").system_kind, "m.room.encrypted");
  EXPECT_EQ(get("$bad").content, "");
  EXPECT_EQ(get("$ver").system_kind, "m.key.verification.request");
  EXPECT_EQ(get("$topic").system_kind, "m.room.topic");
  // The sender's name is taken from the member event and escaped like the text, and the leading
  // asterisk is escaped so that it cannot open a list or emphasis. A sender without a display name
  // appears by user id.
  EXPECT_EQ(get("$emote").content, "\\* Alice \\*A\\* waves \\*hi\\*");
  EXPECT_EQ(get("$emote2").content, "\\* @nobody_x:x sits");
  // The label is trimmed and the geo address follows in brackets; without a "geo_uri" the label
  // stands alone.
  EXPECT_EQ(get("$loc").content, "Big \\*Ben\\* (geo:51.5,-0.1)");
  // The underscore is escaped here, before an asterisk, but not between letters as in
  // "@nobody_x:x" or "Where_to".
  EXPECT_EQ(get("$loc2").content, "here\\_\\*");
  // The size is the larger of the declared one and the file's: 1500 against 2000 gives 2000 here,
  // and 3000 against 2000 gives 3000 for "$img2".
  const std::vector<ExportAttachment> image1 = {{"$img1", "a.png", LocalMedia{"/m/images/img1.png"}, 2000}};
  EXPECT_EQ(get("$img1").attachments, image1);
  EXPECT_EQ(get("$img1").content, "");
  const std::vector<ExportAttachment> image2 = {{"$img2", "a.png", LocalMedia{"/m/images/img2_(1).png"}, 3000}};
  EXPECT_EQ(get("$img2").attachments, image2);
  // The body differs from the file name, so it is a caption and is kept, taken from the HTML form
  // and turned into Markdown.
  EXPECT_EQ(get("$img2").content, "**look** at this");
  // Without a "filename" the body names the file. Nothing matches in the media index, so the
  // attachment is remote, with size 0 when none is declared.
  EXPECT_EQ(get("$file").attachments, (std::vector<ExportAttachment>{{"$file", "doc.pdf", RemoteMedia{""}, 0}}));
  // Encrypted media carry their address in "file.url" instead of "url". With no usable name the
  // attachment is called "file".
  EXPECT_EQ(get("$enc_file").attachments, (std::vector<ExportAttachment>{{"$enc_file", "file", RemoteMedia{"mxc://x/enc"}, 7}}));
  EXPECT_EQ(get("$url_file").attachments, (std::vector<ExportAttachment>{{"$url_file", "a.ogg", RemoteMedia{"mxc://x/a"}, 0}}));
  // A sticker becomes an attachment like any other; its body is a description and not a caption.
  EXPECT_EQ(get("$stk").attachments, (std::vector<ExportAttachment>{{"$stk", "s.png", RemoteMedia{"mxc://x/s"}, 0}}));
  EXPECT_EQ(get("$stk").content, "");
  // Answers may carry their text as "m.text" or "body" and are trimmed; the third has neither and
  // is dropped.
  EXPECT_EQ(get("$poll1").content, "Poll: Lunch?\n- Pizza\n- Soup");
  // "answers" is a string here and no array, so the question stands alone.
  EXPECT_EQ(get("$poll2").content, "Poll: Where_to \\*go\\*?");
  // A poll with neither a question nor a body has nothing to show and yields no message. "$poll4"
  // has an unusable question too, but its event body takes over.
  EXPECT_EQ(find_message(messages, "$poll3"), nullptr);
  EXPECT_EQ(get("$poll4").content, "Poll: Fallback?");
  // The ideographic space U+3000 counts as white space as well, so trimming ASCII blanks alone
  // would let this message through.
  EXPECT_EQ(find_message(messages, "$blank"), nullptr);
  // 40000 characters are cut to 32000, and the ellipsis comes on top of these.
  EXPECT_EQ(get("$long").content, std::string(32000, 'y') + "\u2026");
  EXPECT_EQ(get("$mention").mentions, (std::vector<std::string>{"@bob:x", "@carol:x"}));
  for (const auto& m : messages) {
    EXPECT_TRUE(m.stickers.empty());
    EXPECT_EQ(m.embeds, 0u);
  }
}

// The lookup works alike for media inside an archive, where the location is the archive plus an
// entry. The file's 10 beats the declared 4, the reverse of "$img2" above.
TEST(MatrixRoom, MatchesStickersInArchivesAndKeepsTheLargerSize) {
  const MatrixMediaIndex media = {{"stk", {ArchivedMedia{"/m/e.zip", "r/stickers/stk.png"}, 10}}};
  const MatrixRoom room = interpret({mx_event("$stk", "@a:x", 1, "m.sticker", {{"body", "s"}, {"info", {{"size", 4}}}})}, media);
  ASSERT_EQ(room.room.messages.size(), 1u);
  EXPECT_EQ(room.room.messages[0].attachments,
            (std::vector<ExportAttachment>{{"$stk", "s", ArchivedMedia{"/m/e.zip", "r/stickers/stk.png"}, 10}}));
}

// People come from member events and from authors. For a member event the state key says whom it
// concerns, not the sender: "@b:x" sends the one that makes "@c:x" a member called Carl. Later
// events override earlier ones, as with the leave of "@d:x".
TEST(MatrixRoom, ReadsPeopleMembershipsAdminsAndRoomState) {
  const MatrixRoom room = interpret(
      {
          mx_member("@a:x", 1, "join", "Ann"),
          mx_event("$m2", "@b:x", 2, "m.room.member", {{"membership", "join"}, {"displayname", "Carl"}}, {{"state_key", "@c:x"}}),
          mx_member("@d:x", 3, "join"),
          mx_member("@d:x", 4, "leave"),
          mx_member("@e:x", 5, "join", "@e:x"),
          mx_event("$m6", "@a:x", 6, "m.room.member", {{"membership", "join"}, {"displayname", "Ann Again"}}, {{"state_key", "@a:x"}}),
          mx_event("$pl", "@a:x", 7, "m.room.power_levels", {{"users", {{"@a:x", 100}, {"@b:x", 50}, {"@c:x", 100.0}, {"@e:x", "100"}}}}),
          mx_event("$jr", "@a:x", 8, "m.room.join_rules", {{"join_rule", "invite"}}),
          mx_event("$pin", "@a:x", 9, "m.room.pinned_events", {{"pinned", mjson::array({"$msg", 7})}}),
          mx_text("$msg", "@d:x", 10, "from a leaver"),
          mx_text("$bridge", "bridge-bot", 11, "no @"),
          mx_text("$thr", "@f:x", 12, "in thread", {{"m.relates_to", relates("m.thread", "$msg")}}),
      },
      {}, "  My Room  ", "  about  ");
  std::vector<std::string> ids;
  // The people are keyed by id, so this order is sorted. "bridge-bot" wrote a message but is no
  // Matrix user id, having no "@", and is not listed.
  for (const auto& [id, person] : room.people) ids.push_back(id);
  // "@b:x" wrote the member event about "@c:x": an author, though never a member.
  EXPECT_EQ(ids, (std::vector<std::string>{"@a:x", "@b:x", "@c:x", "@d:x", "@e:x", "@f:x"}));
  EXPECT_FALSE(room.people.at("@b:x").is_active);
  EXPECT_FALSE(room.people.at("@b:x").is_admin);
  const ExportPerson& a = room.people.at("@a:x");
  EXPECT_EQ(a.name, "@a:x");
  // The second member event replaces the display name of the first; name stays the user id.
  EXPECT_EQ(a.display_name, "Ann Again");
  EXPECT_TRUE(a.is_active);
  EXPECT_TRUE(a.is_admin);
  EXPECT_EQ(room.people.at("@c:x").display_name, "Carl");
  EXPECT_FALSE(room.people.at("@c:x").is_admin);  // 100.0 is no integer level
  // Someone who left stays listed, since messages refer to the author, but is no longer active.
  EXPECT_FALSE(room.people.at("@d:x").is_active);
  // A display name equal to the user id says nothing new and is treated as none.
  EXPECT_EQ(room.people.at("@e:x").display_name, std::nullopt);
  // "@f:x" is known only from a message in a thread, so authors are gathered from threads too.
  EXPECT_FALSE(room.people.at("@f:x").is_active);
  // Only those whose latest membership is a join: "@d:x" left, and "@b:x" and "@f:x" never joined.
  EXPECT_EQ(room.room.member_ids, (std::vector<std::string>{"@a:x", "@c:x", "@e:x"}));
  EXPECT_EQ(room.room.id, "!room:example.org");
  EXPECT_EQ(room.room.name, "My Room");
  EXPECT_EQ(room.room.topic, "about");
  EXPECT_TRUE(room.room.is_private);
  EXPECT_EQ(room.room.kind, ChannelKind::of(ChannelKind::text));
  const ExportMessage* pinned = find_message(room.room.messages, "$msg");
  ASSERT_NE(pinned, nullptr);
  // The number 7 in the pinned list is passed over and does not spoil the valid id beside it.
  EXPECT_TRUE(pinned->pinned);
  EXPECT_EQ(room.threads.at(0).name, "from a leaver");

  // A later power-levels event without "users" leaves no admins; a public room is not private.
  const MatrixRoom later = interpret({
      mx_event("$pl1", "@a:x", 1, "m.room.power_levels", {{"users", {{"@a:x", 100}}}}),
      mx_event("$jr", "@a:x", 2, "m.room.join_rules", {{"join_rule", "public"}}),
      mx_event("$pl2", "@a:x", 3, "m.room.power_levels", {{"ban", 50}}),
      mx_text("$m", "@a:x", 4, "hello"),
  }, {}, " ");
  EXPECT_FALSE(later.people.at("@a:x").is_admin);
  EXPECT_FALSE(later.room.is_private);
  // A name of white space only counts as no name, and the room id takes its place.
  EXPECT_EQ(later.room.name, "!room:example.org");
  EXPECT_EQ(later.room.topic, std::nullopt);
}

// The single event's room id is overwritten, so no event supplies one and the id passed by
// interpret is used. The room name is given separately and is unaffected.
TEST(MatrixRoom, FallsBackToTheFileStemForTheRoomId) {
  mjson event = mx_text("$m", "@a:x", 1, "hi");
  event["room_id"] = "";
  const MatrixRoom room = interpret({event});
  EXPECT_EQ(room.room.id, "!fallback");
  EXPECT_EQ(room.room.name, "Room");
}

}  // namespace
}  // namespace venlox::import
