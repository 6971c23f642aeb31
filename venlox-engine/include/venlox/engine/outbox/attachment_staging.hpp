#pragma once
// The files of a message copied into the account database before its row is written, so a
// send can be tried again later without the picked files: the checks and metadata first
// (sizes, one source per attachment, video posters), then the rows, a picked file read in
// 1 MiB pieces into its row in one transaction, the database taken for one row at a time. A
// failed copy takes the message's rows away again.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/media/image_codec.hpp"
#include "venlox/engine/media/video_poster.hpp"
#include "venlox/engine/messages/message_content.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"

namespace venlox::engine::outbox {

// One attachment as the interface hands it to a send: a picked file or staged bytes.
struct OutgoingAttachment {
  std::optional<std::string> path;
  std::optional<std::string> staged_id;
  std::string filename;
  std::string content_type;
  std::optional<std::string> blurhash;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  bool sensitive = false;
  // A video's poster frame as base64 text (a data URL is accepted too).
  std::optional<std::string> poster;
};

// An object (other keys ignored) or an array of the nine values in the order path,
// stagedId, filename, contentType, blurhash, width, height, sensitive, poster. The reason
// when it does not read.
std::expected<OutgoingAttachment, std::string> read_outgoing_attachment(const nlohmann::ordered_json& value);

using messages::kAttachmentLimit;
using messages::kAttachmentsTotalLimit;
using messages::kPosterTextsLimit;
inline constexpr std::size_t kAttachmentChunk = 1'048'576;
using media::kPosterFrameLimit;
using media::kPosterJpegLimit;

// "read attachment <path>: <error>"
core::CoreError attachment_read_error(std::string_view path, const std::error_code& error);
// "attachment is <size> bytes; the limit is 109051904 bytes"
core::CoreError attachment_too_large_error(std::uint64_t size);

// The poster maker is the media one; the outbox runs it for a video's "pv".
using media::make_video_poster;
using media::PosterJpegEncoder;
using media::VideoPoster;

// What the staging calls out to; tests replace them.
struct StagingHooks {
  std::function<std::expected<VideoPoster, std::string>(std::string frame)> make_poster = [](std::string frame) {
    return make_video_poster(frame);
  };
  // Called with the attachment's position after a file's size was read and its row begun,
  // before its bytes are copied (on the thread that copies them, the database held).
  std::function<void(std::size_t position)> before_copy;
};

// The metadata of each attachment, in list order; writes nothing. Posters beyond 96 KiB of
// poster text in all are dropped, the attachments themselves stay.
core::asio::awaitable<core::CoreResult<std::vector<OutboxAttachmentMeta>>> prepare_attachments(
    std::shared_ptr<core::AppState> state, std::vector<OutgoingAttachment> attachments, StagingHooks hooks = {});

// One row per attachment at positions 0, 1, 2 ...; on any failure every attachment row of
// the message is deleted again and the first error is returned.
core::asio::awaitable<core::CoreResult<void>> store_attachments(std::shared_ptr<core::AppState> state,
                                                                std::string message_id,
                                                                std::vector<OutgoingAttachment> attachments,
                                                                std::vector<OutboxAttachmentMeta> metas,
                                                                StagingHooks hooks = {});

}  // namespace venlox::engine::outbox
