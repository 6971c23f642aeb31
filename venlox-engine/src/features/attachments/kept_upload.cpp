/*
 * Writes an uploaded attachment's details as JSON text and reads them back, both through one field
 * table, so a field added there reaches both directions. Reading gives either a checked record or
 * nothing: text that does not parse, does not fit the record or holds values outside the kept
 * ranges is dropped without a reason.
 */
#include "venlox/engine/attachments/kept_upload.hpp"

#include "venlox/api/wire_record.hpp"
#include "venlox/api/wire_record_partial.hpp"
#include "venlox/engine/attachments/upload_stream.hpp"

namespace venlox::engine::attachments {

namespace {

using messages::UploadedAttachment;

// A blurhash, width or height at its default is absent from the text, so an upload without picture
// metadata carries none of the three.
constexpr api::WireField<UploadedAttachment> kKeptUploadFields[] = {
    api::field<&UploadedAttachment::key>("key"),
    api::field<&UploadedAttachment::url>("url"),
    api::field<&UploadedAttachment::file_name>("file_name"),
    api::field<&UploadedAttachment::content_type>("content_type"),
    api::field<&UploadedAttachment::content_hash>("content_hash"),
    api::field<&UploadedAttachment::sha256>("sha256"),
    api::field<&UploadedAttachment::size>("size"),
    api::field<&UploadedAttachment::key_version>("key_version"),
    api::field<&UploadedAttachment::scheme_version>("scheme_version"),
    api::field_left_out_when_default<&UploadedAttachment::blurhash>("blurhash"),
    api::field_left_out_when_default<&UploadedAttachment::width>("width"),
    api::field_left_out_when_default<&UploadedAttachment::height>("height")};
constexpr api::WireRecord<UploadedAttachment> kKeptUpload{"struct KeptUpload", kKeptUploadFields, api::WireForms::object};

// The checks the declared reader does not make: the values its writer never leaves empty or
// out of range, and no null where a value is left out rather than written as null.
bool holds_what_was_kept(const api::JsonValue& root, const UploadedAttachment& u) {
  // Goes through the entries by index, so a null is found wherever it stands: a "width" of null is
  // refused, while a text with no "width" passes.
  for (auto key : {"blurhash", "width", "height"}) {
    for (std::size_t i = 0; i < root.size(); ++i)
      if (root.key(i) == key && root.entry(i).is_null()) return false;
  }
  // The bounds are inclusive: a size of exactly kLargestAttachment and a key version of 0 both
  // pass.
  return !u.key.empty() && !u.content_hash.empty() && u.size <= kLargestAttachment && u.key_version >= 0;
}

}  // namespace

std::string kept_upload_json(const UploadedAttachment& upload) {
  return api::write_wire_record(kKeptUpload, upload).dump();
}

std::optional<UploadedAttachment> read_kept_upload(std::string_view text) {
  auto doc = api::parse_json(text);
  if (!doc) return std::nullopt;
  api::JsonReader reader(*doc);
  UploadedAttachment u;
  api::read_wire_record(kKeptUpload, reader.root(), u);
  // The reader's own verdict comes first, so the values in u are judged only after the record was
  // read without error.
  if (reader.finish() || !holds_what_was_kept(doc->root(), u)) return std::nullopt;
  return u;
}

}  // namespace venlox::engine::attachments
