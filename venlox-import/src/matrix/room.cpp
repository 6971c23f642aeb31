// What a Matrix room's events mean for the common model: room state (names, memberships, join
// rule, power levels, pins), redactions, edits, reactions, replies and threads applied to the
// messages they concern, in three passes over the time-ordered events.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "venlox/import/import_text.hpp"
#include "venlox/import/matrix_export.hpp"
#include "venlox/import/matrix_html.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::import {
namespace {

using json = api::ordered_json;

// A message's text keeps at most this many characters, then an ellipsis.
constexpr std::size_t kMostContentCharacters = 32000;
// Unlike message text, a thread name cut at this length gets no ellipsis.
constexpr std::size_t kThreadNameCharacters = 40;
// Used in two roles: compared with an event's type, and written out as the kind of a marker
// message.
constexpr std::string_view kEncryptedKind = kUndecryptableKind;

// A value that is not an object counts as lacking the key, so lookups on untrusted shapes need no
// check first. The pointer borrows from the given value and lasts no longer than it does.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Follows the keys one level at a time and stops at the first that is missing, so the result is
// null or the value at the full depth.
const json* member_path(const json& value, std::initializer_list<std::string_view> keys) {
  const json* at = &value;
  for (const std::string_view key : keys) {
    at = member(*at, key);
    if (!at) return nullptr;
  }
  return at;
}

// Takes null so that it can wrap member() directly; a missing key and a value of another type both
// come back as null.
const std::string* text_at(const json* value) {
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// A JSON string of at least one byte.
std::optional<std::string_view> non_empty_text(const json* value) {
  const std::string* text = text_at(value);
  if (!text || text->empty()) return std::nullopt;
  return std::string_view(*text);
}

// Floats, strings and negative numbers give nothing. The unsigned test comes first because
// nlohmann's is_number_integer is also true for unsigned values, and one above the signed range
// would turn negative in the second test.
std::optional<std::uint64_t> non_negative_integer(const json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

// An integer level that a signed 64-bit number holds.
std::optional<std::int64_t> power_level(const json& value) {
  // Unsigned values must be handled before the general integer test, which accepts them too: 2^63
  // would otherwise be read as a negative level instead of being refused.
  if (value.is_number_unsigned()) {
    const auto level = value.get<std::uint64_t>();
    if (level > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(level);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}


// The state after the last event, not the state at the time of a message: an author's name is the
// newest one known, even on old messages.
struct RoomState {
  std::map<std::string, std::string> user_names;
  std::map<std::string, std::string> memberships;
  // Gathered over the whole event list before messages are built, because a redaction comes after
  // the event it removes.
  std::set<std::string> redacted_ids;
  bool is_private = false;
  std::set<std::string> admin_ids;
  std::set<std::string> pinned_ids;
};

// The edit that currently wins for a message: a copy of its replacement content and the server
// time of the edit event, which decides between rival edits.
struct Edit {
  json new_content;
  std::uint64_t at = 0;
};

// Lookup tables keyed by event id. event_senders covers redacted events too; edits and reactions
// leave out those that were themselves redacted.
struct Relations {
  std::map<std::string, std::string> event_senders;
  std::map<std::string, Edit> edits;
  // Target event id, then reaction key, then senders. The set makes a sender who repeats the same
  // key count once.
  std::map<std::string, std::map<std::string, std::set<std::string>>> reactions_by_event;
};

// What an event's own content says about its relation to another event.
struct Relation {
  std::optional<std::string_view> rel_type;
  std::optional<std::string_view> target;  // "event_id", non-empty
  std::optional<std::string_view> in_reply_to;
  bool is_falling_back = false;
  std::optional<std::string_view> key;
};

// The views point into event.content, so the result must not outlive the event. Without
// "m.relates_to" the fields stay empty, and a malformed field is treated as absent.
Relation relation_of(const MatrixEvent& event) {
  Relation out;
  const json* relates = member(event.content, "m.relates_to");
  if (!relates) return out;
  if (const std::string* rel_type = text_at(member(*relates, "rel_type"))) out.rel_type = *rel_type;
  out.target = non_empty_text(member(*relates, "event_id"));
  // Read whatever the rel_type is, since a thread message can also name the message it replies to.
  out.in_reply_to = non_empty_text(member_path(*relates, {"m.in_reply_to", "event_id"}));
  const json* falling_back = member(*relates, "is_falling_back");
  out.is_falling_back = falling_back && falling_back->is_boolean() && falling_back->get<bool>();
  out.key = non_empty_text(member(*relates, "key"));
  return out;
}

// Two signs count: a redaction event in the list, or the server's own "redacted_because" note on
// the event, which works even when the redaction event was not exported. A null note does not
// count.
bool is_redacted(const MatrixEvent& event, const RoomState& state) {
  if (state.redacted_ids.contains(event.event_id)) return true;
  const json* because = member(event.unsigned_, "redacted_because");
  return because && !because->is_null();
}

// Walks the events once and lets later ones overwrite earlier ones, so the list has to be in time
// order for the result to be the latest state.
RoomState read_room_state(const std::vector<MatrixEvent>& events) {
  RoomState state;
  for (const MatrixEvent& event : events) {
    const json& content = event.content;
    if (event.type == "m.room.member") {
      // A membership belongs to the user in the state key, who may differ from the sender, as with
      // an invite or a kick.
      const std::string& user = event.state_key ? *event.state_key : event.sender;
      // A member event without a name leaves the earlier name in place, so someone who left can
      // still be shown by name.
      if (const auto name = non_empty_text(member(content, "displayname"))) state.user_names[user] = std::string(*name);
      if (const auto membership = non_empty_text(member(content, "membership"))) state.memberships[user] = std::string(*membership);
    } else if (event.type == "m.room.redaction") {
      // The target stands beside the content or inside it, depending on the room version; the
      // outer one wins.
      if (event.redacts) state.redacted_ids.insert(*event.redacts);
      else if (const auto redacts = non_empty_text(member(content, "redacts"))) state.redacted_ids.insert(std::string(*redacts));
    } else if (event.type == "m.room.join_rules") {
      const auto rule = non_empty_text(member(content, "join_rule"));
      // Any stated rule but "public" makes the room private, for example "invite" or "knock"; an
      // event without a rule makes it not private.
      state.is_private = rule && *rule != "public";
    } else if (event.type == "m.room.power_levels") {
      // A power level event carries the full list, so the old one is dropped first; otherwise a
      // demoted user would remain an admin.
      state.admin_ids.clear();
      const json* users = member(content, "users");
      if (users && users->is_object()) {
        for (const auto& [user, level] : users->items()) {
          const auto value = power_level(level);
          // Level 100 is included and 99 is not. Only users listed by id are looked at.
          if (value && *value >= 100) state.admin_ids.insert(user);
        }
      }
    } else if (event.type == "m.room.pinned_events") {
      // The event holds all current pins, so clearing first is what makes unpinning take effect.
      state.pinned_ids.clear();
      const json* pinned = member(content, "pinned");
      if (pinned && pinned->is_array()) {
        for (const json& id : *pinned) {
          if (id.is_string()) state.pinned_ids.insert(id.get<std::string>());
        }
      }
    }
  }
  return state;
}

// Skipping redacted events here means that a withdrawn reaction is not counted and that a
// withdrawn edit gives way to the next newest edit that was kept.
Relations read_relations(const std::vector<MatrixEvent>& events, const RoomState& state) {
  Relations out;
  // Filled in a loop of its own so that the sender check on edits below does not depend on the
  // target standing earlier in the list.
  for (const MatrixEvent& event : events) out.event_senders[event.event_id] = event.sender;
  for (const MatrixEvent& event : events) {
    if (is_redacted(event, state)) continue;
    const Relation relation = relation_of(event);
    if (!relation.target) continue;
    const std::string target(*relation.target);
    if (event.type == "m.reaction" && relation.rel_type == "m.annotation" && relation.key) {
      out.reactions_by_event[target][std::string(*relation.key)].insert(event.sender);
    } else if (relation.rel_type == "m.replace") {
      const auto sender = out.event_senders.find(target);
      const json* new_content = member(event.content, "m.new_content");
      if (sender == out.event_senders.end() || sender->second != event.sender || !new_content || !new_content->is_object()) {
        continue;  // only the sender may edit a message, and only into an object
      }
      const auto stored = out.edits.find(target);
      // The newest edit wins whatever the list order: after one at 2000, an edit at 1500 is
      // ignored. On equal times the later one in the list replaces the stored one.
      if (stored != out.edits.end() && stored->second.at > event.origin_server_ts) continue;
      out.edits[target] = Edit{*new_content, event.origin_server_ts};
    }
  }
  return out;
}

// Merges reactions counted from the events with the totals the server attached to the message,
// since either source may be incomplete.
std::vector<ExportReaction> reactions_of(const MatrixEvent& event, const Relations& relations) {
  std::map<std::string, std::uint64_t> counts;
  if (const auto found = relations.reactions_by_event.find(event.event_id); found != relations.reactions_by_event.end()) {
    for (const auto& [key, senders] : found->second) counts[key] = senders.size();
  }
  const json* chunk = member_path(event.unsigned_, {"m.relations", "m.annotation", "chunk"});
  if (chunk && chunk->is_array()) {
    for (const json& item : *chunk) {
      const auto key = non_empty_text(member(item, "key"));
      const auto count = non_negative_integer(member(item, "count"));
      if (!key || !count) continue;
      std::uint64_t& present = counts[std::string(*key)];
      // The larger number is taken, not the sum, because both sources may count the same
      // reactions: 2 senders seen and a server count of 5 give 5, while 3 and 1 give 3. A key
      // known only to the server starts from 0.
      present = std::max(present, *count);
    }
  }
  std::vector<ExportReaction> out;
  for (const auto& [key, count] : counts) {
    if (count > 0) out.push_back(ExportReaction{key, std::nullopt, count});
  }
  // Most frequent first. The map supplies keys in sorted order and the stable sort keeps it for
  // ties, so counts a=1, b=3, c=1 come out as b, a, c on every run.
  std::stable_sort(out.begin(), out.end(), [](const ExportReaction& a, const ExportReaction& b) { return a.count > b.count; });
  return out;
}

std::string cut_content(std::string content) {
  const std::string_view kept = first_characters(content, kMostContentCharacters);
  // The sizes are in bytes, but the cut itself was made in characters, so the resize below does
  // not split a multi-byte character.
  if (kept.size() == content.size()) return content;
  content.resize(kept.size());
  content += "\u2026";
  return content;
}

// Types that can yield readable text or an attachment. Events of other types turn into markers in
// marker_kind, so adding a type here also calls for a branch in message_of.
bool is_message_type(std::string_view type) {
  return type == "m.room.message" || type == "m.sticker" || type == "m.poll.start" || type == "org.matrix.msc3381.poll.start";
}
bool is_poll_type(std::string_view type) { return type == "m.poll.start" || type == "org.matrix.msc3381.poll.start"; }

// Construction does the two gathering passes; message_of is then a const lookup that can be called
// for events in any order. The media index is held by reference and must outlive this object,
// while state and relations are copies.
class RoomInterpreter {
 public:
  RoomInterpreter(const std::vector<MatrixEvent>& events, const MatrixMediaIndex& media)
      : media_(media), state_(read_room_state(events)), relations_(read_relations(events, state_)) {}

  // The message an event yields, if any.
  std::optional<ExportMessage> message_of(const MatrixEvent& event) const {
    // Reactions and redactions have already been folded into the events they concern and would
    // otherwise show up as markers.
    if (is_redacted(event, state_) || event.type == "m.reaction" || event.type == "m.room.redaction") return std::nullopt;
    const Relation relation = relation_of(event);
    // Holds for rejected edits too, so an edit by someone other than the message's sender vanishes
    // instead of appearing as a new message.
    if (relation.rel_type == "m.replace") return std::nullopt;
    ExportMessage message;
    message.id = event.event_id;
    message.sent_at = matrix_time_text(event.origin_server_ts);
    message.author_id = event.sender;
    message.timestamp_ms = static_cast<std::int64_t>(event.origin_server_ts);
    const auto edit = relations_.edits.find(event.event_id);
    // An edit replaces the whole content, but the relation above comes from the original, so
    // editing cannot move a message to another thread or change its reply target.
    const json& effective = edit != relations_.edits.end() ? edit->second.new_content : event.content;
    // Markers leave early, without text, reply or edit time, but still get their pin and
    // reactions.
    if (auto kind = marker_kind(event, effective)) {
      message.system_kind = std::move(*kind);
      finish(message, event);
      return message;
    }
    // Thread messages often name a previous message only for clients without thread support. With
    // "m.thread" and is_falling_back true that reference is no real reply and is dropped; with
    // false it is kept.
    if (relation.in_reply_to && !(relation.rel_type == "m.thread" && relation.is_falling_back)) {
      message.reply_to = std::string(*relation.in_reply_to);
    }
    // If the edit event is not among the events, the server's summary can still supply the time;
    // the text then remains that of the event itself.
    if (edit != relations_.edits.end()) {
      message.edited_at = matrix_time_text(edit->second.at);
    } else if (const auto at = non_negative_integer(member_path(event.unsigned_, {"m.relations", "m.replace", "origin_server_ts"}))) {
      message.edited_at = matrix_time_text(*at);
    }
    if (const json* ids = member_path(effective, {"m.mentions", "user_ids"}); ids && ids->is_array()) {
      for (const json& id : *ids) {
        if (id.is_string()) message.mentions.push_back(id.get<std::string>());
      }
    }
    const std::string msgtype = text_or_empty(member(effective, "msgtype"));
    const MatrixBodyInput body{effective, state_.user_names, relation.in_reply_to};
    if (is_poll_type(event.type)) {
      auto poll = poll_text(effective);
      if (!poll) return std::nullopt;
      message.content = std::move(*poll);
    } else if (event.type == "m.sticker") {
      // The false means that a sticker's body serves as its file name and never as a caption.
      message.attachments.push_back(attachment_of(event, effective, body, message.content, false));
    } else if (msgtype == "m.image" || msgtype == "m.video" || msgtype == "m.audio" || msgtype == "m.file") {
      // The call also writes a caption, if there is one, into message.content through the
      // reference.
      message.attachments.push_back(attachment_of(event, effective, body, message.content, true));
    } else if (msgtype == "m.location") {
      message.content = location_text(effective);
    } else if (msgtype == "m.emote") {
      const auto name = state_.user_names.find(event.sender);
      // The asterisk is escaped so that Markdown shows it instead of starting a list: Ann sending
      // "waves" gives "\* Ann waves".
      message.content = fmt::format("\\* {} {}", escape_markdown_text(name != state_.user_names.end() ? name->second : event.sender),
                                    matrix_html_to_markdown(body));
    } else {
      message.content = matrix_html_to_markdown(body);
    }
    message.content = cut_content(std::move(message.content));
    // Blank text is dropped only when no attachment exists, so a picture without a caption is
    // kept.
    if (message.attachments.empty() && venlox::text::trim_unicode_white_space(message.content).empty()) return std::nullopt;
    finish(message, event);
    return message;
  }

  const RoomState& state() const { return state_; }

 private:
  static std::string text_or_empty(const json* value) {
    const std::string* text = text_at(value);
    return text ? *text : std::string();
  }

  // The kind of a message that stands for an event without readable content.
  static std::optional<std::string> marker_kind(const MatrixEvent& event, const json& effective) {
    if (event.type == kEncryptedKind) return std::string(kEncryptedKind);
    // The event type itself becomes the kind, so a name change is marked "m.room.name".
    if (!is_message_type(event.type)) return event.type;
    // Both the original and the edited content are checked, so an edit cannot hide that the
    // original was undecryptable.
    const std::string own = text_or_empty(member(event.content, "msgtype"));
    const std::string msgtype = text_or_empty(member(effective, "msgtype"));
    if (own == "m.bad.encrypted" || msgtype == "m.bad.encrypted") return std::string(kEncryptedKind);
    if (msgtype.starts_with("m.key.verification")) return msgtype;
    return std::nullopt;
  }

  // Shared by markers and ordinary messages. message.id must be set before the call, as the pin is
  // looked up by it.
  void finish(ExportMessage& message, const MatrixEvent& event) const {
    message.pinned = state_.pinned_ids.contains(message.id);
    message.reactions = reactions_of(event, relations_);
  }

  // Question "Lunch" with answers "Yes" and "No" becomes three lines: "Poll: Lunch", "- Yes", "-
  // No". Answers without text are skipped; a poll without a question gives nothing.
  static std::optional<std::string> poll_text(const json& effective) {
    const json* poll = member(effective, "org.matrix.msc3381.poll.start");
    if (!poll || !poll->is_object()) poll = member(effective, "m.poll.start");
    std::optional<std::string> question;
    if (const json* asked = poll ? member(*poll, "question") : nullptr) question = extensible_text(*asked);
    // Falls back to the text of the content as a whole, which serves clients that cannot show
    // polls.
    if (!question) question = extensible_text(effective);
    if (!question) return std::nullopt;
    std::string out = "Poll: " + escape_markdown_text(trimmed(*question));
    const json* answers = poll ? member(*poll, "answers") : nullptr;
    if (answers && answers->is_array()) {
      for (const json& answer : *answers) {
        if (const auto text = extensible_text(answer)) out += "\n- " + escape_markdown_text(trimmed(*text));
      }
    }
    return out;
  }

  // Body is a caption only beside a differing filename: filename "a.png" with body "Look" gives
  // that name and the text "Look". Body "a.png" alone is the file name and leaves the content
  // untouched; with neither, the name is "file".
  ExportAttachment attachment_of(const MatrixEvent& event, const json& effective, const MatrixBodyInput& body_input,
                                 std::string& content, bool may_have_caption) const {
    const std::string body = trimmed(text_or_empty(member(effective, "body")));
    const auto filename = non_empty_text(member(effective, "filename"));
    std::string file_name = filename ? trimmed(*filename) : (!body.empty() ? body : std::string("file"));
    if (may_have_caption && filename && !body.empty() && body != file_name) content = matrix_html_to_markdown(body_input);
    const auto declared = non_negative_integer(member_path(effective, {"info", "size"}));
    ExportAttachment out;
    out.id = event.event_id;
    out.file_name = std::move(file_name);
    // An exported file takes precedence over the remote address. The index is searched by the
    // event id reduced to letters and digits.
    if (const auto found = media_.find(media_key_from_event_id(event.event_id)); found != media_.end()) {
      out.source = found->second.source;
      // Never below the size of the file found, even if the sender declared less.
      out.size_bytes = declared ? std::max(*declared, found->second.size) : found->second.size;
      return out;
    }
    std::optional<std::string_view> url = non_empty_text(member(effective, "url"));
    // Encrypted attachments keep their address under "file" instead of at the top level.
    if (!url) url = non_empty_text(member_path(effective, {"file", "url"}));
    out.source = RemoteMedia{std::string(url.value_or(""))};
    out.size_bytes = declared.value_or(0);
    return out;
  }

  // Body "Home" with geo_uri "geo:1,2" gives "Home (geo:1,2)".
  static std::string location_text(const json& effective) {
    const std::string body = matrix_plain_body_to_markdown(trimmed(text_or_empty(member(effective, "body"))));
    if (const auto geo = non_empty_text(member(effective, "geo_uri"))) return fmt::format("{} ({})", body, *geo);
    return body;
  }

  const MatrixMediaIndex& media_;
  // Must stay declared before relations_: members are initialized in declaration order, and
  // read_relations needs the finished state.
  RoomState state_;
  Relations relations_;
};

// Searches from the end, so the last message with the root's id is used. A root that is absent,
// blank or a marker without text leads to "Thread".
std::string thread_name(const std::vector<ExportMessage>& room_messages, const std::string& root_id) {
  const auto root = std::find_if(room_messages.rbegin(), room_messages.rend(), [&](const ExportMessage& m) { return m.id == root_id; });
  if (root == room_messages.rend()) return "Thread";
  std::string candidate = root->content.substr(0, root->content.find('\n'));
  // The content is escaped Markdown while a name is plain text, so "Plan \*v2\*" becomes "Plan
  // *v2*". Backslashes the sender typed go as well.
  std::erase(candidate, '\\');
  if (venlox::text::trim_unicode_white_space(candidate).empty()) return "Thread";
  return std::string(first_characters(candidate, kThreadNameCharacters));
}

}  // namespace

// Cuts at the first dot, then at "_(", so "abc_(1).png" and "abc.png" both give "abc". Without
// either mark the whole name is the key.
std::string media_key_from_file_name(std::string_view file_name) {
  std::string_view key = file_name.substr(0, file_name.find('.'));
  return std::string(key.substr(0, key.find("_(")));
}

// Keeps ASCII letters and digits with their case: "$ab-C_1:ex.org" becomes "abC1exorg".
std::string media_key_from_event_id(std::string_view event_id) {
  std::string out;
  for (char c : event_id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

// The first non-empty text wins, in the order of the keys below. "m.text" may be a string or a
// list of variants, and of a list only the first entry is tried.
std::optional<std::string> extensible_text(const api::ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  for (const std::string_view key : {"body", "org.matrix.msc1767.text", "m.text"}) {
    if (const auto text = non_empty_text(member(value, key))) return std::string(*text);
  }
  const json* texts = member(value, "m.text");
  if (texts && texts->is_array() && !texts->empty()) {
    if (const auto text = non_empty_text(member(texts->front(), "body"))) return std::string(*text);
  }
  return std::nullopt;
}

// The result is in UTC. For example 951782400000 is day 11016, which makes z 730484, era 4 and
// day_of_era 146096, and ends as 2000-02-29T00:00:00.000Z.
std::string matrix_time_text(std::uint64_t millis) {
  // Days since 1970-01-01 to a civil date, over 400-year eras of 146097 days.
  const std::uint64_t days = millis / 86400000;
  const std::uint64_t rest = millis % 86400000;
  // Moves the start of the count to 0000-03-01, so that a leap day is the last day of its shifted
  // year.
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t day_of_era = z - era * 146097;
  // Takes out the leap days before dividing by 365. In the example (146096 - 100 + 4 - 1) / 365 is
  // 399; without the last term the era's final day would land in year 400.
  const std::uint64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::uint64_t shifted_month = (5 * day_of_year + 2) / 153;  // March is 0
  // Five months from March on span 153 days, which gives month starts without a table. Day 365 of
  // the example is in shifted month 11, starting at 337, so the day is 29.
  const std::uint64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const std::uint64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  // January and February close the shifted year and so belong to the next calendar year: 399 +
  // 1600 + 1 is 2000.
  const std::uint64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day, rest / 3600000, rest / 60000 % 60,
                     rest / 1000 % 60, rest % 1000);
}

// Messages are sorted into room and threads first, since thread names and the list of people are
// both drawn from the finished lists.
MatrixRoom interpret_matrix_room(const std::vector<MatrixEvent>& events, std::string_view room_name, std::string_view topic,
                                 const MatrixMediaIndex& media, std::string_view room_id_fallback) {
  MatrixRoom out;
  const RoomInterpreter interpreter(events, media);
  const RoomState& state = interpreter.state();
  std::string room_id(room_id_fallback);
  // The first event that names a room decides; the fallback id stands only if none does.
  for (const MatrixEvent& event : events) {
    if (!event.room_id.empty()) {
      room_id = event.room_id;
      break;
    }
  }
  // Keyed by root event id, so threads come out in id order, not by time.
  std::map<std::string, std::vector<ExportMessage>> threads;
  ExportChannel& room = out.room;
  for (const MatrixEvent& event : events) {
    auto message = interpreter.message_of(event);
    if (!message) continue;
    const Relation relation = relation_of(event);
    // Markers stay in the main room even when sent in a thread, and so does the root message,
    // which carries no thread relation of its own.
    if (!message->system_kind && relation.rel_type == "m.thread" && relation.target) {
      threads[std::string(*relation.target)].push_back(std::move(*message));
    } else {
      room.messages.push_back(std::move(*message));
    }
  }
  for (auto& [root_id, messages] : threads) {
    ExportChannel thread;
    thread.id = root_id;
    // Needs the complete room list, because the root's text is looked up there.
    thread.name = thread_name(room.messages, root_id);
    thread.messages = std::move(messages);
    thread.parent_id = room_id;
    thread.kind = ChannelKind::of(ChannelKind::thread);
    out.threads.push_back(std::move(thread));
  }
  // Adds each id once and skips those without the leading "@" of a Matrix user id. The entry
  // depends only on the room state, so the order of the calls does not matter.
  const auto add_person = [&](const std::string& id) {
    if (id.empty() || !id.starts_with('@') || out.people.contains(id)) return;
    ExportPerson person;
    person.id = id;
    person.name = id;
    if (const auto name = state.user_names.find(id); name != state.user_names.end() && name->second != id) {
      person.display_name = name->second;
    }
    const auto membership = state.memberships.find(id);
    // Authors who have left remain in the list as inactive, so their messages keep a known author.
    person.is_active = membership != state.memberships.end() && membership->second == "join";
    person.is_admin = state.admin_ids.contains(id);
    out.people.emplace(id, std::move(person));
  };
  for (const ExportMessage& message : room.messages) add_person(message.author_id);
  for (const ExportChannel& thread : out.threads) {
    for (const ExportMessage& message : thread.messages) add_person(message.author_id);
  }
  // Brings in joined members who never wrote; member_ids holds joined users only, while people
  // also has former ones.
  for (const auto& [user, membership] : state.memberships) {
    if (membership != "join") continue;
    add_person(user);
    room.member_ids.push_back(user);
  }
  room.id = room_id;
  const std::string name = trimmed(room_name);
  // A blank name gives way to the room id, and a blank topic below is left unset.
  room.name = name.empty() ? room_id : name;
  if (std::string trimmed_topic = trimmed(topic); !trimmed_topic.empty()) room.topic = std::move(trimmed_topic);
  room.kind = ChannelKind::of(ChannelKind::text);
  room.is_private = state.is_private;
  return out;
}

}  // namespace venlox::import
