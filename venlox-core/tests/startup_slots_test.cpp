#include <gtest/gtest.h>

#include "venlox/core/startup_slots.hpp"

using namespace venlox::core;

TEST(MediaCacheDir, EmptyUntilSetThenFirstValueWins) {
  StartupSlots slots;
  EXPECT_FALSE(media_cache_dir(slots).has_value());  // a reader before start-up sets it
  set_media_cache_dir(slots, "/tmp/a/media-cache");
  set_media_cache_dir(slots, "/tmp/b/media-cache");
  EXPECT_EQ(media_cache_dir(slots), std::filesystem::path("/tmp/a/media-cache"));
}

TEST(AutoLock, ActivityMovesForwardAndNotifierIsShared) {
  StartupSlots slots;
  const auto initial = last_user_activity(slots);
  // A moment strictly after the initial value: an activity recorded now cannot be older.
  auto mark = std::chrono::steady_clock::now();
  while (mark <= initial) mark = std::chrono::steady_clock::now();
  record_user_activity(slots);
  EXPECT_GE(last_user_activity(slots), mark) << "the activity was not recorded";
  EXPECT_EQ(auto_lock_notifier(slots), nullptr);
  int calls = 0;
  install_auto_lock_notifier(slots, std::make_shared<const std::function<void()>>([&] { ++calls; }));
  auto n = auto_lock_notifier(slots);
  ASSERT_NE(n, nullptr);
  (*n)();
  EXPECT_EQ(calls, 1);
}
