#include "venlox/core/db/upkeep.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/core/db/local_database.hpp"
#include "venlox/core/db/reading_connection.hpp"
#include "venlox/core/db/schema.hpp"
#include "venlox/core/db/search_index.hpp"
#include "venlox/core/db/search_term_counts.hpp"
#include "venlox/core/db/search_text.hpp"
#include "venlox/core/diag.hpp"

namespace venlox::core::db {
namespace asio = boost::asio;

namespace {

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// A stepped task's holds of the slot's lock, for its log line: how long a command may wait
// for the lock behind one step.
struct StepHolds {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::int64_t steps = 0;
  std::int64_t rows = 0;
  std::int64_t longest_ms = 0;
};

void count_hold(StepHolds& holds, std::int64_t rows, std::chrono::steady_clock::time_point held_from) {
  ++holds.steps;
  holds.rows += rows;
  holds.longest_ms = std::max(holds.longest_ms, elapsed_ms(held_from));
}

// Lets commands waiting for the slot's lock run before the next step.
asio::awaitable<void> yield_once() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

// What the index needs before any long read: a reset when its text version changed, nothing
// when this build checked it already; none when it is to be checked.
CoreResult<std::optional<UpkeepOutcome>> outcome_without_check(Connection& conn, const std::string& build_id) {
  auto version = kv_get(conn, "search_text_version");
  if (!version) return std::unexpected(version.error());
  if (*version != std::optional<std::string>(std::string(kSearchTextVersion))) {
    if (auto r = reset_search_index(conn); !r) return std::unexpected(r.error());
    return UpkeepOutcome::Reset;
  }
  auto checked = kv_get(conn, "search_checked_build");
  if (!checked) return std::unexpected(checked.error());
  if (*checked == std::optional<std::string>(build_id)) return UpkeepOutcome::Skipped;
  return std::nullopt;
}

// The index's consistency check, read-only so that it can run on a reader: the same check of
// the index's structure as its 'integrity-check' command, which is a write. False when the
// index is damaged.
CoreResult<bool> search_index_sound(Connection& conn) {
  auto verdict = conn.query_optional_text("PRAGMA integrity_check(message_fts)");
  if (!verdict) {
    if (sqlite3_errcode(conn.raw()) == SQLITE_CORRUPT) return false;
    return std::unexpected(verdict.error());
  }
  return *verdict == std::optional<std::string>("ok");
}

// What the check found, put into effect through the slot: a damaged index rebuilt, then the
// build recorded. Messages written since the state the check read were indexed by the
// triggers it vouched for (or by the rebuild), so the record holds for them too.
CoreResult<UpkeepOutcome> record_check(Connection& conn, const std::string& build_id, bool sound) {
  UpkeepOutcome outcome = UpkeepOutcome::Checked;
  if (!sound) {
    if (auto r = rebuild_search_index_now(conn); !r) return std::unexpected(r.error());
    outcome = UpkeepOutcome::Repaired;
  }
  if (auto r = record_search_checked_build(conn, build_id); !r) return std::unexpected(r.error());
  return outcome;
}

// The frequent words' counts read again from the term list when they are missing or the
// index has drifted from them, a chunk of terms under each hold of the lock.
asio::awaitable<void> term_count_upkeep(std::shared_ptr<DatabaseSlot> slot) {
  StepHolds holds;
  TermCountRefresh refresh;
  for (;;) {
    auto guard = co_await slot->mutex.lock();
    if (!slot->connection) co_return;
    const auto held_from = std::chrono::steady_clock::now();
    Connection& conn = *slot->connection;
    if (!refresh.started) {
      auto stale = term_counts_stale(conn);
      if (!stale) {
        diag_log("[search] term counts unreadable (non-fatal): " + stale.error().display());
        co_return;
      }
      if (!*stale) co_return;
    }
    if (auto r = read_term_counts_chunk(conn, refresh); !r) {
      diag_log("[search] reading the term counts failed (non-fatal): " + r.error().display());
      co_return;
    }
    if (!refresh.done) {
      count_hold(holds, 0, held_from);
      guard.unlock();
      co_await yield_once();
      continue;
    }
    if (auto r = store_term_counts(conn, refresh); !r) {
      diag_log("[search] storing the term counts failed (non-fatal): " + r.error().display());
      co_return;
    }
    count_hold(holds, 0, held_from);
    diag_logf("[search] term counts: {} frequent word(s) of {} indexed message(s) in {}ms ({} step(s), the longest "
              "hold {}ms)",
              refresh.frequent.size(), refresh.rows_then, elapsed_ms(holds.started), holds.steps, holds.longest_ms);
    co_return;
  }
}

}  // namespace

std::string_view upkeep_outcome_name(UpkeepOutcome outcome) {
  switch (outcome) {
    case UpkeepOutcome::Skipped: return "Skipped";
    case UpkeepOutcome::Checked: return "Checked";
    case UpkeepOutcome::Repaired: return "Repaired";
    case UpkeepOutcome::Reset: return "Reset";
  }
  return "Skipped";
}

asio::awaitable<void> search_index_upkeep(std::shared_ptr<DatabaseSlot> slot, std::optional<ReadingConnection> reader) {
  const std::string build_id = search_build_id();
  bool record_after_backfill = false;
  co_await wait_for_upkeep_gate(slot->upkeep_gate);
  {
    std::optional<UpkeepOutcome> outcome;
    std::string database;
    std::chrono::steady_clock::time_point started;
    {
      auto guard = co_await slot->mutex.lock();
      if (!slot->connection) co_return;
      started = std::chrono::steady_clock::now();
      database = database_file(*slot->connection);
      auto settled = outcome_without_check(*slot->connection, build_id);
      if (!settled) {
        diag_log("[search] index upkeep failed (non-fatal): " + settled.error().display());
        co_return;
      }
      outcome = *settled;
    }
    if (!outcome) {
      auto check_call = read_committed_state(*slot, reader ? &*reader : nullptr, search_index_sound);
      auto sound = co_await std::move(check_call);
      if (!sound) {
        diag_log("[search] index upkeep failed (non-fatal): " + sound.error().display());
        co_return;
      }
      auto guard = co_await slot->mutex.lock();
      if (!slot->connection || database_file(*slot->connection) != database) co_return;
      auto recorded = record_check(*slot->connection, build_id, *sound);
      if (!recorded) {
        diag_log("[search] index upkeep failed (non-fatal): " + recorded.error().display());
        co_return;
      }
      outcome = *recorded;
    }
    // The reader's part is over: its connection closes now, not when the whole upkeep ends.
    reader.reset();
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    diag_logf("[search] index upkeep: {} in {}us", upkeep_outcome_name(*outcome), us);
    if (*outcome == UpkeepOutcome::Repaired) {
      diag_log("[search] FTS index failed integrity-check; rebuilt");
      co_return;
    }
    if (*outcome == UpkeepOutcome::Reset) {
      diag_log("[search] search text version changed; reindexing");
      record_after_backfill = true;
    }
  }
  StepHolds backfill;
  for (;;) {
    auto guard = co_await slot->mutex.lock();
    if (!slot->connection) co_return;
    const auto held_from = std::chrono::steady_clock::now();
    Connection& conn = *slot->connection;
    auto needed = search_backfill_needed(conn);
    if (!needed) {
      diag_log("[search] backfill state unreadable (non-fatal): " + needed.error().display());
      co_return;
    }
    if (!*needed) break;
    auto added = backfill_search_chunk(conn);
    if (!added) {
      diag_log("[search] backfill chunk failed (non-fatal): " + added.error().display());
      co_return;
    }
    if (*added > 0) {
      count_hold(backfill, *added, held_from);
      guard.unlock();
      co_await yield_once();
      continue;
    }
    if (auto r = finish_search_backfill(conn); !r) {
      diag_log("[search] backfill finalisation failed (non-fatal): " + r.error().display());
      co_return;
    }
    if (record_after_backfill) {
      if (auto r = record_search_checked_build(conn, build_id); !r)
        diag_log("[search] recording the reindex failed (non-fatal): " + r.error().display());
    }
    count_hold(backfill, 0, held_from);
    diag_logf("[search] backfill: {} message(s) in {} step(s), {}ms, the longest hold {}ms", backfill.rows,
              backfill.steps, elapsed_ms(backfill.started), backfill.longest_ms);
    break;
  }
  co_await term_count_upkeep(slot);
}

asio::awaitable<void> free_page_reclaim(std::shared_ptr<DatabaseSlot> slot) {
  const auto started = std::chrono::steady_clock::now();
  std::int64_t total = 0;
  for (;;) {
    auto guard = co_await slot->mutex.lock();
    if (!slot->connection) co_return;
    Connection& conn = *slot->connection;
    auto free_pages = conn.query_optional_integer("PRAGMA freelist_count");
    if (!free_pages || !*free_pages) {
      diag_log("[db] free-page count unreadable (non-fatal): " +
               (free_pages ? std::string("no row") : free_pages.error().display()));
      co_return;
    }
    if (**free_pages > 0) {
      std::int64_t freed = 0;
      {
        // The statement goes back to the connection before the lock is let go: between
        // steps other work holds the connection, and may close it.
        auto stmt = conn.prepare("PRAGMA incremental_vacuum(250)");
        CoreResult<bool> row = stmt ? stmt->step() : CoreResult<bool>(std::unexpected(stmt.error()));
        while (row && *row) {
          ++freed;
          row = stmt->step();
        }
        if (!row) {
          diag_log("[db] free-page reclaim failed (non-fatal): " + row.error().display());
          co_return;
        }
      }
      if (freed > 0) {
        total += freed;
        guard.unlock();
        co_await yield_once();
        continue;
      }
      co_return;
    }
    if (total > 0) {
      if (auto r = truncate_log_unless_read(conn); !r)
        diag_log("[db] checkpoint after reclaim failed (non-fatal): " + r.error().display());
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
      diag_logf("[db] returned {} free page(s) to the disk in {}ms", total, ms);
    }
    co_return;
  }
}

void spawn_search_index_upkeep(const asio::any_io_executor& executor, std::shared_ptr<DatabaseSlot> slot,
                               std::optional<ReadingConnection> reader) {
  asio::co_spawn(executor, search_index_upkeep(std::move(slot), std::move(reader)), asio::detached);
}

void spawn_free_page_reclaim(const asio::any_io_executor& executor, std::shared_ptr<DatabaseSlot> slot) {
  asio::co_spawn(executor, free_page_reclaim(std::move(slot)), asio::detached);
}

}  // namespace venlox::core::db
