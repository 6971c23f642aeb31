/*
 * Turns one element of an export's message list into an ExportMessage and files it in the shared
 * TelegramReaderState. read_telegram_message drives the rest: it reads the id and the send time,
 * picks a topic, resolves the sender and appends the record to that topic's channel. It relies on
 * what earlier messages left in the state (the dating, the topics, the topic of a message replied
 * to), so messages have to arrive in file order. The text helpers at the top parse strictly and
 * answer nullopt rather than a partial value.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "reader_state.hpp"
#include "venlox/import/export_time.hpp"
#include "venlox/import/telegram_export.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::import {

// Surrounding white space and one leading sign are accepted, then digits only: " +42 " gives 42,
// while "+", "4 2" and "--4" give nullopt.
std::optional<std::int64_t> telegram_integer_text(std::string_view text) {
  text = venlox::text::trim_unicode_white_space(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently: magnitude * 10 +
    // digit fits exactly when magnitude is at most (max - digit) / 10.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  // The negative range reaches one further than the positive. A magnitude of 9223372036854775808
  // is returned as min() directly, because casting it to a signed value and negating that would
  // overflow.
  if (magnitude > kMax + 1) return std::nullopt;
  return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

std::optional<double> telegram_number_text(std::string_view text) {
  text = venlox::text::trim_unicode_white_space(text);
  // std::from_chars takes a leading minus but no plus, so the plus is removed here. Without the
  // check for a second sign, "+-5" would then be read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The whole text has to be consumed, so "12abc" is refused instead of giving 12. from_chars also
  // understands "inf" and "nan", which the finiteness test turns away.
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string telegram_number_form(double value) {
  // Negative zero compares equal to 0 too, so it is written "0" and not "-0".
  if (value == 0) return "0";
  char buffer[512];
  // Fixed notation avoids exponents: 1e21 is written as a 1 and 21 zeros. Without a precision,
  // to_chars gives the shortest digits that read back as the same double.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc{}) return fmt::format("{}", value);
  return std::string(buffer, end);
}

}  // namespace venlox::import

namespace venlox::import::telegram {

// The pointer refers into the object and lives no longer than it. A key whose value is JSON null
// still gives a non-null pointer, which callers use to tell "present but null" from "absent".
const json* telegram_field(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string_view> telegram_string(const json& object, const char* key) {
  const json* value = telegram_field(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

std::optional<std::int64_t> telegram_integer(const json* value) {
  if (value == nullptr) return std::nullopt;
  // Tested first because is_number_integer is also true for unsigned values, and reading one above
  // the int64 maximum as signed would wrap to a negative number.
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_string()) return telegram_integer_text(value->get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<double> telegram_number(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) return telegram_number_text(value->get_ref<const std::string&>());
  return std::nullopt;
}

bool telegram_is_blank(std::string_view text) { return venlox::text::trim_unicode_white_space(text).empty(); }

std::string resolve_telegram_sender(TelegramReaderState& state, const json& message, const char* name_key,
                                    const char* id_key) {
  std::string raw;
  if (const json* id = telegram_field(message, id_key)) {
    if (id->is_string()) {
      raw = id->get_ref<const std::string&>();
    } else if (id->is_number()) {
      raw = id->dump();
    }
  }
  std::string digits;
  // Only the digits form the key, so "user123" and the number 123 lead to the same person, "123".
  for (const char c : raw) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.empty()) return {};
  auto [it, added] = state.people.try_emplace(digits);
  if (added) it->second.id = digits;
  const auto name = telegram_string(message, name_key);
  // A later non-blank name replaces the earlier one, so the last name seen stays. A blank or
  // missing name never erases a known one; it only leads to the placeholder when there is no name
  // yet, and a real name can still replace that.
  if (name && !telegram_is_blank(*name)) {
    it->second.name = std::string(venlox::text::trim_unicode_white_space(*name));
  } else if (it->second.name.empty()) {
    it->second.name = "Telegram user " + digits;
  }
  return digits;
}

namespace {

// The edit time in Unix seconds: "edited_unixtime" first, else, in an export dated by local
// times, "edited" read the same way.
std::optional<std::int64_t> telegram_edit_seconds(const json& message, bool local_dates) {
  if (const auto edited = telegram_integer(telegram_field(message, "edited_unixtime")); edited && *edited > 0) return edited;
  // The local fallback needs the key to be absent altogether. An "edited_unixtime" that is present
  // but zero or unreadable means no edit time, even if "edited" holds a date.
  if (!local_dates || telegram_field(message, "edited_unixtime") != nullptr) return std::nullopt;
  const auto text = telegram_string(message, "edited");
  if (!text) return std::nullopt;
  const auto seconds = local_time_seconds(*text);
  if (!seconds || *seconds <= 0) return std::nullopt;
  return seconds;
}

ExportMessage new_telegram_message(const json& message, std::int64_t id, std::int64_t sent_ms, bool local_dates,
                                   std::string author, std::optional<std::string> action,
                                   std::optional<std::int64_t> reply_to) {
  ExportMessage record;
  record.id = std::to_string(id);
  record.sent_at = std::string(telegram_string(message, "date").value_or(""));
  record.author_id = std::move(author);
  record.timestamp_ms = sent_ms;
  if (const auto edited = telegram_edit_seconds(message, local_dates)) record.edited_at = std::to_string(*edited);
  record.system_kind = std::move(action);
  if (reply_to) record.reply_to = std::to_string(*reply_to);
  return record;
}

// The send time in Unix seconds, by the export's dating (decided here by its first message).
std::optional<std::int64_t> telegram_send_seconds(TelegramReaderState& state, const json& message, bool& local) {
  const json* unix_seconds = telegram_field(message, "date_unixtime");
  local = false;
  // The presence of the field settles the dating, even when its value turns out to be unreadable.
  // JSON null counts as absent.
  if (unix_seconds != nullptr && !unix_seconds->is_null()) {
    if (state.dating == TelegramDating::undecided) state.dating = TelegramDating::unix_seconds;
    return telegram_integer(unix_seconds);
  }
  if (state.dating == TelegramDating::unix_seconds) return std::nullopt;
  state.dating = TelegramDating::local_time;
  const auto date = telegram_string(message, "date");
  if (!date) return std::nullopt;
  local = true;
  return local_time_seconds(*date);
}

// Keeps the first author seen until a different one turns up; several_authors then stays set and
// later calls return at once.
void note_telegram_author(TelegramReaderState& state, const std::string& author) {
  if (author.empty() || state.several_authors) return;
  if (!state.sole_author) state.sole_author = author;
  else if (*state.sole_author != author) state.several_authors = true;
}

// Tried in this order; the first key whose value matches a known topic decides.
constexpr const char* kTelegramTopicKeys[] = {"topic_id", "message_thread_id", "reply_to_top_message_id", "thread_id"};

}  // namespace

void read_telegram_message(TelegramReaderState& state, json message) {
  const auto id = telegram_integer(telegram_field(message, "id"));
  if (!id) {
    ++state.unreadable;
    return;
  }
  bool local = false;
  const auto seconds = telegram_send_seconds(state, message, local);
  // A time whose milliseconds do not fit is no time: the message is left out, not wrapped.
  const auto sent_ms = (seconds && *seconds >= 0) ? millis_from_seconds(static_cast<std::uint64_t>(*seconds)) : std::nullopt;
  if (!sent_ms) {
    ++state.unreadable;
    return;
  }
  if (local) state.read_local_times = true;
  const auto reply_to = telegram_integer(telegram_field(message, "reply_to_message_id"));

  // An index into state.topics; nullopt stands for the general channel.
  std::optional<std::size_t> topic;
  bool matched = false;
  for (const char* key : kTelegramTopicKeys) {
    const auto value = telegram_integer(telegram_field(message, key));
    if (!value) continue;
    for (std::size_t i = 0; i < state.topics.size(); ++i) {
      if (state.topics[i].id == *value) {
        topic = i;
        matched = true;
        break;
      }
    }
    if (matched) break;
  }
  // With no topic named, a reply goes where the message it answers went, which may be the general
  // channel. This only works for a message already read.
  if (!matched && reply_to) {
    if (const auto it = state.topic_of_message.find(*reply_to); it != state.topic_of_message.end()) topic = it->second;
  }

  ExportMessage record;
  if (telegram_string(message, "type") == std::optional<std::string_view>("service")) {
    const auto action_text = telegram_string(message, "action");
    std::string action(action_text.value_or("unknown"));
    if (action == "topic_edit") {
      const auto title = telegram_string(message, "new_title");
      // The rename is only recorded here, with the topic index it applies to; the title in
      // state.topics is left as it is.
      if (title && !telegram_is_blank(*title)) state.renames.emplace_back(topic, std::string(*title));
    } else if (action == "pin_message") {
      if (const auto pinned = telegram_integer(telegram_field(message, "message_id"))) state.pinned_ids.push_back(*pinned);
    } else if (action == "topic_created") {
      // The creating message's own id becomes the topic id that later messages are matched
      // against, and the message itself is filed in the new topic.
      state.topics.push_back(TelegramTopic{std::string(telegram_string(message, "title").value_or("")), *id});
      topic = state.topics.size() - 1;
    }
    std::string author = resolve_telegram_sender(state, message, "actor", "actor_id");
    record = new_telegram_message(message, *id, *sent_ms, local, std::move(author), std::move(action), reply_to);
  } else {
    std::string author = resolve_telegram_sender(state, message, "from", "from_id");
    note_telegram_author(state, author);
    record = new_telegram_message(message, *id, *sent_ms, local, std::move(author), std::nullopt, reply_to);
    fill_telegram_content(state, message, record);
  }
  // Recorded for general messages too, as nullopt, so that replies can look it up. When an id
  // occurs twice, the later message takes over both maps while both records stay in their lists.
  state.topic_of_message[*id] = topic;
  // Channel 0 is general and topic i is channel i + 1. For topic 2 with only the general list
  // present, channel is 3 and the lists grow from 1 to 4, leaving empty ones between.
  const std::size_t channel = topic ? *topic + 1 : 0;
  if (state.channel_entries.size() <= channel) state.channel_entries.resize(channel + 1);
  // Taken after the resize, which may move the lists and leave an earlier reference dangling.
  auto& entries = state.channel_entries[channel];
  // Has to come before push_back: the size at this point is the index the record is about to get.
  state.position_of_message[*id] = {channel, entries.size()};
  entries.push_back(std::move(record));
  state.has_entries = true;
}

}  // namespace venlox::import::telegram
