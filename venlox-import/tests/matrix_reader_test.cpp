// Reading Matrix room exports from files, folders and ZIPs: which "export.json" is read, how
// events are decoded and ordered, which media files are indexed, and how several exports
// become one export with their warnings.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "matrix_export_writer.hpp"
#include "scratch_dir.hpp"
#include "venlox/import/export_loading.hpp"
#include "venlox/import/matrix_export.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::import {
namespace {

namespace fs = std::filesystem;
using fixtures::mjson;
using fixtures::mx_event;
using fixtures::mx_export;
using fixtures::mx_member;
using fixtures::mx_text;

// Builds the text of one room's export, with every object event stamped with the room's id. A join
// of "@a:x" as "Ann" goes first, so even a room without further events names its id and has one
// named person.
std::string room_json(const std::string& room_id, const std::string& name, std::vector<mjson> events = {}) {
  for (auto& event : events) {
    // Events that are no objects, such as the bare 7 used in the joining test, must pass through
    // untouched: setting a key on a JSON number throws.
    if (event.is_object()) event["room_id"] = room_id;
  }
  // The join is inserted after the loop, so it has no room id yet and is stamped on its own,
  // through front().
  events.insert(events.begin(), mx_member("@a:x", 1, "join", "Ann"));
  events.front()["room_id"] = room_id;
  return mx_export(name, "", events);
}

// Ids in the order the importer left the messages, so one comparison checks both which events were
// kept and how they were sorted.
std::vector<std::string> message_ids(const ExportChannel& channel) {
  std::vector<std::string> out;
  for (const auto& m : channel.messages) out.push_back(m.id);
  return out;
}

class MatrixReader : public ::testing::Test {
 protected:
  void SetUp() override { root_ = testing::scratch_dir("import", "matrix-reader"); }
  // Without a name the result is named by the rooms themselves. Tests that expect a failure call
  // error() on the result directly, so they hold only while the read does fail.
  std::expected<ParsedExport, std::string> read(const std::vector<fs::path>& paths, std::optional<std::string> name = std::nullopt) {
    return import_matrix_export(paths, name);
  }
  fs::path root_;
};

// Depth is compared before archive order: in "top" the nested export comes first in the archive,
// yet the one at the root is read.
TEST_F(MatrixReader, ChoosesTheShallowestExportJsonInAZip) {
  struct Case {
    std::string name;
    fixtures::SlackFiles files;
    std::string expected;  // the room read, or the path's failure
  };
  // "myexport.json" ends in the wanted name but is another file name, so the match has to be on
  // the whole last component of the entry.
  const Case cases[] = {
      {"top", {{"a/export.json", room_json("!a:x", "in a")}, {"export.json", room_json("!top:x", "top")}}, "top"},
      {"a-first", {{"a/export.json", room_json("!a:x", "in a")}, {"b/export.json", room_json("!b:x", "in b")}}, "in a"},
      // Equally deep: the archive's order decides, not the names.
      {"b-first", {{"b/export.json", room_json("!b:x", "in b")}, {"a/export.json", room_json("!a:x", "in a")}}, "in b"},
      {"mine", {{"myexport.json", room_json("!m:x", "mine")}}, "top.zip: not a Matrix room export (no export.json in the ZIP)"},
  };
  for (const auto& c : cases) {
    // Each case has its own folder, so the archive can be called top.zip throughout and the
    // failure text names it the same way whatever the case.
    const fs::path zip = root_ / c.name / "top.zip";
    fixtures::write_slack_zip(zip, c.files);
    const auto read_back = read({zip});
    // The room's name or the failure text becomes one string, which lets a single field of the
    // case state either outcome.
    EXPECT_EQ(read_back ? read_back->name : read_back.error(), c.expected) << c.name;
  }
}

// The ZIP signature decides how a file is read. With it, broken content fails with the ZIP
// reader's reason; without it, the bytes are parsed as JSON.
TEST_F(MatrixReader, TellsFilesFromArchivesByTheirFirstBytes) {
  const fs::path fake = root_ / "fake.zip";
  fixtures::write_slack_bytes(fake, std::string("PK\x03\x04", 4) + "not an archive at all");
  // The expected reason is taken from the ZIP reader itself, so a change to its wording does not
  // break this test. The assertion must come first, since error() needs a failed result.
  const auto opened = ZipArchive::open(fake);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(read({fake}).error(), "fake.zip: not a Matrix room export (" + opened.error().text + ")");

  // Three bytes cannot be a signature: read as JSON, an empty room named by its file stem.
  const fs::path small = root_ / "my-room.2024.json";
  fixtures::write_slack_bytes(small, "{} ");
  const auto room = read({small});
  ASSERT_TRUE(room.has_value()) << room.error();
  ASSERT_EQ(room->channels.size(), 1u);
  // The stem of "my-room.2024.json" is "my-room.2024". The hyphen and the dot are dropped and "!"
  // is put in front, which gives "!myroom2024". With no room name in the file, the same id serves
  // as the name too.
  EXPECT_EQ(room->channels[0].id, "!myroom2024");
  EXPECT_EQ(room->name, "!myroom2024");
  EXPECT_TRUE(room->channels[0].messages.empty());
  EXPECT_EQ(room->channels[0].source_path, small);
  EXPECT_EQ(room->channels[0].position, 0);

  // An empty array is an export in its positional form with every field left out, so it reads as
  // an empty room just like "{}".
  fixtures::write_slack_bytes(small, "[]");
  EXPECT_EQ(read({small})->channels.size(), 1u);
}

TEST_F(MatrixReader, FailsAnExportOnTheJsonReadersErrors) {
  struct Case {
    std::string bytes;
    std::string expected;  // the reason inside "<label>: not a Matrix room export (...)"
  };
  // Columns count from 1, and mostly point at the last byte read: the final letter of null is byte
  // 18, and the closing quote of the repeated key is byte 30. The map given for "messages" is
  // reported at 13, one before its brace. The positional form has three fields, so a fourth one
  // fails.
  const Case cases[] = {
      {R"({"room_name": null})", "invalid type: null, expected a string at line 1 column 18"},
      {R"({"room_name": "a", "room_name": "b"})", "duplicate field `room_name` at line 1 column 30"},
      {R"({"messages": {}})", "invalid type: map, expected a sequence at line 1 column 13"},
      {R"(["n", "t", [], 4])", "invalid length 4, expected fewer elements in array at line 1 column 17"},
      {"5", "invalid type: integer `5`, expected struct ExportFile at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    const fs::path file = root_ / "bad.json";
    fixtures::write_slack_bytes(file, c.bytes);
    EXPECT_EQ(read({file}).error(), "bad.json: not a Matrix room export (" + c.expected + ")") << c.bytes;
  }
}

// The reported offset counts from the start of the file, not of the string. The text before the
// name is 15 bytes long, so in "caf\xE9" the bad byte at 3 is reported as 18.
TEST_F(MatrixReader, RefusesBytesThatAreNoText) {
  const std::string names[] = {
      "caf\xE9",                              // a Latin-1 byte
      "\xC3\xA9t\xC3\xA9 \xED\xA0\x80",      // a surrogate after valid letters
      "abcdefghijklmnop\xC0\xAF",              // an overlong form after whole words of ASCII
      "abcdefg\xF4\x90\x80\x80",              // past U+10FFFF, across a word's end
      "\xE2\x82\xAC\xE2\x82",                  // a sequence cut short by the closing quote
  };
  for (const std::string& name : names) {
    const fs::path file = root_ / "room.json";
    const std::string head = R"({"room_name": ")";
    fixtures::write_slack_bytes(file, head + name + "\"}");
    // The name is checked alone and the length of the text before it added below. For the cut
    // sequence this means that the offset must be where the sequence starts, whether the end of
    // the string or a closing quote follows it.
    const auto bad = venlox::text::first_invalid_utf8(name);
    ASSERT_TRUE(bad.has_value()) << name;
    EXPECT_EQ(read({file}).error(),
              fmt::format("room.json: not a Matrix room export (not UTF-8 text (an invalid byte at offset {}))", head.size() + *bad))
        << name;
  }
  const fs::path file = root_ / "room.json";
  // The counterpart that must be accepted: the name is written with JSON escapes, where the pair
  // D83D DC4D joins into U+1F44D, and the topic spells the same character as four raw bytes. Both
  // must come out as the same UTF-8.
  fixtures::write_slack_bytes(file, "{\"room_name\": \"\\u00e9t\\u00e9 \\uD83D\\uDC4D\", \"topic\": \"caf\xC3\xA9 \xF0\x9F\x91\x8D\"}");
  const auto text = read({file});
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(text->channels.at(0).name, "\u00e9t\u00e9 \U0001F44D");
  EXPECT_EQ(text->channels.at(0).topic, "caf\u00e9 \U0001F44D");
}

// An event that cannot be decoded costs only itself: it is counted in one warning for the file,
// while the others are kept and sorted by time.
TEST_F(MatrixReader, DropsAndCountsUndecodableEventsAndSortsTheRest) {
  const fs::path file = root_ / "room.json";
  mjson late = mx_text("$late", "@a:x", 30, "late");
  mjson first_equal = mx_text("$eq1", "@a:x", 20, "equal one");
  mjson second_equal = mx_text("$eq2", "@a:x", 20, "equal two");
  // A missing time does not make an event unreadable. It is kept and sorts before those with a
  // time, as one sent at 0 would.
  mjson timeless = mx_text("$zero", "@a:x", 0, "no time");
  timeless.erase("origin_server_ts");
  mjson no_id = mx_text("", "@a:x", 5, "x");
  no_id.erase("event_id");
  // An id that is present but empty counts like an absent one.
  const mjson empty_id = mx_text("", "@a:x", 5, "x");
  mjson negative = mx_text("$neg", "@a:x", 5, "x");
  negative["origin_server_ts"] = -5;
  // Joined by hand so that a bare 7 can stand among the events. Four are dropped: the 7, the two
  // without a usable id and the one with a negative time.
  const std::string events = "[" + late.dump() + ",7," + no_id.dump() + "," + empty_id.dump() + "," + negative.dump() + "," +
                             first_equal.dump() + "," + second_equal.dump() + "," + timeless.dump() + "]";
  fixtures::write_slack_bytes(file, R"({"room_name": "R", "messages": )" + events + "}");
  const auto read_back = read({file});
  ASSERT_TRUE(read_back.has_value()) << read_back.error();
  EXPECT_EQ(read_back->warnings, (std::vector<std::string>{"room.json: 4 event(s) without an id, sender or type were left out"}));
  // "$late" stood first in the file and ends last. "$eq1" and "$eq2" share the time 20 and keep
  // their file order, so the sort has to be stable.
  EXPECT_EQ(message_ids(read_back->channels.at(0)), (std::vector<std::string>{"$zero", "$eq1", "$eq2", "$late"}));

  // An array holds an event's fields in order; a tenth one, a repeated key, a null text or a
  // time past the signed range of milliseconds makes the event unreadable.
  const std::string positional = R"(["$p", "!r:x", "@a:x", 40, "m.room.message", {"body": "by position"}])";
  const std::string tenth = R"(["$t", "!r:x", "@a:x", 41, "m.room.message", {}, null, null, null, 1])";
  const std::string twice = R"({"event_id": "$d", "event_id": "$d", "sender": "@a:x", "type": "m.room.message"})";
  const std::string null_sender = R"({"event_id": "$n", "sender": null, "type": "m.room.message"})";
  // This time is 2^63, one more than a signed 64-bit integer holds. The next event has 2^63 - 1
  // and must still be read.
  const std::string huge_time = R"({"event_id": "$h", "sender": "@a:x", "type": "m.room.message", "origin_server_ts": 9223372036854775808})";
  const std::string largest_time = R"({"event_id": "$l", "sender": "@a:x", "type": "m.room.message", "origin_server_ts": 9223372036854775807, "content": {"body": "last"}})";
  // The file itself is positional here too: name, topic, then the list of events. Of the six, "$p"
  // and "$l" can be read and the other four are counted.
  fixtures::write_slack_bytes(file, "[\"R\", \"\", [" + positional + "," + tenth + "," + twice + "," + null_sender + "," +
                                        huge_time + "," + largest_time + "]]");
  const auto mixed = read({file});
  ASSERT_TRUE(mixed.has_value()) << mixed.error();
  EXPECT_EQ(mixed->warnings, (std::vector<std::string>{"room.json: 4 event(s) without an id, sender or type were left out"}));
  EXPECT_EQ(message_ids(mixed->channels.at(0)), (std::vector<std::string>{"$p", "$l"}));
  EXPECT_EQ(mixed->channels[0].messages[1].timestamp_ms, std::numeric_limits<std::int64_t>::max());
  // The largest time must also survive formatting, with a year of nine digits and its
  // milliseconds, instead of overflowing or being cut to four digits.
  EXPECT_EQ(mixed->channels[0].messages[1].sent_at, "292278994-08-17T07:12:55.807Z");
}

// A media file belongs to an event when its name matches the event id without "$" and ":", so
// "$vid:x" finds "vidx_(1).mp4", the "_(1)" being ignored. When two folders hold a match, as for
// "$abc", images comes before files.
TEST_F(MatrixReader, IndexesAFoldersMediaFilesFirstFolderFirst) {
  const fs::path folder = root_ / "room";
  const std::vector<mjson> events = {
      mx_event("$abc", "@a:x", 1, "m.room.message", {{"msgtype", "m.image"}, {"body", "abc.png"}}),
      mx_event("$vid:x", "@a:x", 2, "m.room.message", {{"msgtype", "m.video"}, {"body", "v.mp4"}, {"info", {{"size", 1}}}}),
      mx_event("$linked", "@a:x", 3, "m.room.message", {{"msgtype", "m.file"}, {"body", "l.txt"}}),
      mx_event("$nested", "@a:x", 4, "m.room.message", {{"msgtype", "m.file"}, {"body", "n.txt"}, {"url", "mxc://x/n"}}),
  };
  fixtures::write_matrix_folder(folder, mx_export("Media", "", events),
                                {{"files/abc.pdf", "pdf"}, {"images/abc.png", "png!"}, {"videos/vidx_(1).mp4", "12345"},
                                 {"elsewhere/linked.txt", "linked file"}, {"files/sub/nested.txt", "deep"}});
  // The link can be made only now, as the call above creates both its target and the files folder.
  // The "elsewhere" folder is not a media folder, so "$linked" is found through the link or not at
  // all.
  fs::create_symlink(folder / "elsewhere/linked.txt", folder / "files/linked.txt");
  // It bears the very name that "$nested" looks for, so indexing it would replace the remote
  // source expected below.
  fs::create_directories(folder / "stickers/nested");  // a folder is no media file
  const auto read_back = read({folder});
  ASSERT_TRUE(read_back.has_value()) << read_back.error();
  const auto& messages = read_back->channels.at(0).messages;
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].attachments.at(0).source, MediaSource(LocalMedia{folder / "images/abc.png"}));
  EXPECT_EQ(messages[0].attachments.at(0).size_bytes, 4u);
  EXPECT_EQ(messages[1].attachments.at(0).source, MediaSource(LocalMedia{folder / "videos/vidx_(1).mp4"}));
  // The size is that of the file on disk, 5 bytes for "12345", and not the 1 that the event's info
  // claims.
  EXPECT_EQ(messages[1].attachments.at(0).size_bytes, 5u);
  EXPECT_EQ(messages[2].attachments.at(0).source, MediaSource(LocalMedia{folder / "files/linked.txt"}));
  // The link is followed: 11 is the length of "linked file", the content of its target.
  EXPECT_EQ(messages[2].attachments.at(0).size_bytes, 11u);
  // Media folders are not searched below their first level, so files/sub/nested.txt is not found
  // and the event's own address is used.
  EXPECT_EQ(messages[3].attachments.at(0).source, MediaSource(RemoteMedia{"mxc://x/n"}));
  EXPECT_EQ(read_back->channels[0].source_path, folder);
}

