#include "venlox/relay/rate_limit.hpp"

#include <algorithm>

#include "venlox/crypto/hmac.hpp"
#include "venlox/crypto/random.hpp"

namespace venlox::relay {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRefillPeriod = std::chrono::seconds(60);

template <class Key>
bool acquire_place(OpenCounts<Key>& open, const Key& key, std::uint32_t cap) {
  std::lock_guard guard(open.lock);
  auto& count = open.counts[key];
  if (count >= cap) {
    if (count == 0) open.counts.erase(key);  // a cap of 0 must not leave an empty entry behind
    return false;
  }
  ++count;
  return true;
}

template <class Key>
void release_place(OpenCounts<Key>& open, const Key& key) {
  std::lock_guard guard(open.lock);
  const auto found = open.counts.find(key);
  if (found == open.counts.end()) return;
  if (found->second <= 1) open.counts.erase(found);
  else --found->second;
}

template <class Key>
std::uint32_t count_of(OpenCounts<Key>& open, const Key& key) {
  std::lock_guard guard(open.lock);
  const auto found = open.counts.find(key);
  return found == open.counts.end() ? 0 : found->second;
}

double elapsed_seconds(const TokenBucket& bucket, Clock::time_point now) {
  if (now <= bucket.last_refill) return 0;
  return std::chrono::duration<double>(now - bucket.last_refill).count();
}

bool refilled_to_capacity(const TokenBucket& bucket, Clock::time_point now) {
  return bucket.tokens + elapsed_seconds(bucket, now) * bucket.refill_per_second >= bucket.capacity;
}

template <class Key>
void sweep_if_due(BucketMap<Key>& map, Clock::time_point now) {
  const std::size_t size = map.buckets.size();
  if (size < kBucketSweepThreshold) return;
  const bool doubled = size >= 2 * map.size_after_sweep;
  const bool minute_passed = !map.last_sweep || now - *map.last_sweep >= kRefillPeriod;
  if (!doubled && !minute_passed) return;
  std::erase_if(map.buckets, [now](const auto& entry) { return refilled_to_capacity(entry.second, now); });
  map.size_after_sweep = map.buckets.size();
  map.last_sweep = now;
}

template <class Key>
bool take_from(BucketMap<Key>& map, const Key& key, std::uint32_t rate, Clock::time_point now) {
  std::lock_guard guard(map.lock);
  auto found = map.buckets.find(key);
  if (found == map.buckets.end()) {
    sweep_if_due(map, now);
    found = map.buckets.emplace(key, full_bucket(rate, now)).first;
  }
  return take_token(found->second, now);
}

template <class Key>
std::size_t size_of(BucketMap<Key>& map) {
  std::lock_guard guard(map.lock);
  return map.buckets.size();
}

}  // namespace

std::expected<SourceKeyHasher, std::string> SourceKeyHasher::create() {
  return create([](std::span<std::uint8_t> out) { return crypto::random_fill(out); });
}

std::expected<SourceKeyHasher, std::string> SourceKeyHasher::create(const crypto::RandomSource& random) {
  auto key = std::make_shared<crypto::SecretArray<32>>();
  if (!random(key->span())) return std::unexpected(std::string("OS CSPRNG unavailable"));
  SourceKeyHasher hasher;
  hasher.key_ = std::move(key);
  return hasher;
}

SourceKey SourceKeyHasher::source_key(const boost::asio::ip::address& address) const {
  std::array<std::uint8_t, 17> message{};
  std::size_t length = 0;
  if (address.is_v4()) {
    const auto octets = address.to_v4().to_bytes();
    message[0] = 4;
    std::copy(octets.begin(), octets.end(), message.begin() + 1);
    length = 1 + octets.size();
  } else {
    const auto octets = address.to_v6().to_bytes();
    message[0] = 6;
    std::copy(octets.begin(), octets.end(), message.begin() + 1);
    length = 1 + octets.size();
  }
  const auto tag = crypto::hmac(crypto::HashAlg::Sha256, key_->view(), crypto::ByteView(message.data(), length));
  SourceKey out{};
  std::copy_n(tag.begin(), out.size(), out.begin());
  return out;
}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    if (limiter_) limiter_->release(key_);
    limiter_ = std::move(other.limiter_);
    key_ = other.key_;
  }
  return *this;
}

ConnectionSlot::~ConnectionSlot() {
  if (limiter_) limiter_->release(key_);
}

std::optional<ConnectionSlot> ConnectionLimiter::acquire(const std::shared_ptr<ConnectionLimiter>& limiter,
                                                         const SourceKey& key) {
  if (!acquire_place(limiter->open_, key, limiter->cap_)) return std::nullopt;
  return ConnectionSlot(limiter, key);
}

void ConnectionLimiter::release(const SourceKey& key) { release_place(open_, key); }

std::uint32_t ConnectionLimiter::count(const SourceKey& key) { return count_of(open_, key); }

TokenBucket full_bucket(std::uint32_t rate, Clock::time_point now) {
  const double capacity = rate;
  return {capacity, capacity, capacity / 60.0, now};
}

bool take_token(TokenBucket& bucket, Clock::time_point now) {
  const double elapsed = elapsed_seconds(bucket, now);
  bucket.last_refill = now;
  const double tokens = std::min(bucket.tokens + elapsed * bucket.refill_per_second, bucket.capacity);
  if (tokens >= 1) {
    bucket.tokens = tokens - 1;
    return true;
  }
  bucket.tokens = tokens;
  return false;
}

RatePermit& RatePermit::operator=(RatePermit&& other) noexcept {
  if (this != &other) {
    if (limiter_) {
      limiter_->release_source_slot(source_);
      limiter_->release_account_slot(account_);
    }
    limiter_ = std::move(other.limiter_);
    source_ = other.source_;
    account_ = other.account_;
  }
  return *this;
}

RatePermit::~RatePermit() {
  if (!limiter_) return;
  limiter_->release_source_slot(source_);
  limiter_->release_account_slot(account_);
}

std::optional<RatePermit> RateLimiter::try_acquire(const std::shared_ptr<RateLimiter>& limiter,
                                                   const SourceKey& source, const AccountDigest& account) {
  RateLimiter& self = *limiter;
  if (!acquire_place(self.source_open_, source, self.limits_.source_max_open)) return std::nullopt;
  if (!acquire_place(self.account_open_, account, self.limits_.account_max_open)) {
    self.release_source_slot(source);
    return std::nullopt;
  }
  const auto now = self.clock_();
  const bool source_ok = take_from(self.source_buckets_, source, self.limits_.source_rate, now);
  // Taken even when the source's bucket was empty.
  const bool account_ok = take_from(self.account_buckets_, account, self.limits_.account_rate, now);
  if (source_ok && account_ok) return RatePermit(limiter, source, account);
  self.release_source_slot(source);
  self.release_account_slot(account);
  return std::nullopt;
}

void RateLimiter::release_source_slot(const SourceKey& source) { release_place(source_open_, source); }
void RateLimiter::release_account_slot(const AccountDigest& account) { release_place(account_open_, account); }
std::uint32_t RateLimiter::source_open_count(const SourceKey& source) { return count_of(source_open_, source); }
std::uint32_t RateLimiter::account_open_count(const AccountDigest& account) {
  return count_of(account_open_, account);
}
std::size_t RateLimiter::source_bucket_count() { return size_of(source_buckets_); }
std::size_t RateLimiter::account_bucket_count() { return size_of(account_buckets_); }

}  // namespace venlox::relay
