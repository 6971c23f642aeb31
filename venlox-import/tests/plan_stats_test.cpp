// History statistics, the Discord permission mapping and the order of planned channels.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "export_fixtures.hpp"
#include "scratch_dir.hpp"
#include "venlox/import/plan_stats.hpp"

namespace venlox::import {
namespace {

// Has no author and no system kind, so summarize_history counts it as an ordinary message.
ExportMessage ordinary(std::string id, std::int64_t at) { return fixtures::message_by(std::move(id), "", at); }

TEST(PlanStats, AnEmptyHistoryHasNothing) { EXPECT_EQ(summarize_history({}), HistorySummary{}); }

// Compares a whole summary, so a field not set in the expected value has to keep its default.
TEST(PlanStats, CountsOrdinaryMessagesAndTheirMedia) {
  const auto folder = venlox::testing::scratch_dir("import", "history");
  // here.bin and a-folder exist; gone.bin and none.zip are named below but never created.
  std::ofstream(folder / "here.bin") << "x";
  std::filesystem::create_directory(folder / "a-folder");

  std::vector<ExportMessage> messages;
  // An undecryptable message adds only to its own count. Its attachment, its reply and its time of
  // 1 are absent from the expected totals.
  ExportMessage encrypted = ordinary("e", 1);
  encrypted.system_kind = "m.room.encrypted";
  encrypted.attachments.push_back({"a0", "secret.bin", LocalMedia{folder / "here.bin"}, 50});
  encrypted.reply_to = "x";
  messages.push_back(encrypted);
  ExportMessage joined = ordinary("j", 2);
  joined.system_kind = "m.room.member";
  // The pin on a system message is not counted either: the one expected pin belongs to the files
  // message.
  joined.pinned = true;
  messages.push_back(joined);

  // Added before the files message although it is later, 3000 against 1000, so the first and last
  // times have to come from comparing times and not from list order.
  ExportMessage both = ordinary("b", 3000);
  both.reply_to = "r";
  both.thread_root = "t";
  both.reactions = {{"👍", std::nullopt, 3}, {"party", "77", 2}};
  both.edited_at = "2024-03-05T10:20:30Z";
  both.embeds = 2;
  // The sticker with an empty name still counts, which makes 2.
  both.stickers = {"", "cat"};
  messages.push_back(both);
  ExportMessage files = ordinary("f", 1000);
  files.pinned = true;
  files.thread_root = "t";
  files.attachments = {{"a1", "here.bin", LocalMedia{folder / "here.bin"}, 10},
                       {"a2", "gone.bin", LocalMedia{folder / "gone.bin"}, 20},
                       {"a3", "a-folder", LocalMedia{folder / "a-folder"}, 0},
                       {"a4", "far.png", RemoteMedia{"https://cdn.example/far.png"}, 40},
                       {"a5", "zipped.txt", ArchivedMedia{folder / "none.zip", "files/zipped.txt"}, 5}};
  messages.push_back(files);
  messages.push_back(ordinary("late", 5000));

  HistorySummary expected;
  expected.messages = 3;
  expected.system_messages = 1;
  expected.undecryptable = 1;
  expected.first_ms = 1000;
  expected.last_ms = 5000;
  expected.replies = 2;  // the reply with a thread once, the thread message once
  expected.pinned = 1;
  expected.edited = 1;
  expected.reactions = 5;
  expected.embeds = 2;
  expected.stickers = 2;
  expected.media.files = 5;
  // 10 + 20 + 0 + 40 + 5: declared sizes count even when the file is missing or remote.
  expected.media.bytes = 75;
  expected.media.local_present = 2;  // the file, and the archive entry, which is not opened
  // A folder is not a file, so a-folder is listed as missing although the path exists.
  expected.media.local_missing = {folder / "gone.bin", folder / "a-folder"};
  expected.media.remote_only = 1;
  expected.media.remote_names = {"far.png"};
  EXPECT_EQ(summarize_history(messages), expected);
}

// Plain unsigned addition would wrap: the largest value plus 2 gives 1, and plus 1 gives 0. The
// totals have to stay at the largest value instead.
TEST(PlanStats, SumsASourceOverstatesStopAtTheLargestValue) {
  ExportMessage m = ordinary("m", 1);
  m.attachments = {{"a", "a", RemoteMedia{"https://x"}, std::numeric_limits<std::uint64_t>::max()},
                   {"b", "b", RemoteMedia{"https://x"}, 2}};
  m.reactions = {{"x", std::nullopt, std::numeric_limits<std::uint64_t>::max()}, {"y", std::nullopt, 1}};
  const std::vector<ExportMessage> messages = {m};
  const HistorySummary h = summarize_history(messages);
  EXPECT_EQ(h.media.bytes, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(h.reactions, std::numeric_limits<std::uint64_t>::max());
}

TEST(PlanStats, MapsDiscordPermissionBits) {
  using P = Permission;
  struct Case {
    std::uint64_t bits;
    std::vector<Permission> permissions;
    std::uint32_t other_bits;
  };
  // Bits 35 and 36 both map to create_threads, and 0x1800000000 sets both, yet the permission is
  // listed once. That is why the last case subtracts 13 and not 12: twelve permissions cover
  // thirteen bits, which leaves 51 others.
  const Case cases[] = {
      {0x400 | 0x800, {P::view, P::send_messages}, 0},
      {0x8, {}, 1},
      {0x800000000, {P::create_threads}, 0},
      {0x1800000000, {P::create_threads}, 0},
      {(1ULL << 10) | (1ULL << 40), {P::view}, 1},
      {0, {}, 0},
      // Table order, not bit order.
      {0x10 | 0x40 | 0x400 | 0x2000 | 0x8000 | 0x10000 | 0x20000 | 0x100000 | 0x200000 | 0x10000000,
       {P::view, P::read_history, P::connect, P::speak, P::manage_channel, P::manage_messages, P::manage_permissions,
        P::attach_files, P::add_reactions, P::mention_everyone},
       0},
      {std::numeric_limits<std::uint64_t>::max(),
       {P::view, P::send_messages, P::read_history, P::connect, P::speak, P::manage_channel, P::manage_messages,
        P::manage_permissions, P::attach_files, P::add_reactions, P::mention_everyone, P::create_threads},
       64 - 13},
  };
  for (const auto& c : cases) {
    const PermissionList got = permission_list(c.bits);
    // The list is compared in order, so rearranging the mapping table breaks this test even when
    // the same permissions come out.
    EXPECT_EQ(got.permissions, c.permissions) << std::hex << c.bits;
    EXPECT_EQ(got.other_bits, c.other_bits) << std::hex << c.bits;
  }
  EXPECT_EQ(permission_name(Permission::view), "view");
  EXPECT_EQ(permission_name(Permission::create_threads), "create_threads");
}

TEST(PlanStats, OrdersChannelsByCategoryKindPositionAndId) {
  // The rank of a category is its place in this list; the order function receives the list along
  // with the two channels.
  const std::vector<PlannedCategory> categories = {{"c1", "First", false}, {"c2", "Second", false}};
  const auto channel = [](std::string id, std::optional<std::string> category, std::optional<std::int64_t> position,
                          ChannelKind::Tag kind = ChannelKind::text) {
    ExportChannel c;
    c.id = std::move(id);
    // The same text serves as id and name, so "unplanned" matches neither of the planned
    // categories by either.
    if (category) c.category = ExportCategory{std::nullopt, *category, *category};
    c.position = position;
    c.kind = ChannelKind::of(kind);
    return c;
  };
  // The ids mostly run against the expected order: 1, 2 and 3 come last, so sorting by id alone
  // fails. Channels without a position follow those that have one, and 99 comes before 100 because
  // ids compare as numbers; as text, "100" would come first.
  const ExportChannel in_order[] = {
      channel("5", std::nullopt, 3),
      channel("6", "unplanned", 4),  // an unknown category sorts with the uncategorised
      channel("7", std::nullopt, 0, ChannelKind::voice),
      channel("8", "c1", 1),
      channel("9", "c1", 2),
      channel("99", "c1", std::nullopt),
      channel("100", "c1", std::nullopt),
      channel("1", "c1", 0, ChannelKind::voice),  // voice after every text channel of its category
      channel("2", "c1", 1, ChannelKind::stage),
      channel("3", "c2", 9, ChannelKind::forum),
  };
  // Tries all 100 ordered pairs. A channel compared with itself has to give false, and swapping
  // two channels has to reverse the answer, as std::sort requires of its comparison.
  for (std::size_t i = 0; i < std::size(in_order); ++i) {
    for (std::size_t j = 0; j < std::size(in_order); ++j) {
      EXPECT_EQ(channel_plan_order(categories, in_order[i], in_order[j]), i < j)
          << in_order[i].id << " before " << in_order[j].id;
    }
  }
}

}  // namespace
}  // namespace venlox::import
