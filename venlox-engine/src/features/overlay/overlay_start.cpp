#include "venlox/engine/overlay/overlay_start.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/files.hpp"
#include "venlox/relay/shim.hpp"
#include "venlox/text/ascii_case.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine::overlay {

namespace {

// The shim's listener lives on a strand of its own; the route's last release closes it there,
// which ends the accept task without sending cancellation into any task (the accept task then
// shuts the connections it served). Each accepted connection is served on the session's
// executor. The same release stops the directory refresh: the connections still winding down
// hold the holder, and the refresh is a session task.
struct ShimRun {
  ShimRun(core::net::Strand on, std::shared_ptr<asio::ip::tcp::acceptor> accepting,
          std::shared_ptr<ConnectorHolder> refreshed)
      : strand(std::move(on)), listener(std::move(accepting)), holder(std::move(refreshed)) {}
  ShimRun(const ShimRun&) = delete;
  ShimRun& operator=(const ShimRun&) = delete;
  core::net::Strand strand;
  std::shared_ptr<asio::ip::tcp::acceptor> listener;
  std::shared_ptr<ConnectorHolder> holder;  // none for the fixed relay list
  ~ShimRun() {
    if (holder) holder->stop();
    asio::post(strand, [listener = listener] {
      boost::system::error_code ignored;
      listener->close(ignored);
    });
  }
};

// The threads the overlay's own blocking work runs on: the circuits' hop resolution and the
// shim's direct connections. Not the session's blocking pool: an HTTP request waits there for
// its connection through the shim, so a few concurrent requests would hold every thread the
// circuit they wait for needs, and each would fail at its connect time-out instead.
struct OverlayThreads {
  asio::thread_pool pool{2};
};

// The circuit dialer on the overlay's threads, keeping them while any dial holds it.
class OverlayDialer final : public relay::RelayDialer {
 public:
  explicit OverlayDialer(std::shared_ptr<OverlayThreads> threads) : threads_(std::move(threads)), dialer_(threads_->pool) {}
  asio::awaitable<relay::DialResult> dial(relay::RelayPath path, relay::SharedRelayIdentity identity, std::string host,
                                          std::uint16_t port) override {
    auto dialing = dialer_.dial(std::move(path), std::move(identity), std::move(host), port);
    co_return co_await std::move(dialing);
  }

 private:
  std::shared_ptr<OverlayThreads> threads_;
  relay::CircuitDialer dialer_;
};

// The shim's context on the overlay's threads; the threads live as long as the context.
struct OverlayShimContext {
  explicit OverlayShimContext(std::shared_ptr<OverlayThreads> owned)
      : threads(std::move(owned)), context(relay::shim_context(threads->pool)) {}
  std::shared_ptr<OverlayThreads> threads;
  relay::ShimContext context;
};

// The connector the shim is given: the pool's, with each circuit's outcome written into the
// route's health, so that a strict send can be refused at once with the reason and prefer's
// direct fallbacks can be shown.
class ReportingConnector final : public relay::Connector {
 public:
  ReportingConnector(std::shared_ptr<relay::Connector> inner, core::OverlayModeCell mode,
                     std::shared_ptr<core::OverlayCircuitHealth> health)
      : inner_(std::move(inner)), mode_(std::move(mode)), health_(std::move(health)) {}
  asio::awaitable<core::CoreResult<std::unique_ptr<core::net::ByteStream>>> connect(std::string host,
                                                                                   std::uint16_t port) override {
    auto connecting = inner_->connect(std::move(host), port);
    auto connected = co_await std::move(connecting);
    if (connected) {
      health_->circuit_opened();
    } else {
      const bool went_direct = mode_->load() == relay::kShimModePrefer;
      const std::string reason = connected.error().display();
      if (went_direct) core::diag_logf("[overlay] prefer went direct: {}", reason);
      health_->circuit_failed(reason, went_direct);
    }
    co_return connected;
  }

