#pragma once
// What a catch-up pass read from the delivery service once for the work it runs, so that
// work need not ask again. The record starts empty and is filled at most once; a reader
// takes a shared reference to what was filled and copies the rows it needs.
//
// A seam in this build: the catch-up pass runs no group reconcile yet (it publishes the
// device certificate and resets welcome delivery), so no pass makes or fills a prefetch and
// every account-keys read goes to the service. The readers already take a filled one.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "venlox/core/ds/account_keys_call.hpp"

namespace venlox::engine {

struct CatchUpPrefetchReads {
  // The users whose account keys the pass fetched, and the rows as received.
  std::vector<std::string> account_key_user_ids;
  std::vector<core::AccountKeyRow> account_keys;
};

class CatchUpPrefetch {
 public:
  // Fills the record; a second fill changes nothing.
  void fill(CatchUpPrefetchReads reads);
  // What was filled, or null while nothing is.
  std::shared_ptr<const CatchUpPrefetchReads> filled() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const CatchUpPrefetchReads> reads_;
};

}  // namespace venlox::engine
