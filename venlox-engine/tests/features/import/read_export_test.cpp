// Reading a picked export from a task: the reader runs on the blocking pool and the task gets
// the export, or the one plain text the import commands show.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "scratch_dir.hpp"
#include "venlox/engine/import/read_export.hpp"

namespace venlox::engine::import {
namespace {

namespace fs = std::filesystem;
using venlox::import::ImportSource;

// One scratch tree feeds both halves of the test: "tg" holds a readable export, while "no-id",
// "empty" and the uncreated "missing" each lead to a refusal text.
TEST(ReadExport, AnswersTheExportOrTheTextShown) {
  core::Runtime runtime{1, 1};
  const fs::path root = venlox::testing::scratch_dir("engine", "read-export");
  fs::create_directories(root / "tg");
  std::ofstream(root / "tg" / "result.json")
      << R"({"name":"Team","type":"private_group","id":-42,"messages":[{"id":1,"date_unixtime":"1700000000","from":"Ann","from_id":"user7","text":"hi"}]})";
  fs::create_directories(root / "no-id");
  std::ofstream(root / "no-id" / "result.json") << R"({"type":"private_group","messages":[]})";
  fs::create_directories(root / "empty");

  // Spawns the read on the runtime's executor and turns it into a future, so the test thread can
  // wait for it. The 30 second bound makes a stuck read show up as a failed expectation.
  const auto read = [&](const fs::path& path, ImportSource source) {
    auto task = read_export(runtime, path.string(), source);
    auto done = boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
    EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return done.get();
  };
  auto found = read(root / "tg", ImportSource::telegram);
  ASSERT_TRUE(found.has_value()) << core::core_error_to_string(found.error());
  // The file carries the id as the number -42; the export gives it back as text without the sign,
  // "42".
  EXPECT_EQ(found->source_id, "42");
  ASSERT_EQ(found->channels.at(0).messages.size(), 1u);
  EXPECT_EQ(found->channels[0].messages[0].content, "hi");

  struct Case {
    fs::path path;
    ImportSource source;
    std::string text;
  };
  // The same empty folder is read as three different sources and gives three different texts, so
  // the wording depends on the source. "no-id" holds valid JSON without an id and is refused
  // differently from a folder with no result.json.
  const Case cases[] = {
      {root / "no-id", ImportSource::telegram, "no Telegram group export found there (result.json)"},
      {root / "empty", ImportSource::telegram,
       "could not read " + (root / "empty").string() + ": no result.json in " + (root / "empty").string() +
           " (export with \"Machine-readable JSON\")"},
      {root / "empty", ImportSource::slack,
       "could not read " + (root / "empty").string() + ": not a Slack workspace export (no channels.json or groups.json)"},
      {root / "empty", ImportSource::discord,
       "no Discord export found in that folder (DiscordChatExporter JSON files or discord-guild.json)"},
      {root / "missing", ImportSource::discord, "could not read " + (root / "missing").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto failed = read(c.path, c.source);
    // Stops here on an unexpected success, because the next line calls error(), which needs a
    // failed result.
    ASSERT_FALSE(failed.has_value()) << c.text;
    EXPECT_EQ(core::core_error_to_string(failed.error()), c.text);
  }
}

}  // namespace
}  // namespace venlox::engine::import
