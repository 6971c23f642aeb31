/*
 * Creates, lists, fetches and removes custom emoji whose image bytes are stored under their own
 * SHA-256 hash. Creation reads and converts the file on the blocking pool, uploads the result
 * unless an object with that hash exists, and records the emoji last. Fetching checks the object
 * key, size and hash before the bytes enter the media cache, then returns a URL. Removal drops the
 * record first and afterwards deletes the objects reported as collectable. The exported coroutines
 * take the shared state by value, which keeps it alive while they are suspended and lets the local
 * helpers use a plain reference.
 */
#include "venlox/engine/emoji/group_emoji.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "venlox/core/diag.hpp"
#include "venlox/core/digest_text.hpp"
#include "venlox/core/ds/directory_group.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/emoji_calls.hpp"
#include "venlox/core/ds/emoji_read.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/objects/object_store.hpp"
#include "venlox/engine/attachments/media_url.hpp"
#include "venlox/engine/attachments/public_files.hpp"
#include "venlox/core/bounded_tasks.hpp"
#include "venlox/engine/emoji/emoji_image.hpp"

namespace venlox::engine::emoji {

namespace {

// Accepts exactly 64 lowercase hex digits, the form in which hashes are compared and put into keys
// here. Uppercase is refused, not folded.
bool emoji_hash_form(std::string_view hash) {
  return hash.size() == 64 &&
         std::ranges::all_of(hash, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

core::CoreError read_failure(const std::filesystem::path& path, const std::string& reason) {
  return core::CoreError::message(fmt::format("read {}: {}", path.string(), reason));
}

// The size, then (only when within the limit) the whole file, on the blocking pool.
asio::awaitable<core::CoreResult<std::vector<std::uint8_t>>> read_emoji_source(core::AppState& state,
                                                                               std::filesystem::path path) {
  // The job holds its own copy of the path, because the catch block below still needs the original
  // for its message.
  auto job = [path]() -> core::CoreResult<std::vector<std::uint8_t>> {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) return std::unexpected(read_failure(path, core::io_error_text(error)));
    // Checked before loading, so an oversized file costs a size lookup and no memory.
    if (size > kEmojiSourceMax)
      return std::unexpected(
          core::CoreError::message(fmt::format("that image is {} bytes; the limit is {}", size, kEmojiSourceMax)));
    auto bytes = core::read_file_bytes(path);
    if (!bytes) return std::unexpected(read_failure(path, core::io_error_text(bytes.error())));
    return std::move(*bytes);
  };
  // Turns an exception from the pool or the job into an ordinary error result, so callers have one
  // failure path to handle.
  try {
    auto reading = core::on_blocking_pool(state.runtime().blocking_pool(), std::move(job));
    co_return co_await std::move(reading);
  } catch (const std::exception& failure) {
    co_return std::unexpected(read_failure(path, failure.what()));
  }
}

asio::awaitable<core::CoreResult<ProcessedEmoji>> convert_on_pool(core::AppState& state, std::vector<std::uint8_t> bytes) {
  // The job owns the bytes, since process_emoji_image only receives a view of them and runs on
  // another thread while this coroutine is suspended.
  auto job = [bytes = std::move(bytes)] { return process_emoji_image(bytes); };
  try {
    auto converting = core::on_blocking_pool(state.runtime().blocking_pool(), std::move(job));
    co_return co_await std::move(converting);
  } catch (const std::exception& failure) {
    co_return std::unexpected(core::CoreError::message(std::string("emoji conversion: ") + failure.what()));
  }
}

}  // namespace

std::vector<CustomEmoji> collect_custom_emoji(const std::vector<core::CustomEmojiWire>& wire) {
  // This copy compiles only while CustomEmoji and core::CustomEmojiWire name the same type; if
  // they are ever split, each element needs converting.
  std::vector<CustomEmoji> out = wire;
  // A negative size is raised to zero, so -1 becomes 0 and readers of the list never see a size
  // below that.
  for (auto& e : out) e.size_bytes = std::max<std::int64_t>(e.size_bytes, 0);
  return out;
}

// Length is counted in bytes, which equals characters because only ASCII passes. "ok_1" is valid;
// "a" is too short, and "Ok" fails on its capital.
bool valid_shortcode(std::string_view shortcode) {
  return shortcode.size() >= 2 && shortcode.size() <= 32 && std::ranges::all_of(shortcode, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
         });
}

// The steps run from cheap to lasting: name check, file read, conversion, upload, then the record.
// Since the record comes last, a failed conversion or upload never leaves an emoji that points at
// missing bytes.
asio::awaitable<core::CoreResult<CustomEmoji>> create_group_emoji(std::shared_ptr<core::AppState> state,
                                                                  std::string group_id, std::string shortcode,
                                                                  std::filesystem::path path) {
  if (!valid_shortcode(shortcode))
    co_return std::unexpected(core::CoreError::message("a shortcode must be 2-32 characters of a-z, 0-9 and _"));
  auto reading = read_emoji_source(*state, path);
  auto source = co_await std::move(reading);
  if (!source) co_return std::unexpected(std::move(source.error()));
  auto converting = convert_on_pool(*state, std::move(*source));
  auto processed = co_await std::move(converting);
  if (!processed) co_return std::unexpected(std::move(processed.error()));
  // convert_on_pool passes no options, so the conversion worked to its default ceiling. This holds
  // the result to kEmojiCeiling, the same cap get_emoji_url applies when it downloads the object.
  if (processed->bytes.size() > kEmojiCeiling) {
    co_return std::unexpected(core::CoreError::message(fmt::format(
        "internal: re-encoded emoji is {} bytes, over the {} ceiling", processed->bytes.size(), kEmojiCeiling)));
  }
  // Hashes the converted bytes, not the source file, so two different files that convert to
  // identical bytes share one stored object.
  const std::string hash = core::sha256_hex(processed->bytes);
  auto key = emoji_storage_key(hash, processed->content_type);
  if (!key) co_return std::unexpected(std::move(key.error()));

  auto asking = core::ds_object_exists(state, core::ObjectExistsRequest{.content_hash = hash, .kind = "emoji"});
  auto exists = co_await std::move(asking);
  if (!exists) co_return std::unexpected(std::move(exists.error()));
  const std::uint64_t size = processed->bytes.size();
  // The key is built from the content hash, so an existing object already stands for these bytes
  // and the upload can be skipped.
  if (!exists->exists) {
    // The size given here is also sent as the content length of the upload, so the two must come
    // from the same value.
    auto presigning = core::presign_object(state, "put", *key, size);
    auto presigned = co_await std::move(presigning);
    if (!presigned) co_return std::unexpected(std::move(presigned.error()));
    // The request gets its own shared copy of the bytes, and the content type is copied too
    // because processed is read again below.
    core::ObjectPutRequest put{.presigned = std::move(*presigned),
                               .content_type = processed->content_type,
                               .content_length = size,
                               .extra_headers = {},
                               .body = std::make_shared<const crypto::Bytes>(processed->bytes),
                               .route = core::overlay_route_address(*state)};
    auto putting = core::put_object(state, std::move(put));
    if (auto stored = co_await std::move(putting); !stored) co_return std::unexpected(std::move(stored.error()));
  }
  auto signing = core::active_user_for_signing(state);
  auto signer = co_await std::move(signing);
  if (!signer) co_return std::unexpected(std::move(signer.error()));
  // group_id and shortcode are copied here, not moved, because the returned CustomEmoji takes them
  // over afterwards.
  core::EmojiCreateRequest request{.group_id = group_id,
                                   .shortcode = shortcode,
                                   .content_hash = hash,
                                   .content_type = processed->content_type,
                                   .size_bytes = size,
                                   .animated = processed->animated,
                                   .created_by = *signer};
  auto creating = core::ds_create_emoji(state, std::move(request));
  if (auto created = co_await std::move(creating); !created) co_return std::unexpected(std::move(created.error()));
  // Built locally without reading the record back. The group name and the creator stay empty, even
  // though the creator was sent in the request.
  co_return CustomEmoji{.group_id = std::move(group_id),
                        .group_name = {},
                        .shortcode = std::move(shortcode),
                        .content_hash = hash,
                        .content_type = processed->content_type,
                        .animated = processed->animated,
                        .size_bytes = static_cast<std::int64_t>(size),
                        .created_by = {}};
}

asio::awaitable<core::CoreResult<std::vector<CustomEmoji>>> list_group_emoji(std::shared_ptr<core::AppState> state,
                                                                             std::string group_id,
                                                                             std::string requester_id) {
  auto reading = core::read_directory_group(state, std::move(group_id), std::move(requester_id), true);
  auto directory = co_await std::move(reading);
  if (!directory) co_return std::unexpected(std::move(directory.error()));
  // A refusal arrives inside a successful read, so this flag needs its own check; without it a
  // non-member would be handed the emoji list.
  if (!directory->authorized) co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::NotGroupMember));
  co_return collect_custom_emoji(directory->emoji);
}

