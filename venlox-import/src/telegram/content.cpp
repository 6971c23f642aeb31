/*
 * Fills one ExportMessage from a Telegram message object: its attachments, stickers, Markdown body
 * and reactions. fill_telegram_content drives the work. It passes the media fields to
 * telegram_media_file, which maps a path in the export to a file under state.base and counts
 * placeholders and outside paths in the shared TelegramReaderState. Then it gathers the body from
 * parts, one below the other. record.id must be set before the call, because attachment ids and
 * fallback names are built from it.
 */
#include <system_error>

#include <fmt/format.h>

#include "reader_state.hpp"
#include "venlox/import/import_text.hpp"
#include "venlox/import/telegram_export.hpp"
#include "venlox/import/telegram_text.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::import::telegram {

namespace {

namespace fs = std::filesystem;

// The file name a user sees: the last part after "/" or "\", control characters removed,
// white space trimmed (may end up empty).
std::optional<std::string> sanitize_media_name(std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  // Both separators count, whatever the platform: "a\b/c.txt" and "a/b\c.txt" both give "c.txt".
  const std::size_t cut = name->find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? *name : name->substr(cut + 1);
  std::string kept;
  for (std::size_t i = 0; i < last.size();) {
    std::size_t length = 0;
    const char32_t c = venlox::text::decode_utf8_at(last, i, length);
    if (!(c <= 0x1F || (c >= 0x7F && c <= 0x9F))) kept.append(last.substr(i, length));
    i += length;
  }
  // Trimming comes after the control characters are gone, so white space that stood behind one of
  // them is removed too.
  return std::string(venlox::text::trim_unicode_white_space(kept));
}

// The kept names of a media path written in the export, or none when it leaves the folder: a
// root, a ".." or no name at all. "." parts and repeated separators are dropped.
std::optional<std::vector<std::string_view>> telegram_media_components(std::string_view path) {
  // The names returned are views into `path`, which must outlive them. "photos/./a.jpg" gives
  // "photos" and "a.jpg"; "a/../b" is refused even though it would end up inside the folder.
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> names;
  std::size_t start = 0;
  // The bound is inclusive: after a trailing "/" one last empty part is looked at and dropped,
  // then start passes the size and the loop ends.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") names.push_back(part);
    start = end + 1;
  }
  if (names.empty()) return std::nullopt;
  return names;
}

// Describes one media entry of a message. The paths and names are views into the message's JSON,
// so it must not outlive that. `kind` is used only to build a fallback name.
struct TelegramMediaField {
  std::string_view path;
  std::optional<std::string_view> given_name;
  std::optional<std::int64_t> size;
  std::string_view kind;
};

std::string telegram_fallback_name(std::string_view kind, std::string_view message_id) {
  return fmt::format("{} in message {}", kind, message_id);
}

// Gives no name when it is absent, blank or empty after cleaning, as with "dir/", so a caller has
// one test for falling back.
std::optional<std::string> usable_given_name(std::optional<std::string_view> given) {
  if (!given || telegram_is_blank(*given)) return std::nullopt;
  auto name = sanitize_media_name(given);
  if (!name || name->empty()) return std::nullopt;
  return name;
}

// Returns nothing only for a blank path. A placeholder or a path outside the folder still gives an
// attachment, with a source that later counts as missing.
std::optional<ExportAttachment> telegram_media_file(TelegramReaderState& state, const std::string& message_id,
                                                    unsigned& counter, const TelegramMediaField& field) {
  if (telegram_is_blank(field.path)) return std::nullopt;
  // Counted only once the path is known not to be blank, so the ids within message 12 run 12.1,
  // 12.2 and so on without a gap for a blank field.
  ++counter;
  ExportAttachment attachment;
  attachment.id = fmt::format("{}.{}", message_id, counter);
  const std::string_view trimmed = venlox::text::trim_unicode_white_space(field.path);
  const auto given = usable_given_name(field.given_name);
  // A negative size becomes 0, while an absent one stays absent, so that the file on disk can be
  // asked instead.
  const auto given_size = field.size ? static_cast<std::uint64_t>(std::max<std::int64_t>(*field.size, 0))
                                     : std::optional<std::uint64_t>();
  const auto missing = [&] {
    attachment.file_name = given.value_or(telegram_fallback_name(field.kind, message_id));
    // A path that does not exist: later steps count the file as missing.
    attachment.source = LocalMedia{state.base / "(not in export)" / attachment.file_name};
    attachment.size_bytes = given_size.value_or(0);
    return attachment;
  };
  // Text in parentheses is what Telegram writes in place of a file it left out. The first one is
  // kept to be quoted in a warning.
  if (trimmed.size() >= 2 && trimmed.front() == '(' && trimmed.back() == ')') {
    ++state.missing_files;
    if (!state.first_placeholder) state.first_placeholder = std::string(trimmed);
    return missing();
  }
  const auto names = telegram_media_components(trimmed);
  if (!names) {
    ++state.outside_paths;
    return missing();
  }
  fs::path local = state.base;
  for (const auto name : *names) local /= fs::path(std::string(name));
  // A size given in the export wins without a look at the disk. Otherwise the error_code form of
  // file_size is used, which reports a missing file instead of throwing; the size is then 0.
  if (given_size) {
    attachment.size_bytes = *given_size;
  } else {
    std::error_code error;
    const auto size = fs::file_size(local, error);
    attachment.size_bytes = error ? 0 : size;
  }
  if (given) {
    attachment.file_name = *given;
  } else {
    // File names on disk need not be valid UTF-8, hence the lossy conversion. It has to happen
    // before `local` is moved from below.
    attachment.file_name = venlox::text::utf8_lossy(local.filename().native());
    if (attachment.file_name.empty()) attachment.file_name = telegram_fallback_name(field.kind, message_id);
  }
  attachment.source = LocalMedia{std::move(local)};
  return attachment;
}

