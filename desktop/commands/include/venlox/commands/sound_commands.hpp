#pragma once
// Bodies of the sound commands: one named effect played once, and the incoming-call ring and
// the outgoing-call ringback started and stopped. Each hands its work to the sound worker and
// answers null at once, whatever comes of it; only a missing or non-text sound name fails.
#include "venlox/commands/command_args.hpp"

namespace venlox::commands::shell {

Reply play_sfx(args::play_sfx context);
Reply start_ring(args::start_ring context);
Reply stop_ring(args::stop_ring context);
Reply start_ringback(args::start_ringback context);
Reply stop_ringback(args::stop_ringback context);

}  // namespace venlox::commands::shell
