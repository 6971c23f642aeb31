/*
 * Holds one set of prefetched reads that the first fill publishes as immutable; later fills are
 * dropped, and filled() returns null until then.
 */
#include "venlox/engine/catch_up_prefetch.hpp"

namespace venlox::engine {

void CatchUpPrefetch::fill(CatchUpPrefetchReads reads) {
  std::lock_guard lock(mutex_);
  if (reads_) return;
  reads_ = std::make_shared<const CatchUpPrefetchReads>(std::move(reads));
}

std::shared_ptr<const CatchUpPrefetchReads> CatchUpPrefetch::filled() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

}  // namespace venlox::engine
