#include <algorithm>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "reader_state.hpp"
#include "venlox/import/telegram_export.hpp"
#include "venlox/text/quoting.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::import {

namespace {

using telegram::json;
using telegram::TelegramReaderState;

// How a value of the wrong kind is named in the error (the JSON layer's words).
std::string telegram_unexpected_scalar(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case json::value_t::string: return "string " + venlox::text::debug_quoted(value.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

// nlohmann's error text without its "[json.exception...] " tag, as valid UTF-8: it quotes the
// bytes it last read, which may be the very bytes that are not text.
std::string telegram_parser_text(const std::string& what) {
  std::string_view text = what;
  if (text.starts_with("[json.exception.")) {
    if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return venlox::text::utf8_lossy(text);
}

// Every key of a message object that the reader reads (here and in the content), sorted.
constexpr std::string_view kTelegramMessageKeys[] = {
    "action", "actor", "actor_id", "address", "contact_information", "contact_vcard", "date", "date_unixtime",
    "edited", "edited_unixtime", "file", "file_name", "file_size", "forwarded_from", "from", "from_id", "game_title", "id",
    "location_information", "media_type", "message_id", "message_thread_id", "new_title", "photo", "photo_file_size",
    "place_name", "poll", "reactions", "reply_to_message_id", "reply_to_top_message_id", "sticker_emoji", "text",
    "text_entities", "thread_id", "title", "topic_id", "type", "via_bot"};
static_assert(std::is_sorted(std::begin(kTelegramMessageKeys), std::end(kTelegramMessageKeys)));

// The streaming reader of "result.json": the top level key by key, values of unread keys
// skipped without being built, every element of "messages" built alone and handed on.
class TelegramSax {
 public:
  explicit TelegramSax(TelegramReaderState& state) : state_(state) {}

  std::optional<std::string> error;

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool value) { return scalar(json(value)); }
  bool number_integer(json::number_integer_t value) { return scalar(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return scalar(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) { return scalar(json(value)); }
  bool string(json::string_t& value) { return scalar(json(std::move(value))); }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& key) {
    if (building_) {
      pending_key_ = std::move(key);
    } else if (depth_ == 1) {
      top_key_ = std::move(key);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    return fail(telegram_parser_text(error.what()));
  }

 private:
  bool fail(std::string text) {
    if (!error) error = std::move(text);
    return false;
  }

  bool whole_account_key() const {
    return top_key_ == "chats" || top_key_ == "left_chats" || top_key_ == "personal_information";
  }

  // A scalar at whatever place the reader is.
  bool scalar(json value) {
    if (building_) {
      if (skipping_ > 0 || skips_pending_key()) return true;
      place(std::move(value));
      return true;
    }
    if (depth_ == 0) return fail(fmt::format("invalid type: {}, expected a Telegram chat export object", telegram_unexpected_scalar(value)));
    if (in_messages_ && depth_ == 2) {
      ++state_.unreadable;  // an element that is not a message object
      return true;
    }
    if (depth_ != 1) return true;  // inside a skipped value
    if (top_key_ == "id") {
      const auto id = telegram::telegram_integer(&value);
      state_.chat_id = id ? std::optional<std::string>(telegram_chat_digits(*id)) : std::nullopt;
    } else if (top_key_ == "name") {
      state_.chat_name = value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
    } else if (top_key_ == "type") {
      state_.chat_type = value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
    } else if (top_key_ == "messages") {
      if (!value.is_null()) return fail(fmt::format("invalid type: {}, expected a list of messages", telegram_unexpected_scalar(value)));
    } else if (whole_account_key()) {
      state_.whole_account = true;
    }
    return true;
  }

  static std::string telegram_chat_digits(std::int64_t id) {
    // The absolute value's digits; the most negative id has no positive twin in 64 bits.
    const std::uint64_t magnitude = id < 0 ? static_cast<std::uint64_t>(-(id + 1)) + 1 : static_cast<std::uint64_t>(id);
    return std::to_string(magnitude);
  }

  bool open(bool object) {
    if (depth_ + 1 >= kTelegramNestingLimit) return fail("recursion limit exceeded");
    ++depth_;
    if (building_) {
      if (skipping_ > 0 || skips_pending_key()) {
        ++skipping_;
        return true;
      }
      const bool entities = stack_.size() == 1 && element_.is_object() && pending_key_ == "text_entities";
      json* slot = place(object ? json::object() : json::array());
      if (entities) entities_ = slot;
      stack_.push_back(slot);
      return true;
    }
    if (depth_ == 1) {
      if (!object) return fail("invalid type: sequence, expected a Telegram chat export object");
      return true;
    }
    if (depth_ == 2) {
      if (top_key_ == "messages") {
        if (object) return fail("invalid type: map, expected a list of messages");
        in_messages_ = true;
      } else if (whole_account_key()) {
        state_.whole_account = true;
      } else if (top_key_ == "id") {
        state_.chat_id.reset();  // a container is no id; a later key wins
      } else if (top_key_ == "name") {
        state_.chat_name.reset();
      } else if (top_key_ == "type") {
        state_.chat_type.reset();
      }
      return true;
    }
    if (in_messages_ && depth_ == 3) {
      // One element of the list: built whole, then converted and dropped.
      building_ = true;
      element_ = object ? json::object() : json::array();
      stack_.assign(1, &element_);
    }
    return true;
  }

  bool close() {
    if (building_ && skipping_ > 0) {
      --skipping_;
    } else if (building_) {
      stack_.pop_back();
      if (stack_.empty()) finish_element();
    } else if (in_messages_ && depth_ == 2) {
      in_messages_ = false;
    }
    --depth_;
    return true;
  }

  // Puts a value at the open container's next place; answers where it went.
  json* place(json value) {
    json& parent = *stack_.back();
    // A message's body is read from its entities when it has any: the plain "text" beside
    // them (the same words again) is dropped, so a long body is not held twice.
    if (&parent == entities_ && parent.is_array() && parent.empty()) {
      element_.erase("text");
      entities_ = nullptr;
    }
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // A repeated key keeps its last value.
    auto& entries = parent.get_ref<json::object_t&>();
    return &entries.insert_or_assign(std::move(pending_key_), std::move(value)).first->second;
  }

  // A key of the message itself that the reader never looks at: its value is not built.
  bool skips_pending_key() const {
    return stack_.size() == 1 && element_.is_object() &&
           !std::binary_search(std::begin(kTelegramMessageKeys), std::end(kTelegramMessageKeys), std::string_view(pending_key_));
  }

  void finish_element() {
    building_ = false;
    entities_ = nullptr;
    if (element_.is_object()) {
      telegram::read_telegram_message(state_, std::move(element_));
    } else {
      ++state_.unreadable;
    }
    element_ = json();
  }

  TelegramReaderState& state_;
  std::size_t depth_ = 0;
  std::string top_key_;
  bool in_messages_ = false;
  bool building_ = false;
  std::size_t skipping_ = 0;  // containers open inside a value that is not built
  json element_;
  json* entities_ = nullptr;  // the message's "text_entities" list while it is empty
  std::vector<json*> stack_;
  std::string pending_key_;
};

bool telegram_refused_type(std::string_view type) {
  return type == "personal_chat" || type == "bot_chat" || type == "saved_messages" || type == "replies" ||
         type == "private_channel" || type == "public_channel";
}

std::expected<void, IoError> telegram_checks(TelegramReaderState& state, std::vector<std::string>& warnings) {
  if (state.whole_account && !state.has_entries) {
    return std::unexpected(invalid_data_error(
        "this is a whole-account Telegram export; export the group itself (open the group, \u22ee, Export chat history, JSON)"));
  }
  if (!state.chat_type) return std::unexpected(invalid_data_error("not a Telegram chat export (result.json has no chat type)"));
  if (telegram_refused_type(*state.chat_type)) {
    std::string shown = *state.chat_type;
    std::replace(shown.begin(), shown.end(), '_', ' ');
    // "personal_chat" and "bot_chat" already end in the word.
    if (!shown.ends_with(" chat")) shown += " chat";
    return std::unexpected(
        invalid_data_error(fmt::format("this Telegram export is a {}; only groups and supergroups can be imported", shown)));
  }
  // Telegram leaves other members' messages out of a public group's export; one holding
  // several authors' messages was made otherwise, and the note would be wrong.
  if (*state.chat_type == "public_supergroup" && !state.several_authors) {
    warnings.push_back(
        "Telegram exports only your own messages from a public group; other members' messages are not in this export.");
  }
  if (state.read_local_times) {
    warnings.push_back(
        "This export's times carry no time zone (an older Telegram Desktop wrote them); they were read as this "
        "computer's local time.");
  }
  if (state.missing_files > 0) {
    warnings.push_back(fmt::format(
        "{} file(s) are not in the export (Telegram wrote \"{}\" in their place): over the export's size limit or of an "
        "excluded type.",
        state.missing_files, state.first_placeholder.value_or("")));
  }
  if (state.outside_paths > 0) {
    warnings.push_back(fmt::format("{} file path(s) point outside the export folder and are ignored.", state.outside_paths));
  }
  if (state.unreadable > 0) {
    warnings.push_back(fmt::format("{} message(s) could not be read and are left out.", state.unreadable));
  }
  std::uint64_t unknown_pins = 0;
  for (const auto id : state.pinned_ids) {
    if (const auto it = state.position_of_message.find(id); it != state.position_of_message.end()) {
      state.channel_entries[it->second.first][it->second.second].pinned = true;
    } else {
      ++unknown_pins;
    }
  }
  if (unknown_pins > 0) warnings.push_back(fmt::format("{} pin(s) name a message that is not in the export.", unknown_pins));
  return {};
}

std::vector<ExportChannel> telegram_channels(TelegramReaderState& state) {
  std::string general = "general";
  std::vector<std::string> titles;
  titles.reserve(state.topics.size());
  for (const auto& topic : state.topics) titles.push_back(topic.title);
  for (auto& [topic, title] : state.renames) (topic ? titles[*topic] : general) = std::move(title);

  std::vector<ExportChannel> channels(state.topics.size() + 1);
  channels[0].id = "general";
  channels[0].name = std::move(general);
  channels[0].position = 0;
  for (std::size_t k = 0; k < state.topics.size(); ++k) {
    channels[k + 1].id = std::to_string(state.topics[k].id);
    channels[k + 1].name = std::move(titles[k]);
    channels[k + 1].position = static_cast<std::int64_t>(k + 1);
  }
  const auto earlier = [](const ExportMessage& a, const ExportMessage& b) {
    const auto at = static_cast<std::uint64_t>(a.timestamp_ms);
    const auto bt = static_cast<std::uint64_t>(b.timestamp_ms);
    if (at != bt) return at < bt;
    if (a.id.size() != b.id.size()) return a.id.size() < b.id.size();
    return a.id < b.id;
  };
  for (std::size_t k = 0; k < channels.size(); ++k) {
    ExportChannel& channel = channels[k];
    channel.kind = ChannelKind::of(ChannelKind::text);
    if (k >= state.channel_entries.size()) continue;
    channel.messages = state.channel_entries[k].take_all();
    // An export lists its messages in time order; sorting one that is (with its buffer as
    // large as the list) is left out.
    if (!std::is_sorted(channel.messages.begin(), channel.messages.end(), earlier)) {
      std::stable_sort(channel.messages.begin(), channel.messages.end(), earlier);
    }
  }
  state.channel_entries.clear();
  return channels;
}

}  // namespace

std::expected<ParsedExport, IoError> import_telegram_export(std::istream& in, const std::filesystem::path& file,
                                                            const std::filesystem::path& base) {
  TelegramReaderState state;
  state.base = base;
  const auto not_an_export = [&](const std::string& description) {
    return std::unexpected(invalid_data_error(
        fmt::format("{}: not a Telegram JSON export ({})", venlox::text::utf8_lossy(file.native()), description)));
  };
  try {
    TelegramSax sax(state);
    const bool read = json::sax_parse(in, &sax, json::input_format_t::json, true);
    if (!read || sax.error) return not_an_export(sax.error.value_or("unreadable JSON"));
  } catch (const std::exception& e) {
    return not_an_export(telegram_parser_text(e.what()));
  }

  ParsedExport out;
  if (auto checked = telegram_checks(state, out.warnings); !checked) return std::unexpected(std::move(checked.error()));
  out.source_id = state.chat_id.value_or("");
  out.name = state.chat_name && !telegram::telegram_is_blank(*state.chat_name) ? *state.chat_name
                                                                                 : "Telegram group " + out.source_id;
  out.channels = telegram_channels(state);
  out.people = std::move(state.people);
  out.has_snapshot = false;
  out.format = ExportFormat::telegram;
  return out;
}

}  // namespace venlox::import
