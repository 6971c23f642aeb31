#pragma once
// Bodies of the update commands: the check that leaves an offered release pending, the
// verified install with its progress events, and the newest release's notes. The shell's
// packaging picks the release documents' bundle type and whether an AppImage is replaced.
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"
#include "venlox/commands/shell.hpp"

namespace venlox::commands::update {

// The bundle type release documents are asked for ("appimage", "deb", "rpm", …).
std::string_view bundle_type_of(PackageFormat format);

boost::asio::awaitable<Reply> check_for_update(args::check_for_update context);
boost::asio::awaitable<Reply> install_verified_update(args::install_verified_update context);
boost::asio::awaitable<Reply> get_latest_release_notes(args::get_latest_release_notes context);

}  // namespace venlox::commands::update
