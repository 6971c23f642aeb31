#pragma once
// Bodies of the local search commands: a page of results, and the index rebuild.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::search {

boost::asio::awaitable<Reply> search_messages(args::search_messages context);
boost::asio::awaitable<Reply> rebuild_search_index(args::rebuild_search_index context);

}  // namespace venlox::commands::search
