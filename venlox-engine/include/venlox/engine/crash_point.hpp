#pragma once
// A place where a test build can stop the process as a crash would, to show what the
// keystore, the database, the service and the files on disk hold at that moment: when
// VENLOX_CRASH_AT names the point, the process ends at once with status 86, running no
// destructors and flushing nothing. Only a build configured with VENLOX_TEST_HOOKS reads the
// variable; every other build, the one a user runs among them, compiles the call to nothing.
#include <string_view>

namespace venlox::engine {

void crash_point(std::string_view name);

}  // namespace venlox::engine
