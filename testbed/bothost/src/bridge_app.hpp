#pragma once
// The bridge App the stand-in host runs: an admin's setup command "/discord @<its username>
// link <challenge>[ dev]" in a granted channel opens a link at the Discord relay for the bot's
// installation, and the bot replies to the command with Discord's authorisation link, whose
// "state" names the installation and the link. Pure, apart from where the relay is.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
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

// One entry of the relay's pull, as far as it reads: the link and the relay's number of the
// message (both needed to confirm it), the group channel it goes to and the message.
struct PulledMessage {
  std::string link_id;
  std::int64_t seq = 0;
  std::string channel;
  nlohmann::json message;
};

// What a pass does with one pulled entry. `post`: send it, then confirm it. `pass_over`: it can
// never be posted (it does not read), so it is confirmed unposted, or merely skipped when not
// even its link and number read. `hold_link`: its channel is not (yet) among the grants the pass
// read, or an earlier entry of its link was held; nothing more of that link is posted or
// confirmed this pass, so the next pass, with fresh grants, takes it up again.
enum class ForwardAction : std::uint8_t { post, pass_over, hold_link };
struct ForwardDecision {
  ForwardAction action = ForwardAction::pass_over;
  std::optional<PulledMessage> pulled;        // none: the entry's link and number do not read
  std::optional<ForwardedMessage> forwarded;  // for `post`
  std::string reason;                         // why it is passed over or held
};
ForwardDecision decide_forward(const nlohmann::json& entry, const std::set<std::string>& granted,
                               const std::set<std::string>& held_links);

}  // namespace venlox::bothost
