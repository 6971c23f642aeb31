#pragma once
// The start-up checks that read the whole account database (the search index's consistency,
// the unread counters against the messages) take seconds at a million messages. They read
// through a second, read-only connection of their own, on the blocking pool: the database
// keeps a write-ahead log, so that reader sees the one committed state its read began with
// and holds up neither the slot's connection nor its writers, and every command is answered
// meanwhile. Whatever is written after that state goes through the triggers the checks vouch
// for, so an outcome found over it still holds when it is recorded through the slot.
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/db/slot.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"

namespace venlox::core::db {

// A reader and the pool its reads run on, owned by one task at a time.
struct ReadingConnection {
  // Shared with the runtime's shutdown, which interrupts a read still running so that the
  // pool can be joined at once.
  std::shared_ptr<Connection> connection;
  asio::thread_pool* pool = nullptr;
};

// `connection` (from open_reading_connection) as a reader on `runtime`'s blocking pool.
ReadingConnection reading_on(Runtime& runtime, Connection connection);

// The file a connection's main database is ("" for one in memory): what tells, after a step
// that let the slot go, whether the slot still holds the database a step began with.
std::string database_file(const Connection& conn);

// GCC 12 places a coroutine template's frame where the template is written and then reports
// the frame's copy of a lambda argument as a field with no linkage. The frame belongs to a
// specialisation that has no linkage itself, so there is nothing to link: the report is off here.
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
// Runs `read` (a CoreResult<T>(Connection&)) over one committed state of the database. With a
// reader, on its pool inside one read transaction, the slot's lock not taken; without one,
// on the slot's connection under its lock, as any command reads (an error when no database
// is open).
template <class Read>
asio::awaitable<std::invoke_result_t<Read&, Connection&>> read_committed_state(DatabaseSlot& slot,
                                                                               ReadingConnection* reader, Read read) {
  using Result = std::invoke_result_t<Read&, Connection&>;
  if (reader != nullptr) {
    auto in_one_state = [connection = reader->connection, read = std::move(read)]() mutable -> Result {
      auto state = Savepoint::begin(*connection, "committed_state");
      if (!state) return std::unexpected(std::move(state.error()));
      Result result = read(*connection);
      state->rollback();
      return result;
    };
    auto read_call = on_blocking_pool(*reader->pool, std::move(in_one_state));
    co_return co_await std::move(read_call);
  }
  auto guard = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(CoreError::message("the account database is closed"));
  co_return read(*slot.connection);
}
#ifndef __clang__
#pragma GCC diagnostic pop
#endif

}  // namespace venlox::core::db
