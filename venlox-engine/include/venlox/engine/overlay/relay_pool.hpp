#pragma once
// The overlay's connector: the relays of one verified directory (or the fixed list), ordered
// by health, filtered by the revocation evidence, with a path per attempt and a fresh circuit
// per connection. A pool never changes its relay list; the refresh task builds a new pool
// from each verified directory and swaps it into the holder the shim reads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "venlox/core/net/strand_signal.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/overlay/guard_pins.hpp"
#include "venlox/engine/overlay/relay_directory.hpp"
#include "venlox/engine/overlay/retry_wait.hpp"
#include "venlox/relay/client.hpp"
#include "venlox/relay/shim.hpp"

namespace venlox::engine::overlay {

using SteadyTime = std::chrono::steady_clock::time_point;

class RefreshSignal;

// The clocks and the random byte the pool and its refresh read; tests give their own.
struct OverlayClock {
  std::function<std::int64_t()> unix_seconds;  // 0 before the epoch
  std::function<SteadyTime()> steady;
  std::function<std::optional<std::uint8_t>()> random_byte;  // none when the generator fails
  // The refresh's wait for its next pass: true when the signal was raised first, false once
  // the interval has passed. None: the interval on the real steady clock.
  std::function<asio::awaitable<bool>(std::shared_ptr<RefreshSignal>, std::chrono::nanoseconds)> wait_for_refresh;
};
OverlayClock system_overlay_clock();

inline constexpr std::chrono::seconds kFailureBackoff{30};
inline constexpr std::chrono::seconds kDialTimeout{8};
inline constexpr std::chrono::milliseconds kFastMargin{20};
inline constexpr std::uint64_t kRoundRobinEvery = 20;

// The relays of a verified directory: relays with a decodable certificate, then peers with
// a decodable certificate parked at one of those relays.
std::vector<relay::PoolRelay> relays_from_directory(const Directory& directory);

// Walk order from c mod n: ready relays (fast ones in walk order, then slow ones by estimate,
// except every twentieth call), then those still in back-off.
std::vector<std::size_t> order_candidates(std::uint64_t call, const std::vector<std::optional<SteadyTime>>& backoff_until,
                                          const std::vector<std::optional<std::chrono::nanoseconds>>& rtt, SteadyTime now);

// `candidates` less the peers still in back-off at `now`: a peer parks and leaves at will, so
// one whose circuit failed is not chosen again until its back-off passes (a relay-only path
// is always there instead).
std::vector<std::size_t> without_cooling_peers(const std::vector<std::size_t>& candidates,
                                               const std::vector<relay::PoolRelay>& relays,
                                               const std::vector<std::optional<SteadyTime>>& backoff_until, SteadyTime now);
// The positions in `relays` of the peers `path` runs through.
std::vector<std::size_t> peers_on_path(const relay::RelayPath& path, const std::vector<relay::PoolRelay>& relays);

// The relays of `order` the evidence admits at Unix time `now`, or the connect's refusal.
std::expected<std::vector<std::size_t>, std::string> admit_candidates(const std::vector<std::size_t>& order,
                                                                      const std::vector<relay::PoolRelay>& relays,
                                                                      RevocationGate& gate, std::int64_t now);

// The smoothed estimate after one more sample: the sample first, then 3/4 old + 1/4 new.
std::chrono::nanoseconds smoothed_rtt(std::optional<std::chrono::nanoseconds> old, std::chrono::nanoseconds sample);

using IdentityBuilder = std::function<asio::awaitable<std::expected<relay::SharedRelayIdentity, std::string>>()>;

// What a pool needs besides its relays: built by the program from the session, by tests with
// their own dialer, clock and identity.
struct PoolParts {
  std::weak_ptr<core::AppState> app_state;
  std::shared_ptr<relay::RelayDialer> dialer;
  OverlayClock clock = system_overlay_clock();
  IdentityBuilder build_identity;  // empty: the session's relay identity under "overlay"
};

class RelayPool final : public relay::Connector {
 public:
  RelayPool(PoolParts parts, std::vector<relay::PoolRelay> relays, std::chrono::nanoseconds failure_backoff,
            std::chrono::nanoseconds dial_timeout, SharedRevocationGate gate, std::shared_ptr<GuardState> guards);

  asio::awaitable<core::CoreResult<std::unique_ptr<core::net::ByteStream>>> connect(std::string host,
                                                                                     std::uint16_t port) override;
  // The same with the error as its text.
  asio::awaitable<std::expected<std::unique_ptr<relay::CircuitStream>, std::string>> open(std::string host,
                                                                                          std::uint16_t port);

  const std::vector<relay::PoolRelay>& relays() const { return relays_; }
  std::size_t hop_budget() const { return hop_budget_; }
  std::vector<std::optional<SteadyTime>> backoff_snapshot();
  std::vector<std::optional<std::chrono::nanoseconds>> rtt_snapshot();
  // Replaces held guard pins that this pool's relays no longer admit (done when it is built).
  void settle_guards();

