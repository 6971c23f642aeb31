#include "venlox/engine/overlay/relay_pool.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/engine/overlay/path_selection.hpp"
#include "venlox/engine/overlay/relay_identity.hpp"
#include "venlox/relay/deadline.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine::overlay {

OverlayClock system_overlay_clock() {
  return OverlayClock{
      .unix_seconds =
          [] {
            const auto since = std::chrono::system_clock::now().time_since_epoch();
            return std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count(), 0);
          },
      .steady = [] { return std::chrono::steady_clock::now(); },
      .random_byte = []() -> std::optional<std::uint8_t> {
        std::uint8_t byte = 0;
        if (!crypto::random_fill({&byte, 1})) return std::nullopt;
        return byte;
      },
  };
}

namespace {

std::optional<crypto::Bytes> decode_cert(std::string_view text) {
  auto decoded = api::base64_decode(text::trim_unicode_white_space(text));
  if (!decoded) return std::nullopt;
  return crypto::Bytes(decoded->begin(), decoded->end());
}

}  // namespace

std::vector<relay::PoolRelay> relays_from_directory(const Directory& directory) {
  std::vector<relay::PoolRelay> out;
  for (const auto& entry : directory.relays) {
    auto cert = decode_cert(entry.cert_b64);
    if (!cert) continue;
    out.push_back({.addr = entry.addr, .region = entry.region, .parked_at = {}, .cert = std::move(*cert), .is_peer = false});
  }
  const std::size_t relay_count = out.size();
  for (const auto& peer : directory.peers) {
    auto cert = decode_cert(peer.cert_b64);
    if (!cert) continue;
    std::vector<std::string> parked;
    for (const auto& at : peer.parked_at) {
      const bool kept = std::any_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(relay_count),
                                    [&](const relay::PoolRelay& relay) { return relay.addr == at; });
      if (kept) parked.push_back(at);
    }
    if (parked.empty()) continue;
    std::string first = parked.front();
    out.push_back({.addr = std::move(first), .region = {}, .parked_at = std::move(parked), .cert = std::move(*cert), .is_peer = true});
  }
  return out;
}

std::vector<std::size_t> order_candidates(std::uint64_t call, const std::vector<std::optional<SteadyTime>>& backoff_until,
                                          const std::vector<std::optional<std::chrono::nanoseconds>>& rtt, SteadyTime now) {
  const std::size_t n = backoff_until.size();
  std::vector<std::size_t> ready;
  std::vector<std::size_t> cooling;
  if (n == 0) return ready;
  const std::size_t start = static_cast<std::size_t>(call % n);
  for (std::size_t step = 0; step < n; ++step) {
    const std::size_t index = (start + step) % n;
    if (backoff_until[index] && *backoff_until[index] > now) cooling.push_back(index);
    else ready.push_back(index);
  }
  if (call % kRoundRobinEvery != kRoundRobinEvery - 1) {
    std::optional<std::chrono::nanoseconds> best;
    for (std::size_t index : ready) {
      if (index < rtt.size() && rtt[index] && (!best || *rtt[index] < *best)) best = rtt[index];
    }
    if (best) {
      const auto threshold = *best + kFastMargin;
      std::vector<std::size_t> fast;
      std::vector<std::size_t> slow;
      for (std::size_t index : ready) {
        if (!rtt[index] || *rtt[index] <= threshold) fast.push_back(index);
        else slow.push_back(index);
      }
      std::stable_sort(slow.begin(), slow.end(), [&](std::size_t a, std::size_t b) { return *rtt[a] < *rtt[b]; });
      ready = std::move(fast);
      ready.insert(ready.end(), slow.begin(), slow.end());
    }
  }
  ready.insert(ready.end(), cooling.begin(), cooling.end());
  return ready;
}

std::vector<std::size_t> without_cooling_peers(const std::vector<std::size_t>& candidates,
                                               const std::vector<relay::PoolRelay>& relays,
                                               const std::vector<std::optional<SteadyTime>>& backoff_until, SteadyTime now) {
  std::vector<std::size_t> out;
  for (std::size_t index : candidates) {
    const bool cooling = index < backoff_until.size() && backoff_until[index] && *backoff_until[index] > now;
    if (!(relays[index].is_peer && cooling)) out.push_back(index);
  }
  return out;
}

