// Where a file chooser opens when the folder it is given is not there.
#include <gtest/gtest.h>

#include <fstream>

#include "chooser_folder.hpp"

namespace venlox::window {
namespace {

namespace fs = std::filesystem;

TEST(ChooserFolder, OpensOnTheNearestFolderThatIsThere) {
  const fs::path base = fs::path(::testing::TempDir()) / "chooser-folder";
  fs::remove_all(base);
  fs::create_directories(base / "home" / "Pictures");
  std::ofstream(base / "home" / "notes.txt") << "a file, not a folder";
  const fs::path fallback = "/fallback";
  const struct {
    fs::path wanted;
    fs::path expected;
  } cases[] = {
      {base / "home" / "Pictures", base / "home" / "Pictures"},
      {base / "home" / "Downloads", base / "home"},
      {base / "home" / "Downloads" / "deeper" / "still", base / "home"},
      // A file where a folder is wanted: the folder it is in.
      {base / "home" / "notes.txt", base / "home"},
      {base / "home" / "notes.txt" / "under-a-file", base / "home"},
      {base / "gone" / "Downloads", base},
      {"no-such-relative-folder/Downloads", fallback},
      {"", fallback},
  };
  for (const auto& c : cases) EXPECT_EQ(nearest_existing_folder(c.wanted, fallback), c.expected) << c.wanted;
}

}  // namespace
}  // namespace venlox::window
