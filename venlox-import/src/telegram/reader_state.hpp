#pragma once
// The state one reading of a Telegram export builds up, and the steps over one message that
// the streaming parser drives.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "venlox/import/parsed_export.hpp"

namespace venlox::import::telegram {

using nlohmann::json;

struct TelegramTopic {
  std::string title;
  std::int64_t id = 0;  // the id of the service message that created it
};

// How the export dates its messages: Telegram Desktop writes "date_unixtime" beside "date";
// older versions wrote only "date", the exporting machine's wall-clock time without a zone.
enum class TelegramDating : std::uint8_t { undecided, unix_seconds, local_time };

// One channel's messages in blocks, each its own allocation (64 messages, then twice as many
// each time, up to 4096): the list grows without being moved, and is handed on block by block,
// each freed as its messages leave, so that it is never held twice.
class TelegramMessageBlocks {
 public:
  std::size_t size() const { return size_; }
  ExportMessage& operator[](std::size_t index) {
    const auto block = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), index) - starts_.begin()) - 1;
    return blocks_[block][index - starts_[block]];
  }
  void push_back(ExportMessage message) {
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
      const std::size_t count = blocks_.empty() ? 64 : std::min<std::size_t>(blocks_.back().capacity() * 2, 4096);
      starts_.push_back(size_);
      blocks_.emplace_back().reserve(count);
    }
    blocks_.back().push_back(std::move(message));
    ++size_;
  }
  std::vector<ExportMessage> take_all() {
    std::vector<ExportMessage> out;
    out.reserve(size_);
    for (auto& block : blocks_) {
      std::move(block.begin(), block.end(), std::back_inserter(out));
      std::vector<ExportMessage>().swap(block);
    }
    blocks_.clear();
    starts_.clear();
    size_ = 0;
    return out;
  }

 private:
  std::vector<std::vector<ExportMessage>> blocks_;
  std::vector<std::size_t> starts_;  // the index of each block's first message
  std::size_t size_ = 0;
};

struct TelegramReaderState {
  std::filesystem::path base;
  std::optional<std::string> chat_id;
  std::optional<std::string> chat_name;
  std::optional<std::string> chat_type;
  bool whole_account = false;
  std::vector<TelegramTopic> topics;
  std::vector<std::pair<std::optional<std::size_t>, std::string>> renames;
  // The converted messages by channel ("general" first, then topic by topic), each in file
  // order, dealt out as they are read.
  std::vector<TelegramMessageBlocks> channel_entries = std::vector<TelegramMessageBlocks>(1);
  bool has_entries = false;
  std::vector<std::int64_t> pinned_ids;
  std::unordered_map<std::int64_t, std::optional<std::size_t>> topic_of_message;
  // message id -> (channel, place in its list)
  std::unordered_map<std::int64_t, std::pair<std::size_t, std::size_t>> position_of_message;
  std::map<std::string, ExportPerson> people;
  std::uint64_t unreadable = 0;
  std::uint64_t missing_files = 0;
  std::optional<std::string> first_placeholder;
  std::uint64_t outside_paths = 0;
  // Decided by the first message with an id: an export that starts without Unix times is an
  // older one, whose every "date" is read as local time; in one that has them, a message
  // without is unreadable.
  TelegramDating dating = TelegramDating::undecided;
  bool read_local_times = false;
  // The authors of ordinary messages: a public group's export holds only its exporter's.
  std::optional<std::string> sole_author;
  bool several_authors = false;
};

// The field's value, or null when the object has no such key (or is no object).
const json* telegram_field(const json& object, const char* key);
// The string field, absent when missing or not a string.
std::optional<std::string_view> telegram_string(const json& object, const char* key);
std::optional<std::int64_t> telegram_integer(const json* value);
std::optional<double> telegram_number(const json* value);
bool telegram_is_blank(std::string_view text);

// One element of "messages", consumed.
void read_telegram_message(TelegramReaderState& state, json message);
// The author id ("" when the id field holds no digit), registering the person.
std::string resolve_telegram_sender(TelegramReaderState& state, const json& message, const char* name_key,
                                    const char* id_key);
// Body, attachments, stickers and reactions of an ordinary message.
void fill_telegram_content(TelegramReaderState& state, const json& message, ExportMessage& record);

}  // namespace venlox::import::telegram
