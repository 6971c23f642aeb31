#pragma once
// DiscordChatExporter folders written by the tests in the tool's documented JSON layout (one
// file per channel: "guild", "channel", "messages"), with a server snapshot "discord-guild.json"
// in the shapes of Discord's REST API and the pictures beside them. Nothing here is taken from
// a real export.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace venlox::import::fixtures {

using djson = nlohmann::ordered_json;

// A Discord id made at `ms` milliseconds after the Discord epoch, with a low part that keeps
// ids of one millisecond apart.
inline std::string snowflake_at(std::uint64_t ms, std::uint64_t low = 0) { return std::to_string((ms << 22) | low); }

inline void write_dce_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

inline djson dce_user(const std::string& id, const std::string& name, djson extra = djson::object()) {
  djson out = {{"id", id}, {"name", name}, {"discriminator", "0000"}, {"nickname", nullptr}, {"isBot", false}};
  out.update(extra);
  return out;
}

inline djson dce_message(const std::string& id, const djson& author, const std::string& content, djson extra = djson::object()) {
  djson out = {{"id", id},
               {"type", "Default"},
               {"timestamp", "2021-01-01T00:00:00+00:00"},
               {"timestampEdited", nullptr},
               {"isPinned", false},
               {"content", content},
               {"author", author},
               {"attachments", djson::array()},
               {"embeds", djson::array()},
               {"stickers", djson::array()},
               {"reactions", djson::array()},
               {"mentions", djson::array()}};
  out.update(extra);
  return out;
}

inline djson dce_channel(const std::string& id, const std::string& type, const std::string& name, djson extra = djson::object()) {
  djson out = {{"id", id}, {"type", type}, {"name", name}, {"topic", nullptr}};
  out.update(extra);
  return out;
}

inline djson dce_file(const std::string& guild_id, const std::string& guild_name, const djson& channel,
                      djson messages = djson::array()) {
  return {{"guild", {{"id", guild_id}, {"name", guild_name}, {"iconUrl", "https://cdn.example/icons/" + guild_id + ".png"}}},
          {"channel", channel},
          {"dateRange", {{"after", nullptr}, {"before", nullptr}}},
          {"messages", messages},
          {"messageCount", messages.size()}};
}

}  // namespace venlox::import::fixtures
