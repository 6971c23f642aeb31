/*
 * Reads and writes message content, which is either plain text or a JSON object with a text and an
 * attachment list. The readers parse the content afresh on each call and treat content they cannot
 * read as holding no text or no attachments. content_bounds_fault checks the list's count, sizes,
 * dimensions and poster texts against limits and returns a description of the first fault it
 * meets. content_with_attachments goes the other way and builds the JSON from outbox rows and
 * finished uploads.
 */
#include "venlox/engine/messages/message_content.hpp"

#include <fmt/core.h>

#include "venlox/api/attachment_content.hpp"
#include "venlox/api/json.hpp"
#include "venlox/core/error.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine::messages {
namespace {

using api::kAttachmentKeys;

// The "_att" and "_txt" values of a content that reads as one JSON object, or none; `doc`
// keeps the tree they are read from.
std::optional<api::ContentParts> read_content(std::string_view content, std::optional<api::JsonDoc>& doc) {
  auto parsed = api::parse_json(content);
  if (!parsed) return std::nullopt;
  doc.emplace(std::move(*parsed));
  return api::content_parts(doc->root());
}

// The "_att" list of a content that starts with "{" and reads as an object holding one.
std::optional<api::JsonValue> attachment_list(std::string_view content, std::optional<api::JsonDoc>& doc) {
  // The first byte decides before the parser runs, so ordinary text is not parsed. Content with
  // white space in front of the "{" counts as having no list.
  if (!content.starts_with('{')) return std::nullopt;
  auto parts = read_content(content, doc);
  if (!parts || !parts->attachments || parts->attachments->kind() != api::JsonKind::array) return std::nullopt;
  return parts->attachments;
}

// Control characters and the invisible direction marks, embeddings, overrides and isolates:
// a text of only these (a lone NUL, say) shows nothing on any receiver.
bool shows_nothing(char32_t c) {
  // Covers the C0 range, DEL and the C1 range, so tab and line feed count as well.
  const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
  const bool direction =
      (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
  return control || direction;
}

}  // namespace

// Empty text is blank, and so is a space followed by U+200E. One visible code point is enough to
// make the answer false.
bool is_blank_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto step = text::utf8_step(text, i);
    // Bytes that are not text are refused by the checks that read them as text, not here.
    if (!step.valid) return false;
    std::size_t length = 0;
    const char32_t c = text::decode_utf8_at(text, i, length);
    i += step.length;
    if (!text::is_unicode_white_space(c) && !shows_nothing(c)) return false;
  }
  return true;
}

std::string text_from_content(std::string_view content) {
  std::optional<api::JsonDoc> doc;
  auto parts = read_content(content, doc);
  // Content that is not JSON gives an empty string, not the content itself, so a caller cannot
  // tell it from an empty text by the result.
  if (!parts || !parts->text || parts->text->kind() != api::JsonKind::string) return {};
  return std::string(parts->text->as_string());
}

std::vector<ContentAttachment> attachments_from_content(std::string_view content) {
  std::vector<ContentAttachment> out;
  std::optional<api::JsonDoc> doc;
  const auto list = attachment_list(content, doc);
  if (!list) return out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto entry = api::attachment_entry_as_written(list->item(i));
    // An entry without a key or a hash is left out while the others are kept, so a position in the
    // result can differ from the position in the JSON list.
    if (!entry || !entry->key || !entry->hash) continue;
    out.push_back(ContentAttachment{.key = std::move(*entry->key),
                                    .hash = std::move(*entry->hash),
                                    .sha = std::move(entry->sha),
                                    .name = std::move(entry->name),
                                    .content_type = std::move(entry->content_type),
                                    .size = entry->size,
                                    .key_version = entry->key_version,
                                    .scheme_version = entry->scheme_version});
  }
  return out;
}

