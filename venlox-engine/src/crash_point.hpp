#pragma once
// The engine's sources name the crash points through the public declaration, which the
// layers above share.
#include "venlox/engine/crash_point.hpp"
