#include "reachability.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "venlox/core/diag.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/engine/overlay/relay_identity.hpp"
#include "venlox/relay/directory_schedule.hpp"

namespace venlox::engine::peer {

using asio::ip::udp;

namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::uint8_t> random_byte() {
  std::array<std::uint8_t, 1> byte{};
  if (!crypto::random_fill(byte)) return std::nullopt;
  return byte[0];
}

std::string_view as_text(const crypto::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool address_less(const udp::endpoint& a, const udp::endpoint& b) {
  if (a.address() != b.address()) return a.address() < b.address();
  return a.port() < b.port();
}

// The park tasks of one park context; dropping it stops them all.
struct ParkingSet {
  std::vector<udp::endpoint> addresses;
  std::vector<std::shared_ptr<StopSignal>> stops;
  ParkingSet() = default;
  ParkingSet(const ParkingSet&) = delete;
  ParkingSet& operator=(const ParkingSet&) = delete;
  ~ParkingSet() {
    for (auto& stop : stops) stop->stop();
  }
};

struct Refresh {
  ReachabilityInputs inputs;
  DirectorySettings settings;
  std::shared_ptr<std::atomic<std::size_t>> active_parks = std::make_shared<std::atomic<std::size_t>>(0);
  std::unique_ptr<ParkingSet> parking;
};

// One pass: the directory's expiry on success, else the failure's text.
asio::awaitable<std::expected<std::int64_t, std::string>> refresh_pass(Refresh& refresh, StopSignal& stop) {
  auto session = refresh.inputs.source->session.lock();
  if (!session) co_return std::unexpected(std::string("peer-relay: app state is gone"));
  const auto& settings = refresh.settings;
  auto& blocking = session->runtime().blocking_pool();
  auto fetching = overlay::fetch_bytes(session->process().net(), blocking, settings.directory_url);
  auto body = co_await std::move(fetching);
  if (!body) co_return std::unexpected(body.error().display());
  const std::int64_t now = unix_now();
  auto directory = overlay::verify_directory(as_text(*body), settings.directory_key, now);
  if (!directory) co_return std::unexpected(directory.error().display());
  if (auto applied = relay::apply_directory(*refresh.inputs.next_hops, as_text(*body), settings.directory_key, now); !applied)
    core::diag_logf(
        "[peer-relay] next-hop directory unusable ({}) \u2014 this device stays parked but forwards nothing until it recovers",
        applied.error().display());
  if (directory->revocation) {
    const auto url = overlay::revocation_list_url(settings.directory_url, overlay::anchor_path(*directory->revocation));
    auto list_fetch = overlay::fetch_bytes(session->process().net(), blocking, url);
    auto list = co_await std::move(list_fetch);
    std::optional<std::string> unusable;
    if (!list) {
      unusable = list.error().display();
    } else if (auto applied = relay::apply_signed(*refresh.inputs.revocations, as_text(*list), unix_now(),
                                                  directory->revocation->seq);
               !applied) {
      unusable = applied.error().display();
    }
    if (unusable)
      core::diag_logf(
          "[peer-relay] revocation evidence unusable ({}) \u2014 this device stays parked but forwards nothing until it "
          "recovers",
          *unusable);
  }
  auto targets = park_targets(*directory);
  if (targets.empty()) co_return std::unexpected(std::string("directory verified but no relay had a usable address and pinned cert"));
  std::vector<udp::endpoint> addresses;
  for (const auto& target : targets) addresses.push_back(target.address);
  // The same relays in any order keep their parks; a changed certificate alone does too.
  if (refresh.parking && refresh.parking->addresses == addresses) co_return directory->expires_at;

  auto identity_build = build_relay_identity(session, "peer-relay");
  auto identity = co_await std::move(identity_build);
  if (!identity) co_return std::unexpected(identity.error());
  if (stop.stopped()) co_return directory->expires_at;

  auto context = std::make_shared<ParkContext>();
  context->relay_leaf = refresh.inputs.certificate;
  context->intake = refresh.inputs.intake;
  context->identity = *identity;
  context->active_parks = refresh.active_parks;
  context->on_park_count = refresh.inputs.on_park_count;
  auto parking = std::make_unique<ParkingSet>();
  parking->addresses = std::move(addresses);
  const auto executor = co_await asio::this_coro::executor;
  for (auto& target : targets) {
    auto park_stop = std::make_shared<StopSignal>(executor);
    parking->stops.push_back(park_stop);
    asio::co_spawn(executor, run_park(std::move(target), context, park_stop, refresh.inputs.park_timing), asio::detached);
  }
  // The new parks start before the old ones stop, so a working park is never the last to go.
  refresh.parking = std::move(parking);
  co_return directory->expires_at;
}

asio::awaitable<void> run_reachability(std::shared_ptr<StopSignal> stop, ReachabilityInputs inputs) {
  const auto settings = inputs.source->directory_settings();
  if (!settings) {
    core::diag_log("[peer-relay] no signed relay directory configured \u2014 this device runs its node but nothing can reach it");
    co_return;
  }
  Refresh refresh{.inputs = std::move(inputs), .settings = *settings};
  while (!stop->stopped()) {
    auto pass = co_await refresh_pass(refresh, *stop);
    std::chrono::milliseconds wait;
    if (pass) {
      wait = relay::refresh_interval(*pass, unix_now(), random_byte());
    } else {
      core::diag_logf("[peer-relay] reachability refresh failed: {}", pass.error());
      wait = relay::failure_backoff(random_byte());
    }
    if (co_await stop->wait(std::chrono::steady_clock::now() + wait)) break;
  }
  refresh.parking.reset();
}

}  // namespace

std::vector<ParkTarget> park_targets(const overlay::Directory& directory) {
  std::vector<ParkTarget> out;
  for (const auto& entry : directory.relays) {
    if (auto target = park_target_from_directory(entry.addr, entry.cert_b64)) out.push_back(std::move(*target));
  }
  std::stable_sort(out.begin(), out.end(), [](const ParkTarget& a, const ParkTarget& b) { return address_less(a.address, b.address); });
  return out;
}

std::shared_ptr<ReachabilityRun> start_reachability(asio::any_io_executor executor, ReachabilityInputs inputs) {
  if (!inputs.source) return nullptr;
  auto run = std::make_shared<ReachabilityRun>(executor);
  asio::co_spawn(executor, run_reachability(run->stop, std::move(inputs)), asio::detached);
  return run;
}

}  // namespace venlox::engine::peer