TEST_F(MatrixReader, IndexesOnlyTheMediaFoldersBesideTheChosenEntryOfAZip) {
  const fs::path zip = root_ / "prefixed.zip";
  const std::vector<mjson> events = {
      mx_event("$x", "@a:x", 1, "m.room.message", {{"msgtype", "m.image"}, {"body", "x.png"}}),
      mx_event("$y", "@a:x", 2, "m.room.message", {{"msgtype", "m.image"}, {"body", "y.png"}, {"url", "mxc://x/y"}}),  // outside the prefix
      mx_event("$z", "@a:x", 3, "m.room.message", {{"msgtype", "m.image"}, {"body", "z.png"}, {"url", "mxc://x/z"}}),
      mx_event("$w", "@a:x", 4, "m.room.message", {{"msgtype", "m.audio"}, {"body", "w.ogg"}, {"url", "mxc://x/w"}}),
  };
  // The chosen export sets the prefix "room/", and only media folders directly under it count. An
  // entry in "images/", one in "room/other/" and one with a backslash for its separator all miss.
  // Those events carry a url, so a miss shows up as a remote source.
  fixtures::write_raw_zip(zip, {{"room/export.json", mx_export("Zipped", "", events)},
                                {"room/images/", ""},
                                {"room/images/x.png", "xx"},
                                {"images/y.png", "yy"},
                                {"room/images/z_(/z.png", "zz"},  // its key would be "z" were the rest not one file name
                                {"room/other/z.png", "zz"},
                                {"room/audio\\w.ogg", "ww"}});
  const auto read_back = read({zip});
  ASSERT_TRUE(read_back.has_value()) << read_back.error();
  const auto& messages = read_back->channels.at(0).messages;
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].attachments.at(0).source, MediaSource(ArchivedMedia{zip, "room/images/x.png"}));
  EXPECT_EQ(messages[0].attachments.at(0).size_bytes, 2u);
  EXPECT_EQ(messages[1].attachments.at(0).source, MediaSource(RemoteMedia{"mxc://x/y"}));
  EXPECT_EQ(messages[2].attachments.at(0).source, MediaSource(RemoteMedia{"mxc://x/z"}));
  EXPECT_EQ(messages[3].attachments.at(0).source, MediaSource(RemoteMedia{"mxc://x/w"}));
  EXPECT_EQ(read_back->channels[0].source_path, zip);
}

