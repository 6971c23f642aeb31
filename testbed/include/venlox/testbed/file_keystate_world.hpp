#pragma once
// The file key ring's record (DsFileKeystate) is one of the keystates keystate_world.hpp
// declares; this name stays for the tests of other libraries that include it.
#include "venlox/testbed/keystate_world.hpp"
