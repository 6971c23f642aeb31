#pragma once
// Relay serving's setting and status as records: the user's choice (serve at all, only on an
// unmetered network, only on external power), the status the page shows and the event
// carries, the rule that turns the choice and the machine's state into that status, and the
// one reader of the setting that both command forms go through.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "venlox/api/json.hpp"
#include "venlox/engine/outbox/network_probe.hpp"

namespace venlox::engine::peer {

using outbox::Tristate;

struct RelayServingConfig {
  bool enabled = false;
  bool wifi_only = true;
  bool power_only = true;
  friend bool operator==(const RelayServingConfig&, const RelayServingConfig&) = default;
};

// "unsupported" is part of the vocabulary the page knows; nothing here produces it.
enum class ServingState : unsigned char { off, serving, waiting, unsupported };

// Why an enabled setting is not serving; only a waiting status has one.
enum class HoldReason : unsigned char { metered_network, on_battery, offline, no_inbound_path };

struct RelayServingStatus {
  RelayServingConfig config;
  ServingState state = ServingState::off;
  std::optional<HoldReason> hold;
  Tristate on_wifi;
  Tristate on_power;
  std::uint32_t active_circuits = 0;
  std::uint64_t bytes_forwarded = 0;
  friend bool operator==(const RelayServingStatus&, const RelayServingStatus&) = default;
};

std::string_view serving_state_text(ServingState state);
std::string_view hold_reason_text(HoldReason hold);

// Whether the node runs: enabled, not known to be offline, and each limit that is on met
// with a yes (an unknown network or power holds serving back; an unknown online does not).
bool node_must_run(const RelayServingConfig& config, Tristate on_wifi, Tristate on_power, Tristate online);

// The state and hold, first matching rule: off; offline; metered network; on battery;
// serving when `serving_now` (the node runs with an acknowledged park); else no inbound path.
std::pair<ServingState, std::optional<HoldReason>> serving_status(const RelayServingConfig& config, Tristate on_wifi,
                                                                  Tristate on_power, Tristate online,
                                                                  bool serving_now);

// Compact JSON, keys in this order: config {enabled, wifi_only, power_only}, state, hold,
// on_wifi, on_power, active_circuits, bytes_forwarded.
std::string write_relay_serving_status(const RelayServingStatus& status);
api::ordered_json relay_serving_status_json(const RelayServingStatus& status);

// An object of the three booleans (a missing key defaulted, other keys ignored, a key given
// twice or a value that is not a boolean refused), or an array of up to three booleans in
// that order; anything else is refused. The refusal is the reader's message.
std::expected<RelayServingConfig, std::string> read_relay_serving_config(const api::JsonValue& value);

}  // namespace venlox::engine::peer
