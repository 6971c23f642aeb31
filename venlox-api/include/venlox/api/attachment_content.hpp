#pragma once
// The content of a message with files, as it is stored and sealed: one compact JSON object, its
// files under "_att" (always written, possibly empty) and its text under "_txt" (left out when
// empty). Each file's entry has two forms: while the file is queued its sender writes only
// "name", "ct", "size" and the picture values it knows ("bh", "w", "h", "sens", "pv"); once it
// is uploaded the entry also names the object ("key", "url", "hash", "sha") and how its key is
// found ("v": 2 for a content-derived key, else "kv", the ring's key version). Every value
// left unset is left out of the text, so both forms are the one record below.
//
// Writers go through the declaration. A peer may send anything, so readers take a content
// leniently (content_parts, attachment_entry_as_written): a value of another type than its
// member's reads as absent instead of refusing the whole message; they find the values under
// the same keys (kAttachmentKeys).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "venlox/api/json.hpp"
#include "venlox/api/wire_record.hpp"

namespace venlox::api {

// The keys of a content and of its entries, in the order they are written.
struct ContentKeys {
  std::string_view attachments = "_att";
  std::string_view text = "_txt";
};
struct AttachmentKeys {
  std::string_view key = "key";
  std::string_view url = "url";
  std::string_view name = "name";
  std::string_view content_type = "ct";
  std::string_view size = "size";
  std::string_view hash = "hash";
  std::string_view scheme_version = "v";
  std::string_view key_version = "kv";
  std::string_view sha = "sha";
  std::string_view blurhash = "bh";
  std::string_view width = "w";
  std::string_view height = "h";
  std::string_view sensitive = "sens";
  std::string_view poster = "pv";
};
inline constexpr ContentKeys kContentKeys{};
inline constexpr AttachmentKeys kAttachmentKeys{};

// One "_att" entry.
struct AttachmentEntry {
  std::optional<std::string> key;             // the object-store key
  std::optional<std::string> url;
  std::optional<std::string> name;            // the file's name
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> size;          // bytes
  std::optional<std::string> hash;            // the content hash the service knows the object by
  std::optional<std::uint64_t> scheme_version;
  std::optional<std::int64_t> key_version;
  std::optional<std::string> sha;             // the plaintext's SHA-256
  std::optional<std::string> blurhash;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  bool sensitive = false;
  std::optional<std::string> poster;          // a video's poster, JPEG in base64
  friend bool operator==(const AttachmentEntry&, const AttachmentEntry&) = default;
};

struct AttachmentContent {
  std::vector<AttachmentEntry> attachments;
  std::string text;
  friend bool operator==(const AttachmentContent&, const AttachmentContent&) = default;
};

const WireRecord<AttachmentEntry>& wire_record(std::type_identity<AttachmentEntry>);
const WireRecord<AttachmentContent>& wire_record(std::type_identity<AttachmentContent>);

// ---- reading what a peer sent ----

// The value under `key` of an object (the last one when the key repeats), if any.
std::optional<JsonValue> last_member(const JsonValue& object, std::string_view key);

// The "_att" and "_txt" values of a content read as a JSON object, each none when absent, of
// whatever type they are.
struct ContentParts {
  std::optional<JsonValue> attachments;
  std::optional<JsonValue> text;
};
// None unless `root` is an object.
std::optional<ContentParts> content_parts(const JsonValue& root);

// One "_att" element: none unless it is an object; each value that does not have its member's
// type (a number too large for it included) reads as absent, and `sens` as false unless it is
// true.
std::optional<AttachmentEntry> attachment_entry_as_written(const JsonValue& element);

}  // namespace venlox::api
