// Hostile Matrix exports: nesting past any stack, files and ZIP entries past the size limit,
// bytes that are no text, empty files, unsafe entry names, archives that are none, and a body
// of 100,000 nested tags. Each is read in a child limited to 512 MiB of address space and ends
// in its path's warning, or alone in that warning as the call's failure.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "limited_child.hpp"
#include "matrix_export_writer.hpp"
#include "scratch_dir.hpp"
#include "venlox/import/matrix_export.hpp"
#include "venlox/import/matrix_html.hpp"

namespace venlox::import {
namespace {

namespace fs = std::filesystem;
using fixtures::mjson;
using fixtures::RawZipEntry;

// The call's failure, or its warnings and each channel's messages, one a line.
std::string matrix_read_report(const std::vector<fs::path>& paths) {
  const auto read = import_matrix_export(paths, std::nullopt);
  if (!read) return "error: " + read.error();
  std::string out;
  for (const auto& warning : read->warnings) out += "warning: " + warning + "\n";
  for (const auto& channel : read->channels) {
    out += fmt::format("channel: {} {}\n", channel.id, channel.messages.size());
    for (const auto& message : channel.messages) {
      out += fmt::format("message: {} {}\n", message.id, message.content.size());
      for (const auto& attachment : message.attachments) {
        if (const auto* archived = std::get_if<ArchivedMedia>(&attachment.source)) out += "entry: " + archived->entry + "\n";
        if (const auto* remote = std::get_if<RemoteMedia>(&attachment.source)) out += "remote: " + remote->url + "\n";
      }
    }
  }
  return out;
}

class MatrixHostile : public ::testing::Test {
 protected:
  void SetUp() override { root_ = testing::scratch_dir("import", "matrix-hostile"); }
  std::string read_limited(const std::vector<fs::path>& paths) {
    const auto outcome = fixtures::run_in_limited_child([&] { return matrix_read_report(paths); });
    EXPECT_TRUE(outcome.exited) << outcome.text;
    return outcome.text;
  }
  fs::path root_;
};

std::string nested_content(std::size_t depth) {
  std::string content(depth, '[');
  content += std::string(depth, ']');
  return R"({"room_name": "deep", "messages": [{"event_id": "$d", "sender": "@a:x", "type": "m.room.message", "content": )" +
         content + "}]}";
}

TEST_F(MatrixHostile, EveryHostileFileEndsInItsWarning) {
  const fs::path deep = root_ / "deep.json";
  fixtures::write_slack_bytes(deep, nested_content(1000000));
  const fs::path huge = root_ / "huge.json";
  fixtures::write_sparse_file(huge, "{}", kMatrixExportReadLimit + 1);
  const fs::path not_text = root_ / "latin1.json";
  fixtures::write_slack_bytes(not_text, "{\"room_name\": \"caf\xE9\"}");
  const fs::path empty = root_ / "empty.json";
  fixtures::write_slack_bytes(empty, "");
  const fs::path fake = root_ / "fake.zip";
  fixtures::write_slack_bytes(fake, std::string("PK\x03\x04", 4) + std::string(100, 'x'));
  const fs::path bomb = root_ / "bomb.zip";
  const fs::path liar = root_ / "liar.zip";
  {
    const auto spaces = fixtures::deflated_spaces(kMatrixExportReadLimit + 1);
    fixtures::write_single_entry_zip(bomb, "export.json", spaces, static_cast<std::uint32_t>(kMatrixExportReadLimit + 1));
    fixtures::write_single_entry_zip(liar, "export.json", spaces, 100);
  }
  const fs::path absolute = root_ / "absolute.zip";
  const std::string good_room = fixtures::mx_export("R", "", {fixtures::mx_text("$m", "@a:x", 1, "hi")});
  fixtures::write_raw_zip(absolute, {{"/abs/export.json", good_room}, {"/export.json", good_room}, {"../export.json", good_room}});

  const auto zip_text = ZipArchive::open(fake);
  ASSERT_FALSE(zip_text.has_value());
  const std::pair<fs::path, std::string> cases[] = {
      {deep, "deep.json: not a Matrix room export (recursion limit exceeded at line 1 column 234)"},
      {huge, "huge.json: not a Matrix room export (larger than 1073741824 bytes)"},
      {not_text, "latin1.json: not a Matrix room export (not UTF-8 text (an invalid byte at offset 18))"},
      {empty, "empty.json: not a Matrix room export (EOF while parsing a value at line 1 column 0)"},
      {fake, "fake.zip: not a Matrix room export (" + zip_text.error().text + ")"},
      {bomb, "bomb.zip: not a Matrix room export (larger than 1073741824 bytes)"},
      {absolute, "absolute.zip: not a Matrix room export (no export.json in the ZIP)"},
  };
  std::vector<fs::path> all;
  std::string warnings;
  for (const auto& [path, text] : cases) {
    EXPECT_EQ(read_limited({path}), "error: " + text);
    all.push_back(path);
    warnings += "warning: " + text + "\n";
  }
  // The lying directory fails at its first byte beyond the stated size, with the ZIP reader's text.
  const std::string lied = read_limited({liar});
  EXPECT_TRUE(lied.starts_with("error: liar.zip: not a Matrix room export (")) << lied;
  EXPECT_EQ(lied.find("larger than"), std::string::npos) << lied;

  // Together with one readable room, each is its own warning and the room is read.
  const fs::path good = root_ / "good.json";
  fixtures::write_slack_bytes(good, good_room);
  all.push_back(good);
  EXPECT_EQ(read_limited(all), warnings + "channel: !room:example.org 1\nmessage: $m 2\n");
}

TEST_F(MatrixHostile, UnsafeEntryNamesAreNeverIndexed) {
  const std::vector<mjson> events = {
      fixtures::mx_event("$x", "@a:x", 1, "m.room.message", {{"msgtype", "m.image"}, {"body", "x.png"}, {"url", "mxc://s/x"}}),
      fixtures::mx_event("$y", "@a:x", 2, "m.room.message", {{"msgtype", "m.image"}, {"body", "y.png"}, {"url", "mxc://s/y"}}),
      fixtures::mx_event("$z", "@a:x", 3, "m.room.message", {{"msgtype", "m.image"}, {"body", "z.png"}, {"url", "mxc://s/z"}}),
  };
  const fs::path zip = root_ / "names.zip";
  fixtures::write_raw_zip(zip, {{"room/images/../../x", "x"},
                                {"room/images/../../x.png", "x"},
                                {std::string("room/images/y\0.png", 18), "y"},
                                {"room/images/./z.png", "z"},
                                {"room/export.json", fixtures::mx_export("R", "", events)},
                                {"room/images/../export.json", "{}"}});
  EXPECT_EQ(read_limited({zip}),
            "channel: !room:example.org 3\nmessage: $x 0\nremote: mxc://s/x\nmessage: $y 0\nremote: mxc://s/y\n"
            "message: $z 0\nremote: mxc://s/z\n");
}

TEST_F(MatrixHostile, SurvivesAHundredThousandNestedTags) {
  std::string body;
  for (int i = 0; i < 100000; ++i) body += "<blockquote><b>";
  body += "x";
  const mjson content = {{"msgtype", "m.text"}, {"body", "x"}, {"format", "org.matrix.custom.html"}, {"formatted_body", body}};
  const fs::path file = root_ / "tags.json";
  fixtures::write_slack_bytes(file, fixtures::mx_export("T", "", {fixtures::mx_event("$t", "@a:x", 1, "m.room.message", content)}));
  // Fifty quotes, each holding a bold, around the "x": the levels under the element limit.
  const std::size_t levels = kMatrixMostOpenElements / 2;
  EXPECT_EQ(read_limited({file}), fmt::format("channel: !room:example.org 1\nmessage: $t {}\n", 2 * levels + 4 * levels + 1));
}

// Exactly the limit is read (and then fails as JSON, the hole being NUL bytes); this one needs
// the whole gibibyte in memory, so it runs outside the limited child.
TEST_F(MatrixHostile, ReadsAnExportOfExactlyTheLimit) {
  const fs::path file = root_ / "limit.json";
  fixtures::write_sparse_file(file, R"({"room_name": "big"})", kMatrixExportReadLimit);
  EXPECT_EQ(matrix_read_report({file}), "error: limit.json: not a Matrix room export (trailing characters at line 1 column 21)");
}

}  // namespace
}  // namespace venlox::import
