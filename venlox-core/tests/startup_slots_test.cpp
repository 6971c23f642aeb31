#include <gtest/gtest.h>

#include "venlox/core/startup_slots.hpp"

using namespace venlox::core;

TEST(MediaCacheDir, EmptyUntilSetThenFirstValueWins) {
  EXPECT_FALSE(media_cache_dir().has_value());  // a reader before start-up sets it
  set_media_cache_dir("/tmp/a/media-cache");
  set_media_cache_dir("/tmp/b/media-cache");
  EXPECT_EQ(media_cache_dir(), std::filesystem::path("/tmp/a/media-cache"));
}

TEST(AutoLock, ActivityMovesForwardAndNotifierIsShared) {
  const auto before = last_user_activity();
  record_user_activity();
  EXPECT_GE(last_user_activity(), before);
  EXPECT_EQ(auto_lock_notifier(), nullptr);
  int calls = 0;
  install_auto_lock_notifier(std::make_shared<const std::function<void()>>([&] { ++calls; }));
  auto n = auto_lock_notifier();
  ASSERT_NE(n, nullptr);
  (*n)();
  EXPECT_EQ(calls, 1);
}
