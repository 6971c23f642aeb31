/*
 * Stores the local rows of history transfers and their sealed outgoing chunks in SQLite, and turns
 * stored rows into checked values. Reading takes two steps, raw columns first and judgement after,
 * so a damaged row comes back as an error naming the column. Acknowledgements drop chunks as they
 * arrive, and ending a transfer clears its keys and remaining chunks together. These changes move
 * updated_at forward, which orders the listing and decides when an ended row is old enough to
 * delete. The prune clears leftovers, then starts a background run for each transfer still open.
 */
#include "venlox/engine/history_transfer/transfer_store.hpp"

#include <array>
#include <limits>

#include "../../crash_point.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/history_transfer/transfer_run.hpp"

namespace venlox::engine::history_transfer {

namespace {

using core::CoreError;
using core::CoreResult;
using core::db::Blob;
using core::db::SqlValue;

// The position of a text is the numeric value of its TransferState, so index 2 is "paused" in both
// directions of the conversion. This order and the enum have to change together, or stored rows
// would read back as another state. The SQL below spells out the same words and must follow a
// renamed text.
constexpr std::array<std::string_view, 8> kStateTexts = {"awaiting_approval", "transferring", "paused",
                                                         "completed",         "declined",     "cancelled",
                                                         "expired",           "failed"};

// read_raw_row reads these by number, from transfer_id at 0 to local_deferred at 22. A column
// added in the middle shifts the numbers after it, so both lists have to change together.
constexpr std::string_view kColumns =
    "transfer_id, role, peer_device_id, peer_device_name, via, state, kem_sk, transfer_key, req, acc, plan, cursor, "
    "next_index, prev_hash, final_index, chunks_done, rows_done, rows_skipped, deferred_count, error, updated_at, "
    "estimated_total, local_deferred";

constexpr std::size_t kListLimit = 20;
constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Both ends fit: 0 and 4294967295 pass, -1 and 4294967296 do not. The test comes before a cast to
// 32 bits, because the cast alone would turn 4294967296 into 0.
bool fits_u32(std::int64_t v) { return v >= 0 && v <= kU32Max; }

// The selected columns of one row, read before anything is judged, so that a listing reads
// every row before it decodes the first.
struct RawRow {
  std::string transfer_id;
  std::string role;
  std::string peer_device_id;
  std::optional<std::string> peer_device_name;
  std::string via;
  std::string state;
  // Both secrets are empty once end_transfer_local has ended the row, as it sets their columns to
  // NULL.
  std::optional<crypto::SecretBytes> kem_sk;
  std::optional<crypto::SecretBytes> transfer_key;
  crypto::Bytes req;
  std::optional<crypto::Bytes> acc;
  std::optional<std::string> plan;
  std::optional<std::string> cursor;
  // The numbers keep SQLite's signed 64-bit width here, so a negative or oversized value reaches
  // decode_transfer_row intact instead of being cut on the way.
  std::int64_t next_index = 0;
  crypto::Bytes prev_hash;
  std::optional<std::int64_t> final_index;
  std::int64_t chunks_done = 0;
  std::int64_t rows_done = 0;
  std::int64_t rows_skipped = 0;
  std::int64_t deferred_count = 0;
  std::optional<std::string> error;
  std::string updated_at;
  std::optional<std::int64_t> estimated_total;
  std::int64_t local_deferred = 0;
};

// An SQL NULL stays an empty optional, which is not the same as a secret of zero bytes. The buffer
// is moved along, so this step makes no second copy of the key bytes.
std::optional<crypto::SecretBytes> secret_of(std::optional<std::vector<std::uint8_t>> bytes) {
  if (!bytes) return std::nullopt;
  return crypto::SecretBytes::adopt(std::move(*bytes));
}

// A macro, because the early return has to leave the function that uses it, which a helper
// function could not do. The do/while keeps value_ in a scope of its own, so the macro can be used
// many times in a row.
#define TRY_COLUMN(target, expr)                                  \
  do {                                                            \
    auto value_ = (expr);                                         \
    if (!value_) return std::unexpected(std::move(value_.error())); \
    target = std::move(*value_);                                  \
  } while (false)

// Needs a statement that selects kColumns and has just stepped onto a row. The first column that
// cannot be read ends the function with its error; ranges and lengths are left to
// decode_transfer_row.
CoreResult<RawRow> read_raw_row(const core::db::Statement& s) {
  RawRow r;
  TRY_COLUMN(r.transfer_id, s.text(0));
  TRY_COLUMN(r.role, s.text(1));
  TRY_COLUMN(r.peer_device_id, s.text(2));
  TRY_COLUMN(r.peer_device_name, s.optional_text(3));
  TRY_COLUMN(r.via, s.text(4));
  TRY_COLUMN(r.state, s.text(5));
  {
    // The two secrets do not go through TRY_COLUMN, because the column gives a plain byte vector
    // that secret_of has to convert before it is stored.
    auto kem = s.optional_bytes(6);
    if (!kem) return std::unexpected(std::move(kem.error()));
    r.kem_sk = secret_of(std::move(*kem));
    auto key = s.optional_bytes(7);
    if (!key) return std::unexpected(std::move(key.error()));
    r.transfer_key = secret_of(std::move(*key));
  }
  TRY_COLUMN(r.req, s.bytes(8));
  TRY_COLUMN(r.acc, s.optional_bytes(9));
  TRY_COLUMN(r.plan, s.optional_text(10));
  TRY_COLUMN(r.cursor, s.optional_text(11));
  TRY_COLUMN(r.next_index, s.integer(12));
  TRY_COLUMN(r.prev_hash, s.bytes(13));
  TRY_COLUMN(r.final_index, s.optional_integer(14));
  TRY_COLUMN(r.chunks_done, s.integer(15));
  TRY_COLUMN(r.rows_done, s.integer(16));
  TRY_COLUMN(r.rows_skipped, s.integer(17));
  TRY_COLUMN(r.deferred_count, s.integer(18));
  TRY_COLUMN(r.error, s.optional_text(19));
  TRY_COLUMN(r.updated_at, s.text(20));
  TRY_COLUMN(r.estimated_total, s.optional_integer(21));
  TRY_COLUMN(r.local_deferred, s.integer(22));
  return r;
}

#undef TRY_COLUMN

// A counter outside the 32-bit range reads as 0 (not as the largest value): a count that
// cannot be right is shown as nothing rather than as a huge number.
std::uint32_t u32_or_zero(std::int64_t v) { return fits_u32(v) ? static_cast<std::uint32_t>(v) : 0; }
// Needs no upper check, since a signed 64-bit value that is not negative fits the unsigned type.
std::uint64_t u64_or_zero(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// The checks run in column order; the first failure names the column, and the secrets already
// taken are wiped with the raw row.
CoreResult<TransferLocalRow> decode_transfer_row(RawRow raw) {
  TransferLocalRow row;
  if (raw.role == "src") row.role = TransferRole::src;
  else if (raw.role == "dst") row.role = TransferRole::dst;
  else return std::unexpected(corrupt_row("role"));
  const auto state = parse_transfer_state(raw.state);
  if (!state) return std::unexpected(corrupt_row("state"));
  row.state = *state;
  // A missing key is accepted, since an ended row has none, but a key that is present must be
  // exactly 32 bytes.
  if (raw.transfer_key && raw.transfer_key->size() != 32) return std::unexpected(corrupt_row("key"));
  // A bad position or hash is refused outright, while the counters further down take a substitute
  // value and let the row load.
  if (!fits_u32(raw.next_index)) return std::unexpected(corrupt_row("next_index"));
  if (raw.prev_hash.size() != 32) return std::unexpected(corrupt_row("prev_hash"));
  if (raw.final_index && !fits_u32(*raw.final_index)) return std::unexpected(corrupt_row("final_index"));

  row.transfer_id = std::move(raw.transfer_id);
  row.peer_device_id = std::move(raw.peer_device_id);
  row.peer_device_name = std::move(raw.peer_device_name);
  row.via = std::move(raw.via);
  row.kem_sk = std::move(raw.kem_sk);
  row.transfer_key = std::move(raw.transfer_key);
  row.req = std::move(raw.req);
  row.acc = std::move(raw.acc);
  row.plan = std::move(raw.plan);
  row.cursor = std::move(raw.cursor);
  row.next_index = static_cast<std::uint32_t>(raw.next_index);
  row.prev_hash = std::move(raw.prev_hash);
  if (raw.final_index) row.final_index = static_cast<std::uint32_t>(*raw.final_index);
  // Unlike the other counters, a value that does not fit reads as 4294967295 here, not as 0.
  row.chunks_done = fits_u32(raw.chunks_done) ? static_cast<std::uint32_t>(raw.chunks_done)
                                              : std::numeric_limits<std::uint32_t>::max();
  row.rows_done = u64_or_zero(raw.rows_done);
  row.rows_skipped = u64_or_zero(raw.rows_skipped);
  row.deferred_count = u32_or_zero(raw.deferred_count);
  row.error = std::move(raw.error);
  row.updated_at = std::move(raw.updated_at);
  // A negative estimate is left unset, so the caller sees it as having no estimate rather than an
  // estimate of 0.
  if (raw.estimated_total && *raw.estimated_total >= 0) {
    row.estimated_total = static_cast<std::uint64_t>(*raw.estimated_total);
  }
  row.local_deferred = u32_or_zero(raw.local_deferred);
  return row;
}

// Binds SQL NULL for a missing text, which keeps "no text" and "empty text" apart in the table.
SqlValue optional_text_value(const std::optional<std::string>& text) {
  return text ? SqlValue(std::string_view(*text)) : SqlValue(nullptr);
}
SqlValue optional_blob_value(const std::optional<crypto::ByteView>& bytes) {
  return bytes ? SqlValue(Blob{*bytes}) : SqlValue(nullptr);
}

// The steps of the clean-up that may fail without stopping the others.
void run_dropping_failure(core::db::Connection& db, std::string_view sql) { (void)db.execute(sql); }

}  // namespace

// The index is not checked, so the value has to be one of the eight named states.
std::string_view transfer_state_text(TransferState state) { return kStateTexts[static_cast<std::size_t>(state)]; }

// Compares the exact text, case included: "expired" gives the state at index 6, "Expired" gives
// nothing. decode_transfer_row turns that nothing into a corrupt row error.
std::optional<TransferState> parse_transfer_state(std::string_view text) {
  for (std::size_t i = 0; i < kStateTexts.size(); ++i) {
    if (kStateTexts[i] == text) return static_cast<TransferState>(i);
  }
  return std::nullopt;
}

// The same three states are written out in the SQL of end_transfer_local and prune_transfers, and
// the other five in the prune's DELETE. A new state has to join one group in each place, or the
// prune would neither resume its rows nor delete them.
bool is_open_state(TransferState state) {
  return state == TransferState::awaiting_approval || state == TransferState::transferring ||
         state == TransferState::paused;
}

std::string_view transfer_role_text(TransferRole role) { return role == TransferRole::src ? "src" : "dst"; }

// Puts the name of the column into the message but not the stored value, so row contents, keys
// among them, stay out of error texts.
CoreError corrupt_row(std::string_view name) {
  return CoreError::message("history transfer row is corrupt: " + std::string(name));
}

// An id without a row gives an empty optional, while a database failure or a corrupt column gives
// an error, so callers can tell absence from damage.
CoreResult<std::optional<TransferLocalRow>> load_transfer_local(core::db::Connection& db,
                                                                std::string_view transfer_id) {
  const std::string sql = "SELECT " + std::string(kColumns) + " FROM history_transfer_local WHERE transfer_id = ?1";
  auto statement = db.prepare(sql, {SqlValue(transfer_id)});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(std::move(stepped.error()));
  if (!*stepped) return std::optional<TransferLocalRow>();
  auto raw = read_raw_row(*statement);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto row = decode_transfer_row(std::move(*raw));
  if (!row) return std::unexpected(std::move(row.error()));
  return std::optional<TransferLocalRow>(std::move(*row));
}

// Returns at most 20 rows, the latest change first, with the id breaking ties so that the order is
// stable. A single row that fails to decode fails the whole listing.
CoreResult<std::vector<TransferLocalRow>> list_transfer_local(core::db::Connection& db) {
  const std::string sql = "SELECT " + std::string(kColumns) +
                          " FROM history_transfer_local ORDER BY updated_at DESC, transfer_id DESC LIMIT ?1";
  auto statement = db.prepare(sql, {SqlValue(static_cast<std::int64_t>(kListLimit))});
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<RawRow> raws;
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    if (!*stepped) break;
    auto raw = read_raw_row(*statement);
    if (!raw) return std::unexpected(std::move(raw.error()));
    raws.push_back(std::move(*raw));
  }
  std::vector<TransferLocalRow> rows;
  rows.reserve(raws.size());
  for (auto& raw : raws) {
    auto row = decode_transfer_row(std::move(raw));
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Sets ten columns and leaves the others to the table's defaults. decode_transfer_row refuses a
// prev_hash that is not 32 bytes, so that column has to hold such a value before the row is first
// loaded.
CoreResult<void> insert_transfer_local(core::db::Connection& db, const NewTransferRow& row) {
  // The key is bound from a copy of its own, wiped when the statement is done with it.
  std::optional<crypto::SecretBytes> key_copy;
  if (row.transfer_key) key_copy.emplace(*row.transfer_key);
  // The view points into key_copy, which therefore has to stay alive until execute returns.
  const std::optional<crypto::ByteView> key_view =
      key_copy ? std::optional<crypto::ByteView>(key_copy->view()) : std::nullopt;
  auto inserted = db.execute(
      "INSERT INTO history_transfer_local (transfer_id, role, peer_device_id, peer_device_name, via, state, kem_sk, "
      "transfer_key, req, acc) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      {SqlValue(std::string_view(row.transfer_id)), SqlValue(transfer_role_text(row.role)),
       SqlValue(std::string_view(row.peer_device_id)), optional_text_value(row.peer_device_name),
       SqlValue(std::string_view(row.via)), SqlValue(transfer_state_text(row.state)), optional_blob_value(row.kem_sk),
       optional_blob_value(key_view), SqlValue(Blob{row.req}), optional_blob_value(row.acc)});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

// Ends a transfer inside one savepoint, so that the new state, the cleared secrets and the dropped
// chunks take effect together. A savepoint can also nest in a transaction the caller has open.
CoreResult<void> end_transfer_local(core::db::Connection& db, std::string_view transfer_id, TransferState state,
                                    const std::optional<std::string>& error) {
  auto savepoint = core::db::Savepoint::begin(db, "history_transfer_end");
  if (!savepoint) return std::unexpected(std::move(savepoint.error()));
  // The condition on the state makes the first ending win: a row already 'completed' stays so when
  // a later call asks for 'cancelled'. A missing error binds NULL, and COALESCE then keeps the
  // error text stored before.
  auto ended = db.execute(
      "UPDATE history_transfer_local SET state = ?2, error = COALESCE(?3, error), kem_sk = NULL, transfer_key = NULL "
      "WHERE transfer_id = ?1 AND state IN ('awaiting_approval', 'transferring', 'paused')",
      {SqlValue(transfer_id), SqlValue(transfer_state_text(state)), optional_text_value(error)});
  if (!ended) return std::unexpected(std::move(ended.error()));
  crash_point("history_end:1");
  // Runs even if the UPDATE matched nothing, so chunks still stored for an already ended transfer
  // go as well.
  auto dropped = db.execute("DELETE FROM history_transfer_outgoing WHERE transfer_id = ?1", {SqlValue(transfer_id)});
  if (!dropped) return std::unexpected(std::move(dropped.error()));
  crash_point("history_end:2");
  // The touch fails when the id has no row, so ending an unknown transfer returns an error and
  // never reaches the commit.
  if (auto touched = touch_transfer_local(db, transfer_id); !touched) return std::unexpected(std::move(touched.error()));
  if (auto committed = savepoint->commit(); !committed) return committed;
  crash_point("history_end:3");
  return {};
}

// Supplies the current time; the rule for the new timestamp is in touch_transfer_local_at, which
// takes the time as an argument.
CoreResult<void> touch_transfer_local(core::db::Connection& db, std::string_view transfer_id) {
  return touch_transfer_local_at(db, transfer_id, std::chrono::system_clock::now());
}

// Moves updated_at strictly forward, even if the clock stands still or was set back, so each touch
// of a row gives a later time than the one before. An id without a row is an error.
CoreResult<void> touch_transfer_local_at(core::db::Connection& db, std::string_view transfer_id,
                                         std::chrono::system_clock::time_point now) {
  auto statement = db.prepare("SELECT updated_at FROM history_transfer_local WHERE transfer_id = ?1",
                              {SqlValue(transfer_id)});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(std::move(stepped.error()));
  if (!*stepped) return std::unexpected(CoreError::database("query returned no rows"));
  auto stored = statement->text(0);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const auto now_ms = std::chrono::time_point_cast<std::chrono::milliseconds>(now);
  auto next = now_ms;
  // Takes the later of now and one millisecond past the stored time. With .500 stored and a clock
  // at .200 of the same second, the result is .501; with a clock at .900 it is .900. A stored text
  // that does not parse is ignored and now is used.
  if (auto parsed = api::parse_rfc3339_millis(*stored)) next = std::max(next, *parsed + std::chrono::milliseconds(1));
  auto updated = db.execute("UPDATE history_transfer_local SET updated_at = ?2 WHERE transfer_id = ?1",
                            {SqlValue(transfer_id), SqlValue(api::format_millis_timestamp(next))});
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

// Switches between paused and transferring, and clears the error either way, so a message from an
// earlier stop does not outlast it. The row is matched by id alone, so the caller has to know that
// the transfer is still open. For an unknown id the UPDATE changes nothing and the touch reports
// the error.
CoreResult<void> set_transfer_state(core::db::Connection& db, std::string_view transfer_id, bool paused) {
  auto updated = db.execute("UPDATE history_transfer_local SET state = ?2, error = ?3 WHERE transfer_id = ?1",
                            {SqlValue(transfer_id), SqlValue(std::string_view(paused ? "paused" : "transferring")),
                             SqlValue(nullptr)});
  if (!updated) return std::unexpected(std::move(updated.error()));
  return touch_transfer_local(db, transfer_id);
}

// Returns true if the acknowledgement changed something. It covers all chunks up to and including
// the given index, so one call can stand for several that were never seen.
CoreResult<bool> apply_transfer_ack(core::db::Connection& db, std::string_view transfer_id,
                                    std::int64_t acked_through) {
  if (acked_through < 0) return false;
  auto dropped = db.execute("DELETE FROM history_transfer_outgoing WHERE transfer_id = ?1 AND idx <= ?2",
                            {SqlValue(transfer_id), SqlValue(acked_through)});
  if (!dropped) return std::unexpected(std::move(dropped.error()));
  // Indexes start at 0, so an acknowledgement through 4 means 5 chunks done. The condition lets
  // the count rise but not fall: a late acknowledgement through 2 asks for 3 and leaves the 5 in
  // place.
  auto counted = db.execute(
      "UPDATE history_transfer_local SET chunks_done = ?2 WHERE transfer_id = ?1 AND chunks_done < ?2",
      {SqlValue(transfer_id), SqlValue(acked_through + 1)});
  if (!counted) return std::unexpected(std::move(counted.error()));
  // A repeated acknowledgement deletes nothing and raises nothing. It returns before the touch, so
  // updated_at does not move and the row keeps its place in the listing.
  if (*dropped == 0 && *counted == 0) return false;
  if (auto touched = touch_transfer_local(db, transfer_id); !touched) return std::unexpected(std::move(touched.error()));
  return true;
}

// The bound is exclusive: after = 4 starts at index 5, and -1 is needed to include index 0. The
// chunks come in index order, and having none gives an empty vector.
CoreResult<std::vector<OutgoingChunk>> load_outgoing_chunks(core::db::Connection& db, std::string_view transfer_id,
                                                            std::int64_t after) {
  auto statement = db.prepare(
      "SELECT idx, sealed FROM history_transfer_outgoing WHERE transfer_id = ?1 AND idx > ?2 ORDER BY idx",
      {SqlValue(transfer_id), SqlValue(after)});
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<OutgoingChunk> out;
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    if (!*stepped) return out;
    auto idx = statement->integer(0);
    if (!idx) return std::unexpected(std::move(idx.error()));
    // One index outside the 32-bit range fails the whole load, so the caller does not get a list
    // with a silent gap.
    if (!fits_u32(*idx)) return std::unexpected(corrupt_row("outgoing idx"));
    auto sealed = statement->bytes(1);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    out.push_back(OutgoingChunk{.idx = static_cast<std::uint32_t>(*idx), .sealed = std::move(*sealed)});
  }
}

// Gives an empty optional when no chunk is stored, which has to stay apart from 0, the index of a
// first chunk. Acknowledged chunks are already deleted, so this is not a count of chunks ever
// made.
CoreResult<std::optional<std::uint32_t>> last_outgoing_index(core::db::Connection& db, std::string_view transfer_id) {
  auto last = db.query_optional_integer("SELECT idx FROM history_transfer_outgoing WHERE transfer_id = ?1 ORDER BY idx DESC LIMIT 1",
                                        {SqlValue(transfer_id)});
  if (!last) return std::unexpected(std::move(last.error()));
  if (!*last) return std::nullopt;
  if (!fits_u32(**last)) return std::unexpected(corrupt_row("outgoing idx"));
  return static_cast<std::uint32_t>(**last);
}

// Clears leftovers and returns the ids of the open transfers, oldest first. It works by best
// effort: a failed DELETE is ignored and the next step still runs.
std::vector<std::string> prune_transfers(core::db::Connection& db) {
  // Drops chunks whose transfer has ended and also chunks that have no local row at all, since
  // neither id is in the subquery.
  run_dropping_failure(db,
                       "DELETE FROM history_transfer_outgoing WHERE transfer_id NOT IN ( SELECT transfer_id FROM "
                       "history_transfer_local WHERE state IN ('awaiting_approval', 'transferring', 'paused'))");
  // Open transfers are not deleted, however old they are. The age test compares texts, so it
  // relies on updated_at being stored in the same UTC form with milliseconds that strftime builds
  // here.
  run_dropping_failure(db,
                       "DELETE FROM history_transfer_local WHERE state IN ('completed', 'declined', 'cancelled', "
                       "'expired', 'failed') AND updated_at < strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-30 days')");
  auto statement = db.prepare(
      "SELECT transfer_id FROM history_transfer_local WHERE state IN ('awaiting_approval', 'transferring', 'paused') "
      "ORDER BY created_at");
  std::vector<std::string> open;
  if (!statement) return open;
  while (true) {
    auto stepped = statement->step();
    // A failure halfway returns an empty list rather than the ids read so far, so either all open
    // transfers are resumed or none.
    if (!stepped) return {};
    if (!*stepped) return open;
    auto id = statement->text(0);
    if (!id) return {};
    open.push_back(std::move(*id));
  }
}

asio::awaitable<void> prune_and_resume_transfers(std::shared_ptr<core::AppState> state) {
  std::vector<std::string> open;
  {
    // The inner block ends the database lock before the runs are spawned, so they are not started
    // while this coroutine still holds it.
    auto& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return;  // locked again meanwhile: nothing to do until the next unlock
    open = prune_transfers(*slot.connection);
  }
  for (auto& transfer_id : open) spawn_background_run(state, std::move(transfer_id));
}

// The lambda holds its own reference to the state and the coroutine takes another by value, so the
// state outlives this call for as long as the prune runs.
void spawn_transfer_prune(const std::shared_ptr<core::AppState>& state) {
  state->spawn([state]() { return prune_and_resume_transfers(state); });
}

}  // namespace venlox::engine::history_transfer