asio::awaitable<core::CoreResult<std::vector<CustomEmoji>>> read_usable_emoji(std::shared_ptr<core::AppState> state) {
  // Asks for the usable list and names no hashes; get_emoji_url sends the opposite combination and
  // reads `objects` instead.
  auto reading = core::fetch_emoji_objects(state, core::EmojiReadRequest{.want_usable = true, .content_hashes = {}});
  auto answer = co_await std::move(reading);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return collect_custom_emoji(answer->usable);
}

// Returns a URL only once the bytes are in the media cache, either from earlier or because this
// call fetched, checked and stored them.
asio::awaitable<core::CoreResult<std::string>> get_emoji_url(std::shared_ptr<core::AppState> state,
                                                             std::string content_hash) {
  if (!emoji_hash_form(content_hash)) co_return std::unexpected(core::CoreError::message("malformed emoji content hash"));
  // The address is built before the cache lookup because a hit and a fresh download return the
  // same one.
  auto building = attachments::build_media_url(state, content_hash);
  auto address = co_await std::move(building);
  if (!address) co_return std::unexpected(std::move(address.error()));
  auto checking = attachments::media_cache_has_entry(state, content_hash);
  if (co_await std::move(checking)) co_return std::move(*address);

  auto reading = core::fetch_emoji_objects(state, core::EmojiReadRequest{.want_usable = false, .content_hashes = {content_hash}});
  auto answer = co_await std::move(reading);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->objects.empty())
    co_return std::unexpected(core::CoreError::message("no such emoji object: " + content_hash));
  const core::EmojiObject object = answer->objects.front();
  // The key is worked out again from the requested hash and the reported type, for example
  // emoji/<hash>.gif for image/gif. A record naming a different key is refused, so it cannot steer
  // the download to another object.
  auto expected_key = emoji_storage_key(content_hash, object.content_type);
  if (!expected_key) co_return std::unexpected(std::move(expected_key.error()));
  if (object.r2_key != *expected_key) {
    co_return std::unexpected(core::CoreError::message(
        fmt::format("emoji {} has an unexpected object key; refusing to fetch it", content_hash)));
  }
  // A read has no size to declare, unlike the upload in create_group_emoji.
  auto presigning = core::presign_object(state, "get", object.r2_key, std::nullopt);
  auto presigned = co_await std::move(presigning);
  if (!presigned) co_return std::unexpected(std::move(presigned.error()));
  auto fetching = core::fetch_object_capped(state, core::overlay_route_address(*state), presigned->url, kEmojiCeiling);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  // Going over the cap is reported through a successful fetch, so it has to be tested before the
  // bytes are used.
  if (fetched->over_cap()) {
    co_return std::unexpected(core::CoreError::message(
        fmt::format("emoji object {} is over the {}-byte ceiling \u2014 refusing it", content_hash, kEmojiCeiling)));
  }
  // Hashes what was really received. Together with the key check this ties the cached bytes to the
  // hash the caller asked for, whatever the store returned.
  const std::string actual = core::sha256_hex(*fetched->bytes);
  if (actual != content_hash) {
    co_return std::unexpected(core::CoreError::message(fmt::format(
        "emoji object {} failed its content-hash check (got {}); refusing to render substituted bytes", content_hash,
        actual)));
  }
  // Must stay after the hash check, because later calls return straight from a cache hit without
  // checking the bytes again.
  auto storing = attachments::store_verified_in_media_cache(state, content_hash, object.content_type,
                                                            std::move(*fetched->bytes),
                                                            "cannot cache an emoji without an active unlock");
  if (auto stored = co_await std::move(storing); !stored) co_return std::unexpected(std::move(stored.error()));
  co_return std::move(*address);
}

