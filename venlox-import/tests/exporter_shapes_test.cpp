// Exports in the shapes the exporting apps write them (tests/data/exports, written by hand, a
// few messages each): what the preview counts for each, read and planned into a new group.
// Older Telegram Desktop exports without Unix times, DiscordChatExporter channels split into
// parts, exported twice, made on Windows or holding a message twice, a folder of one group
// conversation, Slack exports with nulls and without users.json.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "venlox/import/export_loading.hpp"
#include "venlox/import/plan_builder.hpp"

namespace venlox::import {
namespace {

namespace fs = std::filesystem;

// Reads small export folders from the test data and checks what an import preview would tell the
// user about them. The table test goes the whole way for each row: it sets the row's time zone,
// loads the folder, builds a plan against an empty target and compares counts, people, warnings
// and the first and last time. The other tests stop at the loaded export, where edit times,
// attachment names, the icon and the error text can be seen directly. The time zone is
// process-wide state, so it has to be in place before a folder is loaded.
fs::path exports_folder() { return fs::path(VENLOX_IMPORT_TEST_DATA) / "exports"; }

// The machine's zone for one case, put back afterwards.
class ScopedTimeZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. The
  // object must stay alive for as long as times are being read.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Runs also when a failed ASSERT returns from the test body, so a failing case does not pass its
  // zone on to the next test.
  ~ScopedTimeZone() {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  // A copy would restore the zone a second time, at whatever moment it happened to be destroyed.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  // Empty means that TZ was not set at all, which the destructor restores with unsetenv; a TZ set
  // to an empty text is kept as a value.
  std::optional<std::string> saved_;
};

// What the preview shows of an export's history, over all its planned channels and threads.
struct PreviewCounts {
  // The table fills these fields by position, so their order is part of every row: {4, 3, 0, 1, 1,
  // 0, 1, 1, 0} reads as 4 messages, 3 people, no bots, 1 reply, 1 edit, no reactions, 1 file
  // present, 1 missing and none remote. A field inserted in the middle would silently shift the
  // numbers after it.
  std::uint64_t messages = 0;
  std::uint64_t people = 0;
  // Bots are counted among the people too, so this is a part of that number and not an addition to
  // it.
  std::uint64_t bots = 0;
  std::uint64_t replies = 0;
  std::uint64_t edits = 0;
  std::uint64_t reactions = 0;
  std::uint64_t present = 0;
  std::uint64_t missing = 0;
  std::uint64_t remote = 0;
  friend bool operator==(const PreviewCounts&, const PreviewCounts&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PreviewCounts. Without it a failed comparison would print the raw bytes of the struct.
void PrintTo(const PreviewCounts& c, std::ostream* out) {
  *out << "messages " << c.messages << ", people " << c.people << " (bots " << c.bots << "), replies " << c.replies
       << ", edits " << c.edits << ", reactions " << c.reactions << ", media present " << c.present << ", missing "
       << c.missing << ", remote " << c.remote;
}

// Adds to the counts and does not reset them, so one object can gather several histories. People
// are left out, because they belong to the plan and not to a single history.
void add_history(PreviewCounts& counts, const HistorySummary& h) {
  counts.messages += h.messages;
  counts.replies += h.replies;
  counts.edits += h.edited;
  counts.reactions += h.reactions;
  counts.present += h.media.local_present;
  // Missing files are held as a collection, so its size is what counts here.
  counts.missing += h.media.local_missing.size();
  counts.remote += h.media.remote_only;
}

PreviewCounts preview_counts(const ImportPlan& plan) {
  PreviewCounts counts;
  for (const auto& channel : plan.channels) {
    add_history(counts, channel.history);
    // A thread has a history of its own beside its channel's; without this step the messages in
    // threads would be absent from the totals.
    for (const auto& thread : channel.threads) add_history(counts, thread.history);
  }
  for (const auto& person : plan.people) {
    ++counts.people;
    // A bot raises both numbers: the Slack export without users.json expects 3 people, 1 of them a
    // bot.
    counts.bots += person.is_bot ? 1 : 0;
  }
  return counts;
}

// "<export>" in an expected text stands for the case's folder.
std::string with_folder(std::string text, const fs::path& folder) {
  // The 8 is the length of "<export>". The first occurrence is replaced, and a text without the
  // mark comes back unchanged, so each expected warning can be passed through here.
  if (const auto at = text.find("<export>"); at != std::string::npos) text.replace(at, 8, folder.string());
  return text;
}

// One export folder read in one time zone, with everything the preview is expected to show for it.
// The same folder may appear in several rows.
struct ShapeCase {
  const char* label;
  const char* folder;
  ImportSource source;
  const char* zone;
  PreviewCounts counts;
  std::vector<std::string> people;    // "username|display name", sorted
  std::vector<std::string> warnings;  // each the start of the warning at its place
  std::optional<std::int64_t> first_ms;
  std::optional<std::int64_t> last_ms;
};

constexpr const char* kLocalTimes =
    "This export's times carry no time zone (an older Telegram Desktop wrote them); they were read as this computer's "
    "local time.";
// The leading 1 goes with the single missing file in the counts of the telegram-local-time rows; a
// change to that fixture's files has to change both.
constexpr const char* kPlaceholder =
    "1 file(s) are not in the export (Telegram wrote \"(File not included. Change data exporting settings to "
    "download.)\" in their place): over the export's size limit or of an excluded type.";
constexpr const char* kOwnMessagesOnly =
    "Telegram exports only your own messages from a public group; other members' messages are not in this export.";

// 2019-05-13T10:44:29 and 19:30:45 as UTC; a zone east of it reads them earlier.
constexpr std::int64_t kOldFirstUtc = 1557744269000;
constexpr std::int64_t kOldLastUtc = 1557775845000;
// Offsets are positive east of Greenwich and are subtracted from the UTC reading. New York's is
// negative, so subtracting it gives a later instant: 10:44:29 there is 14:44:29 UTC.
constexpr std::int64_t kKolkataOffsetMs = (5 * 3600 + 30 * 60) * 1000;
constexpr std::int64_t kNewYorkSummerOffsetMs = -4 * 3600 * 1000;

// Kept in sorted order, because the test sorts the plan's people before it compares them.
const std::vector<std::string> kTelegramOldPeople = {"Ada Okafor|Ada Okafor", "Jonas Berg|Jonas Berg", "Mira Sato|Mira Sato"};
const std::vector<std::string> kTrailPeople = {"ada_ok|Ada", "jonas.b|jonas.b", "mira|Mira"};

// The Discord fixtures' message ids are 1113600000000000000 + k * 10^10: their times.
constexpr std::int64_t kTrailMessageMs[] = {0, 1685573332071, 0, 1685573336840, 1685573339224, 0, 0, 0, 1685573348760};

// The three telegram-local-time rows differ in zone and times alone, which shows that the zone
// moves the instants and leaves the counts as they are. The Discord rows index kTrailMessageMs by
// k, where one step is about 2384 ms; an index whose entry is 0 has no time filled in and cannot
// serve as an expected value.
std::vector<ShapeCase> shape_cases() {
  return {
      {"telegram without Unix times, read in UTC", "telegram-local-time", ImportSource::telegram, "UTC",
       {4, 3, 0, 1, 1, 0, 1, 1, 0}, kTelegramOldPeople, {kLocalTimes, kPlaceholder}, kOldFirstUtc, kOldLastUtc},
      {"telegram without Unix times, read in Kolkata", "telegram-local-time", ImportSource::telegram, "Asia/Kolkata",
       {4, 3, 0, 1, 1, 0, 1, 1, 0}, kTelegramOldPeople, {kLocalTimes, kPlaceholder}, kOldFirstUtc - kKolkataOffsetMs,
       kOldLastUtc - kKolkataOffsetMs},
      {"telegram without Unix times, read in New York", "telegram-local-time", ImportSource::telegram,
       "America/New_York", {4, 3, 0, 1, 1, 0, 1, 1, 0}, kTelegramOldPeople, {kLocalTimes, kPlaceholder},
       kOldFirstUtc - kNewYorkSummerOffsetMs, kOldLastUtc - kNewYorkSummerOffsetMs},
      {"telegram public group of several members", "telegram-public-members", ImportSource::telegram, "UTC",
       {3, 3, 0, 1, 1, 2, 0, 0, 0}, {"Lena Voss|Lena Voss", "Priya Nair|Priya Nair", "Tomas Ruiz|Tomas Ruiz"}, {}, 1706778000000, 1706779200000},
      {"telegram public group of the exporter's own messages", "telegram-public-own", ImportSource::telegram, "UTC",
       {2, 1, 0, 0, 0, 0, 0, 0, 0}, {"Lena Voss|Lena Voss"}, {kOwnMessagesOnly}, 1706778000000, 1706782000000},
      {"discord channel split into parts", "discord-split", ImportSource::discord, "UTC",
       {8, 3, 0, 1, 1, 3, 0, 0, 1}, kTrailPeople, {}, kTrailMessageMs[1], kTrailMessageMs[8]},
      {"discord channel exported twice", "discord-second-export", ImportSource::discord, "UTC",
       {3, 2, 0, 0, 0, 0, 0, 0, 0}, {"jonas.b|jonas.b", "mira|Mira"},
       {"<export>/general-june.json: channel \"general\" was already read from another file; skipped"},
       kTrailMessageMs[1], kTrailMessageMs[3]},
      {"discord export made on Windows", "discord-windows", ImportSource::discord, "UTC",
       {4, 3, 0, 0, 0, 0, 3, 1, 0}, kTrailPeople, {}, kTrailMessageMs[1], kTrailMessageMs[4]},
      {"discord message written twice", "discord-duplicate-id", ImportSource::discord, "UTC",
       {3, 2, 0, 1, 0, 2, 0, 0, 0}, {"jonas.b|jonas.b", "mira|Mira"}, {}, kTrailMessageMs[1], kTrailMessageMs[3]},
      {"slack export with nulls", "slack-nulls", ImportSource::slack, "UTC", {3, 2, 0, 1, 1, 1, 0, 0, 1},
       {"jonas|jonas", "mira|Mira Sato"}, {"trips/2024-03-06.json: not a Slack export file (invalid type: string"},
       1709632800000, 1709636400000},
      {"slack export without users.json", "slack-no-users", ImportSource::slack, "UTC", {4, 3, 1, 1, 0, 1, 0, 0, 1},
       {"Trip Bot|Trip Bot", "ana|ana.l", "piet|Piet de Vries"}, {}, 1712052000000, 1712059200000},
  };
}

TEST(ExporterShapes, ThePreviewCountsEveryMessagePersonAndFileOnce) {
  for (const ShapeCase& c : shape_cases()) {
    SCOPED_TRACE(c.label);
    // Must come before load_export, which turns zone-less texts into instants.
    const ScopedTimeZone zone(c.zone);
    const fs::path folder = exports_folder() / c.folder;
    auto loaded = export_load_outcome(folder.string(), c.source, load_export(folder, c.source));
    // Fatal, because the lines below dereference the result. It also ends the whole test, so the
    // rows after a failing one are not run.
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    // The empty target state stands for a new group, so nothing that already exists can influence
    // the plan.
    const ImportPlan plan = build_import_plan(*loaded, ImportTargetState{});
    EXPECT_EQ(preview_counts(plan), c.counts);
    std::vector<std::string> people;
    for (const auto& person : plan.people) people.push_back(person.username + "|" + person.display_name);
    std::sort(people.begin(), people.end());
    EXPECT_EQ(people, c.people);
    EXPECT_EQ(plan.warnings.size(), c.warnings.size()) << ::testing::PrintToString(plan.warnings);
    // The size check above does not stop the test, so the loop keeps to the shorter list; a
    // missing or extra warning is then reported without an index past the end.
    for (std::size_t i = 0; i < std::min(c.warnings.size(), plan.warnings.size()); ++i) {
      // Only the start is compared, since an expected text may stop early, as the Slack row does
      // at "invalid type: string".
      EXPECT_TRUE(plan.warnings[i].starts_with(with_folder(c.warnings[i], folder))) << plan.warnings[i];
    }
    EXPECT_EQ(plan.totals.first_ms, c.first_ms);
    EXPECT_EQ(plan.totals.last_ms, c.last_ms);
  }
}

// Edit times are held as text in whole seconds: 11:05:00 is "1557745500" in UTC and "1557725700"
// in Kolkata, 19800 less. The reply target is an id and has to be the same in both zones.
TEST(ExporterShapes, AnOlderTelegramExportsEditTimeIsReadInTheSameZone) {
  for (const auto& [zone, offset_ms] : {std::pair{"UTC", std::int64_t{0}}, std::pair{"Asia/Kolkata", kKolkataOffsetMs}}) {
    SCOPED_TRACE(zone);
    const ScopedTimeZone scoped(zone);
    const auto loaded = load_export(exports_folder() / "telegram-local-time", ImportSource::telegram);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
    const auto& messages = loaded->channels.at(0).messages;
    const auto edited = std::find_if(messages.begin(), messages.end(), [](const ExportMessage& m) { return m.id == "3"; });
    // Guards the dereferences below, which would be undefined on the end iterator.
    ASSERT_NE(edited, messages.end());
    // 2019-05-13T11:05:00 on the same clock as the message's own time.
    EXPECT_EQ(edited->edited_at, std::to_string((1557745500000 - offset_ms) / 1000));
    EXPECT_EQ(edited->reply_to, "2");
  }
}

TEST(ExporterShapes, AWindowsExportsIconResolvesAndItsEscapingPathsAreRefused) {
  const fs::path folder = exports_folder() / "discord-windows";
  const auto loaded = load_export(folder, ImportSource::discord);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  ASSERT_TRUE(loaded->icon.has_value());
  // The pointer is null when the icon is held as some other kind of media than a local file.
  const auto* icon = std::get_if<LocalMedia>(&*loaded->icon);
  ASSERT_NE(icon, nullptr);
  EXPECT_TRUE(is_existing_regular_file(icon->path)) << icon->path;
  // Gathered in message order and not sorted, so the comparison also fixes the order. The four
  // names agree with the 3 present and 1 missing files in this folder's table row.
  std::vector<std::string> names;
  for (const auto& message : loaded->channels.at(0).messages) {
    for (const auto& attachment : message.attachments) names.push_back(attachment.file_name);
  }
  // "..\..\secret.txt" and "C:\Users\..." name files outside the export: never attachments.
  EXPECT_EQ(names, (std::vector<std::string>{"summit.jpg", "ridge.jpg", "packing list.txt", "lost.jpg"}));
}

TEST(ExporterShapes, AFolderOfOneGroupConversationSaysWhyNothingIsImported) {
  const fs::path folder = exports_folder() / "discord-group-dm";
  const auto loaded = export_load_outcome(folder.string(), ImportSource::discord, load_export(folder, ImportSource::discord));
  // Fatal, because error() may be called only when there is no value. The expected text names the
  // file itself, not just the folder, followed by the reason.
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(),
            (folder / "Direct Messages - Private - mira, jonas.b, ada_ok [1300000000000000001].json").string() +
                ": a direct-message export; only server channels are imported");
}

}  // namespace
}  // namespace venlox::import
