#pragma once
// Telegram Desktop chat exports written by the tests in the format Telegram documents: a
// folder with "result.json" (the chat's "name", "type", "id" and its "messages") and the
// media files beside it. Nothing here is taken from a real export.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace venlox::import::fixtures {

using ojson = nlohmann::ordered_json;

// The top level of one chat's export.
inline ojson telegram_chat(ojson messages, std::string type = "private_supergroup", ojson id = 1234567890,
                           ojson name = "Team") {
  ojson chat = ojson::object();
  chat["name"] = std::move(name);
  chat["type"] = std::move(type);
  chat["id"] = std::move(id);
  chat["messages"] = std::move(messages);
  return chat;
}

// An ordinary message; Telegram writes "date_unixtime" as a string and the text twice, as
// "text" and as "text_entities".
// The keys every message has; "who" and "who_id" are "from" or "actor" and their ids.
inline ojson telegram_message_head(std::int64_t id, std::int64_t unixtime, const char* type, const char* who, ojson name,
                                   ojson who_id) {
  ojson m = ojson::object();
  m["id"] = id;
  m["type"] = type;
  m["date"] = "2023-11-14T22:13:20";
  m["date_unixtime"] = std::to_string(unixtime);
  m[who] = std::move(name);
  m[std::string(who) + "_id"] = std::move(who_id);
  return m;
}

inline ojson telegram_message(std::int64_t id, std::int64_t unixtime, ojson text = "", ojson from = "Ann",
                              ojson from_id = "user42") {
  ojson m = telegram_message_head(id, unixtime, "message", "from", std::move(from), std::move(from_id));
  if (text.is_string()) {
    m["text_entities"] = ojson::array();
    if (!text.get<std::string>().empty()) m["text_entities"].push_back({{"type", "plain"}, {"text", text}});
  }
  m["text"] = std::move(text);
  return m;
}

// A service message (a topic made or renamed, a pin, a member joining).
inline ojson telegram_service(std::int64_t id, std::int64_t unixtime, std::string action, ojson actor = "Ann",
                              ojson actor_id = "user42") {
  ojson m = telegram_message_head(id, unixtime, "service", "actor", std::move(actor), std::move(actor_id));
  m["action"] = std::move(action);
  m["text"] = "";
  m["text_entities"] = ojson::array();
  return m;
}

// The message with more keys set (or replaced).
inline ojson telegram_with(ojson message, const ojson& extra) {
  for (const auto& [key, value] : extra.items()) message[key] = value;
  return message;
}

inline ojson telegram_without(ojson message, const std::string& key) {
  message.erase(key);
  return message;
}

inline void write_export_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline void write_telegram_export(const std::filesystem::path& folder, const ojson& chat) {
  write_export_bytes(folder / "result.json", chat.dump(1));
}

}  // namespace venlox::import::fixtures
