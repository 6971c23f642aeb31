/*
 * Chooses which messages of an exported channel are replayed and turns each into the ids, text and
 * origin record it is sent with. select_history_messages comes first: it fixes the order and fills
 * the table of times that the later steps read through HistoryContext. history_message_ids needs
 * that table, because a reply's or thread's id is derived from the target's time as well as its
 * source id. The text and origin steps work on one message at a time and keep no state, so
 * repeating them for the same input is harmless.
 */
#include "venlox/engine/import/history_message.hpp"

#include <algorithm>

#include "venlox/import/export_time.hpp"
#include "venlox/import/import_sources.hpp"
#include "venlox/import/import_text.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine::import {

namespace vi = venlox::import;
using app_manifest::MessageOrigin;
using app_manifest::OriginIdKind;

namespace {

constexpr std::string_view kSkinTone = "::skin-tone-";
constexpr std::size_t kOriginReactions = 12;

// Each source has its own form of id for users and messages; this asks the rule for the given one.
bool is_id_of(std::string_view source, OriginIdKind kind, std::string_view id) {
  return app_manifest::origin_id_rule(source, kind).accepts(id);
}

// A reply or thread root that names another message of the source's form.
bool names_other_message(std::string_view source, const std::optional<std::string>& target, std::string_view own) {
  return target && *target != own && is_id_of(source, OriginIdKind::message, *target);
}

// The id under which the replay stores the target. Empty when there is no target, when it names
// the message itself (a thread's root) or when the target was not selected, so no reply points at
// a message the replay leaves out. context.times must be set before this runs.
std::optional<std::string> derived_target(const HistoryContext& context, const std::optional<std::string>& target,
                                          std::string_view own) {
  if (!target || *target == own) return std::nullopt;
  const auto found = context.times->find(*target);
  if (found == context.times->end()) return std::nullopt;
  return import_message_id(context.source, context.group_id, context.channel_id, *target, found->second);
}

// A source that is not known by name falls back to "0".
std::string_view placeholder_author_id(std::string_view source) {
  const auto known = venlox::api::find_import_source(source);
  return known ? venlox::api::import_source_name(*known).unknown_author_id : "0";
}

std::string_view placeholder_author_name(vi::ExportFormat format) { return vi::import_source_facts(format).unknown_author; }

// An optional "+", digits, then optionally "." and digits.
bool is_decimal_seconds(std::string_view text) {
  // So "1700000000.25" and "+12" pass, while "12.", ".5", "-3" and an empty text do not.
  if (text.starts_with('+')) text.remove_prefix(1);
  const auto dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  auto digits = [](std::string_view part) {
    return !part.empty() && std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(whole)) return false;
  return dot == std::string_view::npos || digits(text.substr(dot + 1));
}

// Reactions that cannot be converted are dropped before the limit applies, so they take no place
// from others.
std::vector<app_manifest::OriginReaction> origin_reactions(const HistoryContext& context,
                                                           const std::vector<vi::ExportReaction>& exported) {
  std::vector<app_manifest::OriginReaction> kept;
  for (const auto& reaction : exported) {
    if (auto r = reaction_from_export(context.standard_emoji, reaction.emoji_name, reaction.count)) {
      kept.push_back({.name = std::move(r->emoji), .count = r->count});
    }
  }
  // Highest count first, and the stable sort keeps equal counts in the export's order. fit_origin
  // relies on this order when it cuts from the end.
  std::ranges::stable_sort(kept, [](const auto& a, const auto& b) { return a.count > b.count; });
  if (kept.size() > kOriginReactions) kept.resize(kOriginReactions);
  return kept;
}

// Shrinks the record towards the byte limit by giving up the least important parts first:
// reactions from the lowest count up, one at a time, measuring the encoded size after each.
void fit_origin(MessageOrigin& origin) {
  auto size = [&] { return app_manifest::encode_message_origin(origin).size(); };
  while (size() > app_manifest::kMaxOriginBytes && !origin.reactions.empty()) origin.reactions.pop_back();
  // Reached with no reactions left; the reply and thread references then go together.
  if (size() > app_manifest::kMaxOriginBytes) {
    origin.reply_to.reset();
    origin.thread_parent.reset();
  }
}

}  // namespace

// The same message gives the same id on each run, which is how a later call finds the rows an
// earlier one stored. Changing any input here would make messages already sent look new.
std::string import_message_id(std::string_view source, std::string_view group_id, std::string_view channel_id,
                              std::string_view message_id, std::int64_t time_ms) {
  // A time before 1970 becomes 0, since the cast would otherwise turn -1 into a huge number.
  const auto time = static_cast<std::uint64_t>(std::max<std::int64_t>(time_ms, 0));
  return import_item_ulid(source, group_id, channel_id, message_id, time);
}

