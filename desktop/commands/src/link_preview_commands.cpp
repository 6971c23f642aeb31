/*
 * Reads and writes the setting for link previews and fetches the preview of one address, each
 * through an awaited engine call.
 */
#include "venlox/commands/link_preview_commands.hpp"

#include "venlox/engine/link_preview/link_preview.hpp"

namespace venlox::commands::link_preview {

namespace asio = boost::asio;
namespace engine_preview = engine::link_preview;

asio::awaitable<Reply> get_link_previews_enabled(args::get_link_previews_enabled context) {
  auto state = context.managed<core::AppState>();
  auto read_call = engine_preview::get_link_previews_enabled(state);
  // The flag has a converter of its own, because here a successful result carries a value that the
  // page needs.
  co_return command_reply_from_flag_result(co_await std::move(read_call));
}

asio::awaitable<Reply> set_link_previews_enabled(args::set_link_previews_enabled context) {
  auto state = context.managed<core::AppState>();
  auto write_call = engine_preview::set_link_previews_enabled(state, context.enabled());
  co_return command_result_to_invoke(co_await std::move(write_call));
}

asio::awaitable<Reply> fetch_link_preview(args::fetch_link_preview context) {
  auto state = context.managed<core::AppState>();
  // The address is copied into a string of its own, and the network settings are taken anew from
  // the environment on each fetch.
  auto fetch_call =
      engine_preview::fetch_link_preview(state, std::string(context.url()), engine_preview::preview_network_from_environment());
  auto preview = co_await std::move(fetch_call);
  if (!preview) co_return failure(preview.error());
  // A successful fetch may still yield no preview; that is answered with null, not with a failure.
  if (!*preview) co_return ordered_json(nullptr);
  co_return engine_preview::fetched_preview_json(**preview);
}

}  // namespace venlox::commands::link_preview
