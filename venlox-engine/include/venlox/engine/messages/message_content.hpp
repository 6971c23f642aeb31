#pragma once
// The text of a message as it is stored and sealed. A message without attachments keeps its
// plain text; one with attachments keeps a compact JSON object, its attachments under "_att"
// (always written, possibly empty) and its text under "_txt" (left out when empty), declared
// once as venlox/api/attachment_content.hpp. Every reader goes through the functions here, so
// plain text that happens to look like JSON is read the same way everywhere.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/error.hpp"

namespace venlox::engine::messages {

// What a reader takes from one "_att" entry that names an uploaded file: the entry is
// counted only when "hash" and "key" are both texts; the other fields are kept when present
// with the right type, for the key-scope rule of their reader.
struct ContentAttachment {
  std::string key;
  std::string hash;
  std::optional<std::string> sha;
  std::optional<std::string> name;
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> key_version;     // "kv"
  std::optional<std::uint64_t> scheme_version; // "v"
  friend bool operator==(const ContentAttachment&, const ContentAttachment&) = default;
};

// True when the text is empty or holds only Unicode white space, control characters (a lone
// NUL among them) and invisible direction marks. Such a text sent alone (no
// attachment, forwarded message or poll with it) would reach its receivers as a blank row,
// so a send refuses it before anything is stored.
bool is_blank_text(std::string_view text);

// The "_txt" string of a content that parses as a JSON object; empty when the content does
// not parse, is not an object, or has no string "_txt".
std::string text_from_content(std::string_view content);

// The attachments of a content that is a JSON object starting with "{" whose "_att" is an
// array; elements without a string "hash" and a string "key" are skipped. Any other content
// (plain text included) has none.
std::vector<ContentAttachment> attachments_from_content(std::string_view content);

// What one message may carry, the same on both sides: a send that would exceed a bound is
// refused, and a received content that exceeds one was not made by a sender that keeps
// them.
inline constexpr std::size_t kMaxAttachmentsPerMessage = 10;
inline constexpr std::uint64_t kAttachmentLimit = 109'051'904;        // one file, 104 MiB
inline constexpr std::uint64_t kAttachmentsTotalLimit = 436'207'616;  // all of one message, 416 MiB
inline constexpr std::uint64_t kPosterTextsLimit = 98'304;            // all "pv" texts, 96 KiB

// Why a content carries more than a message may: more than 10 "_att" entries, an entry whose
// "size" is no byte count or above the one-file limit, sizes that add up past the message's
// limit, a "w" or "h" that is no unsigned 32-bit pixel count, or poster texts past their
// total. None for a content within the bounds and for plain text.
std::optional<std::string> content_bounds_fault(std::string_view content);

// The stored attachment row's own values that the final reference takes over.
struct OutboxAttachmentMeta {
  std::optional<std::string> blurhash;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  bool sensitive = false;
  std::optional<std::string> poster;  // a video's bounded poster, JPEG in base64
};

// One finished upload, in the position order of its row.
struct UploadedAttachment {
  std::string key;
  std::string url;
  std::string file_name;
  std::string content_type;
  std::string content_hash;
  std::string sha256;
  std::optional<std::string> blurhash;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::uint64_t size = 0;
  std::int64_t key_version = 0;
  std::uint8_t scheme_version = 1;  // 2: the file key is derived from the content
  friend bool operator==(const UploadedAttachment&, const UploadedAttachment&) = default;
};

// The content of a message whose attachments are uploaded: the i-th row paired with the
// i-th upload, as many entries as the shorter list holds. An error when a text of them is
// not UTF-8.
core::CoreResult<std::string> content_with_attachments(std::string_view text, std::span<const OutboxAttachmentMeta> rows,
                                     std::span<const UploadedAttachment> uploads);

}  // namespace venlox::engine::messages
