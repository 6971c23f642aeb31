/*
 * Gives blocking work the configured pool, or a shared two-thread one made on first use.
 */
#include "venlox/commands/shell.hpp"

namespace venlox::commands {

boost::asio::thread_pool& Shell::blocking_pool() {
  if (blocking_pool_ != nullptr) return *blocking_pool_;
  static boost::asio::thread_pool own(2);
  return own;
}

}  // namespace venlox::commands
