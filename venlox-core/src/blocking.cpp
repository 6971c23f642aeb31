/*
 * Provides one process-wide pool of four threads, created on first use.
 */
#include "venlox/core/blocking.hpp"

namespace venlox::core {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(4);
  return pool;
}

}  // namespace venlox::core
