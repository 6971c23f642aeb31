/*
 * Checks which paths a grant opens to a command. Paths are first normalised as text, giving no
 * result when they climb above their start; PathScope then matches them against its file and
 * folder grants, and path_scope_check turns a miss into an error for the calling command.
 */
#include <gtest/gtest.h>

#include "venlox/commands/path_scope.hpp"
#include "venlox/core/error.hpp"

using namespace venlox::commands;

// In "a/../.." the first ".." removes a and the second has nothing left to remove, so there is no
// result. An empty path is different: it stays an empty string.
TEST(PathScope, Normalisation) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/home/u/docs/../b.txt", "/home/u/b.txt"}, {"/home/u//b.txt", "/home/u/b.txt"},
      {"/home/u/./b.txt", "/home/u/b.txt"},      {"/data/exports/", "/data/exports"},
      {"/a/..", "/"},                             {"a/b/..", "a"},
      {"/..", std::nullopt},                      {"../a", std::nullopt},
      {"a/../..", std::nullopt},                  {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(path_scope_normalize(in), out) << in;
}

// Folder grants match whole path components, so exports2 is outside exports. File names are
// compared with their case.
TEST(PathScope, FileAndDirectoryGrants) {
  PathScope scope;
  scope.grant_file("/home/u/docs/../b.txt");
  scope.grant_file("/home/u/A.txt");
  scope.grant_dir("/data/exports");
  scope.grant_dir("/..");  // ignored
  const std::pair<const char*, bool> cases[] = {
      {"/home/u/b.txt", true},         {"/home/u//b.txt", true},         {"/home/u/./b.txt", true},
      {"/home/u/c.txt", false},        {"/home/u/a.txt", false},         {"/data/exports", true},
      {"/data/exports/", true},        {"/data/exports/x/y/z.png", true}, {"/data", false},
      {"/data/exports2/x", false},     {"/data/exports/../secret", false}, {"/..", false},
      {"b.txt", false},
  };
  for (const auto& [path, covered] : cases) EXPECT_EQ(scope.covers(path), covered) << path;
}

// A root grant covers every absolute path that normalises, but "/.." has no normal form to
// compare.
TEST(PathScope, RootGrantStillRefusesPathsClimbingAboveIt) {
  PathScope scope;
  scope.grant_dir("/");
  EXPECT_TRUE(scope.covers("/anything/below"));
  EXPECT_FALSE(scope.covers("/.."));
  EXPECT_FALSE(scope.covers("../a"));
}

TEST(PathScope, RefusalNamesTheCallingCommand) {
  PathScope scope;
  const auto refused = path_scope_check("/tmp/x", scope, "send_message");
  ASSERT_FALSE(refused);
  EXPECT_EQ(venlox::core::core_error_to_string(refused.error()),
            "send_message: that location was not chosen in a file dialog on this device");
  scope.grant_file("/tmp/x");
  EXPECT_TRUE(path_scope_check("/tmp/x", scope, "send_message"));
}
