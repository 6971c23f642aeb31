#pragma once
// Bodies of the in-app terminal's commands: the per-device switch, and opening, writing to,
// resizing, acknowledging and closing terminals. Decode, call the core, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::terminal {

boost::asio::awaitable<Reply> get_terminal_enabled(args::get_terminal_enabled context);
boost::asio::awaitable<Reply> set_terminal_enabled(args::set_terminal_enabled context);
boost::asio::awaitable<Reply> terminal_open(args::terminal_open context);
boost::asio::awaitable<Reply> terminal_write(args::terminal_write context);
boost::asio::awaitable<Reply> terminal_resize(args::terminal_resize context);
boost::asio::awaitable<Reply> terminal_ack(args::terminal_ack context);
boost::asio::awaitable<Reply> terminal_close(args::terminal_close context);

}  // namespace venlox::commands::terminal
