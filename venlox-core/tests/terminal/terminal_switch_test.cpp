// The per-device terminal switch: what its file may hold, and the exact file it writes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "terminal_fixture.hpp"
#include "venlox/core/files.hpp"

namespace venlox::core::terminal::terminal_tests {

TEST(TerminalSwitch, ReadsOnlyAWellFormedFlag) {
  const struct {
    const char* text;
    std::optional<bool> expected;
  } cases[] = {
      {R"({"terminal_enabled": true})", true},
      {R"({"terminal_enabled": false})", false},
      {"{\n  \"terminal_enabled\": true\n}\n\t ", true},
      {R"({})", false},
      {R"({"other": 1})", false},
      // Other keys are skipped whatever they hold.
      {R"({"theme": {"x": [1, null]}, "terminal_enabled": true, "n": "text"})", true},
      {R"({"terminal_enabled": "true"})", std::nullopt},
      {R"({"terminal_enabled": 1})", std::nullopt},
      {R"({"terminal_enabled": null})", std::nullopt},
      {R"({"terminal_enabled": true, "terminal_enabled": true})", std::nullopt},
      {R"({"terminal_enabled": false, "terminal_enabled": true})", std::nullopt},
      {R"({"terminal_enabled": true} x)", std::nullopt},
      {R"({"terminal_enabled": true}{})", std::nullopt},
      {R"([true])", true},
      {R"([])", false},
      {R"([true, false])", std::nullopt},
      {R"(["yes"])", std::nullopt},
      {R"(true)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_device_settings(c.text), c.expected) << c.text;
}

TEST(TerminalSwitch, AnythingButTrueInTheFileReadsAsOff) {
  const auto dir = venlox::testing::scratch_dir("terminal", "switch-file");
  const DataPaths paths(dir, true);
  EXPECT_FALSE(is_terminal_enabled(paths)) << "no file";
  const struct {
    const char* text;
    bool expected;
  } cases[] = {
      {R"({"terminal_enabled": true, "extra": [1]})", true},
      {R"({"terminal_enabled": "true"})", false},
      {R"({"terminal_enabled": true, "terminal_enabled": true})", false},
      {R"({"terminal_enabled": true} trailing)", false},
      {R"({"extra": true})", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_private_file(device_settings_path(paths), std::string_view(c.text)));
    EXPECT_EQ(is_terminal_enabled(paths), c.expected) << c.text;
  }
  // A folder where the file should be reads as off too.
  std::filesystem::remove(device_settings_path(paths));
  std::filesystem::create_directory(device_settings_path(paths));
  EXPECT_FALSE(is_terminal_enabled(paths));
}

TEST(TerminalSwitch, WritesTheExactFileOwnerOnly) {
  const auto dir = venlox::testing::scratch_dir("terminal", "switch-write");
  DataPaths paths(dir, true);
  // A selected server keeps the file in its own folder, made when missing.
  paths.set_server_slug("example-server");
  const auto path = device_settings_path(paths);
  EXPECT_EQ(path, dir / "servers" / "example-server" / "device-settings.json");
  ASSERT_FALSE(std::filesystem::exists(path.parent_path()));

  ASSERT_TRUE(set_terminal_enabled(paths, true));
  EXPECT_EQ(file_text(path), std::optional<std::string>("{\n  \"terminal_enabled\": true\n}"));
  EXPECT_EQ(std::filesystem::file_size(path), 30u);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(is_terminal_enabled(paths));

  // The file is replaced, not merged, and a wider mode is narrowed again.
  ASSERT_TRUE(write_private_file(path, std::string_view(R"({"terminal_enabled": true, "kept": 1})")));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(set_terminal_enabled(paths, false));
  EXPECT_EQ(file_text(path), std::optional<std::string>("{\n  \"terminal_enabled\": false\n}"));
  EXPECT_EQ(std::filesystem::file_size(path), 31u);
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(is_terminal_enabled(paths));

  // Another server has a switch of its own.
  ASSERT_TRUE(set_terminal_enabled(paths, true));
  paths.set_server_slug("other-server");
  EXPECT_FALSE(is_terminal_enabled(paths));
  paths.set_server_slug(std::nullopt);
  EXPECT_EQ(device_settings_path(paths), dir / "device-settings.json");
}

TEST(TerminalSwitch, WriteFailuresNameTheirStep) {
  const auto dir = venlox::testing::scratch_dir("terminal", "switch-fail");
  // The data folder's place is taken by a file: the folder cannot be made.
  ASSERT_TRUE(write_private_file(dir / "taken", std::string_view("x")));
  const auto made = set_terminal_enabled(DataPaths(dir / "taken" / "data", true), true);
  ASSERT_FALSE(made);
  EXPECT_EQ(core_error_to_string(made.error()), "create data dir: Not a directory (os error 20)");
  // The file's place is a folder: the write fails.
  std::filesystem::create_directories(dir / "d" / "device-settings.json");
  const auto written = set_terminal_enabled(DataPaths(dir / "d", true), true);
  ASSERT_FALSE(written);
  EXPECT_TRUE(core_error_to_string(written.error()).starts_with("write device-settings.json: "))
      << core_error_to_string(written.error());
}

}  // namespace venlox::core::terminal::terminal_tests
