/*
 * Builds the process configuration in two steps: load_app_config fills it from compiled-in values
 * and environment variables, and apply_server_endpoints rewrites it when the user has chosen a
 * server. load_active_server supplies that choice, reduced to the few fields the rewrite needs.
 * The order matters, because the rewrite replaces or clears what the first step stored, overlay
 * settings included. The environment is read afresh on each call and nothing is cached here.
 */
#include "venlox/core/server/startup.hpp"
#include "venlox/desktop/app_config.hpp"

#include <cstdlib>

#include "venlox/core/overlay_route.hpp"
#include "venlox/core/version.hpp"
#include "venlox/text/utf8.hpp"

// The deployment this build targets. A packaging build overrides them with -D.
#ifndef VENLOX_BUILD_R2_S3_ENDPOINT
#define VENLOX_BUILD_R2_S3_ENDPOINT "https://storage.venlox.app/venlox-media"
#endif
#ifndef VENLOX_BUILD_R2_PUBLIC_URL
#define VENLOX_BUILD_R2_PUBLIC_URL "https://media.venlox.app"
#endif

// A relay directory key this build pins of its own (standard base64 of 32 bytes); empty: none.
#ifndef VENLOX_BUILD_RELAY_DIRECTORY_KEY
#define VENLOX_BUILD_RELAY_DIRECTORY_KEY ""
#endif

namespace venlox::desktop {

namespace {

constexpr const char* kLivekitUrl = "wss://rtc.venlox.app";
constexpr const char* kApiUrl = "https://api.venlox.app";
constexpr const char* kRelayDirectoryUrl = "https://relays.venlox.app/directory.json";
// The relay directory's pinned Ed25519 verifying key (standard Base64 of 32 bytes).
constexpr const char* kRelayDirectoryKey = "3q8cL6Hb0uFqK9Yk2G7xYcN0bXq1H4wQe5rZsT8vUmA=";
constexpr std::uint8_t kPlatformLinux = 5;

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
  // The copy keeps the value usable after a later setenv, which may invalidate the pointer getenv
  // returned.
  return std::string(v);
}

// Present when not empty; stored as given.
std::optional<std::string> env_nonempty(const char* name) {
  auto v = env_text(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Present when not blank; stored untrimmed.
std::optional<std::string> env_nonblank(const char* name) {
  auto v = env_text(name);
  // Trimming serves the test alone: a value of two spaces counts as absent, while " abc " comes
  // back with its spaces.
  if (!v || text::trim_unicode_white_space(*v).empty()) return std::nullopt;
  return v;
}

// A built-in value wins without a look at the environment. A variable set to the empty string
// still counts as given, so the error means unset or not UTF-8.
core::CoreResult<std::string> build_or_env(std::string_view built_in, const char* name) {
  if (!built_in.empty()) return std::string(built_in);
  if (auto v = env_text(name)) return *v;
  return std::unexpected(core::CoreError::config(std::string("missing env var: ") + name));
}

}  // namespace

std::optional<OwnRelayDirectory> own_relay_directory() {
  const std::string_view key = VENLOX_BUILD_RELAY_DIRECTORY_KEY;
  if (key.empty()) return std::nullopt;
  return OwnRelayDirectory{.url = env_nonblank("VENLOX_RELAY_DIRECTORY_URL").value_or(kRelayDirectoryUrl),
                           .key = std::string(key)};
}

void read_overlay_environment(core::AppConfig& config) {
  const auto mode_text = env_text("VENLOX_OVERLAY");
  // Unset, not UTF-8 and unknown mode names all end as Off, so a mistyped mode never stops
  // start-up.
  config.overlay_mode = mode_text ? core::parse_overlay_mode(*mode_text).value_or(core::OverlayMode::Off) : core::OverlayMode::Off;
  config.overlay_relay = env_nonempty("VENLOX_OVERLAY_RELAY");
  config.overlay_relay_cert = env_nonempty("VENLOX_OVERLAY_RELAY_CERT");
}

core::CoreResult<core::AppConfig> load_app_config() {
  core::AppConfig config;
  auto storage = build_or_env(VENLOX_BUILD_R2_S3_ENDPOINT, "R2_S3_ENDPOINT");
  if (!storage) return std::unexpected(storage.error());
  auto media = build_or_env(VENLOX_BUILD_R2_PUBLIC_URL, "R2_PUBLIC_URL");
  if (!media) return std::unexpected(media.error());
  config.storage_endpoint = std::move(*storage);
  config.public_media_url = std::move(*media);
  config.livekit_url = kLivekitUrl;
  config.api_url = kApiUrl;
  read_overlay_environment(config);
  config.relay_directory_url = kRelayDirectoryUrl;
  config.relay_directory_key = kRelayDirectoryKey;
  // Address and key are replaced as a pair. The key is then the build's own even when the address
  // fell back to the built-in one.
  if (auto own = own_relay_directory()) {
    config.relay_directory_url = std::move(own->url);
    config.relay_directory_key = std::move(own->key);
  }
  config.dev_access_key = env_nonblank("VENLOX_DEV_ACCESS_KEY");
  config.client_policy_url_override = env_nonblank("VENLOX_CLIENT_POLICY_URL_OVERRIDE");
  config.client_version = std::string(core::core_version());
  config.client_platform = kPlatformLinux;
  return config;
}

std::optional<ActiveServer> load_active_server(core::ProcessContext& process, core::DataPaths& paths) {
  auto loaded = core::load_active_server(process, paths);
  if (!loaded) return std::nullopt;
  // Without a deployment document the optional URL and the list stay empty, which
  // apply_server_endpoints turns into empty endpoints, not the built-in ones.
  ActiveServer server{loaded->origin, std::nullopt, {}};
  if (loaded->deployment) {
    server.livekit_url = loaded->deployment->livekit_url;
    server.storage_origins = loaded->deployment->storage_origins;
  }
  return server;
}

core::AppConfig apply_server_endpoints(core::AppConfig config, const std::optional<ActiveServer>& server,
                                       const std::optional<OwnRelayDirectory>& own) {
  if (!server) return config;
  config.api_url = server->origin;
  config.livekit_url = server->livekit_url.value_or("");
  const auto& origins = server->storage_origins;
  config.storage_endpoint = origins.empty() ? "" : origins[0];
  // Origins count by position: {a, b} gives storage a and media b, {a} gives a for both, and an
  // empty list gives two empty strings. Further entries are ignored.
  config.public_media_url = origins.size() >= 2 ? origins[1] : (origins.size() == 1 ? origins[0] : "");
  config.dev_access_key.reset();
  config.client_policy_url_override.reset();
  config.overlay_relay.reset();
  config.overlay_relay_cert.reset();
  // Cleared unconditionally, because the configuration does not record whether load_app_config
  // stored the built-in pair or the build's own; only `own` may put one back.
  config.relay_directory_url.reset();
  config.relay_directory_key.reset();
  // The maker's relays carry traffic to the maker's servers only; relays the build names
  // itself are there for the servers it is built for.
  if (own) {
    config.relay_directory_url = own->url;
    config.relay_directory_key = own->key;
  }
  config.overlay_mode = core::OverlayMode::Off;
  return config;
}

}  // namespace venlox::desktop
