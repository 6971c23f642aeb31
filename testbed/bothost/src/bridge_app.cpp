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

std::vector<std::string_view> bridge_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto start = text.find_first_not_of(kBridgeBlank, i);
    if (start == std::string_view::npos) break;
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
  if (words[1].substr(1) != own_username || !is_challenge_text(words[3])) return std::nullopt;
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
    if (!url.empty()) return url;
  }
  return discord_relay::kept_relay_url(testbed_dir);
}

std::expected<ForwardedMessage, std::string> forwarded_message(const nlohmann::json& message) {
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
  if (!id || !author_id || !username || !sent_ms) return std::unexpected(std::string("not a Discord message"));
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
  return ForwardedMessage{.content = text(message, "content").value_or(""), .origin = std::move(origin)};
}

}  // namespace venlox::bothost
