#pragma once
// The slash commands a group's Apps offer in the composer: for every bot member with a
// verified App, each declared command its granted triggers allow, with the channels where the
// App may act. Private requests to an App are not delivered by this version.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/api/json.hpp"
#include "venlox/app_manifest/manifest.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::bots {

struct InstalledBotApp {
  std::string bot_username;
  std::string installation_id;  // the bot's user id: an App is installed per bot
  std::string bot_user_id;
  app_manifest::Manifest manifest;
  app_manifest::AdminGrants grants;
};

struct AppCommandEntry {
  std::string installation_id;
  std::string bot_user_id;
  std::string bot_username;
  std::string app_name;
  std::string command;
  std::string description;  // trimmed
  std::optional<std::string> arg_hint;
  bool request = false;
  std::vector<std::string> channels;  // ascending byte order
  bool needs_target = false;
  friend bool operator==(const AppCommandEntry&, const AppCommandEntry&) = default;
};

// Sorted by command, then App name (byte order), stable; a command offered twice needs a target.
std::vector<AppCommandEntry> build_app_commands(const std::vector<InstalledBotApp>& apps);
api::ordered_json app_command_entries_json(const std::vector<AppCommandEntry>& entries);

boost::asio::awaitable<core::CoreResult<std::vector<AppCommandEntry>>> list_group_commands(
    std::shared_ptr<core::AppState> state, std::string group_id);

inline constexpr std::string_view kBotRequestsUnavailable =
    "bot_requests_unavailable: this App's command is delivered privately to the bot, which this version cannot do "
    "yet; nothing was sent or posted";
// Always the refusal above; nothing is sent, posted or stored.
core::CoreError request_app_command(std::shared_ptr<core::AppState> state, std::string group_id,
                                    std::string channel_id, std::string bot_user_id, std::string command,
                                    std::string args);

}  // namespace venlox::engine::bots
