/*
 * Names public objects by the SHA-256 of their bytes, uploads them, and serves them through the
 * local media cache. public_object_key writes the digest into the key and parse_public_key reads
 * it back, so a download can be checked against its own name. get_public_file_url returns the
 * media URL at once when the cache holds a sound entry; otherwise it fetches the object, checks
 * its digest and stores it before giving the URL out.
 */
#include "venlox/engine/attachments/public_files.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "venlox/core/content_types.hpp"
#include "venlox/core/digest_text.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/media_cache_entries.hpp"
#include "venlox/core/media_cache_file.hpp"
#include "venlox/core/objects/object_store.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/engine/attachments/media_url.hpp"
#include "venlox/engine/attachments/object_format.hpp"

namespace venlox::engine::attachments {

namespace {

// An empty text passes, so parse_public_key tests the length first. Uppercase digits fail: the
// digest is later compared as text, where "AB" and "ab" would differ.
bool lower_hex_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Returns a view into the caller's text, so that text must outlive it. "/img/a//" becomes "img/a":
// inner slashes stay, and a prefix of slashes alone becomes empty.
std::string_view trimmed_prefix(std::string_view prefix) {
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return prefix;
}

}  // namespace

std::string public_object_key(std::string_view prefix, crypto::ByteView bytes, std::string_view content_type) {
  return fmt::format("{}/{}.{}", trimmed_prefix(prefix), core::sha256_hex(bytes),
                     core::extension_for_content_type(content_type));
}

std::optional<PublicKeyName> parse_public_key(std::string_view key) {
  const auto slash = key.rfind('/');
  const std::string_view segment = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = segment.find('.');
  // A missing dot is npos, which also differs from 64. Once the dot is known to stand at 64 the
  // segment has at least 65 characters, so substr(65) cannot throw; it is empty when nothing
  // follows the dot. "img/abc.png" has its dot at 3 and is refused.
  if (dot != 64 || !lower_hex_digits(segment.substr(0, 64))) return std::nullopt;
  return PublicKeyName{std::string(segment.substr(0, 64)), std::string(segment.substr(65))};
}

asio::awaitable<core::CoreResult<UploadedPublicObject>> upload_public_object(std::shared_ptr<core::AppState> state,
                                                                             std::string prefix, crypto::Bytes bytes,
                                                                             std::string content_type) {
  // Checked before any hashing or request; a body of exactly kPublicUploadMax bytes passes.
  if (bytes.size() > kPublicUploadMax) {
    co_return std::unexpected(core::CoreError::message(
        fmt::format("image is {} bytes; the limit is {} bytes", bytes.size(), kPublicUploadMax)));
  }
  UploadedPublicObject out;
  out.key = public_object_key(prefix, bytes, content_type);
  out.url = object_url(state->config().storage_endpoint, out.key);
  // The key above and this length are taken while bytes and content_type are still whole, since
  // both are moved into the request below. Presign and PUT are given the same length.
  const std::uint64_t length = bytes.size();
  auto presigning = core::presign_object(state, "put", out.key, length);
  auto presigned = co_await std::move(presigning);
  if (!presigned) co_return std::unexpected(std::move(presigned.error()));
  core::ObjectPutRequest put{.presigned = std::move(*presigned),
                             .content_type = std::move(content_type),
                             .content_length = length,
                             .extra_headers = {},
                             .body = std::make_shared<const crypto::Bytes>(std::move(bytes)),
                             .route = core::overlay_route_address(*state)};
  auto putting = core::put_object(state, std::move(put));
  if (auto stored = co_await std::move(putting); !stored) co_return std::unexpected(std::move(stored.error()));
  co_return out;
}

// Failures count as a miss: no folder, no file, an entry that is not sound, or a standard
// exception from the check. get_public_file_url then fetches the object again instead of failing.
asio::awaitable<bool> media_cache_has_entry(std::shared_ptr<core::AppState> state, std::string hash) {
  auto folder = core::media_cache_user_dir(state->process().startup());
  if (!folder) co_return false;
  auto found = core::find_cache_file(*folder, hash);
  if (!found) co_return false;
  try {
    auto check = [path = found->path] { return core::media_cache_entry_sound(path); };
    auto checking = core::on_blocking_pool(state->runtime().blocking_pool(), std::move(check));
    co_return co_await std::move(checking);
  } catch (const std::exception&) {
    co_return false;
  }
}

// Does not hash the bytes itself: the caller must already have matched them to hash, as the entry
// is stored under that name.
asio::awaitable<core::CoreResult<void>> store_verified_in_media_cache(std::shared_ptr<core::AppState> state,
                                                                      std::string hash, std::string content_type,
                                                                      crypto::Bytes bytes,
                                                                      std::string no_unlock_message) {
  core::StartupSlots& startup = state->process().startup();
  auto file = core::media_cache_file_path(startup, hash, content_type);
  if (!file) co_return std::unexpected(std::move(file.error()));
  // The keys are asked for before the folder is created, so without an unlock the call ends with
  // the caller's message and no new folder.
  auto keys_reading = state->unlocked_keys().get();
  auto keys = co_await std::move(keys_reading);
  if (!keys) co_return std::unexpected(core::CoreError::message(std::move(no_unlock_message)));
  auto folder = core::media_cache_user_dir(startup);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  if (auto made = core::create_private_dir(*folder); !made) {
    co_return std::unexpected(core::CoreError::message("create cache dir: " + core::io_error_text(made.error())));
  }
  crypto::SecretBytes plaintext{crypto::ByteView(bytes)};
  bytes = {};
  auto storing = core::store_media_cache_entry(state->runtime().blocking_pool(), *file, std::move(plaintext),
                                               std::move(keys->db_key), hash);
  // What is left of the keys is dropped before the store is awaited, so it is not held across that
  // wait.
  keys.reset();
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  auto budget = core::enforce_media_cache_budget_on_pool(state->runtime().blocking_pool(), startup, *folder,
                                                         core::kMediaCacheBudget);
  co_await std::move(budget);
  co_return core::CoreResult<void>{};
}

// Three outcomes: the URL, an empty string when there is no media address or the object is over
// the fetch cap, or an error.
asio::awaitable<core::CoreResult<std::string>> get_public_file_url(std::shared_ptr<core::AppState> state,
                                                                   std::string key) {
  const auto name = parse_public_key(key);
  // A key that names no content hash can be neither checked nor cached: the caller learns
  // why, rather than an empty answer that reads as "not servable here, fetch it yourself".
  if (!name) co_return std::unexpected(core::CoreError::message(fmt::format(kNoContentHashInKey, key)));
  // Without a listening media server or an unlocked account there is nothing to serve from.
  auto building = build_media_url(state, name->hash);
  auto address = co_await std::move(building);
  if (!address) co_return std::string();
  auto cached = media_cache_has_entry(state, name->hash);
  if (co_await std::move(cached)) co_return std::move(*address);

  core::StartupSlots& startup = state->process().startup();
  const std::string content_type(core::content_type_for_extension(name->extension));
  // The path itself is not used here, as store_verified_in_media_cache works it out again. Asking
  // now lets a hash and type that have no cache path fail before anything is downloaded.
  auto file = core::media_cache_file_path(startup, name->hash, content_type);
  if (!file) co_return std::unexpected(std::move(file.error()));
  auto presigning = core::presign_object(state, "get", key, std::nullopt);
  auto presigned = co_await std::move(presigning);
  if (!presigned) co_return std::unexpected(std::move(presigned.error()));
  auto fetching = core::fetch_object_capped(state, core::overlay_route_address(*state), presigned->url, kPublicFetchCap);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  if (fetched->over_cap()) co_return std::string();
  // This comparison is what entitles the bytes to be stored under name->hash below, so it has to
  // stay ahead of the store.
  const std::string digest = core::sha256_hex(*fetched->bytes);
  if (digest != name->hash) {
    co_return std::unexpected(core::CoreError::message(fmt::format(
        "public object {} failed its content-hash check (got {}); refusing to render substituted bytes", key, digest)));
  }
  auto storing = store_verified_in_media_cache(state, name->hash, content_type, std::move(*fetched->bytes),
                                               "cannot cache a public object without an active unlock");
  if (auto stored = co_await std::move(storing); !stored) co_return std::unexpected(std::move(stored.error()));
  co_return std::move(*address);
}

}  // namespace venlox::engine::attachments
