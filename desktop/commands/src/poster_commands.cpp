/*
 * Saves and loads video posters kept on this device, looked up by content hash. Both commands
 * reply with the same poster JSON, and loading replies null when there is no poster.
 */
#include "venlox/commands/poster_commands.hpp"

#include "venlox/engine/media/video_poster_cache.hpp"

namespace venlox::commands::poster {

namespace asio = boost::asio;

asio::awaitable<Reply> save_local_video_poster(args::save_local_video_poster context) {
  auto save_call = engine::media::save_local_video_poster(context.managed<core::AppState>(),
                                                          std::string(context.contentHash()), std::string(context.frame()));
  auto poster = co_await std::move(save_call);
  if (!poster) co_return failure(poster.error());
  co_return engine::media::video_poster_json(*poster);
}

asio::awaitable<Reply> get_local_video_poster(args::get_local_video_poster context) {
  auto load_call =
      engine::media::get_local_video_poster(context.managed<core::AppState>(), std::string(context.contentHash()));
  auto poster = co_await std::move(load_call);
  if (!poster) co_return failure(poster.error());
  // Two levels are unwrapped: the outer result says whether the lookup worked, the inner optional
  // whether a poster exists. Not finding one is a normal answer and not a failure.
  if (!*poster) co_return ordered_json(nullptr);
  co_return engine::media::video_poster_json(**poster);
}

}  // namespace venlox::commands::poster
