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