// One key per selected message at the same index, so a position found among the keys is also a
// position in messages.
std::vector<HistoryOrderKey> HistorySelection::order_keys() const {
  std::vector<HistoryOrderKey> keys;
  keys.reserve(messages.size());
  for (const auto& m : messages) keys.push_back({.timestamp_ms = m.message->timestamp_ms, .id = m.message->id});
  return keys;
}

// The result holds pointers into the export, so the export must stay alive and unchanged as long
// as the selection is used.
HistorySelection select_history_messages(const vi::ParsedExport& source, const vi::ExportChannel& channel,
                                         std::string_view source_text) {
  std::vector<SelectedMessage> gathered;
  // The channel's own messages are gathered before those of its threads. A message present in both
  // therefore keeps the channel's copy and its thread_root, because the stable sort leaves the
  // first gathered in front.
  for (const auto& m : channel.messages) gathered.push_back({.message = &m, .thread_key = m.thread_root});
  for (const auto& thread : source.channels) {
    if (thread.kind.tag != vi::ChannelKind::thread || thread.parent_id != channel.id) continue;
    for (const auto& m : thread.messages) gathered.push_back({.message = &m, .thread_key = thread.id});
  }
  std::erase_if(gathered, [&](const SelectedMessage& s) {
    const auto& m = *s.message;
    // Text made only of white space counts as nothing to show, but an attachment alone is enough
    // to keep a message.
    const bool visible = !text::trim_unicode_white_space(m.content).empty() || !m.attachments.empty();
    return m.system_kind || !visible || !is_id_of(source_text, OriginIdKind::message, m.id);
  });
  // The id settles equal times, so the order does not depend on how the export lists its channels,
  // and a cursor made of time and id marks one place. Ids compare as text: at the same millisecond
  // "10" comes before "9".
  std::ranges::stable_sort(gathered, [](const SelectedMessage& a, const SelectedMessage& b) {
    if (a.message->timestamp_ms != b.message->timestamp_ms) return a.message->timestamp_ms < b.message->timestamp_ms;
    return a.message->id < b.message->id;
  });
  HistorySelection out;
  for (auto& s : gathered) {
    // Copies with the same time and id stand next to each other after the sort, so looking at the
    // last one kept is enough.
    if (!out.messages.empty() && out.messages.back().message->id == s.message->id) continue;
    out.messages.push_back(std::move(s));
  }
  for (const auto& s : out.messages) {
    auto [at, inserted] = out.times.try_emplace(s.message->id, s.message->timestamp_ms);
    // An id can still occur at two times with other messages between them; replies to it then lead
    // to the later one.
    if (!inserted) at->second = std::max(at->second, s.message->timestamp_ms);
  }
  return out;
}

HistoryMessageIds history_message_ids(const HistoryContext& context, const SelectedMessage& selected) {
  const auto& m = *selected.message;
  return HistoryMessageIds{
      .id = import_message_id(context.source, context.group_id, context.channel_id, m.id, m.timestamp_ms),
      .thread_id = derived_target(context, selected.thread_key, m.id),
      .reply_id = derived_target(context, m.reply_to, m.id)};
}

// Maps the export's emoji names to the group's own markup: with "parrot" planned as shortcode
// "party_parrot", the value is "<:party_parrot:" followed by the content hash and ">". An emoji
// without a shortcode, or one the group does not hold, is left out and stays as written in the
// text. If a source name repeats, the first entry wins.
std::map<std::string, std::string> history_custom_emoji_map(const std::vector<vi::PlannedEmoji>& planned,
                                                            const std::vector<emoji::CustomEmoji>& group_emoji) {
  std::map<std::string, std::string> out;
  for (const auto& entry : planned) {
    if (!entry.shortcode) continue;
    const auto held = std::ranges::find(group_emoji, *entry.shortcode, &emoji::CustomEmoji::shortcode);
    if (held == group_emoji.end()) continue;
    out.emplace(entry.source_name, "<:" + held->shortcode + ":" + held->content_hash + ">");
  }
  return out;
}