std::vector<std::size_t> peers_on_path(const relay::RelayPath& path, const std::vector<relay::PoolRelay>& relays) {
  std::vector<std::size_t> out;
  for (const auto& hop : relay::path_hops(path)) {
    if (!hop.is_peer) continue;
    for (std::size_t index = 0; index < relays.size(); ++index) {
      if (relays[index].is_peer && relays[index].cert == hop.cert) out.push_back(index);
    }
  }
  return out;
}

std::expected<std::vector<std::size_t>, std::string> admit_candidates(const std::vector<std::size_t>& order,
                                                                      const std::vector<relay::PoolRelay>& relays,
                                                                      RevocationGate& gate, std::int64_t now) {
  std::vector<std::size_t> admitted;
  for (std::size_t index : order) {
    std::uint64_t required_seq = 0;
    bool list_required = false;
    {
      std::lock_guard lock(gate.mutex);
      required_seq = gate.required_seq;
      list_required = gate.list_required;
    }
    const auto& relay = relays[index];
    switch (relay::check_revocation(*gate.set, relay.addr, relay.cert, now)) {
      case relay::RevocationVerdict::Revoked: break;
      case relay::RevocationVerdict::NotRevoked: {
        const auto held = relay::current_revocation_seq(*gate.set);
        if ((held && *held >= required_seq) || !list_required) admitted.push_back(index);
        break;
      }
      case relay::RevocationVerdict::Unknown:
        if (!list_required) admitted.push_back(index);
        break;
    }
  }
  if (admitted.empty()) {
    return std::unexpected(fmt::format("overlay: no admissible relay (revocation fail-closed{})",
                                       gate_list_required(gate) ? ", list required by the directory anchor" : ""));
  }
  return admitted;
}