// Returns nothing when the content is within bounds, which includes plain text and objects without
// an attachment list.
std::optional<std::string> content_bounds_fault(std::string_view content) {
  std::optional<api::JsonDoc> doc;
  const auto list = attachment_list(content, doc);
  if (!list) return std::nullopt;
  // The count is checked before the loop; the sum of sizes below relies on that bound to stay
  // clear of overflow.
  if (list->size() > kMaxAttachmentsPerMessage)
    return fmt::format("{} attachments, at most {}", list->size(), kMaxAttachmentsPerMessage);
  std::uint64_t total = 0;
  std::uint64_t posters = 0;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const api::JsonValue entry = list->item(i);
    if (entry.kind() != api::JsonKind::object) continue;
    if (auto size = api::last_member(entry, kAttachmentKeys.size)) {
      // A negative number, a fraction or a string has another JSON kind and is refused here. An
      // entry with no size passes and adds nothing to the total.
      if (size->kind() != api::JsonKind::unsigned_integer) return std::string("an attachment size that is no byte count");
      const auto bytes = size->as_u64();
      if (bytes > kAttachmentLimit) return fmt::format("an attachment of {} bytes, at most {}", bytes, kAttachmentLimit);
      total += bytes;  // at most 10 times the one-file limit: no wrap
    }
    for (const auto& [key, what] : {std::pair{kAttachmentKeys.width, "width"}, std::pair{kAttachmentKeys.height, "height"}}) {
      auto pixels = api::last_member(entry, key);
      if (!pixels) continue;
      // The upper bound keeps both dimensions within 32 bits: 4294967295 passes and 4294967296 is
      // refused.
      if (pixels->kind() != api::JsonKind::unsigned_integer || pixels->as_u64() > UINT32_MAX)
        return fmt::format("an attachment {} of {}, not a pixel count", what, pixels->to_ordered_json().dump());
    }
    // Counts the poster text as a string in bytes, not the size of an image it may encode. A
    // poster of another JSON kind is not counted.
    if (auto poster = api::last_member(entry, kAttachmentKeys.poster); poster && poster->kind() == api::JsonKind::string)
      posters += poster->as_string().size();
  }
  if (total > kAttachmentsTotalLimit)
    return fmt::format("attachments of {} bytes in all, at most {}", total, kAttachmentsTotalLimit);
  if (posters > kPosterTextsLimit) return fmt::format("posters of {} bytes in all, at most {}", posters, kPosterTextsLimit);
  return std::nullopt;
}

core::CoreResult<std::string> content_with_attachments(std::string_view text, std::span<const OutboxAttachmentMeta> rows,
                                     std::span<const UploadedAttachment> uploads) {
  api::AttachmentContent content{.attachments = {}, .text = std::string(text)};
  // Rows and uploads are paired by position, so both spans must be in the same order. The shorter
  // one sets how many entries are written.
  const std::size_t count = std::min(rows.size(), uploads.size());
  content.attachments.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& row = rows[i];
    const auto& up = uploads[i];
    // An entry carries either a scheme version or a key version, not both: scheme 2 writes the
    // number 2 and omits the key version, and other uploads do the reverse.
    const bool content_keyed = up.scheme_version == 2;
    content.attachments.push_back(api::AttachmentEntry{
        .key = up.key,
        .url = up.url,
        .name = up.file_name,
        .content_type = up.content_type,
        .size = up.size,
        .hash = up.content_hash,
        .scheme_version = content_keyed ? std::optional<std::uint64_t>(2) : std::nullopt,
        .key_version = content_keyed ? std::nullopt : std::optional<std::int64_t>(up.key_version),
        .sha = up.sha256,
        .blurhash = up.blurhash ? up.blurhash : row.blurhash,
        .width = up.width ? up.width : row.width,
        .height = up.height ? up.height : row.height,
        .sensitive = row.sensitive,
        .poster = row.poster});
  }
  // Writing can fail, and the caller then gets an error with the writer's reason, not partial
  // content.
  auto written = api::to_wire_text(content);
  if (!written)
    return std::unexpected(core::CoreError::message(fmt::format("message content: {}", written.error().text())));
  return std::move(*written);
}

}  // namespace venlox::engine::messages
