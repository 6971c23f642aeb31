#pragma once
// Bodies of the export commands: the path checked against the user's picks, then the
// engine's export or fetch, the result encoded.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::data_export {

boost::asio::awaitable<Reply> export_archive(args::export_archive context);
boost::asio::awaitable<Reply> fetch_export_attachments(args::fetch_export_attachments context);

}  // namespace venlox::commands::data_export