std::chrono::nanoseconds smoothed_rtt(std::optional<std::chrono::nanoseconds> old, std::chrono::nanoseconds sample) {
  if (!old) return sample;
  const double seconds = 0.75 * std::chrono::duration<double>(*old).count() +
                         0.25 * std::chrono::duration<double>(sample).count();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

RelayPool::RelayPool(PoolParts parts, std::vector<relay::PoolRelay> relays, std::chrono::nanoseconds failure_backoff,
                     std::chrono::nanoseconds dial_timeout, SharedRevocationGate gate, std::shared_ptr<GuardState> guards)
    : parts_(std::move(parts)),
      relays_(std::move(relays)),
      failure_backoff_(failure_backoff),
      dial_timeout_(dial_timeout),
      gate_(std::move(gate)),
      guards_(std::move(guards)),
      backoff_until_(relays_.size()),
      rtt_(relays_.size()),
      hop_budget_(std::any_of(relays_.begin(), relays_.end(), [](const relay::PoolRelay& r) { return r.is_peer; }) ? 3
                                                                                                                  : 2) {}

std::shared_ptr<RelayPool> build_pool(PoolParts parts, std::vector<relay::PoolRelay> relays,
                                      std::chrono::nanoseconds failure_backoff, std::chrono::nanoseconds dial_timeout,
                                      SharedRevocationGate gate, std::shared_ptr<GuardState> guards) {
  auto pool = std::make_shared<RelayPool>(std::move(parts), std::move(relays), failure_backoff, dial_timeout,
                                          std::move(gate), std::move(guards));
  pool->settle_guards();
  return pool;
}

// A directory that revokes a pinned guard must not leave it named in the guard file until
// the next connection happens to look.
void RelayPool::settle_guards() {
  if (relays_.empty() || !guards_ || !gate_) return;
  std::vector<std::size_t> order(relays_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const std::int64_t unix_now = parts_.clock.unix_seconds();
  auto admitted = admit_candidates(order, relays_, *gate_, unix_now);
  if (!admitted) return;  // nothing admitted: no connection can use any pin, and none is drawn
  if (connect_hop_count(*admitted, relays_, hop_budget_) < 2) return;
  settle_guard_pins(*guards_, *admitted, relays_, unix_now);
}

std::vector<std::optional<SteadyTime>> RelayPool::backoff_snapshot() {
  std::lock_guard lock(backoff_mutex_);
  return backoff_until_;
}

std::vector<std::optional<std::chrono::nanoseconds>> RelayPool::rtt_snapshot() {
  std::lock_guard lock(rtt_mutex_);
  return rtt_;
}

asio::awaitable<std::expected<relay::SharedRelayIdentity, std::string>> RelayPool::identity() {
  {
    std::lock_guard lock(identity_mutex_);
    if (identity_) co_return identity_;
  }
  std::expected<relay::SharedRelayIdentity, std::string> built;
  if (parts_.build_identity) {
    auto building = parts_.build_identity();
    built = co_await std::move(building);
  } else {
    auto state = parts_.app_state.lock();
    if (!state) co_return std::unexpected(std::string("overlay: app state gone"));
    auto building = build_relay_identity(std::move(state), "overlay");
    built = co_await std::move(building);
  }
  if (!built) co_return built;
  std::lock_guard lock(identity_mutex_);
  identity_ = *built;
  co_return built;
}

void RelayPool::book_success(std::size_t exit, std::chrono::nanoseconds elapsed) {
  {
    std::lock_guard lock(rtt_mutex_);
    rtt_[exit] = smoothed_rtt(rtt_[exit], elapsed);
  }
  std::lock_guard lock(backoff_mutex_);
  backoff_until_[exit].reset();
}

void RelayPool::book_failure(std::size_t exit) {
  const auto until = parts_.clock.steady() + failure_backoff_;
  std::lock_guard lock(backoff_mutex_);
  backoff_until_[exit] = until;
}

asio::awaitable<core::CoreResult<std::unique_ptr<core::net::ByteStream>>> RelayPool::connect(std::string host,
                                                                                              std::uint16_t port) {
  auto opening = open(std::move(host), port);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(core::CoreError::message(std::move(opened.error())));
  co_return std::unique_ptr<core::net::ByteStream>(std::move(*opened));
}

asio::awaitable<std::expected<std::unique_ptr<relay::CircuitStream>, std::string>> RelayPool::open(std::string host,
                                                                                                   std::uint16_t port) {
  if (relays_.empty()) co_return std::unexpected(std::string("overlay: no relay endpoint / pinned cert configured"));
  auto identity_call = identity();
  auto identity = co_await std::move(identity_call);
  if (!identity) co_return std::unexpected(std::move(identity.error()));

  const std::int64_t unix_now = parts_.clock.unix_seconds();
  const std::uint64_t call = connect_counter_.fetch_add(1);
  const SteadyTime now = parts_.clock.steady();
  const auto order = order_candidates(call, backoff_snapshot(), rtt_snapshot(), now);
  auto admitted = admit_candidates(order, relays_, *gate_, unix_now);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  const auto& candidates = *admitted;

  const std::size_t base_hops = connect_hop_count(candidates, relays_, hop_budget_);
  std::vector<std::size_t> guards;
  if (base_hops >= 2) guards = select_guards(*guards_, candidates, relays_, unix_now);

  std::optional<std::string> last_error;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const std::size_t exit = candidates[k];
    // Looked at again for every attempt: a peer whose circuit just failed is left out of the
    // connect's next path.
    const auto usable = without_cooling_peers(candidates, relays_, backoff_snapshot(), parts_.clock.steady());
    auto path = build_attempt_path(PathRequest{.candidates = usable,
                                               .relays = relays_,
                                               .guards = guards,
                                               .hop_budget = hop_budget_,
                                               .base_hops = base_hops,
                                               .exit = exit,
                                               .attempt = k});
    if (!path) continue;
    const auto peers = peers_on_path(*path, relays_);
    const SteadyTime t0 = parts_.clock.steady();
    // The race's timer runs on the real steady clock, so its deadline must too; the injected
    // clock times the back-off and the round trip only.
    const SteadyTime started = std::chrono::steady_clock::now();
    const SteadyTime deadline =
        dial_timeout_ > SteadyTime::max() - started ? SteadyTime::max() : started + dial_timeout_;
    auto dialing = parts_.dialer->dial(std::move(*path), *identity, host, port);
    auto raced = relay::before(deadline, std::move(dialing), parts_.dialer);
    auto outcome = co_await std::move(raced);
    if (outcome && *outcome) {
      book_success(exit, parts_.clock.steady() - t0);
      co_return std::move(**outcome);
    }
    book_failure(exit);
    for (std::size_t peer : peers) book_failure(peer);
    last_error = outcome ? (*outcome).error().display() : fmt::format("overlay: relay {} dial timed out", relays_[exit].addr);
  }
  if (last_error) co_return std::unexpected(std::move(*last_error));
  co_return std::unexpected(std::string("overlay: relay pool exhausted with no endpoints"));
}

RefreshSignal::RefreshSignal(asio::any_io_executor executor)
    : strand_(asio::make_strand(executor)), signal_(strand_), timer_(strand_) {}

void RefreshSignal::raise() {
  asio::post(strand_, [self = shared_from_this()] {
    self->raised_ = true;
    self->signal_.notify();
  });
}

asio::awaitable<bool> RefreshSignal::wait_until(SteadyTime deadline) {
  co_return co_await core::net::on_strand(strand_, wait_on_strand(shared_from_this(), deadline));
}

asio::awaitable<bool> RefreshSignal::wait_on_strand(std::shared_ptr<RefreshSignal> self, SteadyTime deadline) {
  auto expired = std::make_shared<bool>(false);
  self->timer_.expires_at(deadline);
  self->timer_.async_wait([self, expired](const boost::system::error_code& error) {
    if (error) return;
    *expired = true;
    self->signal_.notify();
  });
  while (!self->raised_ && !*expired) co_await self->signal_.next();
  self->timer_.cancel();
  const bool raised = self->raised_;
  self->raised_ = false;
  co_return raised;
}

ConnectorHolder::ConnectorHolder(asio::any_io_executor executor, std::shared_ptr<RelayPool> pool)
    : pool_(std::move(pool)), refresh_(std::make_shared<RefreshSignal>(std::move(executor))) {}

// The refresh task holds only a weak reference; waking it lets it see the holder gone now
// rather than at its next scheduled refresh.
ConnectorHolder::~ConnectorHolder() { refresh_->raise(); }

void ConnectorHolder::stop() {
  stopped_.store(true);
  refresh_->raise();
}

std::shared_ptr<RelayPool> ConnectorHolder::current() {
  std::lock_guard lock(mutex_);
  return pool_;
}

void ConnectorHolder::replace(std::shared_ptr<RelayPool> pool) {
  std::shared_ptr<RelayPool> old;
  std::lock_guard lock(mutex_);
  old = std::exchange(pool_, std::move(pool));
}

asio::awaitable<core::CoreResult<std::unique_ptr<core::net::ByteStream>>> ConnectorHolder::connect(std::string host,
                                                                                                    std::uint16_t port) {
  auto pool = current();
  auto connecting = pool->connect(std::move(host), port);
  co_return co_await std::move(connecting);
}

std::chrono::milliseconds jitter_below(std::uint64_t seconds, std::optional<std::uint8_t> random_byte) {
  if (!random_byte) return std::chrono::seconds(seconds);
  const std::uint64_t ms = seconds * 1000;
  const std::uint64_t cut = (ms / 8) * *random_byte / 255;
  const std::uint64_t out = ms > cut ? ms - cut : 0;
  return std::chrono::milliseconds(out == 0 ? 1 : out);
}

std::chrono::milliseconds jitter_around(std::uint64_t seconds, std::optional<std::uint8_t> random_byte) {
  if (!random_byte) return std::chrono::seconds(seconds);
  const std::uint64_t ms = 875 * seconds + (250 * std::uint64_t{*random_byte} * seconds) / 255;
  return std::chrono::milliseconds(ms < 2 ? 1 : ms);
}

std::chrono::milliseconds next_refresh_interval(std::int64_t expires_at, std::int64_t now,
                                                std::optional<std::uint8_t> random_byte) {
  std::int64_t s = 0;
  if (__builtin_sub_overflow(expires_at, now, &s)) s = expires_at < now ? std::numeric_limits<std::int64_t>::min()
                                                                         : std::numeric_limits<std::int64_t>::max();
  s = s < std::numeric_limits<std::int64_t>::min() + 300 ? std::numeric_limits<std::int64_t>::min() : s - 300;
  if (s < 31) s = 30;
  if (s > 3300) s = 3300;
  const auto d = jitter_below(static_cast<std::uint64_t>(s), random_byte);
  return d <= std::chrono::seconds(30) ? std::chrono::milliseconds(30'000) : d;
}

asio::awaitable<std::expected<RefreshOutcome, std::string>> refresh_directory(core::AppState& state,
                                                                              const RefreshPlan& plan) {
  auto& blocking = state.runtime().blocking_pool();
  auto fetching = fetch_bytes(state.process().net(), blocking, plan.directory_url);
  auto bytes = co_await std::move(fetching);
  if (!bytes) co_return std::unexpected(bytes.error().display());
  const std::int64_t now = plan.parts.clock.unix_seconds();
  const std::string_view envelope(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto directory = verify_directory(envelope, plan.directory_key, now);
  if (!directory) co_return std::unexpected(directory.error().display());
  set_anchor(*plan.gate, *directory);
  if (directory->revocation) {
    auto list_fetch = fetch_bytes(state.process().net(), blocking,
                                  revocation_list_url(plan.directory_url, anchor_path(*directory->revocation)));
    auto list = co_await std::move(list_fetch);
    std::optional<std::string> unusable;
    if (!list) {
      unusable = "revocation list fetch failed: " + list.error().display();
    } else {
      const std::string_view list_text(reinterpret_cast<const char*>(list->data()), list->size());
      if (auto applied = gate_apply(*plan.gate, list_text, now); !applied)
        unusable = "revocation list rejected: " + applied.error().display();
    }
    if (unusable)
      core::diag_logf("[overlay] revocation list unusable ({}) \u2014 relays fail closed while the directory anchors one",
                      *unusable);
  }
  auto relays = relays_from_directory(*directory);
  if (relays.empty()) co_return std::unexpected(std::string("overlay: directory verified but no relay had a usable pinned cert"));
  auto pool = build_pool(plan.parts, std::move(relays), kFailureBackoff, plan.dial_timeout, plan.gate, plan.guards);
  co_return RefreshOutcome{.pool = std::move(pool),
                           .next_interval = next_refresh_interval(directory->expires_at, plan.parts.clock.unix_seconds(),
                                                                  plan.parts.clock.random_byte())};
}

namespace {
// The refresh's end: the overlay is gone or stopped, or the session's program is ending (a
// refresh then would only hold the exit up).
bool ended(const std::weak_ptr<ConnectorHolder>& weak_holder, const std::shared_ptr<core::Notification>& ending) {
  if (ending && ending->notified()) return true;
  auto holder = weak_holder.lock();
  return !holder || holder->stopped();
}

// The wait for the next pass, cut short when the session's program is ending.
asio::awaitable<void> wait_unless_ending(asio::awaitable<bool> waiting, std::shared_ptr<core::Notification> ending) {
  using namespace asio::experimental::awaitable_operators;
  if (!ending) {
    (void)co_await std::move(waiting);
    co_return;
  }
  auto ended_call = ending->wait();
  auto race = std::move(waiting) || std::move(ended_call);
  auto race_joined = core::await_join(std::move(race));
  (void)co_await std::move(race_joined);
}
}  // namespace

asio::awaitable<void> pool_refresh_task(RefreshPlan plan, std::weak_ptr<ConnectorHolder> weak_holder) {
  SteadyTime last = plan.parts.clock.steady();
  std::chrono::nanoseconds interval = plan.first_interval;
  std::shared_ptr<core::Notification> ending;
  if (auto session = plan.parts.app_state.lock()) ending = session->ending_handle();
  for (;;) {
    std::shared_ptr<RefreshSignal> signal;
    {
      auto holder = weak_holder.lock();
      if (!holder || holder->stopped()) co_return;
      signal = holder->refresh_signal().shared_from_this();
    }
    // The wait runs on the clock's own wait (the real clock's unless a test gives one); the
    // spacing is measured on the injected steady clock.
    auto waiting = plan.parts.clock.wait_for_refresh
                       ? plan.parts.clock.wait_for_refresh(signal, interval)
                       : signal->wait_until(std::chrono::steady_clock::now() + interval);
    auto wait_call = wait_unless_ending(std::move(waiting), ending);
    co_await std::move(wait_call);
    if (ended(weak_holder, ending)) co_return;
    const auto since = plan.parts.clock.steady() - last;
    if (since < plan.min_spacing) {
      asio::steady_timer pause(co_await asio::this_coro::executor, plan.min_spacing - since);
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ended(weak_holder, ending)) co_return;
    }
    last = plan.parts.clock.steady();

    auto state = plan.parts.app_state.lock();
    if (!state) co_return;
    auto refreshing = refresh_directory(*state, plan);
    auto refreshed = co_await std::move(refreshing);
    state.reset();
    if (!refreshed) {
      core::diag_logf("[overlay] directory refresh failed, keeping current pool: {}", refreshed.error());
      interval = jitter_around(static_cast<std::uint64_t>(plan.retry_after_failure.count()), plan.parts.clock.random_byte());
      continue;
    }
    auto holder = weak_holder.lock();
    if (!holder || holder->stopped()) co_return;
    holder->replace(std::move(refreshed->pool));
    interval = refreshed->next_interval;
  }
}

}  // namespace venlox::engine::overlay