// A sticker stays an attachment only as a picture the program shows: an existing file of one
// of these extensions. Animated and video stickers become their emoji.
bool telegram_sticker_shown(const ExportAttachment& attachment) {
  const auto* local = std::get_if<LocalMedia>(&attachment.source);
  if (local == nullptr || !is_existing_regular_file(local->path)) return false;
  // Only ASCII letters are lowered, which is enough for the four extensions: ".WEBP" becomes
  // "webp".
  std::string extension = local->path.extension().string();
  if (extension.starts_with('.')) extension.erase(0, 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension == "png" || extension == "jpg" || extension == "webp" || extension == "jpeg";
}

// Writes the question, one list line per answer and the total. A vote count that is absent is left
// out, not shown as 0: an answer reads "- Yes" without one.
std::string telegram_poll_part(const json& poll) {
  std::string out = "Poll: " + escape_markdown(telegram_string(poll, "question").value_or(""));
  if (const json* answers = telegram_field(poll, "answers"); answers && answers->is_array()) {
    for (const auto& answer : *answers) {
      out += "\n- ";
      out += escape_markdown(telegram_string(answer, "text").value_or(""));
      if (const auto voters = telegram_number(telegram_field(answer, "voters"))) {
        out += " (" + telegram_number_form(*voters) + ")";
      }
    }
  }
  if (const auto total = telegram_number(telegram_field(poll, "total_voters"))) {
    out += "\n" + telegram_number_form(*total) + " voters";
  }
  return out;
}

std::string telegram_location_part(const json& message, const json& location) {
  std::string out = "Location";
  std::string place;
  // Name and address stand on the message itself, while the coordinates come from the location
  // object. With both texts present the line begins "Location: Cafe, Main Street".
  for (const char* key : {"place_name", "address"}) {
    const auto value = telegram_string(message, key);
    if (!value || telegram_is_blank(*value)) continue;
    if (!place.empty()) place += ", ";
    place += escape_markdown(*value);
  }
  if (!place.empty()) out += ": " + place;
  const auto latitude = telegram_number(telegram_field(location, "latitude"));
  const auto longitude = telegram_number(telegram_field(location, "longitude"));
  // One coordinate alone says nothing, so both must be there.
  if (latitude && longitude) {
    out += fmt::format(" ({}, {})", telegram_number_form(*latitude), telegram_number_form(*longitude));
  }
  return out;
}

std::string telegram_contact_part(const json& contact) {
  std::string name;
  for (const char* key : {"first_name", "last_name"}) {
    const auto value = telegram_string(contact, key);
    // Blank parts are skipped, so a contact with only a last name gets no stray space.
    if (!value || telegram_is_blank(*value)) continue;
    if (!name.empty()) name += ' ';
    name += *value;
  }
  std::string out = "Contact: ";
  if (!name.empty()) out += escape_markdown(name);
  if (const auto phone = telegram_string(contact, "phone_number"); phone && !phone->empty()) {
    if (!name.empty()) out += ", ";
    out += escape_markdown(*phone);
  }
  return out;
}

std::optional<ExportReaction> read_telegram_reaction(const json& element) {
  if (!element.is_object()) return std::nullopt;
  // A reaction without a count, or with one below 1, is dropped; this check also makes the cast to
  // unsigned keep its value.
  const auto count = telegram_integer(telegram_field(element, "count"));
  if (!count || *count < 1) return std::nullopt;
  ExportReaction reaction;
  reaction.count = static_cast<std::uint64_t>(*count);
  if (const auto document = telegram_integer(telegram_field(element, "document_id"))) {
    reaction.emoji_id = std::to_string(*document);
  }
  // The emoji text is preferred as the name. A reaction that has only a document id uses it as
  // both id and name, and one with neither is dropped.
  if (const auto emoji = telegram_string(element, "emoji")) {
    reaction.emoji_name = std::string(*emoji);
  } else if (reaction.emoji_id) {
    reaction.emoji_name = *reaction.emoji_id;
  } else {
    return std::nullopt;
  }
  return reaction;
}

std::optional<std::int64_t> telegram_size_field(const json& message, const char* key) {
  return telegram_integer(telegram_field(message, key));
}

}  // namespace

