#include "venlox/core/process_context.hpp"

#include "venlox/core/net/http3_transport.hpp"

// The transport's full type is needed where the context is destroyed.
namespace venlox::core {}  // namespace venlox::core
