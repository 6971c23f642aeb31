/*
 * Scores full-text matches as bm25 does, but with hits counted only in the first column, and
 * registers the score as an FTS5 auxiliary function. For a query's first row rank_row has
 * make_setup work out the index-wide figures, which FTS5 keeps as auxiliary data for the rest of
 * the query. Later rows only count their own hits against them.
 */
#include "venlox/core/db/search_rank.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace venlox::core::db {

namespace {

// BM25's constants, the ones FTS5's bm25 uses.
constexpr double kRankK1 = 1.2;
constexpr double kRankB = 0.75;

// What one query's scoring needs from the whole index, worked out at its first row.
struct RankSetup {
  double average_size = 0.0;
  std::vector<double> idf;
  std::vector<double> frequency;  // per phrase, reused for every row
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* counted) {
  ++*static_cast<std::int64_t*>(counted);
  return SQLITE_OK;
}

void free_setup(void* setup) { delete static_cast<RankSetup*>(setup); }

// The inverse document frequency as bm25 computes it, kept just above zero for a phrase in
// more than half of the rows.
double inverse_frequency(std::int64_t rows, std::int64_t holding) {
  // With 10 of 1000 rows holding the phrase this is ln(990.5 / 10.5), about 4.55. At 500 of 1000
  // it is ln 1 = 0, which takes the floor as well.
  const double idf = std::log((static_cast<double>(rows - holding) + 0.5) / (static_cast<double>(holding) + 0.5));
  return idf <= 0.0 ? 1e-6 : idf;
}

int make_setup(const Fts5ExtensionApi* api, Fts5Context* fts, int argc, sqlite3_value** argv, RankSetup** out) {
  auto setup = std::unique_ptr<RankSetup>(new (std::nothrow) RankSetup);
  if (!setup) return SQLITE_NOMEM;
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  if (const int rc = api->xRowCount(fts, &rows); rc != SQLITE_OK) return rc;
  if (const int rc = api->xColumnTotalSize(fts, -1, &tokens); rc != SQLITE_OK) return rc;
  setup->average_size = static_cast<double>(tokens) / static_cast<double>(rows);
  const int phrases = api->xPhraseCount(fts);
  setup->idf.resize(static_cast<std::size_t>(phrases));
  setup->frequency.resize(static_cast<std::size_t>(phrases));
  for (int i = 0; i < phrases; ++i) {
    std::int64_t holding = 0;
    // The query may pass each phrase's row count, in phrase order, after the table name. A null or
    // absent one is counted by xQueryPhrase, which calls count_row for each matching row.
    if (i < argc && sqlite3_value_type(argv[i]) != SQLITE_NULL) {
      holding = sqlite3_value_int64(argv[i]);
    } else if (const int rc = api->xQueryPhrase(fts, i, &holding, count_row); rc != SQLITE_OK) {
      return rc;
    }
    setup->idf[static_cast<std::size_t>(i)] = inverse_frequency(rows, holding);
  }
  *out = setup.get();
  // FTS5 owns the setup from here on and runs free_setup even when this call fails, so it must not
  // be deleted here; *out only borrows it.
  if (const int rc = api->xSetAuxdata(fts, setup.release(), free_setup); rc != SQLITE_OK) return rc;
  return SQLITE_OK;
}

void rank_row(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* setup = static_cast<RankSetup*>(api->xGetAuxdata(fts, 0));
  if (!setup) {
    if (const int rc = make_setup(api, fts, argc, argv, &setup); rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
  }
  auto& frequency = setup->frequency;
  // The vector still holds the previous row's counts.
  std::fill(frequency.begin(), frequency.end(), 0.0);
  int instances = 0;
  if (const int rc = api->xInstCount(fts, &instances); rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  for (int i = 0; i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    if (const int rc = api->xInst(fts, i, &phrase, &column, &offset); rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    // Only the message text is ranked; the id columns weigh nothing.
    frequency[static_cast<std::size_t>(phrase)] += column == 0 ? 1.0 : 0.0;
  }
  int size = 0;
  if (const int rc = api->xColumnSize(fts, -1, &size); rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  // The size spans all columns, as average_size does. Two hits in a row of average size add 4.4 /
  // 3.2 = 1.375 times the idf; at twice that size, 4.4 / 4.1, about 1.07 times.
  const double length = static_cast<double>(size);
  double score = 0.0;
  for (std::size_t i = 0; i < frequency.size(); ++i)
    score += setup->idf[i] * ((frequency[i] * (kRankK1 + 1.0)) /
                              (frequency[i] + kRankK1 * (1 - kRankB + kRankB * length / setup->average_size)));
  // Negated so that an ascending ORDER BY puts the best match first.
  sqlite3_result_double(ctx, -1.0 * score);
}

}  // namespace

int register_search_rank_function(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return rc;
  // FTS5 writes its API pointer into api during the step, and only if the pointer is bound under
  // this type name.
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return rc;
  if (!api || api->iVersion < 2) return SQLITE_ERROR;
  return api->xCreateFunction(api, kSearchRankFunction, nullptr, &rank_row, nullptr);
}

}  // namespace venlox::core::db
