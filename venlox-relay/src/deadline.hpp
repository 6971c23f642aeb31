#pragma once
// The waits without cancellation live with the public headers, which the overlay pool uses too.
#include "venlox/relay/deadline.hpp"
