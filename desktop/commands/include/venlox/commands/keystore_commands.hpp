#pragma once
// Bodies of the commands that tell the window where this device's keys are kept: the store
// they are in, with a fall-back to the file store the user has not been told of yet, and the
// end of that notice once it has been shown.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::key_store {

boost::asio::awaitable<Reply> get_keystore_backend(args::get_keystore_backend context);
boost::asio::awaitable<Reply> dismiss_keystore_fallback(args::dismiss_keystore_fallback context);

}  // namespace venlox::commands::key_store