// One room with a file in each media folder, as a folder and as a ZIP under a prefix: the
// same messages, the files found in place or as archive entries with their sizes.
TEST_F(MatrixReader, ReadsTheSameRoomFromAFolderAndAZip) {
  struct Media {
    std::string event_id;
    std::string type;
    std::string msgtype;
    std::string path;  // below the export's folder
    std::string bytes;
  };
  // File names follow from the event ids: "$img:x" becomes "imgx". The list also covers a numbered
  // copy, a double extension that must still match "docx", and a sticker, which has its own event
  // type and no msgtype.
  const std::vector<Media> media = {
      {"$img:x", "m.room.message", "m.image", "images/imgx.png", "png"},
      {"$vid:x", "m.room.message", "m.video", "videos/vidx.mp4", "video!"},
      {"$aud:x", "m.room.message", "m.audio", "audio/audx_(2).ogg", "a"},
      {"$doc:x", "m.room.message", "m.file", "files/docx.tar.gz", "tarball"},
      {"$stk:x", "m.sticker", "", "stickers/stkx.webp", "st"},
  };
  std::vector<mjson> events = {mx_member("@a:x", 1, "join", "Ann"), mx_text("$t", "@a:x", 2, "see *these*")};
  fixtures::SlackFiles files;
  // The join and the text message take times 1 and 2, so the media messages follow them in list
  // order.
  std::uint64_t ts = 3;
  for (const Media& m : media) {
    // Every event also has a url, so a file that is not found gives a remote source and fails the
    // comparison of sources instead of passing unnoticed.
    mjson content = {{"body", m.path.substr(m.path.find('/') + 1)}, {"url", "mxc://x/" + m.event_id}};
    if (!m.msgtype.empty()) content["msgtype"] = m.msgtype;
    events.push_back(mx_event(m.event_id, "@a:x", ts++, m.type, content));
    files.emplace_back(m.path, m.bytes);
  }
  const std::string text = mx_export("Media room", "kinds", events);
  const fs::path folder = root_ / "Media room";
  fixtures::write_matrix_folder(folder, text, files);
  const fs::path zip = root_ / "Media room.zip";
  const std::string prefix = "Media room - Chat Export/";
  // Added only after the folder is written, because the folder writer takes the export's text as
  // its own argument while the ZIP writer expects it among the files.
  files.emplace_back("export.json", text);
  fixtures::write_slack_zip(zip, files, prefix);

  const auto from_folder = read({folder});
  const auto from_zip = read({zip});
  ASSERT_TRUE(from_folder.has_value()) << from_folder.error();
  ASSERT_TRUE(from_zip.has_value()) << from_zip.error();
  // Copies, because the locations are blanked further down before the two rooms are compared.
  auto folder_room = from_folder->channels.at(0);
  auto zip_room = from_zip->channels.at(0);
  // The join becomes a message as well, so the media messages start at index 2.
  ASSERT_EQ(folder_room.messages.size(), 2 + media.size());
  EXPECT_EQ(folder_room.messages[1].content, "see \\*these\\*");
  for (std::size_t i = 0; i < media.size(); ++i) {
    const auto& f = folder_room.messages.at(2 + i).attachments.at(0);
    const auto& z = zip_room.messages.at(2 + i).attachments.at(0);
    EXPECT_EQ(f.source, MediaSource(LocalMedia{folder / media[i].path})) << media[i].path;
    EXPECT_EQ(z.source, MediaSource(ArchivedMedia{zip, prefix + media[i].path})) << media[i].path;
    EXPECT_EQ(f.size_bytes, media[i].bytes.size());
    EXPECT_EQ(z.size_bytes, media[i].bytes.size());
  }
  // Apart from where the files are, the two reads agree.
  for (auto* room : {&folder_room, &zip_room}) {
    // The source path and the attachment sources must differ between the two reads. With them
    // blanked, the comparison below covers what is left of the rooms, including ids, contents and
    // sizes.
    room->source_path.reset();
    for (auto& message : room->messages) {
      for (auto& attachment : message.attachments) attachment.source = RemoteMedia{};
    }
  }
  EXPECT_EQ(folder_room, zip_room);
  EXPECT_EQ(from_folder->people, from_zip->people);
  EXPECT_EQ(from_folder->name, "Media room");
  EXPECT_EQ(folder_room.topic, "kinds");
}

