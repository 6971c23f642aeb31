#pragma once
// Bodies of the commands that add a device by request and approval, and of the security
// log read: decode, call the engine, encode.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::enrollment {

boost::asio::awaitable<Reply> start_device_enrollment(args::start_device_enrollment context);
boost::asio::awaitable<Reply> await_enrollment_approval(args::await_enrollment_approval context);
boost::asio::awaitable<Reply> list_pending_enrollment_requests(args::list_pending_enrollment_requests context);
boost::asio::awaitable<Reply> approve_device_enrollment(args::approve_device_enrollment context);
boost::asio::awaitable<Reply> reject_device_enrollment(args::reject_device_enrollment context);
boost::asio::awaitable<Reply> finalize_device_enrollment(args::finalize_device_enrollment context);
boost::asio::awaitable<Reply> list_security_events(args::list_security_events context);

}  // namespace venlox::commands::enrollment
