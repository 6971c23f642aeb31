/*
 * Stores an attachment under a key made from its content hash and registers it with the service.
 * publish_shared_object works in rounds: it claims the hash, and the answer either ends the call,
 * makes it wait, or sends it on to presign, PUT and register. The bytes come from memory or from a
 * file, which open_upload turns into one kind of request body. Ring objects skip the claim and use
 * only the registration here, while check_attachment_format tells callers which of the two formats
 * applies.
 */
#include "venlox/engine/attachments/publish.hpp"

#include <fcntl.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "venlox/api/wire_values.hpp"
#include "venlox/core/ds/attachment_calls.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/ds/edit_calls.hpp"
#include "venlox/core/ds/typed_call.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/objects/object_store.hpp"
#include "venlox/engine/attachments/object_format.hpp"

namespace venlox::engine::attachments {

namespace {

using core::CoreError;
using core::CoreResult;
namespace asio = core::asio;

// An error that is not a DsRefused gives false, so a failure without a service status is never
// mistaken for one of the refusals handled below.
bool refused_with(const CoreError& error, std::uint16_t status) {
  const auto* refused = error.downcast<core::DsRefused>();
  return refused != nullptr && refused->status == status;
}

// content_hash is held by reference across the awaits, so the caller's string must live until the
// claim has finished; publish_shared_object keeps it in its own frame.
asio::awaitable<CoreResult<core::AttachmentClaimStatus>> claim(std::shared_ptr<core::AppState> state,
                                                               const std::string& content_hash) {
  const std::string path(core::kAttachmentClaimPath);
  auto read_call = core::ds_typed_read_text(state, path, core::RequestClass::RepeatableWrite,
                                            api::to_wire_json(core::AttachmentClaimRequest{content_hash}));
  auto text = co_await std::move(read_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto answer = core::decode_record<core::AttachmentClaimResponse>(path, *text);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto status = core::claim_status_from_text(answer->status);
  // A status text that is not recognised ends as a decoding error, so it cannot fall through to an
  // upload.
  if (!status) co_return std::unexpected(core::ds_decode_error(path, core::kBodyDecodingError));
  co_return *status;
}

// The PUT's body: the shared bytes, or the file opened for reading (kept open by `file`).
struct PutBody {
  core::net::StreamedBodySource body;
  std::uint64_t length = 0;
  // Owns the descriptor that body names only by number, so it must live until the PUT is over. It
  // stays empty for bytes in memory.
  core::UniqueFd file;
};

asio::awaitable<CoreResult<PutBody>> open_upload(std::shared_ptr<core::AppState> state, const UploadSource& source) {
  if (const auto* bytes = std::get_if<std::shared_ptr<const crypto::Bytes>>(&source)) {
    co_return PutBody{.body = *bytes, .length = (*bytes)->size()};
  }
  const UploadFile file = std::get<UploadFile>(source);
  auto open_file = [path = file.path]() -> std::expected<core::UniqueFd, int> {
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // errno belongs to the thread, so it is read here on the pool thread and carried back as a
    // value.
    if (!fd) return std::unexpected(errno);
    return fd;
  };
  auto open_call = core::on_blocking_pool(state->runtime().blocking_pool(), std::move(open_file));
  auto opened = co_await std::move(open_call);
  if (!opened) {
    co_return std::unexpected(CoreError::message("open upload file: " + core::io_error_text(opened.error())));
  }
  PutBody body{.length = file.length, .file = std::move(*opened)};
  // The number is taken after the descriptor has moved into body.file; moving the whole PutBody
  // later does not change it. The length is the one given in UploadFile, not a size measured on
  // the opened file.
  body.body = core::net::FileBodySource{.fd = body.file.get(), .length = file.length};
  co_return body;
}

// Must agree with the length open_upload reports: the address is presigned for this one and the
// PUT announces the other.
std::uint64_t upload_length(const UploadSource& source) {
  if (const auto* bytes = std::get_if<std::shared_ptr<const crypto::Bytes>>(&source)) return (*bytes)->size();
  return std::get<UploadFile>(source).length;
}

core::AttachmentRegisterRequest upload_registration(std::string content_hash, std::string object_key) {
  return core::AttachmentRegisterRequest{.content_hash = std::move(content_hash), .r2_key = std::move(object_key)};
}

}  // namespace

ClaimSleep runtime_sleep() {
  // The lambda captures nothing, so the coroutine it returns does not depend on the function
  // object staying alive.
  return [](std::chrono::milliseconds wait) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
  };
}

asio::awaitable<CoreResult<bool>> check_attachment_format(std::shared_ptr<core::AppState> state) {
  const std::string path(core::kAttachmentFormatPath);
  auto read_call = core::ds_typed_read_text(state, path, core::RequestClass::Read, api::ordered_json::object());
  auto text = co_await std::move(read_call);
  if (!text) {
    // A 404 is taken as the answer that the shared format is not offered. Other failures are
    // passed on, so an outage does not silently select the ring format.
    if (refused_with(text.error(), 404)) co_return false;
    co_return std::unexpected(std::move(text.error()));
  }
  auto answer = core::decode_record<core::AttachmentFormatResponse>(path, *text);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return answer->shared;
}

asio::awaitable<CoreResult<void>> publish_shared_object(std::shared_ptr<core::AppState> state,
                                                        std::string content_hash, UploadSource source,
                                                        ClaimSleep sleep) {
  const std::string key = media_object_key(content_hash);
  for (std::uint32_t attempt = 1; attempt <= kClaimAttempts; ++attempt) {
    // The wait grows by one step each round: rounds 1, 2 and 3 wait one, two and three steps, six
    // in all.
    const auto backoff = kClaimBackoffStep * attempt;
    auto claim_call = claim(state, content_hash);
    auto status = co_await std::move(claim_call);
    if (!status) co_return std::unexpected(std::move(status.error()));
    if (*status == core::AttachmentClaimStatus::Stored) co_return CoreResult<void>{};
    if (*status == core::AttachmentClaimStatus::Removed) co_return std::unexpected(CoreError::attachment_removed());
    // A busy round uploads nothing but still uses up one of the kClaimAttempts.
    if (*status == core::AttachmentClaimStatus::Busy) {
      auto wait = sleep(backoff);
      co_await std::move(wait);
      continue;
    }
    // Upload: the object's bytes, unless the store already holds them (the service then
    // refuses the address with 403, and only the registration is owed).
    auto presign_call = core::presign_object(state, "put", key, upload_length(source));
    auto presigned = co_await std::move(presign_call);
    if (!presigned && !refused_with(presigned.error(), 403)) co_return std::unexpected(std::move(presigned.error()));
    if (presigned) {
      auto body_call = open_upload(state, source);
      auto body = co_await std::move(body_call);
      if (!body) co_return std::unexpected(std::move(body.error()));
      // The body is copied out and `body` stays in scope until the PUT has been awaited, which
      // keeps the file open meanwhile. A later round calls open_upload again and so reads the file
      // from its start.
      core::ObjectPutRequest put{.presigned = std::move(*presigned),
                                 .content_type = "application/octet-stream",
                                 .content_length = body->length,
                                 .extra_headers = api::upload_headers(content_hash),
                                 .body = body->body,
                                 .route = core::overlay_route_address(*state)};
      auto put_call = core::put_object(state, std::move(put));
      auto stored = co_await std::move(put_call);
      if (!stored) co_return std::unexpected(std::move(stored.error()));
    }
    auto register_call = core::ds_register_attachment(state, upload_registration(content_hash, key));
    auto registered = co_await std::move(register_call);
    if (registered) co_return CoreResult<void>{};
    // A 400 sends the loop back to the claim, whose new answer decides whether to upload again,
    // wait or stop. Other refusals end the call.
    if (!refused_with(registered.error(), 400)) co_return std::unexpected(std::move(registered.error()));
    auto wait = sleep(backoff);
    co_await std::move(wait);
  }
  co_return std::unexpected(CoreError::message(
      fmt::format("attachment {}: the server is still finishing an earlier delete of this file; try again", content_hash)));
}

// The file id travels in the content_hash field. Nothing is uploaded here, so the object must have
// been put beforehand, and errors come back unchanged because reuse_kept_upload looks for status
// 400 in them.
asio::awaitable<CoreResult<void>> register_ring_object(std::shared_ptr<core::AppState> state, std::string file_id,
                                                       std::string object_key) {
  auto register_call = core::ds_register_attachment(std::move(state), upload_registration(std::move(file_id),
                                                                                          std::move(object_key)));
  co_return co_await std::move(register_call);
}

}  // namespace venlox::engine::attachments
