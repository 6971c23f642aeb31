/*
 * Stores video posters in a database table under their content hash and reads them back. Saving
 * makes the poster on the blocking pool first and takes the database lock only for the write, so
 * decoding does not hold up other database work. load_video_poster and store_video_poster take no
 * lock themselves; the two coroutines call them with the slot's mutex held.
 */
#include "venlox/engine/media/video_poster_cache.hpp"

#include <fmt/core.h>



namespace venlox::engine::media {

core::CoreResult<std::optional<VideoPoster>> load_video_poster(core::db::Connection& db, std::string_view content_hash) {
  auto row = db.prepare("SELECT jpeg, blurhash, width, height FROM video_poster_cache WHERE content_hash = ?1",
                        {content_hash});
  if (!row) return std::unexpected(std::move(row.error()));
  auto found = row->step();
  if (!found) return std::unexpected(std::move(found.error()));
  // No row is a normal miss, reported as an empty optional and not as an error.
  if (!*found) return std::nullopt;
  // The column may be NULL: a poster for which no JPEG was small enough still has its blurhash and
  // size, and such a row counts as a hit.
  auto jpeg = row->optional_text(0);
  if (!jpeg) return std::unexpected(std::move(jpeg.error()));
  auto blurhash = row->text(1);
  if (!blurhash) return std::unexpected(std::move(blurhash.error()));
  auto width = row->u32(2);
  if (!width) return std::unexpected(std::move(width.error()));
  auto height = row->u32(3);
  if (!height) return std::unexpected(std::move(height.error()));
  return VideoPoster{.jpeg_base64 = std::move(*jpeg), .blurhash = std::move(*blurhash), .width = *width, .height = *height};
}

core::CoreResult<void> store_video_poster(core::db::Connection& db, std::string_view content_hash,
                                          const VideoPoster& poster) {
  const core::db::SqlValue jpeg =
      poster.jpeg_base64 ? core::db::SqlValue(std::string_view(*poster.jpeg_base64)) : core::db::SqlValue(nullptr);
  // Saving again under a hash that is already stored replaces the old row, provided the table has
  // a unique key on it.
  auto stored = db.execute(
      "INSERT OR REPLACE INTO video_poster_cache (content_hash, jpeg, blurhash, width, height) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      {content_hash, jpeg, std::string_view(poster.blurhash), static_cast<std::int64_t>(poster.width),
       static_cast<std::int64_t>(poster.height)});
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

// A missing JPEG is written as null, so the key is present in either case.
nlohmann::ordered_json video_poster_json(const VideoPoster& poster) {
  return nlohmann::ordered_json{
      {"jpeg", poster.jpeg_base64 ? nlohmann::ordered_json(*poster.jpeg_base64) : nlohmann::ordered_json(nullptr)},
      {"blurhash", poster.blurhash},
      {"width", poster.width},
      {"height", poster.height}};
}

core::asio::awaitable<core::CoreResult<VideoPoster>> save_local_video_poster(std::shared_ptr<core::AppState> state,
                                                                             std::string content_hash, std::string frame,
                                                                             PosterMaker maker) {
  if (!maker) maker = [](std::string text) { return make_video_poster(text); };
  auto make_call = make_video_poster_on_pool(state->runtime().blocking_pool(), std::move(frame), std::move(maker));
  auto made = co_await std::move(make_call);
  // There are two layers of failure: the outer one means the job threw, the inner one that the
  // maker turned the frame down with a reason.
  if (!made) co_return std::unexpected(core::CoreError::message(fmt::format("poster task failed: {}", made.error())));
  if (!*made) co_return std::unexpected(core::CoreError::message(std::move(made->error())));
  auto& slot = *state->db();
  auto guard = co_await slot.mutex.lock();
  // The connection is tested after the wait for the lock, since it may have gone while the poster
  // was being made. A caller who is not signed in therefore learns it only after that work is
  // done.
  if (!slot.connection) co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::NotSignedIn));
  if (auto stored = store_video_poster(*slot.connection, content_hash, **made); !stored)
    co_return std::unexpected(std::move(stored.error()));
  // The poster is moved out only after the store has read it.
  co_return std::move(**made);
}

core::asio::awaitable<core::CoreResult<std::optional<VideoPoster>>> get_local_video_poster(
    std::shared_ptr<core::AppState> state, std::string content_hash) {
  auto& slot = *state->db();
  auto guard = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::NotSignedIn));
  co_return load_video_poster(*slot.connection, content_hash);
}

}  // namespace venlox::engine::media
