#pragma once
// The reference of one finished upload as the outbox keeps it beside the file's row, so a later
// attempt of the same message registers that object again instead of uploading the file anew.
// It is written and read here only: a compact JSON object with the upload's own names
// ("key", "url", "file_name", "content_type", "content_hash", "sha256", "size", "key_version",
// "scheme_version", then "blurhash", "width" and "height" only when known).
#include <optional>
#include <string>
#include <string_view>

#include "venlox/engine/messages/message_content.hpp"

namespace venlox::engine::attachments {

std::string kept_upload_json(const messages::UploadedAttachment& upload);

// A kept reference as kept_upload_json wrote it; none for anything else (the file is then
// uploaded again): a value missing or of another type, a key given twice, an empty "key" or
// "content_hash", a "size" past one file's limit, a "key_version" below 0, a "scheme_version"
// past 255, a "width" or "height" past 4,294,967,295, or a null for any of them.
std::optional<messages::UploadedAttachment> read_kept_upload(std::string_view text);

}  // namespace venlox::engine::attachments
