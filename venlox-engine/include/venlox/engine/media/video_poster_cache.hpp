#pragma once
// Posters this device made itself for videos that arrived without one, kept by the
// attachment's content hash so a frame is decoded once per video rather than on every
// render. The rows stay on this device and go with the account database.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/media/video_poster.hpp"

namespace venlox::engine::media {

// None when the hash has no row.
core::CoreResult<std::optional<VideoPoster>> load_video_poster(core::db::Connection& db, std::string_view content_hash);
// Replaces any row of the hash. The table's checks refuse a hash outside 1 to 128 characters.
core::CoreResult<void> store_video_poster(core::db::Connection& db, std::string_view content_hash,
                                          const VideoPoster& poster);

// {"jpeg": text or null, "blurhash", "width", "height"}
nlohmann::ordered_json video_poster_json(const VideoPoster& poster);

// Makes the poster on the blocking pool before the database slot is taken, then stores it;
// a locked account is found only after the frame was processed. Errors: the maker's text
// unchanged, "poster task failed: <why>", not_signed_in, the database's.
core::asio::awaitable<core::CoreResult<VideoPoster>> save_local_video_poster(std::shared_ptr<core::AppState> state,
                                                                             std::string content_hash, std::string frame,
                                                                             PosterMaker maker = {});
core::asio::awaitable<core::CoreResult<std::optional<VideoPoster>>> get_local_video_poster(
    std::shared_ptr<core::AppState> state, std::string content_hash);

}  // namespace venlox::engine::media
