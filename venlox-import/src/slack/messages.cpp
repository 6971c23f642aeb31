// One channel's day files turned into its messages: ordinary messages from system events,
// mrkdwn into markdown line by line (code blocks only decoded), bot authors recorded as
// people, reactions folded by their base emoji, custom emoji use counted, unusable and
// repeated times dropped, the result ordered by time.
#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "venlox/import/export_conversions.hpp"
#include "venlox/import/export_time.hpp"
#include "venlox/import/import_text.hpp"
#include "venlox/import/slack_export.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::import {

namespace {

// Runs one channel at a time: read_slack_channel_messages goes through the day files, parses each
// and builds an ExportMessage per usable record with the helpers above it. The caller's people and
// emoji maps are changed in place, gaining unknown authors and higher use counts, so they carry
// over from one call to the next. The set of times already seen lasts for one call only. A day
// file that cannot be read or parsed adds a warning and the rest still go through. Subtypes
// outside this table make a record a system event.
constexpr std::array<std::string_view, 5> kOrdinarySubtypes = {"thread_broadcast", "me_message", "file_share",
                                                                "bot_message", "file_comment"};

bool is_shortcode_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-' || c == '\'';
}

// The names between colons; a piece right after a shortcode is the colon between two.
std::set<std::string> text_shortcodes(std::string_view text) {
  std::set<std::string> out;
  std::size_t colon = text.find(':');
  bool after_shortcode = false;
  while (colon != std::string_view::npos) {
    const std::size_t next = text.find(':', colon + 1);
    const std::string_view piece = text.substr(colon + 1, next == std::string_view::npos ? std::string_view::npos : next - colon - 1);
    // In ":a:b:" the second colon closes "a", so "b" is no shortcode; in ":a::b:" the empty piece
    // between resets the flag and both are found.
    const bool shortcode = !after_shortcode && !piece.empty() && std::all_of(piece.begin(), piece.end(), is_shortcode_char);
    if (shortcode) out.emplace(piece);
    after_shortcode = shortcode;
    colon = next;
  }
  return out;
}

std::size_t fence_marks(std::string_view line) {
  std::size_t count = 0;
  // Steps past all three marks, so six backticks in a row count as two fences, not four.
  for (std::size_t at = line.find("```"); at != std::string_view::npos; at = line.find("```", at + 3)) ++count;
  return count;
}

std::string converted_content(std::string_view text, const SlackNameMaps& names) {
  std::string out;
  bool in_code = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Uses the state from before this line's own fences: a line that opens a block is still
    // converted, and the one that closes it is only decoded.
    out += in_code ? decode_slack_entities(line) : slack_mrkdwn_to_markdown(line, names);
    // An even count opens and closes on the same line, so only an odd one changes the state for
    // the lines that follow.
    if (fence_marks(line) % 2 == 1) in_code = !in_code;
    // Leaving before the newline is added keeps the number of line breaks as it was; a final
    // newline is followed by one more, empty line.
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::vector<ExportReaction> folded_reactions(const std::vector<SlackReaction>& reactions,
                                             std::map<std::string, ExportEmoji>& emoji) {
  std::vector<ExportReaction> out;
  for (const auto& reaction : reactions) {
    // Cuts off a skin tone: "+1::skin-tone-3" becomes "+1", and a name without "::" stays whole.
    // Two of "+1" and one of "+1::skin-tone-3" fold into one reaction with a count of 3.
    const std::string base = reaction.name.substr(0, reaction.name.find("::"));
    const auto custom = emoji.find(base);
    // Must come before the merge below, whose `continue` would otherwise leave folded variants out
    // of the use count.
    if (custom != emoji.end()) custom->second.use_count += reaction.count;
    const auto same = std::find_if(out.begin(), out.end(), [&](const ExportReaction& r) { return r.emoji_name == base; });
    if (same != out.end()) {
      same->count += reaction.count;
      continue;
    }
    ExportReaction folded;
    folded.emoji_name = base;
    // The id is set only for emoji in the workspace's own map; a reaction without one is not
    // custom.
    if (custom != emoji.end()) folded.emoji_id = base;
    folded.count = reaction.count;
    out.push_back(std::move(folded));
  }
  return out;
}


// The author when `people` does not hold it yet: a bot (a message without a user, or with a
// "bot_id" or "bot_profile", whatever its subtype), or a user whose message names them in its
// "user_profile". A user known from users.json keeps what that file says.
void record_message_author(const SlackMessage& record, const std::string& author,
                           std::map<std::string, ExportPerson>& people) {
  // The first message that yields a person decides the entry; later ones do not refine it. An
  // empty author, from a message with neither user nor bot id, is never recorded.
  if (author.empty() || people.contains(author)) return;
  const bool bot = !record.user || record.bot_id || record.bot_profile;
  // A user without a profile is left out, so a later message that does carry one can still name
  // them.
  if (!bot && !record.user_profile) return;
  ExportPerson person;
  person.id = author;
  person.is_bot = bot;
  if (record.user_profile) {
    const SlackUserProfile& profile = *record.user_profile;
    // The first candidate that is not blank wins. The handle comes first for the name, while the
    // loop below prefers the display name.
    for (const std::string* candidate : {&profile.name, &profile.real_name, &profile.display_name}) {
      if (person.name.empty()) person.name = trimmed(*candidate);
    }
    for (const std::string* candidate : {&profile.display_name, &profile.real_name}) {
      if (!person.display_name && !trimmed(*candidate).empty()) person.display_name = trimmed(*candidate);
    }
  }
  if (person.name.empty() && record.bot_profile) person.name = trimmed(record.bot_profile->name);
  if (person.name.empty() && record.username && !trimmed(*record.username).empty()) person.name = *record.username;
  // The id is the last resort, so a recorded person has a name to show.
  if (person.name.empty()) person.name = author;
  people.emplace(author, std::move(person));
}

}  // namespace