// Four paths, of which two give a room: one folder has no export and one file repeats the first
// room's id. Warnings come in the order of the paths, and neither failure stops the rest from
// being read.
TEST_F(MatrixReader, JoinsSeveralRoomsAndWarnsPerPath) {
  const fs::path a = root_ / "a.json";
  const fs::path b = root_ / "b";
  const fs::path again = root_ / "again.json";
  const fs::path empty = root_ / "empty";
  fs::create_directories(empty);
  mjson a_message = mx_text("$a1", "@b:x", 2, "in a");
  fixtures::write_slack_bytes(a, room_json("!a:x", "Room A", {a_message, mx_member("@b:x", 3, "leave"), 7}));
  // A reply in the thread of "$b1" makes that thread a channel of its own, with the root's id as
  // its id and room B as its parent.
  mjson thread_reply = mx_text("$t", "@b:x", 3, "threaded", {{"m.relates_to", {{"rel_type", "m.thread"}, {"event_id", "$b1"}}}});
  fixtures::write_matrix_folder(b, room_json("!b:x", "Room B", {mx_member("@b:x", 2, "join", "Bea"), mx_text("$b1", "@c:x", 2, "root"),
                                                                 thread_reply}));
  fixtures::write_slack_bytes(again, room_json("!a:x", "Room A again"));
  const auto read_back = read({a, empty, b, again}, "Team");
  ASSERT_TRUE(read_back.has_value()) << read_back.error();
  EXPECT_EQ(read_back->warnings,
            (std::vector<std::string>{"a.json: 1 event(s) without an id, sender or type were left out",
                                      "empty: not a Matrix room export (No such file or directory)",
                                      "again.json: the same room as an earlier export; left out"}));
  // The joined export takes its id from the first room, while its name is the one given to the
  // call.
  EXPECT_EQ(read_back->source_id, "!a:x");
  EXPECT_EQ(read_back->name, "Team");
  EXPECT_EQ(read_back->format, ExportFormat::matrix);
  EXPECT_TRUE(read_back->has_snapshot);
  ASSERT_EQ(read_back->channels.size(), 3u);
  EXPECT_EQ(read_back->channels[0].id, "!a:x");
  EXPECT_EQ(read_back->channels[0].position, 0);
  EXPECT_EQ(read_back->channels[1].id, "!b:x");
  // Room B's path is at index 2 in the call. Counted among the rooms read it would be 1, so the
  // skipped path leaves a gap.
  EXPECT_EQ(read_back->channels[1].position, 2);
  EXPECT_EQ(read_back->channels[2].id, "$b1");
  EXPECT_EQ(read_back->channels[2].parent_id, "!b:x");
  // "@b:x" left room A and joined room B under a name it had not in A.
  const ExportPerson& b_person = read_back->people.at("@b:x");
  // Being a member of one room is enough to be active: the leave in room A does not outweigh the
  // join in room B.
  EXPECT_TRUE(b_person.is_active);
  EXPECT_EQ(b_person.display_name, "Bea");
  EXPECT_EQ(read_back->people.at("@a:x").display_name, "Ann");
  // "@c:x" has no member event and is known only as the sender of "$b1", yet must be listed.
  EXPECT_TRUE(read_back->people.contains("@c:x"));

  struct Name {
    std::optional<std::string> given;
    std::string expected;
  };
  // A blank name counts as none, and U+3000, the ideographic space, counts as blank. A name with
  // any text is kept exactly as given, outer spaces included.
  for (const auto& [given, expected] : {Name{std::nullopt, "Matrix"}, Name{" \u3000", "Matrix"}, Name{" Team ", " Team "}}) {
    EXPECT_EQ(read({a, b}, given)->name, expected);
  }
  // With a single path the given name is ignored and the room keeps its own.
  EXPECT_EQ(read({b}, "Team")->name, "Room B");
}

