#pragma once
// The process configuration: endpoints and settings from build-time values, the
// environment and built-in defaults. Built once at start-up, copied into AppState, never
// changed afterwards.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/error.hpp"

namespace venlox::core {

enum class OverlayMode : std::uint8_t { Off, Prefer, Strict };

struct AppConfig {
  std::string storage_endpoint;   // object store endpoint
  std::string public_media_url;   // public media origin
  std::string livekit_url;
  std::string api_url;
  OverlayMode overlay_mode = OverlayMode::Off;
  std::optional<std::string> overlay_relay;
  std::optional<std::string> overlay_relay_cert;
  std::optional<std::string> relay_directory_url;
  std::optional<std::string> relay_directory_key;
  std::optional<std::string> dev_access_key;
  std::optional<std::string> client_policy_url_override;
  std::string client_version;
  std::optional<std::uint8_t> client_platform;  // 5 = linux
};

// The build's own value when it has one; else the environment variable; else the Config
// error "missing env var: <name>".
CoreResult<std::string> build_or_env_value(std::string_view name, std::optional<std::string_view> build_value);

}  // namespace venlox::core
