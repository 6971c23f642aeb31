#include "restart_program.hpp"

#include <gtest/gtest.h>

namespace venlox::window {
namespace {

struct RestartCase {
  const char* appimage;
  std::optional<std::filesystem::path> running;
  std::optional<std::filesystem::path> expected;
};

TEST(RestartProgram, StartsTheInstalledImageWhenThereIsOneElseTheRunningExecutable) {
  const std::filesystem::path mounted = "/tmp/.mount_VenloxAb12/usr/bin/venlox";
  const std::filesystem::path image = "/home/u/Applications/Venlox.AppImage";
  const RestartCase cases[] = {
      // An update replaced the image: the restart must start the new file, not the old mount.
      {image.c_str(), mounted, image},
      {image.c_str(), std::nullopt, image},
      // No image: the running executable (a package install), or nothing when it is unknown.
      {"", mounted, mounted},
      {nullptr, mounted, mounted},
      {nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(program_to_restart(c.appimage, c.running), c.expected)
        << "APPIMAGE=" << (c.appimage ? c.appimage : "(unset)");
  }
}

}  // namespace
}  // namespace venlox::window
