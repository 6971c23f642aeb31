#pragma once
// The process configuration as the setup hook builds it: values fixed when the program is
// built, a few environment variables, then the server the user chose.
#include <optional>
#include <string>
#include <vector>

#include "venlox/core/config.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/paths.hpp"
#include "venlox/core/process_context.hpp"

namespace venlox::desktop {

// Reads the environment; fails only with the configuration error "missing env var: <name>"
// when the build fixes no object-store endpoint or public media origin and the
// environment gives none either.
core::CoreResult<core::AppConfig> load_app_config();

// The overlay's settings from the environment: the mode (VENLOX_OVERLAY, off when unset or
// not a mode's name), and the fixed relay list and certificate (VENLOX_OVERLAY_RELAY,
// VENLOX_OVERLAY_RELAY_CERT, each when not empty).
void read_overlay_environment(core::AppConfig& config);

// The chosen server as the configuration needs it.
struct ActiveServer {
  std::string origin;
  std::optional<std::string> livekit_url;       // from the deployment document
  std::vector<std::string> storage_origins;     // from the deployment document
};

// The server the user chose (server.json and its deployment.json), once its record, its
// folder and its certificate trust are installed process-wide; nothing for the built-in
// default deployment, whose endpoints then stay.
std::optional<ActiveServer> load_active_server(core::ProcessContext& process, core::DataPaths& paths);

// A relay directory the build pins of its own (configured with VENLOX_RELAY_DIRECTORY_KEY, as
// the run command's build is): its key, and its address from VENLOX_RELAY_DIRECTORY_URL when
// set, else the built-in one. The key alone is trusted: the address only finds the document,
// whose signature is checked against the key. None when the build pins none.
struct OwnRelayDirectory {
  std::string url;
  std::string key;
};
std::optional<OwnRelayDirectory> own_relay_directory();

// With a chosen server its endpoints replace the built-in ones, and the overlay, the
// built-in relay directory, the developer access key and the client-policy override are off
// for the whole run; a relay directory of the build's own (`own`) stays. With none the
// configuration is unchanged.
core::AppConfig apply_server_endpoints(core::AppConfig config, const std::optional<ActiveServer>& server,
                                       const std::optional<OwnRelayDirectory>& own = own_relay_directory());

}  // namespace venlox::desktop
