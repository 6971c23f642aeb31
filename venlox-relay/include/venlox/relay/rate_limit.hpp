#pragma once
// A relay server's protection against floods: a keyed hash that turns a peer's address into
// a source key (the tables hold no plain addresses), a cap on concurrent connections per
// source, and the limiter every authenticated request passes, by open requests and by token
// buckets, per source and per account. One of each per running server.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/mldsa_sign.hpp"
#include "venlox/relay/keyed_hash.hpp"

namespace venlox::relay {

using SourceKey = std::array<std::uint8_t, 16>;
using AccountDigest = std::array<std::uint8_t, 32>;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The HMAC-SHA256 key of one server, drawn from the operating system when the server starts;
// never stored, logged or sent, so source keys mean nothing outside the server that made them.
class SourceKeyHasher {
 public:
  // Fails with "OS CSPRNG unavailable" when the random source does; nothing is kept then.
  static std::expected<SourceKeyHasher, std::string> create();
  static std::expected<SourceKeyHasher, std::string> create(const crypto::RandomSource& random);

  // The first 16 bytes of the MAC over the family tag (4 or 6) and the address octets; an
  // IPv4-mapped IPv6 address counts as IPv6.
  SourceKey source_key(const boost::asio::ip::address& address) const;

 private:
  SourceKeyHasher() = default;
  std::shared_ptr<const crypto::SecretArray<32>> key_;
};

template <class Key>
struct OpenCounts {
  std::mutex lock;
  std::unordered_map<Key, std::uint32_t, KeyedHash> counts;
};

class ConnectionLimiter;

// One counted connection of a source; gives its place back once, when dropped.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<ConnectionLimiter> limiter, SourceKey key)
      : limiter_(std::move(limiter)), key_(key) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ~ConnectionSlot();

 private:
  std::shared_ptr<ConnectionLimiter> limiter_;
  SourceKey key_{};
};

class ConnectionLimiter {
 public:
  explicit ConnectionLimiter(std::uint32_t max_connections_per_address = 32) : cap_(max_connections_per_address) {}

  static std::optional<ConnectionSlot> acquire(const std::shared_ptr<ConnectionLimiter>& limiter,
                                               const SourceKey& key);
  void release(const SourceKey& key);
  std::uint32_t count(const SourceKey& key);

 private:
  std::uint32_t cap_;
  OpenCounts<SourceKey> open_;
};

struct TokenBucket {
  double tokens = 0;
  double capacity = 0;
  double refill_per_second = 0;  // capacity / 60: a full bucket refills in a minute
  std::chrono::steady_clock::time_point last_refill{};
};

// A bucket starting full at `now`.
TokenBucket full_bucket(std::uint32_t rate, std::chrono::steady_clock::time_point now);
// Refills by the time since the last take (none when the clock reads earlier), moves the
// last refill to `now` either way, and takes one token when there is one.
bool take_token(TokenBucket& bucket, std::chrono::steady_clock::time_point now);

struct RateLimits {
  std::uint32_t source_rate = 600;  // bucket capacity and per-minute refill
  std::uint32_t account_rate = 600;
  std::uint32_t source_max_open = 256;  // open requests at once
  std::uint32_t account_max_open = 128;
};

// Past this many buckets a map drops those that have refilled to capacity: a new bucket
// starts full, so nothing a peer sees changes, while one-off accounts and the many source
// addresses of one IPv6 peer no longer grow the map without bound.
inline constexpr std::size_t kBucketSweepThreshold = 4096;

template <class Key>
struct BucketMap {
  std::mutex lock;
  std::unordered_map<Key, TokenBucket, KeyedHash> buckets;
  // A sweep runs again once the map has doubled since the last one or a minute has passed
  // (by then every bucket untouched since that sweep is full), so sweeping stays cheap.
  std::size_t size_after_sweep = 0;
  std::optional<std::chrono::steady_clock::time_point> last_sweep;
};

class RateLimiter;

// One open request counted for its source and its account; gives both places back once,
// when dropped. Spent tokens stay spent.
class RatePermit {
 public:
  RatePermit(std::shared_ptr<RateLimiter> limiter, SourceKey source, AccountDigest account)
      : limiter_(std::move(limiter)), source_(source), account_(account) {}
  RatePermit(RatePermit&& other) noexcept = default;
  RatePermit& operator=(RatePermit&& other) noexcept;
  ~RatePermit();

 private:
  std::shared_ptr<RateLimiter> limiter_;
  SourceKey source_{};
  AccountDigest account_{};
};

class RateLimiter {
 public:
  explicit RateLimiter(RateLimits limits = {}, MonotonicClock clock = std::chrono::steady_clock::now)
      : limits_(limits), clock_(std::move(clock)) {}

  // Reads the clock once. A refusal leaves every open count as it was; tokens taken from
  // either bucket on the way stay spent.
  static std::optional<RatePermit> try_acquire(const std::shared_ptr<RateLimiter>& limiter, const SourceKey& source,
                                               const AccountDigest& account);
  void release_source_slot(const SourceKey& source);
  void release_account_slot(const AccountDigest& account);

  std::uint32_t source_open_count(const SourceKey& source);
  std::uint32_t account_open_count(const AccountDigest& account);
  std::size_t source_bucket_count();
  std::size_t account_bucket_count();

 private:
  RateLimits limits_;
  MonotonicClock clock_;
  // Taken one after another in this order, never two at once.
  OpenCounts<SourceKey> source_open_;
  OpenCounts<AccountDigest> account_open_;
  BucketMap<SourceKey> source_buckets_;
  BucketMap<AccountDigest> account_buckets_;
};

}  // namespace venlox::relay
