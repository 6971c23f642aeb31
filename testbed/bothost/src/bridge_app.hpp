#pragma once
// The bridge App the stand-in host runs: an admin's setup command "/discord @<its username>
// link <challenge>[ dev]" in a granted channel opens a link at the Discord relay for the bot's
// installation, and the bot replies to the command with Discord's authorisation link, whose
// "state" names the installation and the link. Pure, apart from where the relay is.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "venlox/app_manifest/origin.hpp"

namespace venlox::bothost {

struct BridgeCommand {
  std::string challenge;
  bool dev = false;
};

// The command a message text holds for the bot named `own_username`; none for any other text
// (another bot named, a challenge that is no 43 base64url characters, words after it).
std::optional<BridgeCommand> bridge_command(std::string_view content, std::string_view own_username);

// "Add me: https://discord.com/oauth2/authorize?client_id=<client>&scope=bot&state=<inst>.<link>"
std::string bridge_reply_text(std::string_view client_id, std::string_view installation_id, std::string_view link_id);

// The relay's address: VENLOX_DISCORD_RELAY_URL (trimmed, trailing "/" removed) when set, else
// the one the relay keeps in the testbed's folder (discord.json), read at each use so a relay
// started after the host is found; none when neither names one.
std::optional<std::string> bridge_relay_url(const std::filesystem::path& testbed_dir);

// A Discord message as the bridge posts it into the group: its text, and where it came from
// (source "discord", the author's id, shown name (global name, else username) and username,
// whether the author is a bot, the message's id, when it was written and edited, and the
// message it answers). None for a message whose origin breaks the origin rules, with the reason.
struct ForwardedMessage {
  std::string content;
  app_manifest::MessageOrigin origin;
};
std::expected<ForwardedMessage, std::string> forwarded_message(const nlohmann::json& discord_message);

}  // namespace venlox::bothost
