/*
 * Checks which paths a PathScope lets through after files and folders have been granted. The first
 * test covers the purely textual normal form that grants and checks both rely on. The others grant
 * paths and then call check, partly with made-up names that need not exist and partly with real
 * files and links in a temporary folder. Those folders carry the process id, so test processes
 * running side by side do not disturb each other.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "venlox/desktop/pathscope.hpp"
#include "venlox/core/error.hpp"

using namespace venlox::desktop;
namespace fs = std::filesystem;

TEST(PathScopeNormalize, Table) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // nullopt stands for a path that climbs above its start: in "a/../../b" the first ".." removes
  // "a" and the second has nothing left to remove. An empty path stays empty and is not an error.
  const Case cases[] = {
      {"/home/u/docs/../b.txt", "/home/u/b.txt"},
      {"/home/u//b.txt", "/home/u/b.txt"},
      {"/home/u/./b.txt", "/home/u/b.txt"},
      {"/data/exports/", "/data/exports"},
      {"/", "/"},
      {"/a/..", "/"},
      {"a/b/../c", "a/c"},
      {"", ""},
      {"/..", std::nullopt},
      {"../a", std::nullopt},
      {"a/../../b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(path_scope_normalize(c.in), c.out) << c.in;
  // The system reads a path only up to a NUL byte, so no such path has a normal form.
  EXPECT_EQ(path_scope_normalize(std::string("/home/u/a\0.txt", 14)), std::nullopt);
}

TEST(PathScope, FileAndDirectoryGrants) {
  PathScope scope;
  auto ok = [&](const char* p) { return scope.check(p, "save_diagnostics").has_value(); };
  const auto refused = scope.check("/home/u/b.txt", "send_message");
  ASSERT_FALSE(refused);
  EXPECT_EQ(venlox::core::core_error_to_string(refused.error()),
            "send_message: that location was not chosen in a file dialog on this device");

  // Stored as /home/u/b.txt, so the other spellings below match it. Names are compared exactly,
  // including case.
  scope.grant_file("/home/u/docs/../b.txt");
  EXPECT_TRUE(ok("/home/u/b.txt"));
  EXPECT_TRUE(ok("/home/u//b.txt"));
  EXPECT_TRUE(ok("/home/u/./b.txt"));
  EXPECT_FALSE(ok("/home/u/c.txt"));
  EXPECT_FALSE(ok("/home/u/B.txt"));

  scope.grant_dir("/data/exports");
  for (const char* p : {"/data/exports", "/data/exports/", "/data/exports/x/y/z.png"}) EXPECT_TRUE(ok(p)) << p;
  // "/data/exports2/x" shares the leading text but not the whole component, and the last path
  // normalizes to /data/secret.
  for (const char* p : {"/data", "/data/exports2/x", "/data/exports/../secret"}) EXPECT_FALSE(ok(p)) << p;

  // Whole, the text lies in the granted folder; the file opened would be the one before the NUL.
  using namespace std::string_literals;
  // The s suffix keeps the text beyond the NUL. Taken as plain text, the three ".." would cancel
  // the first three names and leave /data/exports/r.txt.
  const std::string before_nul = "/home/u/.bashrc\0/../../../data/exports/r.txt"s;
  EXPECT_FALSE(scope.check(before_nul, "save_diagnostics"));
  const std::string picked_with_nul = "/home/u/picked.txt\0"s;
  // Has no normal form, so nothing is recorded and the check below still refuses.
  scope.grant_file(picked_with_nul);
  EXPECT_FALSE(scope.check(picked_with_nul, "save_diagnostics"));

  // Even with the root granted, a path without a normal form is refused.
  scope.grant_dir("/");
  EXPECT_FALSE(ok("/.."));
  EXPECT_FALSE(ok("../a"));
  scope.grant_file("rel/a.txt");
  EXPECT_TRUE(ok("rel/a.txt"));
}

TEST(PathScope, ALinkInsideAGrantedFolderCannotReachOutside) {
  const fs::path base = fs::temp_directory_path() / ("venlox-scope-" + std::to_string(::getpid()));
  // Clears what an aborted run with the same process id may have left.
  fs::remove_all(base);
  fs::create_directories(base / "granted");
  fs::create_directories(base / "outside");
  std::ofstream(base / "outside" / "secret.txt") << "x";
  std::ofstream(base / "granted" / "mine.txt") << "y";
  fs::create_directory_symlink(base / "outside", base / "granted" / "escape");
  fs::create_symlink(base / "outside" / "secret.txt", base / "granted" / "file-link");

  PathScope scope;
  scope.grant_dir(base / "granted");
  EXPECT_TRUE(scope.check(base / "granted" / "mine.txt", "export_archive"));
  // The existing folder is resolved and the new name appended, so a file about to be created
  // passes.
  EXPECT_TRUE(scope.check(base / "granted" / "new-file.json", "export_archive"));  // not there yet
  // By its text this lies in the granted folder, but resolved it lies in "outside"; both forms
  // must be inside.
  EXPECT_FALSE(scope.check(base / "granted" / "escape" / "secret.txt", "export_archive"));
  EXPECT_FALSE(scope.check(base / "granted" / "file-link", "export_archive"));

  // A link the user picked by its own name is accepted under that name only.
  scope.grant_file(base / "granted" / "file-link");
  // A file grant is compared by name before any link is resolved.
  EXPECT_TRUE(scope.check(base / "granted" / "file-link", "export_archive"));
  EXPECT_FALSE(scope.check(base / "outside" / "secret.txt", "export_archive"));
  fs::remove_all(base);
}

TEST(PathScope, GrantPathsChoosesByKind) {
  const fs::path base = fs::temp_directory_path() / ("venlox-scope-kinds-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "folder");
  std::ofstream(base / "file.txt") << "z";
  PathScope scope;
  // The missing path is not a directory, so it is granted as a file, as a save target would need.
  scope.grant_paths({base / "folder", base / "file.txt", base / "missing.bin"});
  EXPECT_TRUE(scope.check(base / "folder" / "inner.txt", "import_preview"));
  EXPECT_TRUE(scope.check(base / "file.txt", "import_preview"));
  // A file grant covers that one name and nothing beneath it.
  EXPECT_FALSE(scope.check(base / "file.txt" / "x", "import_preview"));
  EXPECT_TRUE(scope.check(base / "missing.bin", "import_preview"));
  fs::remove_all(base);
}
