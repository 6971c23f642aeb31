// The media cache's entries and its 500 MiB budget: eviction by age down to the target,
// temporary files counted but spared, eviction only below the cache root, the soundness
// check that removes a damaged entry, and entry names refused for hashes outside the two
// accepted forms. Big folders are made of sparse files, so they cost no disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "scratch_dir.hpp"
#include "venlox/core/media_cache.hpp"
#include "venlox/core/media_cache_entries.hpp"
#include "venlox/core/media_cache_file.hpp"
#include "venlox/core/runtime.hpp"

// Named, not anonymous: the test program compiles its sources in units.
namespace media_cache_budget_test_cases {

namespace fs = std::filesystem;
namespace vc = venlox::crypto;
using namespace venlox::core;

// Gives each test its own cache root with the user "u1" signed in. The root and user are recorded
// in slots_, which the cache functions consult, and the tests put their entries straight into
// folder_.
class media_cache_budget : public ::testing::Test {
 protected:
  void SetUp() override {
    set_media_cache_dir(slots_, root_);
    set_media_cache_user(slots_, "u1");
    // Has to come after both setters, since the folder is worked out from the recorded root and
    // user.
    auto dir = media_cache_user_dir(slots_);
    ASSERT_TRUE(dir);
    folder_ = *dir;
  }

  // A sparse file of `size` bytes whose modification time is `seconds` (and `nanos`).
  fs::path entry(const std::string& name, std::uint64_t size, std::int64_t seconds, long nanos = 0) {
    const fs::path path = folder_ / name;
    { std::ofstream(path, std::ios::binary); }
    // Growing the file this way writes no data. It must precede the time stamp below, because a
    // resize sets the modification time to now.
    fs::resize_file(path, size);
    const std::array<struct timespec, 2> times{{{seconds, nanos}, {seconds, nanos}}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times.data(), 0), 0);
    return path;
  }
  // Sorted because a directory listing comes in no fixed order.
  std::vector<std::string> names_left() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  StartupSlots slots_;
  // The cache root is one level below the scratch folder, which leaves room beside it for a folder
  // that is outside the root but still private to the test.
  fs::path root_ = venlox::testing::scratch_dir("media-cache-budget", ::testing::UnitTest::GetInstance()->current_test_info()->name()) / "media-cache";
  fs::path folder_;
};

TEST_F(media_cache_budget, ExactlyTheBudgetIsKeptAndOneByteMoreEvictsTheOldest) {
  // 200,000,000 + 200,000,000 + 124,288,000 = 524,288,000 bytes, which is exactly 500 MiB.
  entry("old.bin.enc", 200'000'000, 1000);
  entry("mid.bin.enc", 200'000'000, 2000);
  const fs::path newest = entry("new.bin.enc", 124'288'000, 3000);
  EXPECT_EQ(media_cache_total_size(slots_), kMediaCacheBudget);
  enforce_media_cache_budget(slots_, folder_, kMediaCacheBudget);
  EXPECT_EQ(names_left(), (std::vector<std::string>{"mid.bin.enc", "new.bin.enc", "old.bin.enc"}));

  // The resize also renews the modification time, but this entry was the newest already, so the
  // order of eviction is unchanged.
  fs::resize_file(newest, 124'288'001);
  enforce_media_cache_budget(slots_, folder_, kMediaCacheBudget);
  EXPECT_EQ(names_left(), (std::vector<std::string>{"mid.bin.enc", "new.bin.enc"}));
}

TEST_F(media_cache_budget, ATemporaryFileCountsTowardsTheTotalButIsNeverEvicted) {
  entry("a.bin.enc", 100'000'000, 1000);
  // Its time of 1 makes it the oldest file, so age would pick it first. With a budget of 0 the
  // total still stays at 100,000,000, since nothing else may go.
  entry("b.bin.enc.tmp", 100'000'000, 1);
  EXPECT_EQ(media_cache_total_size(slots_), 200'000'000u);
  enforce_media_cache_budget(slots_, folder_, 0);
  EXPECT_EQ(names_left(), (std::vector<std::string>{"b.bin.enc.tmp"}));
}

TEST_F(media_cache_budget, ATouchedEntryOutlivesOlderOnes) {
  const fs::path first = entry("first.bin.enc", 10, 1000);
  entry("second.bin.enc", 10, 2000);
  entry("third.bin.enc", 10, 3000);
  // Touching moves the modification time from 1000 to now, so "second" becomes the oldest. The
  // total of 30 bytes against a budget of 20 then costs exactly one entry.
  touch_media_cache_entry(first);
  struct stat info {};
  ASSERT_EQ(::stat(first.c_str(), &info), 0);
  EXPECT_EQ(info.st_atim.tv_sec, 1000);  // the access time stays
  enforce_media_cache_budget(slots_, folder_, 20);
  EXPECT_EQ(names_left(), (std::vector<std::string>{"first.bin.enc", "third.bin.enc"}));
}

// Three entries of 10 bytes against a budget of 20 mean one eviction. It must fall on p or q: r is
// a single nanosecond younger, and would tie with them if only seconds were compared.
TEST_F(media_cache_budget, EqualTimesGoInListingOrderAndNanosecondsCount) {
  entry("p.bin.enc", 10, 5000, 7);
  entry("q.bin.enc", 10, 5000, 7);
  entry("r.bin.enc", 10, 5000, 8);
  // Which of the two equals comes first depends on the file system, so the order is recorded
  // before the eviction instead of being assumed.
  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(folder_)) {
    if (e.path().filename() != "r.bin.enc") listed.push_back(e.path().filename().string());
  }
  ASSERT_EQ(listed.size(), 2u);
  enforce_media_cache_budget(slots_, folder_, 20);
  EXPECT_FALSE(fs::exists(folder_ / listed[0]));
  EXPECT_TRUE(fs::exists(folder_ / listed[1]));
  EXPECT_TRUE(fs::exists(folder_ / "r.bin.enc"));
}

