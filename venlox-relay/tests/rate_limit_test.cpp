// The limiter on an injected monotonic clock: bucket refills, open-request caps in both
// orders, the tokens a refused attempt spends or does not, the keyed source hash, and the
// bound on the bucket maps.
#include <gtest/gtest.h>

#include <vector>

#include "venlox/crypto/hmac.hpp"
#include "venlox/relay/rate_limit.hpp"

namespace venlox::relay::rate_limit_checks {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

struct ManualClock {
  std::shared_ptr<Instant> now = std::make_shared<Instant>(std::chrono::hours(1));
  MonotonicClock reader() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::nanoseconds by) const { *now += by; }
};

SourceKey source(std::uint32_t n) {
  SourceKey key{};
  for (int i = 0; i < 4; ++i) key[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return key;
}
AccountDigest account(std::uint32_t n) {
  AccountDigest key{};
  for (int i = 0; i < 4; ++i) key[i] = static_cast<std::uint8_t>(n >> (8 * i));
  key[31] = 0xAC;
  return key;
}

// Requests that each end before the next begins, until the first refusal; how many passed.
int admitted_in_a_row(const std::shared_ptr<RateLimiter>& limiter, const SourceKey& s, const AccountDigest& a,
                      int at_most = 10'000) {
  int n = 0;
  while (n < at_most && RateLimiter::try_acquire(limiter, s, a)) ++n;
  return n;
}

TEST(RateLimiter, SixHundredASecondThenTenASecond) {
  ManualClock clock;
  auto limiter = std::make_shared<RateLimiter>(RateLimits{}, clock.reader());
  EXPECT_EQ(admitted_in_a_row(limiter, source(1), account(1)), 600);
  clock.advance(6s);
  EXPECT_EQ(admitted_in_a_row(limiter, source(1), account(1)), 60);
  clock.advance(100ms);
  EXPECT_EQ(admitted_in_a_row(limiter, source(1), account(1)), 1);
  EXPECT_EQ(limiter->source_open_count(source(1)), 0u);
  EXPECT_EQ(limiter->account_open_count(account(1)), 0u);
}

TEST(RateLimiter, OpenRequestsPerSourceAreCappedWhileTokensRemain) {
  ManualClock clock;
  auto limiter = std::make_shared<RateLimiter>(RateLimits{}, clock.reader());
  std::vector<RatePermit> open;
  for (std::uint32_t i = 0; i < 256; ++i) {
    auto permit = RateLimiter::try_acquire(limiter, source(1), account(i % 4));
    ASSERT_TRUE(permit) << i;
    open.push_back(std::move(*permit));
  }
  EXPECT_FALSE(RateLimiter::try_acquire(limiter, source(1), account(9)));
  EXPECT_EQ(limiter->source_open_count(source(1)), 256u);
  EXPECT_EQ(limiter->account_open_count(account(9)), 0u) << "the refused attempt left an account count";
  open.pop_back();
  EXPECT_TRUE(RateLimiter::try_acquire(limiter, source(1), account(9)));
}

TEST(RateLimiter, OpenRequestsPerAccountRefuseBeforeAnyTokenIsSpent) {
  ManualClock clock;
  auto limiter = std::make_shared<RateLimiter>(RateLimits{}, clock.reader());
  std::vector<RatePermit> open;
  for (std::uint32_t i = 0; i < 128; ++i) {
    auto permit = RateLimiter::try_acquire(limiter, source(i % 5), account(1));
    ASSERT_TRUE(permit) << i;
    open.push_back(std::move(*permit));
  }
  const std::size_t source_buckets = limiter->source_bucket_count();
  EXPECT_FALSE(RateLimiter::try_acquire(limiter, source(77), account(1)));
  EXPECT_EQ(limiter->source_open_count(source(77)), 0u);
  EXPECT_EQ(limiter->source_bucket_count(), source_buckets) << "the refused attempt reached the buckets";
  open.clear();
  EXPECT_EQ(limiter->account_open_count(account(1)), 0u);
  // Only the 128 admitted requests spent the account's tokens.
  EXPECT_EQ(admitted_in_a_row(limiter, source(78), account(1)), 600 - 128);
}

TEST(RateLimiter, AnEmptyBucketOnOneSideStillSpendsTheOther) {
  struct Case {
    const char* name;
    bool drain_source;  // else drain the account
  };
  for (const Case c : {Case{"empty source bucket", true}, Case{"empty account bucket", false}}) {
    ManualClock clock;
    auto limiter = std::make_shared<RateLimiter>(RateLimits{}, clock.reader());
    // Drain one side with partners that keep the other side's keys untouched.
    for (std::uint32_t i = 0; i < 600; ++i) {
      const bool ok = c.drain_source ? RateLimiter::try_acquire(limiter, source(1), account(100 + i % 2)).has_value()
                                     : RateLimiter::try_acquire(limiter, source(100 + i % 2), account(1)).has_value();
      ASSERT_TRUE(ok) << c.name << " " << i;
    }
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(RateLimiter::try_acquire(limiter, source(1), account(1))) << c.name;
    const int left = c.drain_source ? admitted_in_a_row(limiter, source(2), account(1))
                                    : admitted_in_a_row(limiter, source(1), account(2));
    EXPECT_EQ(left, 595) << c.name;
  }
}

TEST(RateLimiter, ClockReadingEarlierThanTheLastRefill) {
  const Instant t10{std::chrono::seconds(10)};
  TokenBucket bucket = full_bucket(600, t10);
  bucket.tokens = 0;
  EXPECT_FALSE(take_token(bucket, t10 - 5s)) << "an earlier reading added tokens";
  EXPECT_EQ(bucket.last_refill, t10 - 5s);
  // 0.1 s after the earlier reading refills one token (10 a second).
  EXPECT_TRUE(take_token(bucket, t10 - 5s + 100ms));
  EXPECT_FALSE(take_token(bucket, t10 - 5s + 100ms));
  // Never above capacity.
  EXPECT_TRUE(take_token(bucket, t10 + std::chrono::hours(2)));
  EXPECT_DOUBLE_EQ(bucket.tokens, 599.0);
}

TEST(RateLimiter, BucketMapsStayBoundedByOneOffAccounts) {
  ManualClock clock;
  auto limiter = std::make_shared<RateLimiter>(RateLimits{}, clock.reader());
  for (std::uint32_t i = 0; i < 10'000; ++i) (void)RateLimiter::try_acquire(limiter, source(i % 50), account(i));
  // On a stopped clock none has refilled, so none may go.
  EXPECT_EQ(limiter->account_bucket_count(), 10'000u);
  clock.advance(60s);
  ASSERT_TRUE(RateLimiter::try_acquire(limiter, source(1), account(20'000)));
  EXPECT_LE(limiter->account_bucket_count(), kBucketSweepThreshold);
  // A dropped bucket comes back full.
  EXPECT_EQ(admitted_in_a_row(limiter, source(3), account(7)), 600);
}

TEST(RateLimiter, BucketsStillRefillingAreKept) {
  ManualClock clock;
  auto limiter = std::make_shared<RateLimiter>(RateLimits{}, clock.reader());
  // One account spends nearly all; one-off accounts pass the threshold on a stopped clock, so
  // the first sweep finds nothing to drop.
  EXPECT_EQ(admitted_in_a_row(limiter, source(1), account(1), 590), 590);
  for (std::uint32_t i = 0; i < 5'000; ++i) (void)RateLimiter::try_acquire(limiter, source(2 + i % 50), account(10 + i));
  EXPECT_EQ(limiter->account_bucket_count(), 5'001u);
  // A second later the one-offs have refilled (one token takes 0.1 s); the map doubling
  // sweeps them away, but not the account that is still refilling.
  clock.advance(1s);
  for (std::uint32_t i = 0; i < 4'000; ++i)
    (void)RateLimiter::try_acquire(limiter, source(2 + i % 50), account(100'000 + i));
  EXPECT_LT(limiter->account_bucket_count(), 5'000u);
  EXPECT_EQ(admitted_in_a_row(limiter, source(60), account(1)), 10 + 10);
}

TEST(RateLimitSourceKey, KeyedPerServerAndPerFamily) {
  const auto first = SourceKeyHasher::create();
  const auto second = SourceKeyHasher::create();
  ASSERT_TRUE(first && second);
  const auto v4 = boost::asio::ip::make_address("192.0.2.1");
  const auto mapped = boost::asio::ip::make_address("::ffff:192.0.2.1");
  EXPECT_EQ(first->source_key(v4), first->source_key(v4));
  EXPECT_NE(first->source_key(v4), first->source_key(mapped));
  EXPECT_NE(first->source_key(v4), first->source_key(boost::asio::ip::make_address("192.0.2.2")));
  EXPECT_NE(first->source_key(v4), second->source_key(v4));

  const auto failing = SourceKeyHasher::create(
      [](std::span<std::uint8_t>) -> crypto::Result<void> { return std::unexpected(crypto::CryptoError::InsufficientRandomness); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), "OS CSPRNG unavailable");
  // A fixed key gives the HMAC's first 16 bytes over the tag and the octets.
  const auto fixed = SourceKeyHasher::create([](std::span<std::uint8_t> out) -> crypto::Result<void> {
    std::fill(out.begin(), out.end(), std::uint8_t{0x0B});
    return {};
  });
  ASSERT_TRUE(fixed);
  const std::array<std::uint8_t, 5> message = {4, 192, 0, 2, 1};
  const auto tag = crypto::hmac(crypto::HashAlg::Sha256, crypto::Bytes(32, 0x0B), message);
  const SourceKey expected = [&] {
    SourceKey k{};
    std::copy_n(tag.begin(), 16, k.begin());
    return k;
  }();
  EXPECT_EQ(fixed->source_key(v4), expected);
}

TEST(RateLimitConnections, PerAddressCapAndRelease) {
  auto limiter = std::make_shared<ConnectionLimiter>(32);
  std::vector<ConnectionSlot> slots;
  for (int i = 0; i < 32; ++i) {
    auto slot = ConnectionLimiter::acquire(limiter, source(1));
    ASSERT_TRUE(slot) << i;
    slots.push_back(std::move(*slot));
  }
  EXPECT_FALSE(ConnectionLimiter::acquire(limiter, source(1)));
  EXPECT_TRUE(ConnectionLimiter::acquire(limiter, source(2))) << "another source has its own cap";
  slots.pop_back();
  EXPECT_EQ(limiter->count(source(1)), 31u);
  EXPECT_TRUE(ConnectionLimiter::acquire(limiter, source(1)));
  slots.clear();
  EXPECT_EQ(limiter->count(source(1)), 0u);
}

}  // namespace
}  // namespace venlox::relay::rate_limit_checks
