#pragma once
// Running many pieces of work from one coroutine with a cap on how many are in flight:
// pieces start in index order, the next as soon as one finishes, and the caller resumes
// once all have finished. The pieces interleave on one strand, so they never run on two
// threads at once and may share plain counters.
#include <cstddef>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace venlox::core {

using IndexedWork = std::function<boost::asio::awaitable<void>(std::size_t)>;

// Runs work(0) .. work(count - 1), at most `limit` (at least 1) at a time.
boost::asio::awaitable<void> run_bounded(std::size_t count, std::size_t limit, IndexedWork work);

}  // namespace venlox::core
