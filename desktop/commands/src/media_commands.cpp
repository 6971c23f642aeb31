/*
 * Answers the window's calls for media and public files. The handlers read decoded arguments,
 * start an engine operation on the shared AppState, await it, and turn an error into a failure
 * reply. Downloaded content goes back as binary JSON and addresses go back as text. Saving to disk
 * differs in that the target path must pass the path scope before the engine is called at all.
 */
#include "venlox/commands/media_commands.hpp"

#include <exception>

#include "venlox/core/state.hpp"
#include "venlox/desktop/pathscope.hpp"
#include "venlox/engine/attachments/key_scope.hpp"
#include "venlox/engine/attachments/media_download.hpp"
#include "venlox/engine/attachments/media_fetch.hpp"
#include "venlox/engine/attachments/media_url.hpp"
#include "venlox/engine/attachments/public_files.hpp"

namespace venlox::commands {

// An empty result means the value was accepted; otherwise the text is the reader's own error
// message. The parsed scope itself is dropped here, and scope_of reads it again when a command
// runs.
std::string read_attachment_key_scope_reason(const api::JsonValue& value) {
  auto scope = engine::attachments::read_attachment_key_scope(value);
  return scope ? std::string() : scope.error().message;
}

namespace media {

namespace {

namespace asio = boost::asio;
namespace att = engine::attachments;

// The keyScope argument, already checked by its reader while the call was decoded.
att::AttachmentKeyScope scope_of(const ordered_json& value) {
  // The reader works on a document's root value, so the ordered JSON is converted first. The
  // document is a named local so that it outlives the read.
  const api::JsonDoc doc = api::json_doc_from_value(value);
  auto scope = att::read_attachment_key_scope(doc.root());
  // Since this function has no way to report an error, a value that does not read falls back to
  // the content key scope.
  return scope ? std::move(*scope) : att::AttachmentKeyScope{att::ContentKeyScope{}};
}

// Bytes as the byte-array reply: the window hands them over as they are, and the JSON
// writer spells them out as an array straight from the bytes.
ordered_json byte_reply(crypto::ByteView bytes) {
  return ordered_json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace

asio::awaitable<Reply> get_media_url(args::get_media_url context) {
  // The fields are filled by name and must follow the order in which MediaRef declares them, as
  // designated initialisers require.
  att::MediaRef media{.object_key = context.r2Key(),
                      .hash = context.contentHash(),
                      .content_type = context.contentType(),
                      .sha256 = context.sha256(),
                      .scope = scope_of(context.keyScope())};
  auto getting = att::get_media_url(context.managed<core::AppState>(), std::move(media));
  auto address = co_await std::move(getting);
  if (!address) co_return failure(address.error());
  co_return ordered_json(*address);
}

asio::awaitable<Reply> download_media(args::download_media context) {
  // The opened content is held whole in memory and copied once more into the reply, so this call
  // passes kMostMediaHeldInMemory. Large files have another way out in save_media_to_path, which
  // writes to a path and returns a short text.
  auto fetching = att::fetch_and_open_media(context.managed<core::AppState>(), context.r2Key(), context.contentHash(),
                                            context.sha256(), scope_of(context.keyScope()), att::kMostMediaHeldInMemory);
  auto plaintext = co_await std::move(fetching);
  if (!plaintext) co_return failure(plaintext.error());
  // byte_reply copies out of the view, so the reply does not depend on `plaintext`, which ends
  // with this coroutine.
  co_return byte_reply(plaintext->view());
}

// Takes a key alone, with no hash or key scope, and returns the stored bytes as the engine hands
// them over. The vector is moved into the reply, which avoids a second copy.
asio::awaitable<Reply> download_file(args::download_file context) {
  auto downloading = att::download_stored_object(context.managed<core::AppState>(), context.key());
  auto stored = co_await std::move(downloading);
  if (!stored) co_return failure(stored.error());
  co_return ordered_json::binary(std::move(*stored));
}

// The file is written at the path the check accepted, in its normalised form: the system
// would resolve "link/.." through the link, so the text as given could land outside the
// chosen folder.
asio::awaitable<Reply> save_media_to_path(args::save_media_to_path context) {
  // Keeps one owned copy of the text for the check, the normalising and the save, all of which
  // must see the same path.
  const std::string target = context.targetPath();
  auto scope = context.managed<desktop::PathScope>();
  // Checking comes before the save call is created, so a refused path costs no download and writes
  // nothing.
  if (auto allowed = scope->check(target, "save_media_to_path"); !allowed) co_return failure(allowed.error());
  const auto normalised = desktop::path_scope_normalize(target);
  if (!normalised) co_return failure(core::CoreError::message("save_media_to_path: that location was not chosen in a file dialog on this device"));

  // The engine gets both forms: the normalised path as the place to write, and the caller's own
  // text as the last argument. Swapping them would undo the protection described above.
  auto saving = att::save_attachment_to_path(context.managed<core::AppState>(), context.r2Key(), context.contentHash(),
                                             context.sha256(), scope_of(context.keyScope()),
                                             std::filesystem::path(*normalised), target);
  auto saved = co_await std::move(saving);
  if (!saved) co_return failure(saved.error());
  co_return ordered_json(att::download_mark_text(*saved));
}

asio::awaitable<Reply> get_public_file_url(args::get_public_file_url context) {
  auto getting = att::get_public_file_url(context.managed<core::AppState>(), context.key());
  auto address = co_await std::move(getting);
  if (!address) co_return failure(address.error());
  co_return ordered_json(*address);
}

asio::awaitable<Reply> upload_public_file(args::upload_public_file context) {
  auto uploading = att::upload_public_object(context.managed<core::AppState>(), context.prefix(), context.data(),
                                             context.contentType());
  auto uploaded = co_await std::move(uploading);
  if (!uploaded) co_return failure(uploaded.error());
  ordered_json out = ordered_json::object();
  // The reply is an object with `key` first and `url` second, since ordered JSON keeps the order
  // of insertion.
  out["key"] = uploaded->key;
  out["url"] = uploaded->url;
  co_return out;
}

}  // namespace media
}  // namespace venlox::commands