TEST_F(media_cache_budget, TheRootItselfAndFoldersOutsideItAreNeverEvictedFrom) {
  const fs::path in_root = root_ / "loose.bin.enc";
  { std::ofstream(in_root) << "x"; }
  const fs::path outside = root_.parent_path() / "outside";
  fs::create_directories(outside);
  { std::ofstream(outside / "keep.bin.enc") << "x"; }
  fs::create_symlink(outside, root_ / "link");
  // A budget of 0 would remove whatever is eligible, so a file that survives was protected by its
  // place and not by the total.
  enforce_media_cache_budget(slots_, root_, 0);
  enforce_media_cache_budget(slots_, outside, 0);
  enforce_media_cache_budget(slots_, root_ / "link", 0);  // resolves outside the root
  EXPECT_TRUE(fs::exists(in_root));
  EXPECT_TRUE(fs::exists(outside / "keep.bin.enc"));
  // Without a recorded root nothing counts as inside it.
  const fs::path entry_of_user = entry("kept.bin.enc", 10, 1000);
  // Same folder and budget as would normally empty it; only the recorded root is missing.
  StartupSlots unset;
  enforce_media_cache_budget(unset, folder_, 0);
  EXPECT_TRUE(fs::exists(entry_of_user));
}

TEST_F(media_cache_budget, AnUnsoundEntryIsRemovedAndASoundOneStays) {
  const vc::SecretBytes key(vc::ByteView(vc::Bytes(32, 7)));
  const std::string hash(64, 'c');
  const fs::path sound = folder_ / (hash + ".png.enc");
  ASSERT_TRUE(write_cache_file(sound, vc::Bytes(1000, 1), key, hash));
  EXPECT_TRUE(media_cache_entry_sound(sound));
  EXPECT_TRUE(fs::exists(sound));

  // 20 bytes is less than the 28-byte header, so the file cannot be sound. The check deletes as a
  // side effect, which is why the next two lines must stay in this order.
  fs::resize_file(sound, 20);
  EXPECT_FALSE(media_cache_entry_sound(sound));
  EXPECT_FALSE(fs::exists(sound));
  EXPECT_FALSE(media_cache_entry_sound(folder_ / "missing.enc"));
  // The projected size is the plaintext + 28 for the header + 16 for each chunk of 262,144, with
  // at least one chunk. So 0 gives 44, 262,145 needs two chunks and gives 262,205, and 109,051,904
  // is 416 full chunks, adding 6,656 + 28.
  EXPECT_EQ(projected_cache_file_size(0), 44u);
  EXPECT_EQ(projected_cache_file_size(262'145), 262'205u);
  EXPECT_EQ(projected_cache_file_size(109'051'904), 109'058'588u);
}

TEST_F(media_cache_budget, EntryNamesTakeTheTypesExtensionAndRefuseOtherHashes) {
  const std::string hash = "v2-" + std::string(64, 'd');
  auto png = media_cache_file_path(slots_, hash, "image/png");
  ASSERT_TRUE(png);
  EXPECT_EQ(*png, folder_ / (hash + ".png.enc"));
  EXPECT_EQ(media_cache_file_path(slots_, hash, "audio/x-m4a")->filename(), hash + ".m4a.enc");
  // Types are matched by exact case; one that is not recognised gets the extension "bin".
  EXPECT_EQ(media_cache_file_path(slots_, hash, "IMAGE/PNG")->filename(), hash + ".bin.enc");

  // A traversing hash is refused before any folder is made for the user.
  set_media_cache_user(slots_, "fresh-user");
  // The second name is 6 + 58 = 64 characters long, the length of an accepted hash, and points
  // into another user's folder, so a check of length alone would let it through.
  for (const std::string& bad : {std::string("../../x"), std::string("../u1/") + std::string(58, 'a'), std::string()}) {
    auto refused = media_cache_file_path(slots_, bad, "image/png");
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(core_error_to_string(refused.error()), "media hash is not in an accepted form; refusing to name a cache file");
  }
  EXPECT_FALSE(fs::exists(root_ / "fresh-user"));
}

TEST_F(media_cache_budget, AStoredEntryIsWrittenOnTheBlockingPoolAndItsErrorsComeBackUnchanged) {
  Runtime runtime(1, 1);
  const std::string hash(64, 'e');
  // Runs one store to its end. get() blocks this test thread while the coroutine runs on the
  // runtime's executor, so everything captured by reference outlives the call.
  auto store = [&](fs::path path) {
    auto call = store_media_cache_entry(runtime.blocking_pool(), std::move(path), vc::SecretBytes(vc::ByteView(vc::Bytes(300'000, 3))),
                                        vc::SecretBytes(vc::ByteView(vc::Bytes(32, 9))), hash);
    return asio::co_spawn(runtime.executor(), std::move(call), asio::use_future).get();
  };
  auto stored = store(folder_ / (hash + ".bin.enc"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, projected_cache_file_size(300'000));
  EXPECT_TRUE(media_cache_entry_sound(folder_ / (hash + ".bin.enc")));
  // The parent folder does not exist, so creating the temporary file fails on the pool's thread;
  // the caller sees the same text a direct write_cache_file gives.
  auto failed = store(folder_ / "gone" / (hash + ".bin.enc"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(core_error_to_string(failed.error()), "create cache tmp: No such file or directory (os error 2)");
}

}  // namespace media_cache_budget_test_cases
