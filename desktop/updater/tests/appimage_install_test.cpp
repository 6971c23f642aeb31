// The AppImage is replaced whole, keeps its mode, and a temporary file an earlier crash left
// beside it is removed first.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "scratch_dir.hpp"
#include "venlox/updater/appimage_install.hpp"

namespace venlox::updater {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(UpdaterAppImage, ReplacesWithModeAndRemovesLeftovers) {
  const auto dir = testing::scratch_dir("updater", "appimage");
  const auto appimage = dir / "Venlox.AppImage";
  std::ofstream(appimage) << "old program";
  ASSERT_EQ(::chmod(appimage.c_str(), 0751), 0);
  std::ofstream(dir / "Venlox.AppImage.update-0011223344556677") << "half written";
  std::ofstream(dir / "Other.AppImage.update-0011223344556677") << "not ours";
  const std::string package = "new program bytes";
  const auto replaced =
      replace_appimage(appimage, std::span(reinterpret_cast<const std::uint8_t*>(package.data()), package.size()));
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(contents(appimage), package);
  struct stat st {};
  ASSERT_EQ(::stat(appimage.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_TRUE(leftover_updates(appimage).empty());
  EXPECT_TRUE(fs::exists(dir / "Other.AppImage.update-0011223344556677"));
}

// Entries of the temporary prefix that no install of this user made: another user's
// non-empty folder, a file of another name form, a link, and (as root can show) a file of
// the exact form owned by someone else. The install goes through and leaves each as it was.
TEST(UpdaterAppImage, EntriesItDidNotMakeNeverStopAnInstall) {
  const auto dir = testing::scratch_dir("updater", "strangers");
  const auto appimage = dir / "Venlox.AppImage";
  std::ofstream(appimage) << "old program";
  const fs::path folder = dir / "Venlox.AppImage.update-8899aabbccddeeff";
  fs::create_directories(folder / "inside");
  std::ofstream(folder / "inside" / "kept.txt") << "theirs";
  std::ofstream(dir / "Venlox.AppImage.update-notours") << "other form";
  const fs::path target = dir / "elsewhere.txt";
  std::ofstream(target) << "target";
  fs::create_symlink(target, dir / "Venlox.AppImage.update-0123456789abcdef");
  const fs::path foreign = dir / "Venlox.AppImage.update-fedcba9876543210";
  std::ofstream(foreign) << "someone else's";
  const bool as_root = ::geteuid() == 0;
  if (as_root) { ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0); }

  const std::string package = "signed release";
  const auto replaced =
      replace_appimage(appimage, std::span(reinterpret_cast<const std::uint8_t*>(package.data()), package.size()));
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(contents(appimage), package);
  EXPECT_EQ(contents(folder / "inside" / "kept.txt"), "theirs");
  EXPECT_EQ(contents(dir / "Venlox.AppImage.update-notours"), "other form");
  EXPECT_TRUE(fs::is_symlink(dir / "Venlox.AppImage.update-0123456789abcdef"));
  EXPECT_EQ(contents(target), "target");
  if (as_root) {
    EXPECT_EQ(contents(foreign), "someone else's");
    EXPECT_TRUE(leftover_updates(appimage).empty());
  }
}

TEST(UpdaterAppImage, MissingFileIsAnError) {
  const auto dir = testing::scratch_dir("updater", "missing");
  const std::string package = "bytes";
  const auto replaced = replace_appimage(dir / "absent.AppImage",
                                         std::span(reinterpret_cast<const std::uint8_t*>(package.data()), package.size()));
  ASSERT_FALSE(replaced);
  EXPECT_NE(replaced.error().find("No such file"), std::string::npos) << replaced.error();
  EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
}  // namespace venlox::updater
