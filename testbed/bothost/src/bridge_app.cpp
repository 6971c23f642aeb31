/*
 * Turns message texts and pulled JSON into decisions for the Discord bridge, without sending
 * anything itself. For setup, a text is split into words and matched as a command, and the reply
 * carries the ids the caller passes in. For forwarding, decide_forward reads one pulled entry, has
 * forwarded_message build and validate its origin, and answers post, pass over or hold. Nothing is
 * remembered between calls, so the caller brings the held links along each time.
 */
#include "bridge_app.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "venlox/discord_relay/relay_server.hpp"
#include "venlox/discord_relay/relay_world.hpp"

namespace venlox::bothost {

namespace {

constexpr std::string_view kBridgeBlank = " \t\r\n";

// Splits on runs of blanks, so leading, trailing and doubled blanks give no empty words: "
// /discord  @echo " yields two. The views point into `text`, which must outlive them.
std::vector<std::string_view> bridge_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto start = text.find_first_not_of(kBridgeBlank, i);
    if (start == std::string_view::npos) break;
    // The last word may end with the text, where find_first_of gives npos; min turns that into the
    // size, which also ends the loop.
    const auto end = std::min(text.find_first_of(kBridgeBlank, start), text.size());
    out.push_back(text.substr(start, end - start));
    i = end;
  }
  return out;
}

bool is_challenge_text(std::string_view text) {
  return text.size() == 43 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

}  // namespace

std::optional<BridgeCommand> bridge_command(std::string_view content, std::string_view own_username) {
  const auto words = bridge_words(content);
  if (words.size() != 4 && words.size() != 5) return std::nullopt;
  if (words[0] != "/discord" || words[2] != "link" || !words[1].starts_with('@')) return std::nullopt;
  // substr drops the "@" checked just before. The name must match exactly, case included.
  if (words[1].substr(1) != own_username || !is_challenge_text(words[3])) return std::nullopt;
  // A fifth word other than "dev" refuses the whole command instead of being ignored, so a
  // mistyped option never opens a plain link.
  if (words.size() == 5 && words[4] != "dev") return std::nullopt;
  return BridgeCommand{.challenge = std::string(words[3]), .dev = words.size() == 5};
}

std::string bridge_reply_text(std::string_view client_id, std::string_view installation_id, std::string_view link_id) {
  return fmt::format("Add me: https://discord.com/oauth2/authorize?client_id={}&scope=bot&state={}.{}", client_id,
                     installation_id, link_id);
}

std::optional<std::string> bridge_relay_url(const std::filesystem::path& testbed_dir) {
  if (const char* set = std::getenv("VENLOX_DISCORD_RELAY_URL")) {
    std::string url(set);
    const auto first = url.find_first_not_of(kBridgeBlank);
    url = first == std::string::npos ? std::string() : url.substr(first, url.find_last_not_of(kBridgeBlank) - first + 1);
    while (!url.empty() && url.back() == '/') url.pop_back();
    // A variable holding just blanks or slashes is empty by now and counts as unset, so the kept
    // address is used.
    if (!url.empty()) return url;
  }
  return discord_relay::kept_relay_url(testbed_dir);
}

std::expected<ForwardedMessage, std::string> forwarded_message(const nlohmann::json& message) {
  // Gives none alike for an absent member, a member of another type and a parent that is no
  // object, so null or odd JSON can be passed in unchecked.
  const auto text = [](const nlohmann::json& object, const char* key) -> std::optional<std::string> {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return std::nullopt;
    return object[key].get<std::string>();
  };
  const nlohmann::json author = message.is_object() && message.contains("author") ? message["author"] : nlohmann::json();
  const auto id = text(message, "id");
  const auto author_id = text(author, "id");
  const auto username = text(author, "username");
  const auto sent = text(message, "timestamp");
  const auto sent_ms = sent ? discord_relay::discord_time_ms(*sent) : std::nullopt;
  // These four are required. A missing author was read as null above, so both of its lookups fail
  // and the message is refused here.
  if (!id || !author_id || !username || !sent_ms) return std::unexpected(std::string("not a Discord message"));
  // A global_name that is absent or null is no string, so the shown name falls back to the
  // username.
  app_manifest::MessageOrigin origin{.source = "discord",
                                     .author_id = *author_id,
                                     .author_name = text(author, "global_name").value_or(*username),
                                     .author_username = *username,
                                     .author_is_bot = author.is_object() && author.contains("bot") && author["bot"].is_boolean() &&
                                                      author["bot"].get<bool>(),
                                     .message_id = *id,
                                     .sent_at = *sent_ms};
  if (const auto edited = text(message, "edited_timestamp")) origin.edited_at = discord_relay::discord_time_ms(*edited);
  if (message.contains("message_reference")) origin.reply_to = text(message["message_reference"], "message_id");
  if (auto valid = app_manifest::validate_message_origin(origin); !valid) return std::unexpected(std::move(valid.error()));
  // A message without a text is still forwarded, with empty content.
  return ForwardedMessage{.content = text(message, "content").value_or(""), .origin = std::move(origin)};
}

// The order of the checks decides what is confirmed. Say link L has entries 5, 6 and 7, and the
// channel of 5 is not granted: 5 gives hold_link, and once the caller adds L to `held_links`, 6
// and 7 are held too. This function only reads that set.
ForwardDecision decide_forward(const nlohmann::json& entry, const std::set<std::string>& granted,
                               const std::set<std::string>& held_links) {
  const auto member_is = [&](const char* key, auto check) { return entry.contains(key) && check(entry[key]); };
  if (!entry.is_object() || !member_is("link_id", [](const auto& v) { return v.is_string(); }) ||
      !member_is("seq", [](const auto& v) { return v.is_number_integer(); })) {
    return ForwardDecision{.action = ForwardAction::pass_over, .reason = "the entry names no link and number"};
  }
  PulledMessage pulled{.link_id = entry["link_id"].get<std::string>(), .seq = entry["seq"].get<std::int64_t>()};
  // Comes before the channel and message are looked at, so even an unreadable entry waits behind
  // an earlier held one instead of being confirmed ahead of it. `pulled` has just the link and
  // number at this point.
  if (held_links.contains(pulled.link_id)) {
    return ForwardDecision{.action = ForwardAction::hold_link, .pulled = std::move(pulled),
                           .reason = "an earlier message of its link waits"};
  }
  if (!member_is("venlox_channel_id", [](const auto& v) { return v.is_string(); })) {
    return ForwardDecision{.action = ForwardAction::pass_over, .pulled = std::move(pulled),
                           .reason = "the entry names no channel"};
  }
  pulled.channel = entry["venlox_channel_id"].get<std::string>();
  pulled.message = entry.contains("message") ? entry["message"] : nlohmann::json();
  auto forwarded = forwarded_message(pulled.message);
  if (!forwarded) {
    return ForwardDecision{.action = ForwardAction::pass_over, .pulled = std::move(pulled),
                           .reason = std::move(forwarded.error())};
  }
  // Checked after the message was read: an unreadable message in a channel not granted is passed
  // over and does not hold up its link for good.
  if (!granted.contains(pulled.channel)) {
    return ForwardDecision{.action = ForwardAction::hold_link, .pulled = std::move(pulled),
                           .reason = "its channel is not granted yet"};
  }
  return ForwardDecision{.action = ForwardAction::post, .pulled = std::move(pulled), .forwarded = std::move(*forwarded)};
}

}  // namespace venlox::bothost
