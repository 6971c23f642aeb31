#include "venlox/engine/messages/message_content.hpp"

#include <fmt/core.h>

#include "venlox/api/json.hpp"
#include "venlox/core/error.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine::messages {
namespace {

// The content as a JSON object value (a repeated key keeps its last value), or none.
std::optional<api::ordered_json> content_object(std::string_view content) {
  auto doc = api::parse_json(content);
  if (!doc) return std::nullopt;
  auto value = doc->root().to_ordered_json();
  if (!value.is_object()) return std::nullopt;
  return value;
}

template <class T>
std::optional<T> number_field(const api::ordered_json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
  if constexpr (std::is_signed_v<T>) {
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return it->get<std::int64_t>();
  } else {
    if (!it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  }
}

std::optional<std::string> text_field(const api::ordered_json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Control characters and the invisible direction marks, embeddings, overrides and isolates:
// a text of only these (a lone NUL, say) shows nothing on any receiver.
bool shows_nothing(char32_t c) {
  const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
  const bool direction =
      (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
  return control || direction;
}

}  // namespace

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
  auto object = content_object(content);
  if (!object) return {};
  return text_field(*object, "_txt").value_or(std::string());
}

std::vector<ContentAttachment> attachments_from_content(std::string_view content) {
  std::vector<ContentAttachment> out;
  if (!content.starts_with('{')) return out;
  auto object = content_object(content);
  if (!object) return out;
  auto att = object->find("_att");
  if (att == object->end() || !att->is_array()) return out;
  for (const auto& entry : *att) {
    if (!entry.is_object()) continue;
    auto key = text_field(entry, "key");
    auto hash = text_field(entry, "hash");
    if (!key || !hash) continue;
    ContentAttachment a;
    a.key = std::move(*key);
    a.hash = std::move(*hash);
    a.sha = text_field(entry, "sha");
    a.name = text_field(entry, "name");
    a.content_type = text_field(entry, "ct");
    a.size = number_field<std::uint64_t>(entry, "size");
    a.key_version = number_field<std::int64_t>(entry, "kv");
    a.scheme_version = number_field<std::uint64_t>(entry, "v");
    out.push_back(std::move(a));
  }
  return out;
}

std::optional<std::string> content_bounds_fault(std::string_view content) {
  if (!content.starts_with('{')) return std::nullopt;
  auto object = content_object(content);
  if (!object) return std::nullopt;
  auto att = object->find("_att");
  if (att == object->end() || !att->is_array()) return std::nullopt;
  if (att->size() > kMaxAttachmentsPerMessage)
    return fmt::format("{} attachments, at most {}", att->size(), kMaxAttachmentsPerMessage);
  std::uint64_t total = 0;
  std::uint64_t posters = 0;
  for (const auto& entry : *att) {
    if (!entry.is_object()) continue;
    if (auto size = entry.find("size"); size != entry.end()) {
      if (!size->is_number_unsigned()) return std::string("an attachment size that is no byte count");
      const auto bytes = size->get<std::uint64_t>();
      if (bytes > kAttachmentLimit) return fmt::format("an attachment of {} bytes, at most {}", bytes, kAttachmentLimit);
      total += bytes;  // at most 10 times the one-file limit: no wrap
    }
    for (const char* key : {"w", "h"}) {
      auto pixels = entry.find(key);
      if (pixels == entry.end()) continue;
      if (!pixels->is_number_unsigned() || pixels->get<std::uint64_t>() > UINT32_MAX)
        return fmt::format("an attachment {} of {}, not a pixel count", key[0] == 'w' ? "width" : "height", pixels->dump());
    }
    if (auto poster = entry.find("pv"); poster != entry.end() && poster->is_string())
      posters += poster->get_ref<const std::string&>().size();
  }
  if (total > kAttachmentsTotalLimit)
    return fmt::format("attachments of {} bytes in all, at most {}", total, kAttachmentsTotalLimit);
  if (posters > kPosterTextsLimit) return fmt::format("posters of {} bytes in all, at most {}", posters, kPosterTextsLimit);
  return std::nullopt;
}

core::CoreResult<std::string> content_with_attachments(std::string_view text, std::span<const OutboxAttachmentMeta> rows,
                                     std::span<const UploadedAttachment> uploads) {
  api::ordered_json entries = api::ordered_json::array();
  const std::size_t count = std::min(rows.size(), uploads.size());
  for (std::size_t i = 0; i < count; ++i) {
    const auto& row = rows[i];
    const auto& up = uploads[i];
    api::ordered_json e = api::ordered_json::object();
    e["key"] = up.key;
    e["url"] = up.url;
    e["name"] = up.file_name;
    e["ct"] = up.content_type;
    e["size"] = up.size;
    e["hash"] = up.content_hash;
    if (up.scheme_version == 2) e["v"] = 2;
    else e["kv"] = up.key_version;
    e["sha"] = up.sha256;
    if (auto bh = up.blurhash ? up.blurhash : row.blurhash) e["bh"] = *bh;
    if (auto w = up.width ? up.width : row.width) e["w"] = *w;
    if (auto h = up.height ? up.height : row.height) e["h"] = *h;
    if (row.sensitive) e["sens"] = true;
    if (row.poster) e["pv"] = *row.poster;
    entries.push_back(std::move(e));
  }
  api::ordered_json content = api::ordered_json::object();
  content["_att"] = std::move(entries);
  if (!text.empty()) content["_txt"] = std::string(text);
  auto written = api::to_json_text(content);
  if (!written)
    return std::unexpected(core::CoreError::message(fmt::format("message content: {}", written.error().text())));
  return std::move(*written);
}

}  // namespace venlox::engine::messages
