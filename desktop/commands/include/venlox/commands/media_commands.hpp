#pragma once
// Bodies of the commands that read attachments back: the loopback address of an
// attachment's cache entry, its plaintext bytes, a stored object's bytes as kept, and the
// save of an attachment's plaintext to a file the user chose; and public files (avatars,
// group icons): their upload and their loopback address.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/api/json.hpp"
#include "venlox/commands/command_args.hpp"

namespace venlox::commands::media {

boost::asio::awaitable<Reply> get_media_url(args::get_media_url context);
boost::asio::awaitable<Reply> download_media(args::download_media context);
boost::asio::awaitable<Reply> download_file(args::download_file context);
boost::asio::awaitable<Reply> save_media_to_path(args::save_media_to_path context);
boost::asio::awaitable<Reply> get_public_file_url(args::get_public_file_url context);
boost::asio::awaitable<Reply> upload_public_file(args::upload_public_file context);

}  // namespace venlox::commands::media
