// Where a download from the interface lands.
#include <gtest/gtest.h>

#include <fstream>

#include "download_target.hpp"

namespace venlox::window {
namespace {

namespace fs = std::filesystem;

// Each suggestion must come down to a bare file name: both kinds of slash cut the path off,
// control characters go, and so do dots at the front and dots or spaces at the end. What is left
// empty by that, as with "...", becomes "download".
TEST(DownloadName, KeepsOnlyOneSafeFileName) {
  const struct {
    std::string_view suggested;
    std::string_view expected;
  } cases[] = {
      {"Venlox-Emergency-Kit-2026-12-17.txt", "Venlox-Emergency-Kit-2026-12-17.txt"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"a\\b\\kit.txt", "kit.txt"},
      {"kit\n.txt", "kit.txt"},
      {"..", "download"},
      {"", "download"},
      {"...", "download"},
      {"kit.txt. ", "kit.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_download_name(c.suggested), c.expected) << c.suggested;
}

TEST(DownloadDestination, NeverNamesAFileThatIsThere) {
  const fs::path folder = fs::path(::testing::TempDir()) / "download-destination";
  // Files left by an earlier run would shift the numbers expected below.
  fs::remove_all(folder);
  fs::create_directories(folder);
  EXPECT_EQ(download_destination(folder, "kit.txt"), folder / "kit.txt");
  std::ofstream(folder / "kit.txt") << "first";
  // Numbering starts at 2, before the extension, and moves on by one for each name taken.
  EXPECT_EQ(download_destination(folder, "kit.txt"), folder / "kit (2).txt");
  std::ofstream(folder / "kit (2).txt") << "second";
  // A dangling link counts as taken too: saving through it would write somewhere else.
  fs::create_symlink(folder / "nowhere", folder / "kit (3).txt");
  EXPECT_EQ(download_destination(folder, "kit.txt"), folder / "kit (4).txt");
  // The suggestion is cleaned before the search for a free name: "../kit.txt" becomes "kit.txt"
  // and stays inside the folder.
  EXPECT_EQ(download_destination(folder, "../kit.txt"), folder / "kit (4).txt");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace venlox::window
