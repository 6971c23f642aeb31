#pragma once
// Bodies of the envelope ingest commands the interface calls on "new_message" and on
// reconnecting: decode, run the engine's ingest, answer the news rows.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::ingest {

boost::asio::awaitable<Reply> ingest_channel_envelopes(args::ingest_channel_envelopes context);
boost::asio::awaitable<Reply> ingest_dm_envelopes(args::ingest_dm_envelopes context);

}  // namespace venlox::commands::ingest
