#include "venlox/engine/peer/serving_status.hpp"

#include <array>

#include <fmt/format.h>

namespace venlox::engine::peer {

namespace {

api::ordered_json tristate_json(Tristate value) { return value ? api::ordered_json(*value) : api::ordered_json(nullptr); }

// What a refused value was, in the reader's words.
std::string unexpected_kind(const api::JsonValue& value) {
  switch (value.kind()) {
    case api::JsonKind::null: return "null";
    case api::JsonKind::boolean: return fmt::format("boolean `{}`", value.as_bool());
    case api::JsonKind::unsigned_integer: return fmt::format("integer `{}`", value.as_u64());
    case api::JsonKind::signed_integer: return fmt::format("integer `{}`", value.as_i64());
    case api::JsonKind::floating: return fmt::format("floating point `{}`", value.as_f64());
    case api::JsonKind::string: return fmt::format("string \"{}\"", value.as_string());
    case api::JsonKind::array: return "sequence";
    case api::JsonKind::object: return "map";
  }
  return "value";
}

std::expected<bool, std::string> boolean(const api::JsonValue& value) {
  if (value.kind() != api::JsonKind::boolean)
    return std::unexpected(fmt::format("invalid type: {}, expected a boolean", unexpected_kind(value)));
  return value.as_bool();
}

constexpr std::array<std::string_view, 3> kKeys = {"enabled", "wifi_only", "power_only"};

bool& field(RelayServingConfig& config, std::size_t index) {
  return index == 0 ? config.enabled : index == 1 ? config.wifi_only : config.power_only;
}

}  // namespace

std::string_view serving_state_text(ServingState state) {
  switch (state) {
    case ServingState::off: return "off";
    case ServingState::serving: return "serving";
    case ServingState::waiting: return "waiting";
    case ServingState::unsupported: return "unsupported";
  }
  return "off";
}

std::string_view hold_reason_text(HoldReason hold) {
  switch (hold) {
    case HoldReason::metered_network: return "metered_network";
    case HoldReason::on_battery: return "on_battery";
    case HoldReason::offline: return "offline";
    case HoldReason::no_inbound_path: return "no_inbound_path";
  }
  return "no_inbound_path";
}

bool node_must_run(const RelayServingConfig& config, Tristate on_wifi, Tristate on_power, Tristate online) {
  return config.enabled && online != Tristate(false) && (!config.wifi_only || on_wifi == Tristate(true)) &&
         (!config.power_only || on_power == Tristate(true));
}

std::pair<ServingState, std::optional<HoldReason>> serving_status(const RelayServingConfig& config, Tristate on_wifi,
                                                                  Tristate on_power, Tristate online,
                                                                  bool serving_now) {
  if (!config.enabled) return {ServingState::off, std::nullopt};
  if (online == Tristate(false)) return {ServingState::waiting, HoldReason::offline};
  if (config.wifi_only && on_wifi != Tristate(true)) return {ServingState::waiting, HoldReason::metered_network};
  if (config.power_only && on_power != Tristate(true)) return {ServingState::waiting, HoldReason::on_battery};
  if (serving_now) return {ServingState::serving, std::nullopt};
  return {ServingState::waiting, HoldReason::no_inbound_path};
}

api::ordered_json relay_serving_status_json(const RelayServingStatus& status) {
  api::ordered_json config = api::ordered_json::object();
  config["enabled"] = status.config.enabled;
  config["wifi_only"] = status.config.wifi_only;
  config["power_only"] = status.config.power_only;
  api::ordered_json out = api::ordered_json::object();
  out["config"] = std::move(config);
  out["state"] = serving_state_text(status.state);
  out["hold"] = status.hold ? api::ordered_json(hold_reason_text(*status.hold)) : api::ordered_json(nullptr);
  out["on_wifi"] = tristate_json(status.on_wifi);
  out["on_power"] = tristate_json(status.on_power);
  out["active_circuits"] = status.active_circuits;
  out["bytes_forwarded"] = status.bytes_forwarded;
  return out;
}

std::string write_relay_serving_status(const RelayServingStatus& status) {
  // Only booleans, numbers, null and fixed ASCII texts: writing cannot fail.
  return api::to_json_text(relay_serving_status_json(status)).value_or(std::string());
}

std::expected<RelayServingConfig, std::string> read_relay_serving_config(const api::JsonValue& value) {
  RelayServingConfig config;
  if (value.kind() == api::JsonKind::array) {
    if (value.size() > kKeys.size())
      return std::unexpected(
          fmt::format("invalid length {}, expected struct RelayServingConfig with at most 3 elements", value.size()));
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto flag = boolean(value.item(i));
      if (!flag) return std::unexpected(std::move(flag.error()));
      field(config, i) = *flag;
    }
    return config;
  }
  if (value.kind() != api::JsonKind::object)
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct RelayServingConfig", unexpected_kind(value)));
  std::array<bool, 3> seen{};
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto key = value.key(i);
    for (std::size_t k = 0; k < kKeys.size(); ++k) {
      if (key != kKeys[k]) continue;
      if (seen[k]) return std::unexpected(fmt::format("duplicate field `{}`", key));
      seen[k] = true;
      auto flag = boolean(value.entry(i));
      if (!flag) return std::unexpected(std::move(flag.error()));
      field(config, k) = *flag;
    }
  }
  return config;
}

}  // namespace venlox::engine::peer