// Best effort: a failed delete is logged and the remaining keys are still tried, which is why
// there is no result to return. The deleter can be replaced by the caller; an empty one selects
// core::delete_object.
asio::awaitable<void> collect_emoji_objects(std::shared_ptr<core::AppState> state, std::vector<std::string> keys,
                                            ObjectDeleter deleter) {
  if (!deleter) deleter = [state](std::string key) { return core::delete_object(state, std::move(key)); };
  // Captures keys and deleter by reference. Both are parameters held in this coroutine's frame, so
  // they stay valid as long as the run below is awaited before returning.
  core::IndexedWork work = [&keys, &deleter](std::size_t index) -> asio::awaitable<void> {
    auto deleting = deleter(keys[index]);
    auto deleted = co_await std::move(deleting);
    if (!deleted) core::diag_logf("[emoji] could not delete collected object {}: {}", keys[index], deleted.error().display());
  };
  // Limits how many deletes are in flight at once, however long the key list is.
  auto running = core::run_bounded(keys.size(), kCollectedDeletesInFlight, std::move(work));
  co_await std::move(running);
}

// The record is removed before collection is asked for, so that an object used only by this emoji
// can count as unused by then.
asio::awaitable<core::CoreResult<void>> remove_group_emoji(std::shared_ptr<core::AppState> state, std::string group_id,
                                                           std::string shortcode) {
  auto signing = core::active_user_for_signing(state);
  auto signer = co_await std::move(signing);
  if (!signer) co_return std::unexpected(std::move(signer.error()));
  core::EmojiRemoveRequest request{.group_id = std::move(group_id), .shortcode = std::move(shortcode), .actor_id = *signer};
  auto removing = core::ds_remove_emoji(state, std::move(request));
  if (auto removed = co_await std::move(removing); !removed) co_return std::unexpected(std::move(removed.error()));
  // The request names no group or shortcode, so the returned keys need not be limited to the emoji
  // just removed.
  auto collecting = core::ds_collect_emoji(state);
  auto collected = co_await std::move(collecting);
  // By this point the emoji is already removed, so an error from here does not mean that it still
  // exists.
  if (!collected) co_return std::unexpected(std::move(collected.error()));
  auto deleting = collect_emoji_objects(state, std::move(collected->r2_keys));
  co_await std::move(deleting);
  co_return core::CoreResult<void>{};
}

}  // namespace venlox::engine::emoji