void fill_telegram_content(TelegramReaderState& state, const json& message, ExportMessage& record) {
  // Media first: a sticker that is not shown as a picture becomes a line of the body.
  unsigned counter = 0;
  std::optional<std::string> sticker_line;
  // Photo, file and contact card share one counter, so this order fixes their ids: with all three
  // present they end in .1, .2 and .3.
  if (const auto photo = telegram_string(message, "photo")) {
    auto attachment = telegram_media_file(state, record.id, counter,
                                          {*photo, std::nullopt, telegram_size_field(message, "photo_file_size"), "photo"});
    if (attachment) record.attachments.push_back(std::move(*attachment));
  }
  if (const auto file = telegram_string(message, "file")) {
    const auto media_type = telegram_string(message, "media_type");
    const bool sticker = media_type == std::optional<std::string_view>("sticker");
    // Without a file name the media type serves in the fallback, or "file" when there is none:
    // "file in message 12".
    const TelegramMediaField field{*file, telegram_string(message, "file_name"), telegram_size_field(message, "file_size"),
                                   media_type.value_or("file")};
    auto attachment = telegram_media_file(state, record.id, counter, field);
    if (sticker) {
      const auto emoji = telegram_string(message, "sticker_emoji");
      std::string emoji_text(emoji.value_or(""));
      // A sticker that is not shown loses its attachment, yet its id number stays used and any
      // count made in the state stands.
      if (attachment && telegram_sticker_shown(*attachment)) {
        record.attachments.push_back(std::move(*attachment));
      } else if (!emoji_text.empty()) {
        // Copied, not moved, because emoji_text is still needed for the stickers list, which gets
        // an entry even when the emoji is empty.
        sticker_line = emoji_text;
      }
      record.stickers.push_back(std::move(emoji_text));
    } else if (attachment) {
      record.attachments.push_back(std::move(*attachment));
    }
  }
  if (const auto vcard = telegram_string(message, "contact_vcard")) {
    auto attachment = telegram_media_file(state, record.id, counter, {*vcard, std::nullopt, std::nullopt, "contact"});
    if (attachment) record.attachments.push_back(std::move(*attachment));
  }

  // The order of the pushes is the order of the lines in the body, from the forward note down to
  // the sticker's emoji.
  std::vector<std::string> parts;
  if (const auto from = telegram_string(message, "forwarded_from"); from && !telegram_is_blank(*from)) {
    parts.push_back("Forwarded from " + escape_markdown(*from));
  }
  if (std::string body = telegram_text_to_markdown(message); !telegram_is_blank(body)) parts.push_back(std::move(body));
  if (const json* poll = telegram_field(message, "poll"); poll && poll->is_object()) parts.push_back(telegram_poll_part(*poll));
  if (const json* location = telegram_field(message, "location_information"); location && location->is_object()) {
    parts.push_back(telegram_location_part(message, *location));
  }
  if (const json* contact = telegram_field(message, "contact_information"); contact && contact->is_object()) {
    parts.push_back(telegram_contact_part(*contact));
  }
  if (const auto game = telegram_string(message, "game_title"); game && !game->empty()) {
    parts.push_back("Game: " + escape_markdown(*game));
  }
  if (const auto via = telegram_string(message, "via_bot"); via && !telegram_is_blank(*via)) {
    parts.push_back("via " + std::string(*via));
  }
  if (sticker_line) parts.push_back(std::move(*sticker_line));
  // One part replaces the content and several are appended to it, so the content is expected to be
  // empty on entry. With no parts it is left alone.
  if (parts.size() == 1) {
    record.content = std::move(parts[0]);  // a long body is not copied once more
  } else {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) record.content += '\n';
      record.content += parts[i];
    }
  }

  if (const json* reactions = telegram_field(message, "reactions"); reactions && reactions->is_array()) {
    for (const auto& element : *reactions) {
      // Unreadable reactions are skipped without being counted, and the rest keep their order.
      if (auto reaction = read_telegram_reaction(element)) record.reactions.push_back(std::move(*reaction));
    }
  }
}

}  // namespace venlox::import::telegram
