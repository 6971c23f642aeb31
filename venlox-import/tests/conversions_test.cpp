// The conversions the readers share: DiscordChatExporter media references (remote, local under
// the export folder, or nothing when they would leave it) and attachments, Slack files and user
// groups, and one Slack channel's day files in a ZIP listing.
#include <gtest/gtest.h>

#include <string>

#include "venlox/import/export_conversions.hpp"

namespace venlox::import {
namespace {

namespace fs = std::filesystem;

TEST(Conversions, DceMediaStaysInsideTheExportFolder) {
  const fs::path folder = "/exports/server";
  struct Case {
    const char* reference;
    std::optional<MediaSource> media;
  };
  const Case cases[] = {
      {"  https://a/b.png  ", RemoteMedia{"https://a/b.png"}},
      {"http://a/b.png", RemoteMedia{"http://a/b.png"}},
      {"HTTPS://a/b.png", LocalMedia{folder / "HTTPS:/a/b.png"}},
      {"media/a%20b.png", LocalMedia{folder / "media/a b.png"}},
      {"a%2", LocalMedia{folder / "a%2"}},
      {"a%zz", LocalMedia{folder / "a%zz"}},
      {"a%2F%2f.png", LocalMedia{folder / "a//.png"}},
      {"a%C3%A9.png", LocalMedia{folder / "a\xc3\xa9.png"}},
      {"a%FF.png", LocalMedia{folder / "a\xef\xbf\xbd.png"}},
      {"files/..x/a..b", LocalMedia{folder / "files/..x/a..b"}},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"../secret", std::nullopt},
      {"media/../../secret", std::nullopt},
      {"media/..", std::nullopt},
      {"/etc/x", std::nullopt},
      {"  /etc/x", std::nullopt},
      {"%2e%2e/x", std::nullopt},
      {"media%2f%2E%2E%2f%2E%2E%2fsecret", std::nullopt},
      {"%2Fetc%2Fpasswd", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(resolve_dce_media(folder, c.reference), c.media);
  }
}

TEST(Conversions, DceAttachmentsNeedAUsableUrl) {
  const fs::path folder = "base";
  // The url is decoded to make the path, while the file name and size pass through as given.
  EXPECT_EQ(dce_attachment(folder, {"a1", "files/r%20e.pdf", "r e.pdf", 12}),
            (ExportAttachment{"a1", "r e.pdf", LocalMedia{"base/files/r e.pdf"}, 12}));
  EXPECT_EQ(dce_attachment(folder, {"a2", "https://cdn/x.png", "x.png", 0}),
            (ExportAttachment{"a2", "x.png", RemoteMedia{"https://cdn/x.png"}, 0}));
  // A name and a size do not save an attachment whose url is empty or leads out of the folder.
  EXPECT_EQ(dce_attachment(folder, {"a3", "", "named.png", 5}), std::nullopt);
  EXPECT_EQ(dce_attachment(folder, {"a4", "../../.ssh/id_ed25519", "key", 5}), std::nullopt);
}

// The name falls back to the title and then to the id. Blankness is judged on trimmed text, yet a
// chosen name keeps its spaces. Of the two addresses the second wins, and the first serves when
// the second is empty. A tombstone or hidden_by_limit file stays an attachment but with an empty
// address, whatever addresses it carried.
TEST(Conversions, SlackFilesBecomeRemoteAttachments) {
  struct Case {
    const char* label;
    SlackFile file;
    std::optional<ExportAttachment> attachment;
  };
  const Case cases[] = {
      {"a blank name gives the title", {"F1", "  ", "Report", 3, "https://p", "", ""}, ExportAttachment{"F1", "Report", RemoteMedia{"https://p"}, 3}},
      {"untrimmed name", {"F2", " a.png ", "t", 0, "", "https://d", ""}, ExportAttachment{"F2", " a.png ", RemoteMedia{"https://d"}, 0}},
      {"both blank give the id", {"F3", "", " ", 0, "https://p", "https://d", ""}, ExportAttachment{"F3", "F3", RemoteMedia{"https://d"}, 0}},
      {"tombstone", {"F4", "x", "", 0, "https://p", "https://d", "tombstone"}, ExportAttachment{"F4", "x", RemoteMedia{""}, 0}},
      {"hidden by limit", {"F5", "x", "", 0, "https://p", "", "hidden_by_limit"}, ExportAttachment{"F5", "x", RemoteMedia{""}, 0}},
      {"no download address", {"F6", "x", "", 9, "https://p", "", "hosted"}, ExportAttachment{"F6", "x", RemoteMedia{"https://p"}, 9}},
      {"no id", {"", "x", "", 0, "https://p", "", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(slack_file_attachment(c.file), c.attachment);
  }
}

TEST(Conversions, SlackUserGroupsAndDayFiles) {
  EXPECT_EQ(slack_user_group({"S1", "oncall", "On call", "  on call  ", {"U1", "U2"}, 0}),
            (std::optional<ExportUserGroup>(ExportUserGroup{"S1", "oncall", "On call", {"U1", "U2"}, "on call"})));
  // A blank description becomes none, while the group itself is kept.
  EXPECT_EQ(slack_user_group({"S1", "h", "n", "   ", {}, 0})->description, std::nullopt);
  // A non-zero last number drops the whole group, as does an empty id.
  EXPECT_EQ(slack_user_group({"S1", "h", "n", "", {}, 1700000000}), std::nullopt);
  EXPECT_EQ(slack_user_group({"", "h", "n", "", {}, 0}), std::nullopt);
  // Only direct children of the prefix that end in .json count, and case matters. The prefix's
  // trailing slash is what keeps general-old/ out. The result follows the listing: sorted by
  // bytes, general/.json would come first.
  EXPECT_EQ(list_channel_day_files({"general/2020-01-01.json", "general/sub/2020-01-01.json", "general/", "general/readme.txt",
                                    "general-old/2020-01-01.json", "general/.json", "General/2020-01-02.json"},
                                   "general/"),
            (std::vector<std::string>{"general/2020-01-01.json", "general/.json"}));
}

}  // namespace
}  // namespace venlox::import
