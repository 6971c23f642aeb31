// The message origin record: its encoder, its bounded decoder and its rules.
#include "venlox/app_manifest/origin.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "venlox/api/import_source.hpp"
#include "venlox/text/quoting.hpp"
#include "venlox/text/utf8.hpp"
#include "declared_records.hpp"

namespace venlox::app_manifest {
namespace {

using namespace declared;

// Turns the record of where an imported message came from into compact JSON and back, and holds
// the rules such a record must meet. Encoding writes what it is given without checking it, while
// decoding limits the size, reads the structure and then validates. The accepted form of user and
// message ids depends on the source, so validation settles the source first and derives its id
// rules from that.
constexpr WireField<OriginReaction> kReactionFields[] = {field<&OriginReaction::name>("name"),
                                                         field<&OriginReaction::count>("count")};
// Unlike the manifest records, the two records here do not ask for unknown keys to be refused and
// leave that argument at its default.
constexpr WireRecord<OriginReaction> kReaction{"struct OriginReaction", kReactionFields, WireForms::object_or_array};

// encode_message_origin writes these keys by hand, in this order. A new or renamed member has to
// be changed in both places, or what is written will not be read back.
constexpr WireField<MessageOrigin> kOriginFields[] = {
    field<&MessageOrigin::source>("source"),
    field<&MessageOrigin::author_id>("author_id"),
    field<&MessageOrigin::author_name>("author_name"),
    field<&MessageOrigin::author_username>("author_username"),
    field<&MessageOrigin::author_is_bot>("author_is_bot", Absent::or_default),
    field<&MessageOrigin::message_id>("message_id"),
    field<&MessageOrigin::sent_at>("sent_at"),
    field<&MessageOrigin::edited_at>("edited_at"),
    field<&MessageOrigin::reply_to>("reply_to"),
    field<&MessageOrigin::thread_parent>("thread_parent"),
    field<&MessageOrigin::reactions>("reactions", Absent::or_default),
};
constexpr WireRecord<MessageOrigin> kOrigin{"struct MessageOrigin", kOriginFields, WireForms::object_or_array};

constexpr std::size_t kMaxReactions = 12;
// This limit and kMaxOriginText count decoded characters, not bytes, as shape_of does.
constexpr std::size_t kMaxReactionName = 48;
constexpr std::size_t kMaxOriginText = 100;

bool is_origin_digit(char c) { return c >= '0' && c <= '9'; }
// The range starts after the space, so spaces are refused along with control characters, DEL and
// every byte of a multi-byte character.
bool is_printable_ascii(char c) { return c >= 0x21 && c <= 0x7E; }

// The test for empty is needed because all_of is true for an empty range.
bool digit_id(std::string_view id) { return !id.empty() && id.size() <= 32 && std::ranges::all_of(id, is_origin_digit); }

bool slack_user_id(std::string_view id) {
  return !id.empty() && id.size() <= 32 &&
         std::ranges::all_of(id, [](char c) { return (c >= 'A' && c <= 'Z') || is_origin_digit(c); });
}

// Splits at the first dot and wants digits on both sides: "1700000000.000100" passes, while
// "1700000000", ".5" and "5." fail. In "1.2.3" the second dot lands in the fraction, where it is
// not a digit. The 32 characters include the dot.
bool slack_timestamp(std::string_view id) {
  const std::size_t dot = id.find('.');
  if (id.size() > 32 || dot == std::string_view::npos) return false;
  const std::string_view whole = id.substr(0, dot);
  const std::string_view fraction = id.substr(dot + 1);
  return !whole.empty() && !fraction.empty() && std::ranges::all_of(whole, is_origin_digit) &&
         std::ranges::all_of(fraction, is_origin_digit);
}

// The empty test comes before front(), which needs at least one character. "@ann:example.org"
// passes and "@ann" fails for want of a colon.
bool matrix_user_id(std::string_view id) {
  return !id.empty() && id.size() <= 255 && id.front() == '@' && id.find(':') != std::string_view::npos &&
         std::ranges::all_of(id, is_printable_ascii);
}

// Looser than the user rule: no leading sign or server part is demanded, only the length and
// printable ASCII.
bool matrix_id(std::string_view id) {
  return !id.empty() && id.size() <= 255 && std::ranges::all_of(id, is_printable_ascii);
}

// Covers both control ranges and DEL, so tabs and line breaks count as control characters too.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// What one pass over a text finds out, shared by the checks on names and on reactions. The start
// value of blank makes an empty text count as blank.
struct TextShape {
  std::size_t characters = 0;
  bool blank = true;
  bool control = false;
  bool colon = false;
};

TextShape shape_of(std::string_view text) {
  TextShape shape;
  // The loop header counts characters while the body advances i by the bytes of each, so "né" is 3
  // bytes but 2 characters.
  for (std::size_t i = 0; i < text.size(); ++shape.characters) {
    std::size_t length = 1;
    const char32_t c = text::decode_utf8_at(text, i, length);
    shape.blank = shape.blank && text::is_unicode_white_space(c);
    shape.control = shape.control || is_control(c);
    shape.colon = shape.colon || c == ':';
    i += length;
  }
  return shape;
}

// Reports the first failing test. Only a required text must hold something besides white space; an
// optional one may be empty but still has to respect the length and the ban on control characters.
std::expected<void, std::string> check_text(std::string_view key, std::string_view text, bool required) {
  const TextShape shape = shape_of(text);
  if (required && shape.blank) return std::unexpected(fmt::format("origin `{}` is empty", key));
  if (shape.characters > kMaxOriginText)
    return std::unexpected(fmt::format("origin `{}` is longer than {} characters", key, kMaxOriginText));
  if (shape.control) return std::unexpected(fmt::format("origin `{}` contains control characters", key));
  return {};
}

std::expected<void, std::string> check_id(std::string_view key, std::string_view id, const OriginIdRule& rule) {
  if (rule.accepts(id)) return {};
  return std::unexpected(fmt::format("origin `{}` must be {}", key, rule.description));
}

// A reaction name may be 48 characters long but may hold no colon, so "tada" passes and ":tada:"
// does not. A count of zero is refused.
bool valid_reaction(const OriginReaction& reaction) {
  const TextShape shape = shape_of(reaction.name);
  return !shape.blank && shape.characters <= kMaxReactionName && !shape.control && !shape.colon && reaction.count > 0;
}

// The key is copied without escaping, so callers must pass plain literals.
void put_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// Leaves a comma behind the value. Members can then be left out freely, and encode_message_origin
// turns the last comma into the closing brace.
void put_text(std::string& out, std::string_view key, std::string_view value) {
  put_key(out, key);
  text::append_json_string(out, value);
  out += ',';
}

}  // namespace

const WireRecord<OriginReaction>& wire_record(std::type_identity<OriginReaction>) { return kReaction; }
const WireRecord<MessageOrigin>& wire_record(std::type_identity<MessageOrigin>) { return kOrigin; }

// An unknown source falls back to the digits rule instead of failing. validate_message_origin
// never gets that far with one, since it refuses the source beforehand.
OriginIdRule origin_id_rule(std::string_view source, OriginIdKind kind) {
  const auto known = api::find_import_source(source);
  switch (known ? api::import_source_name(*known).id_shape : api::ImportIdShape::digits) {
    case api::ImportIdShape::slack:
      return kind == OriginIdKind::user ? OriginIdRule{&slack_user_id, "a Slack user id"}
                                        : OriginIdRule{&slack_timestamp, "a Slack message timestamp"};
    case api::ImportIdShape::matrix:
      return kind == OriginIdKind::user ? OriginIdRule{&matrix_user_id, "a Matrix user id (`@name:server`)"}
                                        : OriginIdRule{&matrix_id, "a Matrix id of 1 to 255 printable characters"};
    case api::ImportIdShape::digits: break;
  }
  // Reached by the break above; users and messages share this one rule.
  return OriginIdRule{&digit_id, "1 to 32 digits"};
}

// Unset optional members and an empty reaction list are left out altogether. The string values are
// escaped, but none of the rules are checked here.
std::string encode_message_origin(const MessageOrigin& origin) {
  std::string out;
  out.reserve(128);
  out += '{';
  put_text(out, "source", origin.source);
  put_text(out, "author_id", origin.author_id);
  put_text(out, "author_name", origin.author_name);
  if (origin.author_username) put_text(out, "author_username", *origin.author_username);
  put_key(out, "author_is_bot");
  out += origin.author_is_bot ? "true," : "false,";
  put_text(out, "message_id", origin.message_id);
  put_key(out, "sent_at");
  out += fmt::format("{}", origin.sent_at);
  // The time is written with its comma in front because `sent_at` has none behind it yet. The
  // comma after this statement then closes whichever of the two came last.
  if (origin.edited_at) out += fmt::format(",\"edited_at\":{}", *origin.edited_at);
  out += ',';
  if (origin.reply_to) put_text(out, "reply_to", *origin.reply_to);
  if (origin.thread_parent) put_text(out, "thread_parent", *origin.thread_parent);
  if (!origin.reactions.empty()) {
    put_key(out, "reactions");
    out += '[';
    for (std::size_t i = 0; i < origin.reactions.size(); ++i) {
      if (i > 0) out += ',';
      out += "{\"name\":";
      text::append_json_string(out, origin.reactions[i].name);
      // In the format string the first closing brace ends the placeholder and the next two print
      // one brace, giving for example ,"count":3}.
      out += fmt::format(",\"count\":{}}}", origin.reactions[i].count);
    }
    // Keeps to the trailing-comma pattern, so the final replacement never overwrites the bracket.
    out += "],";
  }
  out.back() = '}';  // the comma after the last member
  return out;
}

std::optional<MessageOrigin> decode_message_origin(std::string_view bytes) {
  // The limit is in bytes and is tested before parsing, so an oversized record costs no parsing
  // work.
  if (bytes.size() > kMaxOriginBytes) return std::nullopt;
  auto origin = api::read_wire_text<MessageOrigin>(bytes);
  // The order matters: the record may only be dereferenced once it is known to hold a value.
  // Callers see the same empty result for bad JSON and for a broken rule.
  if (!origin || !validate_message_origin(*origin)) return std::nullopt;
  return std::move(*origin);
}

// Stops at the first broken rule and returns its message, which names the offending key.
std::expected<void, std::string> validate_message_origin(const MessageOrigin& origin) {
  if (!api::find_import_source(origin.source))
    return std::unexpected(fmt::format("origin `source` must be one of: {}", api::import_source_key_list()));
  // Both rules are fetched once, as the message rule also serves the reply and thread ids below,
  // which point at messages of the same source.
  const OriginIdRule user_rule = origin_id_rule(origin.source, OriginIdKind::user);
  const OriginIdRule message_rule = origin_id_rule(origin.source, OriginIdKind::message);
  if (auto ok = check_id("author_id", origin.author_id, user_rule); !ok) return ok;
  if (auto ok = check_text("author_name", origin.author_name, true); !ok) return ok;
  if (origin.author_username) {
    if (auto ok = check_text("author_username", *origin.author_username, false); !ok) return ok;
  }
  if (auto ok = check_id("message_id", origin.message_id, message_rule); !ok) return ok;
  if (origin.sent_at < 0) return std::unexpected(std::string("origin `sent_at` is negative"));
  if (origin.edited_at && *origin.edited_at < 0) return std::unexpected(std::string("origin `edited_at` is negative"));
  if (origin.reply_to) {
    if (auto ok = check_id("reply_to", *origin.reply_to, message_rule); !ok) return ok;
  }
  if (origin.thread_parent) {
    if (auto ok = check_id("thread_parent", *origin.thread_parent, message_rule); !ok) return ok;
  }
  // Twelve reactions pass and thirteen fail. The size is tested before each entry is looked at.
  if (origin.reactions.size() > kMaxReactions)
    return std::unexpected(fmt::format("origin `reactions` holds more than {}", kMaxReactions));
  if (!std::ranges::all_of(origin.reactions, valid_reaction))
    return std::unexpected(std::string("origin `reactions` holds an invalid reaction"));
  return {};
}

}  // namespace venlox::app_manifest