 private:
  std::shared_ptr<relay::Connector> inner_;
  core::OverlayModeCell mode_;
  std::shared_ptr<core::OverlayCircuitHealth> health_;
};

struct StartOptionsSlot {
  std::mutex mutex;
  OverlayStartOptions options;
};

}  // namespace

void set_overlay_start_options(core::AppState& state, OverlayStartOptions options) {
  auto slot = core::session_slots_of<StartOptionsSlot>(state);
  std::lock_guard lock(slot->mutex);
  slot->options = std::move(options);
}

namespace {
OverlayStartOptions session_start_options(core::AppState& state) {
  auto slot = core::session_slots_of<StartOptionsSlot>(state);
  std::lock_guard lock(slot->mutex);
  return slot->options;
}
}  // namespace

std::string endpoint_host(std::string_view address) {
  std::string_view rest = address;
  if (const auto at = rest.find("://"); at != std::string_view::npos) rest = rest.substr(at + 3);
  return text::ascii_lower(rest.substr(0, rest.find_first_of("/:?#")));
}

std::vector<std::string> overlay_host_list(const core::AppConfig& config) {
  std::vector<std::string> hosts;
  std::vector<std::string_view> addresses;
  if (!config.api_url.empty()) addresses.push_back(config.api_url);
  addresses.push_back(config.storage_endpoint);
  addresses.push_back(config.public_media_url);
  for (auto address : addresses) {
    auto host = endpoint_host(address);
    if (host.empty() || std::find(hosts.begin(), hosts.end(), host) != hosts.end()) continue;
    hosts.push_back(std::move(host));
  }
  return hosts;
}

relay::AllowEntry parse_allow_entry(std::string_view text) {
  const relay::AllowEntry never{};
  const std::string_view trimmed = text::trim_unicode_white_space(text);
  if (trimmed.empty()) return never;
  std::string_view host = trimmed;
  std::optional<std::string_view> port_text;
  if (const auto colon = trimmed.rfind(':'); colon != std::string_view::npos) {
    host = trimmed.substr(0, colon);
    port_text = trimmed.substr(colon + 1);
  }
  if (host.empty() || host.find(':') != std::string_view::npos) return never;
  relay::AllowEntry entry;
  if (host == "*") {
    entry.host = relay::AllowEntry::Host::Any;
  } else if (host.starts_with("*.")) {
    entry.host = relay::AllowEntry::Host::Suffix;
    entry.text = "." + text::ascii_lower(host.substr(2));
  } else {
    entry.host = relay::AllowEntry::Host::Exact;
    entry.text = text::ascii_lower(host);
  }
  if (!port_text) {
    entry.port = 443;
    return entry;
  }
  if (*port_text == "*") {
    entry.port = std::nullopt;
    return entry;
  }
  std::string_view digits = *port_text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return never;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size() || value == 0 || value > 65535) return never;
  entry.port = static_cast<std::uint16_t>(value);
  return entry;
}