std::optional<std::int64_t> slack_ts_millis(std::string_view ts) {
  const std::size_t dot = ts.find('.');
  const std::string_view seconds_text = ts.substr(0, dot);
  std::string fraction = dot == std::string_view::npos ? std::string("0") : std::string(ts.substr(dot + 1));
  const auto seconds = unsigned_decimal(seconds_text);
  if (!seconds) return std::nullopt;
  // Padded on the right because these are decimals: "1700000000.5" means 500 ms, not 5. Longer
  // fractions are cut, so "1700000000.123456" gives 123 ms.
  if (fraction.size() < 3) fraction.append(3 - fraction.size(), '0');
  // A fraction that is no number counts as 0, whereas bad seconds reject the whole time.
  const std::uint64_t millis = unsigned_decimal(std::string_view(fraction).substr(0, 3)).value_or(0);
  return millis_from_seconds(*seconds, millis);
}

std::vector<ExportMessage> read_slack_channel_messages(const SlackExportSource& source,
                                                       const std::vector<std::string>& listing,
                                                       const SlackChannel& channel,
                                                       std::map<std::string, ExportPerson>& people,
                                                       std::map<std::string, ExportEmoji>& emoji,
                                                       const SlackNameMaps& names, std::vector<std::string>& warnings) {
  std::vector<ExportMessage> out;
  std::set<std::string> seen;
  // The slash ends the channel's name, so "general" does not also match the files of
  // "general-news".
  for (const auto& day_file : list_channel_day_files(listing, fmt::format("{}/", channel.name))) {
    SlackEntryRead read = read_entry(source, day_file, kSlackJsonReadLimit);
    if (std::holds_alternative<SlackEntryAbsent>(read)) continue;
    if (const auto* error = std::get_if<IoError>(&read)) {
      warnings.push_back(fmt::format("{}: could not read ({})", day_file, error->text));
      continue;
    }
    auto records = read_slack_day_file(std::get<std::string>(read));
    std::get<std::string>(read) = {};
    if (!records) {
      warnings.push_back(fmt::format("{}: not a Slack export file ({})", day_file, records.error()));
      continue;
    }
    for (auto& record : *records) {
      const auto millis = slack_ts_millis(record.ts);
      // Comes before anything is counted or recorded, so a repeated record adds no reactions,
      // emoji uses or authors. The first record with a given time is the one kept.
      if (!millis || !seen.insert(record.ts).second) continue;
      // A record without a subtype is ordinary. So a system event is sure to have one, which the
      // assignment to system_kind depends on.
      const bool ordinary = !record.subtype || std::find(kOrdinarySubtypes.begin(), kOrdinarySubtypes.end(),
                                                         *record.subtype) != kOrdinarySubtypes.end();
      ExportMessage message;
      message.reactions = folded_reactions(record.reactions, emoji);
      // The names come as a set, so ":party: :party:" adds one use for the message, whereas
      // reactions add their full count.
      for (const auto& code : text_shortcodes(record.text)) {
        if (const auto custom = emoji.find(code); custom != emoji.end()) ++custom->second.use_count;
      }
      // The user wins over the bot id. This has to be set before record_message_author, which
      // files the person under it.
      message.author_id = record.user ? *record.user : record.bot_id ? *record.bot_id : std::string();
      record_message_author(record, message.author_id, people);
      message.id = record.ts;
      message.sent_at = record.ts;
      if (record.edited) message.edited_at = record.edited->ts;
      if (ordinary) message.content = converted_content(record.text, names);
      else message.system_kind = *record.subtype;
      // A thread's first message carries its own time as thread_ts and must not become its own
      // reply; only a differing time names a root.
      if (record.thread_ts && *record.thread_ts != record.ts) message.thread_root = *record.thread_ts;
      for (const auto& file : record.files) {
        if (auto attachment = slack_file_attachment(file)) message.attachments.push_back(std::move(*attachment));
      }
      // An older export's share: its one "file" is an attachment like those of "files".
      if (record.file && record.files.empty()) {
        if (auto attachment = slack_file_attachment(*record.file)) message.attachments.push_back(std::move(*attachment));
      }
      message.timestamp_ms = *millis;
      message.pinned = !record.pinned_to.empty();
      out.push_back(std::move(message));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const ExportMessage& a, const ExportMessage& b) {
    // Equal milliseconds are common, as the id is finer: times ending in ".123400" and ".123900"
    // both give 123 ms, and the id then puts the first one ahead. Ids are unique within a channel,
    // so the order is fully settled.
    if (a.timestamp_ms != b.timestamp_ms) return a.timestamp_ms < b.timestamp_ms;
    return a.id < b.id;
  });
  return out;
}

}  // namespace venlox::import