TEST_F(MatrixReader, FailsTheCallOnlyWhenNoRoomWasRead) {
  const fs::path empty = root_ / "no-export";
  fs::create_directories(empty);
  EXPECT_EQ(read({empty}).error(), "no-export: not a Matrix room export (No such file or directory)");
  EXPECT_EQ(read({}).error(), "no Matrix room export found");
  // When several paths fail and no room is read, the error is the first path's alone.
  EXPECT_EQ(read({root_ / "missing.json", empty}).error(), "missing.json: not a Matrix room export (No such file or directory)");
  // The label is the path's last component; a path that has none is labelled whole.
  for (const auto& [path, label] : std::vector<std::pair<fs::path, std::string>>{
           {root_ / "trailing" / "", "trailing"}, {root_ / "dotted" / ".", "dotted"}, {root_ / "up" / "..", (root_ / "up" / "..").string()}}) {
    // None of these paths holds an export, so each read fails. Only the label is compared, as the
    // reason after it may differ. For "trailing/" and "dotted/." the plain last component would be
    // empty or a dot, so the label has to come from the one before.
    EXPECT_TRUE(read({path}).error().starts_with(label + ": not a Matrix room export (")) << path;
  }
}

// Picking a folder that is no export itself reads the exports inside it. The text file is passed
// over without failing the load, and the result is named after the folder.
TEST_F(MatrixReader, TheLoaderReadsAPickedFolderOfExports) {
  const fs::path picked = root_ / "Exports";
  fixtures::write_slack_bytes(picked / "b.json", room_json("!b:x", "B"));
  fixtures::write_slack_zip(picked / "a.zip", {{"export.json", room_json("!a:x", "A")}});
  fixtures::write_slack_bytes(picked / "notes.txt", "not a room");
  const auto loaded = export_load_outcome(picked.string(), ImportSource::matrix, load_export(picked, ImportSource::matrix));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->name, "Exports");
  ASSERT_EQ(loaded->channels.size(), 2u);
  // "b.json" was written first but "a.zip" is read first, so the order follows the file names and
  // not their creation.
  EXPECT_EQ(loaded->channels[0].id, "!a:x");
  EXPECT_EQ(loaded->channels[1].id, "!b:x");

  const fs::path broken = root_ / "broken.json";
  fixtures::write_slack_bytes(broken, "{");
  // The loader puts the full path in front of the importer's own text, which is why the file is
  // named twice, once whole and once by its label.
  EXPECT_EQ(export_load_outcome(broken.string(), ImportSource::matrix, load_export(broken, ImportSource::matrix)).error(),
            "could not read " + broken.string() + ": broken.json: not a Matrix room export (EOF while parsing an object at line 1 column 1)");
}

}  // namespace
}  // namespace venlox::import