std::vector<relay::PoolRelay> fixed_relays(const core::AppConfig& config) {
  std::vector<std::string> addresses;
  if (config.overlay_relay) {
    std::string_view rest = *config.overlay_relay;
    for (;;) {
      const auto comma = rest.find(',');
      const auto piece = text::trim_unicode_white_space(rest.substr(0, comma));
      if (!piece.empty()) addresses.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (addresses.empty()) return {};
  std::optional<crypto::Bytes> cert;
  const std::string_view cert_text =
      config.overlay_relay_cert ? text::trim_unicode_white_space(*config.overlay_relay_cert) : std::string_view{};
  if (!cert_text.empty()) {
    std::error_code ignored;
    const std::filesystem::path path{std::string(cert_text)};
    if (std::filesystem::is_regular_file(path, ignored)) {
      if (auto bytes = core::read_file_bytes(path)) cert = crypto::Bytes(bytes->begin(), bytes->end());
    } else if (auto decoded = api::base64_decode(cert_text)) {
      cert = crypto::Bytes(decoded->begin(), decoded->end());
    }
  }
  if (!cert || cert->empty()) {
    core::diag_logf("[overlay] relay endpoint set but no valid pinned cert \u2014 staying fail-closed");
    return {};
  }
  std::vector<relay::PoolRelay> relays;
  for (auto& address : addresses)
    relays.push_back({.addr = std::move(address), .region = {}, .parked_at = {}, .cert = *cert, .is_peer = false});
  return relays;
}

asio::awaitable<core::CoreResult<void>> start_overlay(std::shared_ptr<core::AppState> state, core::OverlayMode mode,
                                                      OverlayStartOptions options) {
  const core::AppConfig& config = state->config();
  auto policy = std::make_shared<relay::ShimPolicy>();
  for (const auto& host : overlay_host_list(config)) policy->overlay_hosts.push_back(parse_allow_entry(host));
  auto mode_cell = std::make_shared<std::atomic<std::uint8_t>>(static_cast<std::uint8_t>(mode));
  policy->mode_cell = mode_cell;

  auto threads = std::make_shared<OverlayThreads>();
  PoolParts parts{.app_state = state,
                  .dialer = options.dialer ? options.dialer
                                           : std::make_shared<OverlayDialer>(threads),
                  .clock = options.clock ? *options.clock : system_overlay_clock(),
                  .build_identity = options.build_identity};

  const std::chrono::nanoseconds dial_timeout = options.dial_timeout.value_or(kDialTimeout);
  std::shared_ptr<relay::Connector> connector;
  std::optional<RefreshPlan> refresh;
  std::shared_ptr<ConnectorHolder> holder;
  const bool directory_configured = config.relay_directory_url && config.relay_directory_key;
  std::optional<std::string> unusable;
  if (directory_configured) {
    auto gate = std::make_shared<RevocationGate>(config.relay_directory_key);
    auto guards = std::make_shared<GuardState>(state->paths().server_data_dir() / std::string(kGuardFileName));
    RefreshPlan plan{.directory_url = *config.relay_directory_url,
                     .directory_key = *config.relay_directory_key,
                     .first_interval = directory_retry_after_failure(),
                     .retry_after_failure = directory_retry_after_failure(),
                     .min_spacing = options.refresh_spacing.value_or(kRefreshSpacing),
                     .dial_timeout = dial_timeout,
                     .parts = parts,
                     .gate = gate,
                     .guards = guards};
    auto first_call = refresh_directory(*state, plan);
    auto first = co_await std::move(first_call);
    std::shared_ptr<RelayPool> pool;
    if (first) {
      pool = std::move(first->pool);
      plan.first_interval = first->next_interval;
    } else {
      core::diag_logf("[overlay] initial directory fetch failed, fail-closed until refresh: {}", first.error());
      pool = build_pool(parts, {}, kFailureBackoff, dial_timeout, gate, guards);
    }
    holder = std::make_shared<ConnectorHolder>(state->executor(), std::move(pool));
    connector = holder;
    refresh = std::move(plan);
  } else {
    auto gate = std::make_shared<RevocationGate>(std::nullopt);
    auto guards = std::make_shared<GuardState>(std::nullopt);
    guards->pins.emplace();
    auto relays = fixed_relays(config);
    if (relays.empty()) unusable = std::string(core::kNoRelayDirectoryConfigured);
    connector = build_pool(parts, std::move(relays), kFailureBackoff, dial_timeout, gate, guards);
  }
  auto health = std::make_shared<core::OverlayCircuitHealth>(unusable);
  connector = std::make_shared<ReportingConnector>(std::move(connector), mode_cell, health);

  const auto strand = asio::make_strand(state->executor());
  auto listener = std::make_shared<asio::ip::tcp::acceptor>(strand);
  boost::system::error_code error;
  const asio::ip::tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  listener->open(loopback.protocol(), error);
  if (!error) listener->bind(loopback, error);
  if (!error) listener->listen(asio::socket_base::max_listen_connections, error);
  asio::ip::tcp::endpoint local;
  if (!error) local = listener->local_endpoint(error);
  if (error) co_return std::unexpected(core::CoreError::message(fmt::format("overlay shim start: {}", error.message())));

  if (refresh && holder) {
    if (options.on_holder) options.on_holder(holder);
    state->spawn([plan = std::move(*refresh), weak = std::weak_ptr<ConnectorHolder>(holder)]() mutable {
      return pool_refresh_task(std::move(plan), std::move(weak));
    });
  }

  auto run = std::make_shared<ShimRun>(strand, listener, holder);
  auto shim_context = std::make_shared<const OverlayShimContext>(threads);
  std::shared_ptr<const relay::ShimContext> context(shim_context, &shim_context->context);
  // Not a session task: an exit waits for those, and the shim must carry the requests of the
  // last ones (gone, a strict session's requests would go direct).
  asio::co_spawn(strand, relay::shim_accept_task(listener, state->executor(), policy, connector, std::move(context)),
                 asio::detached);

  const std::string local_addr = fmt::format("127.0.0.1:{}", local.port());
  std::string relay_text = "<none configured>";
  if (directory_configured) relay_text = *config.relay_directory_url;
  else if (config.overlay_relay) relay_text = *config.overlay_relay;
  core::diag_logf("[overlay] shim on {} (mode={}, relay={})", local_addr, core::overlay_mode_text(mode), relay_text);

  auto switch_mode = [policy](core::OverlayMode next) { relay::switch_shim_mode(*policy, static_cast<std::uint8_t>(next)); };
  core::store_overlay_route(*state, std::make_shared<const core::OverlayRoute>(core::OverlayRoute{
                                        .local_addr = local_addr, .mode_cell = mode_cell, .switch_mode = std::move(switch_mode), .shim = run,
                                        .health = std::move(health)}));
  co_return core::CoreResult<void>{};
}

asio::awaitable<core::CoreResult<void>> apply_overlay_mode(std::shared_ptr<core::AppState> state,
                                                           core::OverlayMode requested) {
  const core::OverlayMode current = core::overlay_route_mode(*state);
  if (current == requested) co_return core::CoreResult<void>{};
  if (current == core::OverlayMode::Off) {
    auto starting = start_overlay(state, requested, session_start_options(*state));
    co_return co_await std::move(starting);
  }
  if (requested == core::OverlayMode::Off) {
    core::store_overlay_route(*state, nullptr);
    co_return core::CoreResult<void>{};
  }
  if (auto route = core::overlay_route(*state)) {
    route->switch_mode(requested);
    co_return core::CoreResult<void>{};
  }
  auto starting = start_overlay(state, requested, session_start_options(*state));
  co_return co_await std::move(starting);
}

asio::awaitable<core::CoreResult<void>> set_overlay_mode(std::shared_ptr<core::AppState> state, std::string mode) {
  auto parsed = core::parse_overlay_mode(mode);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  auto applying = apply_overlay_mode(std::move(state), *parsed);
  co_return co_await std::move(applying);
}

std::string get_overlay_mode(core::AppState& state) {
  return std::string(core::overlay_mode_text(core::overlay_route_mode(state)));
}

nlohmann::ordered_json get_overlay_status(core::AppState& state) {
  const auto route = core::overlay_route(state);
  const core::OverlayCircuitReport report = core::route_report(route);
  nlohmann::ordered_json out;
  out["mode"] = core::overlay_mode_text(core::route_mode(route));
  out["relays"] = report.unusable ? "none" : "configured";
  out["circuit"] = report.circuit_up ? nlohmann::ordered_json(*report.circuit_up ? "up" : "down") : nullptr;
  if (report.unusable) out["reason"] = *report.unusable;
  else if (report.circuit_up == false) out["reason"] = report.last_failure;
  else out["reason"] = nullptr;
  out["circuits_opened"] = report.circuits_opened;
  out["went_direct"] = report.went_direct;
  out["went_direct_reason"] = report.went_direct ? nlohmann::ordered_json(report.went_direct_reason) : nullptr;
  return out;
}

}  // namespace venlox::engine::overlay
