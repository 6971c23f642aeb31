#pragma once
// Bodies of the transparency commands: the own-build check and the two account-key audits.
// Each gathers the build's anchors and the log's address at the call, runs the check and
// answers its record; a log that cannot be reached is an answer, not an error.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::transparency {

boost::asio::awaitable<Reply> verify_own_build(args::verify_own_build context);
boost::asio::awaitable<Reply> audit_peer_account_key(args::audit_peer_account_key context);
boost::asio::awaitable<Reply> self_audit_account_key(args::self_audit_account_key context);

}  // namespace venlox::commands::transparency
