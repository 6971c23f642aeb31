// The window's kept size and place: what is read back, what is refused, and the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "window_geometry.hpp"

namespace venlox::window {
namespace {

namespace fs = std::filesystem;

// Both minimums are inclusive: 420 by 360 is accepted, while a width of 419 or a height of 359 is
// refused. A negative x is a valid place.
TEST(KeptGeometry, ReadsASizeAndPlaceAndRefusesWhatNoWindowCanBe) {
  const struct {
    const char* text;
    // nullopt marks a text that must be refused.
    std::optional<KeptGeometry> want;
  } cases[] = {
      {R"({"width":1400,"height":900,"x":40,"y":30})", KeptGeometry{1400, 900, 40, 30}},
      {R"({"width":420,"height":360,"x":-100,"y":0})", KeptGeometry{420, 360, -100, 0}},
      {R"({"width":419,"height":900,"x":0,"y":0})", std::nullopt},   // narrower than the smallest window
      {R"({"width":1400,"height":359,"x":0,"y":0})", std::nullopt},  // lower than it
      {R"({"width":9000,"height":900,"x":0,"y":0})", std::nullopt},  // larger than any screen
      {R"({"width":1400.5,"height":900,"x":0,"y":0})", std::nullopt},
      {R"({"width":1400,"height":900,"x":0})", std::nullopt},
      {R"({"width":"1400","height":900,"x":0,"y":0})", std::nullopt},
      {R"([1400,900,0,0])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_kept_geometry(c.text);
    // A mismatch ends the whole test here, because the lines below dereference both optionals;
    // later cases then do not run.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->width, c.want->width) << c.text;
    EXPECT_EQ(got->height, c.want->height) << c.text;
    EXPECT_EQ(got->x, c.want->x) << c.text;
    EXPECT_EQ(got->y, c.want->y) << c.text;
  }
}

TEST(KeptGeometry, WhatIsKeptIsReadBackAndADamagedFileReadsAsNone) {
  const fs::path folder = fs::path(::testing::TempDir()) / "kept-geometry";
  // Clears what an earlier run left, so the first read below meets a missing file, which must read
  // as none.
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path file = kept_geometry_file(folder);
  EXPECT_EQ(file, folder / "window-state.json");
  EXPECT_FALSE(read_kept_geometry(file).has_value());
  keep_geometry(file, KeptGeometry{1400, 900, 12, 34});
  const auto back = read_kept_geometry(file);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->width, 1400);
  EXPECT_EQ(back->height, 900);
  EXPECT_EQ(back->x, 12);
  EXPECT_EQ(back->y, 34);
  // The mask drops the set-id and sticky bits; what remains must be exactly 0600, with nothing for
  // group or others.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The temporary stream closes at the end of this statement, so the cut-off JSON is on disk
  // before the next read. Truncating replaces the valid content written above.
  std::ofstream(file, std::ios::trunc) << "{\"width\":14";
  EXPECT_FALSE(read_kept_geometry(file).has_value());
}

}  // namespace
}  // namespace venlox::window
