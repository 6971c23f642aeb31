// What switching accounts removes from disk: an account's database files, and one user's
// part of the media cache (or all of it), never anything outside the cache folder.
#include <gtest/gtest.h>

#include <fstream>

#include "db_test_support.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/media_cache.hpp"

using namespace venlox::core;
using namespace dbtest;

TEST(LocalDatabasePath, GuardTable) {
  const fs::path dir = "/data";
  const std::string longest(62, 'a');
  struct Case {
    std::string user_id;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"Az09-_" + std::string(58, 'x'), true},  // 64 bytes of every allowed kind
      {"u", true},
      {"", false},
      {std::string(65, 'a'), false},
      {"a/b", false},
      {"a.b", false},
      {"..", false},
      {"caf\xc3\xa9", false},  // a non-ASCII letter
      {"a b", false},
  };
  for (const auto& c : cases) {
    auto path = db::local_database_path(dir, c.user_id);
    ASSERT_EQ(path.has_value(), c.accepted) << c.user_id;
    if (path) {
      EXPECT_EQ(*path, dir / ("venlox_" + c.user_id + ".db"));
    } else {
      EXPECT_EQ(path.error().display(), "refusing to build a local database path for a malformed user_id");
    }
  }
}

TEST(LocalDatabaseFiles, RemovesTheDatabaseAndEachCompanionThatExists) {
  const fs::path dir = scratch("db-files");
  for (const char* name : {"venlox_u1.db", "venlox_u1.db-wal", "venlox_u1.db-journal", "venlox_u2.db"})
    std::ofstream(dir / name) << "x";
  db::remove_local_database_files(dir, "u1");  // no "-shm": the others still go
  EXPECT_FALSE(fs::exists(dir / "venlox_u1.db"));
  EXPECT_FALSE(fs::exists(dir / "venlox_u1.db-wal"));
  EXPECT_FALSE(fs::exists(dir / "venlox_u1.db-journal"));
  EXPECT_TRUE(fs::exists(dir / "venlox_u2.db"));

  std::ofstream(dir / "venlox_.db") << "x";
  db::remove_local_database_files(dir, "");  // refused id: nothing removed
  EXPECT_TRUE(fs::exists(dir / "venlox_.db"));
}

class MediaCache : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = scratch("media-cache");
    root_ = base_ / "media-cache";
    outside_ = base_ / "outside";
    fs::create_directories(root_ / "u1" / "chunks");
    fs::create_directories(root_ / "u2");
    fs::create_directories(outside_);
    std::ofstream(root_ / "u1" / "chunks" / "a") << "x";
    std::ofstream(root_ / "u1" / "b") << "x";
    std::ofstream(root_ / "u2" / "c") << "x";
    std::ofstream(outside_ / "precious") << "x";
  }
  fs::path base_, root_, outside_;
  StartupSlots slots_;
};

TEST_F(MediaCache, NothingHappensBeforeTheCacheFolderIsSet) {
  clear_media_cache(slots_, std::nullopt);
  EXPECT_TRUE(fs::exists(root_ / "u1" / "b"));
}

TEST_F(MediaCache, OneUsersPartGoesAndItsFolderStays) {
  set_media_cache_dir(slots_, root_);
  // Links inside the user's part are removed as links; their targets stay.
  fs::create_symlink(outside_ / "precious", root_ / "u1" / "link-to-file");
  fs::create_directory_symlink(outside_, root_ / "u1" / "link-to-dir");
  clear_media_cache(slots_, "u1");
  EXPECT_TRUE(fs::is_directory(root_ / "u1"));
  EXPECT_TRUE(fs::is_empty(root_ / "u1"));
  EXPECT_TRUE(fs::exists(root_ / "u2" / "c"));
  EXPECT_TRUE(fs::exists(outside_ / "precious"));

  clear_media_cache(slots_, "no-such-user");  // no folder: nothing to do, nothing reported
  clear_media_cache(slots_, "../outside");     // fails the guard
  EXPECT_TRUE(fs::exists(outside_ / "precious"));

  clear_media_cache(slots_, std::nullopt);
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(MediaCache, AUserFolderThatLinksOutsideIsLeftAlone) {
  set_media_cache_dir(slots_, root_);
  fs::create_directory_symlink(outside_, root_ / "u3");
  clear_media_cache(slots_, "u3");
  EXPECT_TRUE(fs::exists(outside_ / "precious"));
}

TEST_F(MediaCache, PathWithinTable) {
  fs::create_directories(base_ / "media-cache-other");
  fs::create_directory_symlink(root_ / "u1", base_ / "alias");
  struct Case {
    fs::path path;
    PathWithin expected;
  };
  const std::vector<Case> cases = {
      {root_, PathWithin::same},
      {root_ / "u1" / "..", PathWithin::same},
      {root_ / "u1", PathWithin::inside},
      {base_ / "alias", PathWithin::inside},  // resolved through the link
      {base_ / "media-cache-other", PathWithin::outside_or_unresolved},
      {outside_, PathWithin::outside_or_unresolved},
      {root_ / "missing", PathWithin::outside_or_unresolved},
  };
  for (const auto& c : cases) EXPECT_EQ(media_path_within(root_, c.path), c.expected) << c.path;
  EXPECT_EQ(media_path_within(base_ / "missing-root", root_), PathWithin::outside_or_unresolved);
}

TEST_F(MediaCache, CurrentUserIsReplacedAndEmptied) {
  EXPECT_FALSE(media_cache_user(slots_));
  set_media_cache_user(slots_, "u1");
  set_media_cache_user(slots_, "u2");
  EXPECT_EQ(media_cache_user(slots_), "u2");
  set_media_cache_user(slots_, std::nullopt);
  EXPECT_FALSE(media_cache_user(slots_));
}
