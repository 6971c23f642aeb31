#include "venlox/core/db/search_term_counts.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/db/schema.hpp"

namespace venlox::core::db {

namespace {

constexpr std::string_view kRowsKey = "search_term_counts_rows";

CoreResult<void> ensure_vocabulary(Connection& conn) {
  return conn.exec(
      "CREATE VIRTUAL TABLE IF NOT EXISTS temp.message_fts_columns USING fts5vocab(main, message_fts, col)");
}

CoreResult<std::optional<std::int64_t>> rows_then(Connection& conn) {
  auto stored = kv_get(conn, kRowsKey);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<std::int64_t>{};
  std::int64_t rows = 0;
  const std::string& text = **stored;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rows);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::optional<std::int64_t>{};  // as missing
  return std::optional<std::int64_t>{rows};
}

// While the index holds fewer rows than a frequent word needs, there is nothing to store and
// nothing to miss, however it changes.
bool drifted(std::int64_t then, std::int64_t now) {
  if (then < kFrequentTermDocs && now < kFrequentTermDocs) return false;
  return then <= 0 || std::abs(static_cast<double>(now - then)) > kTermCountsDrift * static_cast<double>(then);
}

// The rows the index held at the last refresh and holds now; none when the stored counts are
// missing or the index has drifted from them.
CoreResult<std::optional<std::pair<std::int64_t, std::int64_t>>> fresh_rows(Connection& conn) {
  auto then = rows_then(conn);
  if (!then) return std::unexpected(then.error());
  if (!*then) return std::nullopt;
  auto now = search_indexed_rows(conn);
  if (!now) return std::unexpected(now.error());
  if (drifted(**then, *now)) return std::nullopt;
  return std::pair{**then, *now};
}

}  // namespace

CoreResult<std::int64_t> search_indexed_rows(Connection& conn) {
  // The averages record (id 1) starts with the row count as an FTS5 varint: seven bits a byte,
  // high bit set while more follow, the ninth byte whole.
  auto read = conn.prepare("SELECT block FROM message_fts_data WHERE id = 1");
  if (!read) return std::unexpected(read.error());
  auto row = read->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return 0;
  auto block = read->bytes(0);
  if (!block) return std::unexpected(block.error());
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < block->size() && i < 9; ++i) {
    const std::uint8_t byte = (*block)[i];
    if (i == 8) return static_cast<std::int64_t>((value << 8) | byte);
    value = (value << 7) | (byte & 0x7f);
    if (!(byte & 0x80)) break;
  }
  return static_cast<std::int64_t>(value);
}

CoreResult<void> read_term_counts_chunk(Connection& conn, TermCountRefresh& refresh, std::int64_t rows) {
  if (refresh.done) return {};
  if (auto r = ensure_vocabulary(conn); !r) return r;
  if (!refresh.started) {
    auto indexed = search_indexed_rows(conn);
    if (!indexed) return std::unexpected(indexed.error());
    refresh.rows_then = *indexed;
    refresh.started = true;
  }
  // One row per term and column (the index holds three), in term order. A full chunk may
  // end inside a term's columns, so the last term it reached is read again, whole, by the
  // next chunk; the list's own order serves the ORDER BY, so each chunk is one seek.
  const std::int64_t limit = std::max<std::int64_t>(rows, 4);
  auto read = conn.prepare("SELECT term, col, doc FROM message_fts_columns WHERE term >= ?1 ORDER BY term LIMIT ?2",
                           {std::string_view(refresh.after), limit});
  if (!read) return std::unexpected(read.error());
  std::int64_t seen = 0;
  std::string term_at;
  std::optional<std::int64_t> body_docs;  // of term_at
  const auto flush = [&] {
    if (body_docs && *body_docs >= kFrequentTermDocs) refresh.frequent.emplace_back(term_at, *body_docs);
    body_docs.reset();
  };
  while (true) {
    auto row = read->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    ++seen;
    auto term = read->text(0);
    auto column = read->text(1);
    auto docs = read->integer(2);
    if (!term) return std::unexpected(term.error());
    if (!column) return std::unexpected(column.error());
    if (!docs) return std::unexpected(docs.error());
    if (*term != term_at) {
      flush();
      term_at = std::move(*term);
    }
    if (*column == "body") body_docs = *docs;
  }
  if (seen < limit) {
    flush();
    refresh.done = true;
  } else {
    refresh.after = term_at;  // its rows are read again from the start
  }
  return {};
}

CoreResult<void> store_term_counts(Connection& conn, const TermCountRefresh& refresh) {
  auto savepoint = Savepoint::begin(conn, "term_counts");
  if (!savepoint) return std::unexpected(savepoint.error());
  if (auto r = conn.exec("DELETE FROM message_term_docs"); !r) return r;
  for (const auto& [term, docs] : refresh.frequent) {
    if (auto r = conn.execute("INSERT OR REPLACE INTO message_term_docs (term, docs) VALUES (?1, ?2)",
                              {std::string_view(term), docs});
        !r)
      return std::unexpected(r.error());
  }
  if (auto r = kv_put(conn, kRowsKey, std::to_string(refresh.rows_then)); !r) return std::unexpected(r.error());
  return savepoint->commit();
}

CoreResult<void> refresh_term_counts_now(Connection& conn) {
  TermCountRefresh refresh;
  while (!refresh.done)
    if (auto r = read_term_counts_chunk(conn, refresh); !r) return r;
  return store_term_counts(conn, refresh);
}

CoreResult<bool> term_counts_stale(Connection& conn) {
  auto rows = fresh_rows(conn);
  if (!rows) return std::unexpected(rows.error());
  return !rows->has_value();
}

CoreResult<std::optional<std::int64_t>> frequent_term_docs(Connection& conn, std::string_view term) {
  auto docs = conn.query_optional_integer("SELECT docs FROM message_term_docs WHERE term = ?1", {term});
  if (!docs) return std::unexpected(docs.error());
  if (!*docs) return std::optional<std::int64_t>{};
  auto rows = fresh_rows(conn);
  if (!rows) return std::unexpected(rows.error());
  if (!*rows) return std::optional<std::int64_t>{};
  const auto [then, now] = **rows;
  if (then <= 0) return std::optional<std::int64_t>{};  // no word can have been stored then
  const double scaled = static_cast<double>(**docs) * static_cast<double>(now) / static_cast<double>(then);
  return std::optional<std::int64_t>{static_cast<std::int64_t>(std::llround(scaled))};
}

CoreResult<void> forget_term_counts(Connection& conn) {
  if (auto r = conn.exec("DELETE FROM message_term_docs"); !r) return r;
  if (auto r = conn.execute("DELETE FROM kv WHERE key = ?1", {kRowsKey}); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace venlox::core::db
