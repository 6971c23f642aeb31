// Where the revocation list lies beside the directory, what a directory anchors, and the
// waits between refreshes at their edges.
#include <gtest/gtest.h>

#include <limits>

#include "venlox/relay/directory_schedule.hpp"

namespace venlox::relay::schedule_checks {
namespace {

TEST(DirectorySchedule, TheListLiesWhereTheAnchorSays) {
  struct Case {
    const char* directory;
    const char* path;
    const char* url;
  };
  const std::vector<Case> cases = {
      {"https://relays.example/directory.json", "revocations.json", "https://relays.example/revocations.json"},
      {"https://h.example/a/b/directory.json?v=2", "revocations.json", "https://h.example/a/b/revocations.json"},
      {"https://h.example/a/b/directory.json", "/root.json", "https://h.example/root.json"},
      {"https://h.example/a/b/directory.json", "  http://elsewhere.example/l.json ", "http://elsewhere.example/l.json"},
      {"http://127.0.0.1:8080/relay/directory.json", "revocations.json", "http://127.0.0.1:8080/relay/revocations.json"},
      {"h.example", "revocations.json", "https://h.example/revocations.json"},
      {"https://h.example?x=/y", "l.json", "https://h.example/l.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(revocation_list_url(c.directory, c.path), c.url) << c.directory << " + " << c.path;
}

TEST(DirectorySchedule, TheAnchorIsReadWithItsDefaults) {
  const auto full = directory_revocation_anchor(R"({"revocation":{"seq":7,"path":" l.json ","count":0}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->seq, 7u);
  EXPECT_EQ(full->path, "l.json");
  EXPECT_EQ(full->count, 0u);
  const auto bare = directory_revocation_anchor(R"({"revocation":{"seq":1,"path":"  "}})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path, "revocations.json");
  EXPECT_FALSE(bare->count);
  EXPECT_FALSE(directory_revocation_anchor(R"({"revocation":null})"));
  EXPECT_FALSE(directory_revocation_anchor(R"({"relays":[]})"));
  EXPECT_FALSE(directory_revocation_anchor(R"({"revocation":{"seq":-1}})"));
}

TEST(DirectorySchedule, RefreshWaitsStayWithinTheirBounds) {
  using std::chrono::milliseconds;
  constexpr std::int64_t now = 1'000'000;
  struct Case {
    std::int64_t expires_in;
    std::optional<std::uint8_t> random;
    milliseconds wait;
  };
  const std::vector<Case> cases = {
      {3600, std::nullopt, milliseconds(60'000)},
      {3600, 0, milliseconds(60'000)},
      {3600, 255, milliseconds(52'500)},
      {360, std::nullopt, milliseconds(60'000)},  // 60 s before the last five minutes
      {316, std::nullopt, milliseconds(16'000)},
      {310, std::nullopt, milliseconds(15'000)},  // below 16 s: 15 s
      {0, 255, milliseconds(15'000)},             // never below 15 s
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refresh_interval(now + c.expires_in, now, c.random), c.wait) << c.expires_in;
  }
  EXPECT_EQ(refresh_interval(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 0),
            milliseconds(15'000))
      << "the subtraction saturates";
  EXPECT_EQ(failure_backoff(std::nullopt), milliseconds(30'000));
  EXPECT_EQ(failure_backoff(0), milliseconds(26'250));
  EXPECT_EQ(failure_backoff(255), milliseconds(33'750));
}

TEST(DirectorySchedule, AnExpiredOrMissingDirectoryTakesTheBackOff) {
  using std::chrono::milliseconds;
  constexpr std::int64_t now = 1'000'000;
  struct Case {
    const char* name;
    std::optional<std::int64_t> expires_at;
    milliseconds wait;
  };
  const std::vector<Case> cases = {
      {"no directory", std::nullopt, milliseconds(30'000)},
      {"ended an hour ago", now - 3600, milliseconds(30'000)},
      {"ends now", now, milliseconds(30'000)},
      {"ends in a second", now + 1, milliseconds(15'000)},
      {"ends in an hour", now + 3600, milliseconds(60'000)},
  };
  for (const auto& c : cases) EXPECT_EQ(wait_after_pass(c.expires_at, now, std::nullopt), c.wait) << c.name;
}

}  // namespace
}  // namespace venlox::relay::schedule_checks