 private:
  asio::awaitable<std::expected<relay::SharedRelayIdentity, std::string>> identity();
  void book_success(std::size_t exit, std::chrono::nanoseconds elapsed);
  void book_failure(std::size_t exit);

  PoolParts parts_;
  const std::vector<relay::PoolRelay> relays_;
  const std::chrono::nanoseconds failure_backoff_;
  const std::chrono::nanoseconds dial_timeout_;
  const SharedRevocationGate gate_;
  const std::shared_ptr<GuardState> guards_;
  std::mutex identity_mutex_;  // held only to read or write the slot, never across a build
  relay::SharedRelayIdentity identity_;
  std::mutex backoff_mutex_;
  std::vector<std::optional<SteadyTime>> backoff_until_;
  std::atomic<std::uint64_t> connect_counter_{0};
  std::mutex rtt_mutex_;
  std::vector<std::optional<std::chrono::nanoseconds>> rtt_;
  const std::size_t hop_budget_;
};

std::shared_ptr<RelayPool> build_pool(PoolParts parts, std::vector<relay::PoolRelay> relays,
                                      std::chrono::nanoseconds failure_backoff, std::chrono::nanoseconds dial_timeout,
                                      SharedRevocationGate gate, std::shared_ptr<GuardState> guards);

// A flag raised any number of times and waited for with a deadline; a raise wakes one wait.
class RefreshSignal : public std::enable_shared_from_this<RefreshSignal> {
 public:
  explicit RefreshSignal(asio::any_io_executor executor);
  void raise();
  // True when raised (the flag is then lowered), false when the deadline came first.
  asio::awaitable<bool> wait_until(SteadyTime deadline);

 private:
  static asio::awaitable<bool> wait_on_strand(std::shared_ptr<RefreshSignal> self, SteadyTime deadline);
  core::net::Strand strand_;
  core::net::StrandSignal signal_;
  asio::steady_timer timer_;
  bool raised_ = false;  // on the strand
};

// What the shim hands overlay connections to: the current pool, swapped by the refresh.
class ConnectorHolder final : public relay::Connector {
 public:
  ConnectorHolder(asio::any_io_executor executor, std::shared_ptr<RelayPool> pool);
  ~ConnectorHolder() override;
  asio::awaitable<core::CoreResult<std::unique_ptr<core::net::ByteStream>>> connect(std::string host,
                                                                                     std::uint16_t port) override;
  std::shared_ptr<RelayPool> current();
  void replace(std::shared_ptr<RelayPool> pool);
  // Nothing in the program raises it; tests do, to refresh without waiting.
  RefreshSignal& refresh_signal() { return *refresh_; }
  // The overlay stopped: its refresh task ends now, however long connections still served
  // keep the holder.
  void stop();
  bool stopped() const { return stopped_.load(); }

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::shared_ptr<RelayPool> pool_;
  std::shared_ptr<RefreshSignal> refresh_;
};

// The jittered waits: 87.5 % to 100 % of s, and 87.5 % to 112.5 % of s; exactly s without a byte.
std::chrono::milliseconds jitter_below(std::uint64_t seconds, std::optional<std::uint8_t> random_byte);
std::chrono::milliseconds jitter_around(std::uint64_t seconds, std::optional<std::uint8_t> random_byte);
// Five minutes before expiry, within 30 s to 55 min, jittered down; never under 30 s.
std::chrono::milliseconds next_refresh_interval(std::int64_t expires_at, std::int64_t now,
                                                std::optional<std::uint8_t> random_byte);

inline constexpr std::chrono::seconds kRefreshSpacing{15};

// Where the refresh task fetches from and what it hands each new pool.
struct RefreshPlan {
  std::string directory_url;
  std::string directory_key;
  std::chrono::milliseconds first_interval{kFirstRefreshAfterFailure};
  // The retry after a failed refresh, jittered around it.
  std::chrono::seconds retry_after_failure{kFirstRefreshAfterFailure};
  std::chrono::nanoseconds min_spacing{kRefreshSpacing};
  std::chrono::nanoseconds dial_timeout{kDialTimeout};
  PoolParts parts;
  SharedRevocationGate gate;
  std::shared_ptr<GuardState> guards;
};

// One refresh: fetch and verify the directory, take its anchor, fetch and apply the list it
// anchors, and build the new pool; the wait until the next, or the failure's text.
struct RefreshOutcome {
  std::shared_ptr<RelayPool> pool;
  std::chrono::milliseconds next_interval{0};
};
asio::awaitable<std::expected<RefreshOutcome, std::string>> refresh_directory(core::AppState& state,
                                                                              const RefreshPlan& plan);

// Runs until the holder is gone or stopped; every refresh at least `min_spacing` after the last.
asio::awaitable<void> pool_refresh_task(RefreshPlan plan, std::weak_ptr<ConnectorHolder> holder);

}  // namespace venlox::engine::overlay