// Turns ":wave::skin-tone-3:" into ":wave:". Without this step the rewrite would replace the wave
// and leave ":skin-tone-3:" behind as text.
std::string drop_skin_tones(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto at = text.find(kSkinTone, i);
    if (at == std::string_view::npos) break;
    out.append(text.substr(i, at - i));
    const std::size_t digit = at + kSkinTone.size();
    // Only the digits 2 to 6 followed by a colon form a modifier. The first colon written back
    // closes the emoji's name, and the modifier's own closing colon is skipped.
    if (digit + 1 < text.size() && text[digit] >= '2' && text[digit] <= '6' && text[digit + 1] == ':') {
      out += ':';
      i = digit + 2;
    } else {
      // Not a modifier, so ":x::skin-tone-9:" comes out unchanged: one colon is written and the
      // search resumes at the second.
      out += ':';
      i = at + 1;
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

// Splits at the colons and looks up what stands between two of them. Inserted values are not
// searched again, so the colons inside custom emoji markup do no harm.
std::string rewrite_shortcodes(std::string_view text, const std::map<std::string, std::string>& custom,
                               const std::map<std::string, std::string>& standard) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const auto colon = text.find(':', start);
    pieces.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // A custom emoji takes precedence over a standard one of the same name.
  auto known = [&](std::string_view name) -> const std::string* {
    if (auto c = custom.find(std::string(name)); c != custom.end()) return &c->second;
    if (auto s = standard.find(std::string(name)); s != standard.end()) return &s->second;
    return nullptr;
  };
  std::string out(pieces.front());
  for (std::size_t i = 1; i < pieces.size();) {
    // The last piece has no colon after it, so it is never taken for a name.
    const std::string* value = i + 1 < pieces.size() ? known(pieces[i]) : nullptr;
    if (value) {
      out += *value;
      out += pieces[i + 1];
      // Both colons are used up here, so the closing one cannot open another name. An unknown name
      // moves on by one instead, leaving its closing colon free: in "10:30:smile:" the piece "30"
      // is kept as written and "smile" is still replaced.
      i += 2;
    } else {
      out += ':';
      out += pieces[i];
      i += 1;
    }
  }
  return out;
}

std::string history_message_text(const HistoryContext& context, const vi::ExportMessage& message,
                                 const std::vector<MissingFile>& missing) {
  const auto source = venlox::api::find_import_source(context.source);
  std::string text = source && vi::import_source_facts(*source).traits.writes_shortcodes
                         ? rewrite_shortcodes(drop_skin_tones(message.content), context.custom_emoji,
                                              context.standard_emoji)
                         : message.content;
  for (const auto& file : missing) {
    // A message whose only content was a missing file becomes the note alone, without an empty
    // line before it.
    if (!text.empty()) text += '\n';
    text += "[file not imported: ";
    // The name comes from the export and would otherwise be read as formatting in the message.
    text += vi::escape_markdown(file.name);
    text += ']';
  }
  return text;
}

std::optional<std::int64_t> history_edit_time(std::string_view text) {
  const std::string_view trimmed = text::trim_unicode_white_space(text);
  // Lets through a date with a "T" or plain seconds. Other text, such as "false" or "2024-01-02",
  // gives no edit time rather than reaching the parser.
  if (trimmed.find('T') == std::string_view::npos && !is_decimal_seconds(trimmed)) return std::nullopt;
  auto time = vi::parse_time_text(trimmed);
  if (!time || *time <= 0) return std::nullopt;
  return time;
}

MessageOrigin history_message_origin(const HistoryContext& context, const SelectedMessage& selected) {
  const auto& m = *selected.message;
  MessageOrigin origin;
  origin.source = context.source;
  // An id not in the source's form is replaced by the placeholder, yet the person is still looked
  // up by the original id, so the name can survive.
  origin.author_id = is_id_of(context.source, OriginIdKind::user, m.author_id)
                         ? m.author_id
                         : std::string(placeholder_author_id(context.source));
  const vi::ExportPerson* person = nullptr;
  if (auto found = context.people->find(m.author_id); found != context.people->end()) person = &found->second;
  if (person) {
    const bool has_display = person->display_name && !person->display_name->empty();
    origin.author_name = sanitize_import_name(has_display ? *person->display_name : person->name);
    origin.author_is_bot = person->is_bot;
  }
  // Covers an author absent from the people list as well as a name that sanitizing left empty.
  if (origin.author_name.empty()) origin.author_name = placeholder_author_name(context.format);
  if (person) {
    std::string username = sanitize_import_name(person->name);
    // Stored only when it adds something: display name "Ana B" with name "ana" keeps both, while
    // two equal names keep one.
    if (!username.empty() && username != origin.author_name) origin.author_username = std::move(username);
  }
  origin.message_id = m.id;
  origin.sent_at = m.timestamp_ms;
  if (m.edited_at) origin.edited_at = history_edit_time(*m.edited_at);
  // These are the source's own ids, kept even when the target was not selected, unlike the derived
  // ids of history_message_ids.
  if (names_other_message(context.source, m.reply_to, m.id)) origin.reply_to = m.reply_to;
  if (names_other_message(context.source, selected.thread_key, m.id)) origin.thread_parent = selected.thread_key;
  origin.reactions = origin_reactions(context, m.reactions);
  // Must come last, since it measures the whole record.
  fit_origin(origin);
  return origin;
}

}  // namespace venlox::engine::import
