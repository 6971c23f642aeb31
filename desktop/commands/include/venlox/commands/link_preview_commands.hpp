#pragma once
// Bodies of the link-preview commands: the per-account switch and the fetch of one
// preview draft. Decode, call the engine, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::link_preview {

boost::asio::awaitable<Reply> get_link_previews_enabled(args::get_link_previews_enabled context);
boost::asio::awaitable<Reply> set_link_previews_enabled(args::set_link_previews_enabled context);
boost::asio::awaitable<Reply> fetch_link_preview(args::fetch_link_preview context);

}  // namespace venlox::commands::link_preview
