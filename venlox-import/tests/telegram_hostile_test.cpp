// Hostile "result.json" files: each ends in a clear error, read in a child whose address
// space is limited to 512 MiB, so that a reader holding the file whole (the sparse 3 GiB one)
// or recursing per level (a million nested lists) fails the case instead of passing it, and
// a crash is seen as one.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "limited_child.hpp"
#include "scratch_dir.hpp"
#include "telegram_export_writer.hpp"
#include "venlox/import/export_loading.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::import {
namespace {

namespace fs = std::filesystem;

// Loads the export in a child under the address-space limit: the load's error text, or
// "(read)" when it read the file.
fixtures::LimitedChildOutcome load_in_limited_child(const fs::path& picked) {
  return fixtures::run_in_limited_child([&] {
    const auto loaded = load_export(picked, ImportSource::telegram);
    return loaded ? std::string("(read)") : loaded.error().text;
  });
}

TEST(TelegramHostile, EveryHostileFileEndsInAClearError) {
  const fs::path root = venlox::testing::scratch_dir("import", "telegram-hostile");
  const std::string head = R"({"name":"x","type":"private_group","id":1,"messages":[)";
  struct Case {
    const char* label;
    std::string description;  // what the JSON reader's part of the error must hold
    std::string bytes;        // result.json; empty: written by the case itself
  };
  std::string deep = head;
  deep.append(1000000, '[');
  deep.append(1000000, ']');
  deep += "]}";
  const Case cases[] = {
      {"a message nested a million lists deep", "recursion limit exceeded", deep},
      {"invalid UTF-8 in a text", "UTF-8", head + R"({"id":1,"date_unixtime":"1","text":"a)" + std::string("\xC3\x28") + R"(b"}]})"},
      {"a lone surrogate escape", "surrogate", head + R"({"id":1,"date_unixtime":"1","text":"\ud800"}]})"},
      {"messages as an object", "invalid type: map, expected a list of messages",
       R"({"type":"private_group","id":1,"messages":{"0":{}}})"},
      {"messages as a string", "invalid type: string \"x\", expected a list of messages",
       R"({"type":"private_group","id":1,"messages":"x"})"},
      {"a top level that is a list", "invalid type: sequence, expected a Telegram chat export object", "[]"},
      {"text after the object", "syntax error", R"({"type":"private_group","id":1} x)"},
      {"cut short", "unexpected end of input", head + R"({"id":1)"},
      {"a sparse 3 GiB file beginning with NUL", "syntax error", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path folder = root / ("case-" + std::to_string(n++));
    const fs::path file = folder / "result.json";
    if (!c.bytes.empty()) {
      fixtures::write_export_bytes(file, c.bytes);
    } else {
      fs::create_directories(folder);
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(3ull << 30)), 0);
      ::close(fd);
    }
    const auto outcome = load_in_limited_child(folder);
    EXPECT_TRUE(outcome.exited);
    const std::string prefix = file.string() + ": not a Telegram JSON export (";
    EXPECT_EQ(outcome.text.rfind(prefix, 0), 0u) << outcome.text;
    EXPECT_NE(outcome.text.find(c.description), std::string::npos) << outcome.text;
    EXPECT_TRUE(outcome.text.ends_with(")")) << outcome.text;
    EXPECT_TRUE(venlox::text::is_valid_utf8(outcome.text)) << outcome.text;
    fs::remove_all(folder);
  }
}

}  // namespace
}  // namespace venlox::import
