#pragma once
// Turning one exported message into the message the replay posts: which messages of a
// channel are replayed and in what order, the ids derived from the export (the same every
// run, so a repeated post finds its earlier copy), the text with Slack's emoji markup
// rewritten and a line per file left behind, and the provenance record. Pure functions: no
// input or output.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/app_manifest/origin.hpp"
#include "venlox/engine/emoji/group_emoji.hpp"
#include "venlox/engine/import/history_cursor.hpp"
#include "venlox/engine/import/import_rules.hpp"
#include "venlox/import/import_plan.hpp"
#include "venlox/import/parsed_export.hpp"

namespace venlox::engine::import {

// The ULID text of one imported message: the time (held to 48 bits, a time before 1970 as 0)
// and the first 10 bytes of a SHA-256 over a fixed label and the four length-prefixed texts.
std::string import_message_id(std::string_view source, std::string_view group_id, std::string_view channel_id,
                              std::string_view message_id, std::int64_t time_ms);

struct SelectedMessage {
  const venlox::import::ExportMessage* message = nullptr;
  std::optional<std::string> thread_key;
};

struct HistorySelection {
  std::vector<SelectedMessage> messages;  // time ascending, then id bytewise
  std::map<std::string, std::int64_t> times;  // id -> time, the largest when an id repeats
  std::vector<HistoryOrderKey> order_keys() const;
};

// The channel's messages with those of its thread channels (each keyed by that thread), left
// out: system messages, those with neither visible text nor a file, and ids that are not of
// the source's form; sorted stably; a message met twice in a row (a thread's first message
// appears in the channel and in the thread) kept once.
HistorySelection select_history_messages(const venlox::import::ParsedExport& source,
                                         const venlox::import::ExportChannel& channel, std::string_view source_text);

// The inputs fixed for one replay call.
struct HistoryContext {
  std::string source;  // the wire key of a source whose history is imported ("slack", "telegram"...)
  std::string group_id;
  std::string channel_id;  // the group channel
  const std::map<std::string, std::int64_t>* times = nullptr;
  std::map<std::string, std::string> custom_emoji;    // export emoji name -> "<:code:hash>"
  std::map<std::string, std::string> standard_emoji;  // shortcode -> character
  const std::map<std::string, venlox::import::ExportPerson>* people = nullptr;
  venlox::import::ExportFormat format = venlox::import::ExportFormat::telegram;
};

struct HistoryMessageIds {
  std::string id;
  std::optional<std::string> thread_id;
  std::optional<std::string> reply_id;
};
// Thread and reply only when they name another replayed message.
HistoryMessageIds history_message_ids(const HistoryContext& context, const SelectedMessage& selected);

// For every planned emoji with a shortcode the group holds: its export name to the group
// emoji's markup "<:<shortcode>:<content hash>>".
std::map<std::string, std::string> history_custom_emoji_map(const std::vector<venlox::import::PlannedEmoji>& planned,
                                                            const std::vector<emoji::CustomEmoji>& group_emoji);

// "::skin-tone-<2..6>:" becomes ":"; anything else is kept.
std::string drop_skin_tones(std::string_view text);
// ":name:" becomes the custom emoji's markup, else the standard emoji's character, when the
// name is known; everything else is kept as written.
std::string rewrite_shortcodes(std::string_view text, const std::map<std::string, std::string>& custom,
                               const std::map<std::string, std::string>& standard);
// The posted text: Slack markup rewritten (other sources unchanged), then one line
// "[file not imported: <name>]" per file left behind.
std::string history_message_text(const HistoryContext& context, const venlox::import::ExportMessage& message,
                                 const std::vector<MissingFile>& missing);

// The edit time in Unix milliseconds: RFC 3339 when the text holds a "T", else decimal Unix
// seconds with an optional fraction; none for anything else or a time not after 1970.
std::optional<std::int64_t> history_edit_time(std::string_view text);

// The provenance record, its reactions ordered by count (ties in export order), at most 12,
// and trimmed to fit 2,048 bytes: reactions from the end first, then reply and thread.
app_manifest::MessageOrigin history_message_origin(const HistoryContext& context, const SelectedMessage& selected);

}  // namespace venlox::engine::import
