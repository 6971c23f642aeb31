// Replaying the hand-written exports in each exporter's own shape (venlox-import's
// tests/data/exports) into a group channel against the testbed: every message the preview
// counts is posted once, under its author's name and at its own time, and a second run posts
// nothing more. (Discord history is not replayed: its exports plan channels only.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "../../support/import_group_seed.hpp"
#include "../../support/outbox_send_fixture.hpp"
#include "venlox/app_manifest/origin.hpp"
#include "venlox/engine/import/import_history.hpp"

namespace venlox::engine::import {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::kMlsUser;

constexpr std::string_view kExportsGroup = "G1";

struct ExportCase {
  const char* folder;
  venlox::import::ImportSource source;
  const char* channel;                  // the export channel's own id
  std::uint32_t posted;
  std::vector<std::string> authors;     // the stored origins' author names, in posting order
  std::optional<std::int64_t> first_sent_ms;
};

void PrintTo(const ExportCase& c, std::ostream* out) { *out << c.folder; }

// The older Telegram export is read in this zone: 2019-05-13T10:44:29 there.
constexpr const char* kZone = "Asia/Kolkata";
constexpr std::int64_t kOldFirstInKolkataMs = 1557744269000 - (5 * 3600 + 30 * 60) * 1000;

class ImportHistoryExports : public testing::OutboxSendTest, public ::testing::WithParamInterface<ExportCase> {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TZ")) saved_zone_ = old;
    ::setenv("TZ", kZone, 1);
    ::tzset();
    OutboxSendTest::SetUp();
    if (HasFatalFailure()) return;
    seed(testing::import_group_seed(kExportsGroup, kMlsUser, "admin", "general"));
  }
  void TearDown() override {
    OutboxSendTest::TearDown();
    if (saved_zone_) ::setenv("TZ", saved_zone_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

  // The export's JSON files, copied into the test's folder without its media files: uploads are
  // not what this test is about (they have their own), and the testbed here holds no file store.
  fs::path export_copy() const {
    const fs::path from = fs::path(VENLOX_IMPORT_TEST_DATA) / "exports" / GetParam().folder;
    const fs::path to = dir_ / "export";
    for (const auto& entry : fs::recursive_directory_iterator(from)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
      const fs::path target = to / fs::relative(entry.path(), from);
      fs::create_directories(target.parent_path());
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
    }
    return to;
  }

  ImportHistoryRequest request() const {
    return ImportHistoryRequest{.source = GetParam().source,
                                .path = export_copy().string(),
                                .user_id = kMlsUser,
                                .group_id = std::string(kExportsGroup),
                                .channel = GetParam().channel,
                                .limit = 200,
                                .standard_emoji = {}};
  }
  core::CoreResult<ImportHistoryResult> replay() { return run(import_channel_history(handle(), request())); }

  // The origin of every posted message, in posting order.
  std::vector<app_manifest::MessageOrigin> origins() {
    std::vector<app_manifest::MessageOrigin> out;
    for (const auto& id : logged_ids()) {
      auto stored = db().query_optional_text("SELECT forward_origin FROM message WHERE id = ?1", {std::string_view(id)});
      if (!stored || !*stored) continue;
      if (auto origin = app_manifest::decode_message_origin(**stored)) out.push_back(std::move(*origin));
    }
    return out;
  }

  std::optional<std::string> saved_zone_;
};

TEST_P(ImportHistoryExports, EveryMessageIsPostedOnceWithItsAuthorAndTime) {
  const ExportCase& c = GetParam();
  auto first = replay();
  ASSERT_TRUE(first) << core::core_error_to_string(first.error());
  EXPECT_EQ(first->posted, c.posted);
  EXPECT_EQ(first->failures.size(), 0u);
  EXPECT_TRUE(first->done);
  const auto stored = origins();
  ASSERT_EQ(stored.size(), c.posted);
  std::vector<std::string> authors;
  for (const auto& origin : stored) authors.push_back(origin.author_name);
  EXPECT_EQ(authors, c.authors);
  if (c.first_sent_ms) {
    const auto earliest = std::ranges::min(stored, {}, &app_manifest::MessageOrigin::sent_at);
    EXPECT_EQ(earliest.sent_at, *c.first_sent_ms);
  }

  auto again = replay();
  ASSERT_TRUE(again) << core::core_error_to_string(again.error());
  EXPECT_EQ(again->posted, 0u);
  EXPECT_EQ(logged_ids().size(), c.posted);
}

using venlox::import::ImportSource;

INSTANTIATE_TEST_SUITE_P(
    Exports, ImportHistoryExports,
    ::testing::Values(
        ExportCase{"telegram-local-time", ImportSource::telegram, "general", 4,
                   {"Mira Sato", "Jonas Berg", "Ada Okafor", "Mira Sato"}, kOldFirstInKolkataMs},
        ExportCase{"telegram-public-members", ImportSource::telegram, "general", 3,
                   {"Lena Voss", "Tomas Ruiz", "Priya Nair"}, 1706778000000},
        ExportCase{"slack-nulls", ImportSource::slack, "C06A1", 2, {"Mira Sato", "jonas"}, 1709632800000},
        ExportCase{"slack-no-users", ImportSource::slack, "C07B1", 4,
                   {"ana.l", "Piet de Vries", "Trip Bot", "ana.l"}, 1712052000000}));

}  // namespace
}  // namespace venlox::engine::import
