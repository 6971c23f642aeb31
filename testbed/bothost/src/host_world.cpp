/*
 * Keeps the host's bots in one SQLite file: a JSON text per request id, plus two side tables of
 * message ids and relay numbers keyed by that same id. Opening prepares the folder, the tables and
 * any older rows; after that, loading turns each text back into a record and saving replaces the
 * text whole. The JSON writer and reader are two halves of one format and must agree on key names,
 * value types and stage names. All methods share a single connection, and recording an answer runs
 * two of the other writes inside one transaction. Database errors come back as results for the
 * caller to handle.
 */
#include "host_world.hpp"

#include <sys/stat.h>

#include <array>

namespace venlox::bothost {

namespace {

// Indexed by the numeric value of PairingStage, so the order here must follow the enum:
// host_approved is 2 and finds the third name. The names are also what lands in the kept records,
// so renaming one makes older records with that stage unreadable.
constexpr std::array<std::string_view, 5> kStageNames = {"open", "created", "host_approved", "expired", "refused"};

// Copies a required member only when it is present and of the matching JSON type, and leaves the
// target untouched otherwise. The type is tested first because get would convert loosely between
// numbers and throw on other mismatches. A count written as 3 is taken, while 3.0, "3" and null
// are refused.
template <class T>
bool take(const nlohmann::json& value, const char* key, T& into) {
  if (!value.contains(key)) return false;
  const nlohmann::json& member = value.at(key);
  if constexpr (std::is_same_v<T, std::string>) {
    if (!member.is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!member.is_boolean()) return false;
  } else {
    if (!member.is_number_integer()) return false;
  }
  into = member.get<T>();
  return true;
}

// A missing member and a null one both mean none, so a record written before the member existed
// still reads. A value of another type is an error and is not treated as none.
bool take_optional(const nlohmann::json& value, const char* key, std::optional<std::string>& into) {
  if (!value.contains(key) || value.at(key).is_null()) {
    into.reset();
    return true;
  }
  if (!value.at(key).is_string()) return false;
  into = value.at(key).get<std::string>();
  return true;
}

// None becomes null and not "", so an empty text that was really kept stays distinct from no text
// after a reload.
nlohmann::json optional_json(const std::optional<std::string>& text) { return text ? nlohmann::json(*text) : nullptr; }

// Each bot's request id and record text, in the order they were first kept.
core::CoreResult<std::vector<std::pair<std::string, std::string>>> bot_rows(core::db::Connection& db) {
  // Saving a known bot updates its row in place and keeps its rowid, so this order does not shift
  // when records change.
  auto rows = db.prepare("SELECT request_id, record FROM bots ORDER BY rowid");
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto more = rows->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return out;
    auto id = rows->text(0);
    auto text = rows->text(1);
    if (!id || !text) return std::unexpected(core::CoreError::message("an unreadable bot row"));
    out.emplace_back(std::move(*id), std::move(*text));
  }
}

// A member an older host kept in a record and that must not stay on disk.
constexpr const char* kDroppedSecret = "requester_secret";

// Rows an older host wrote still hold the pairing's own secret: each is written again without
// it, once, with the freed bytes zeroed and the log folded into the file, so the file no longer
// holds it anywhere.
core::CoreResult<void> scrub_older_rows(core::db::Connection& db) {
  auto rows = bot_rows(db);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::pair<std::string, std::string>> rewritten;
  for (auto& [id, text] : *rows) {
    // Text that does not parse gives a discarded value, not an exception. Such a row is passed
    // over here and is left for load_all to report.
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object() || !value.contains(kDroppedSecret)) continue;
    value.erase(kDroppedSecret);
    rewritten.emplace_back(std::move(id), value.dump());
  }
  // On an ordinary start nothing needs rewriting, and the costlier steps below are skipped.
  if (rewritten.empty()) return {};
  // This must be on before the updates, since SQLite zeroes only content freed while it is set.
  // The checkpoint comes last, so that it covers the rewritten pages.
  if (auto zeroing = db.exec("PRAGMA secure_delete=ON"); !zeroing) return zeroing;
  for (const auto& [id, text] : rewritten) {
    auto saved = db.execute("UPDATE bots SET record = ?2 WHERE request_id = ?1",
                            {std::string_view(id), std::string_view(text)});
    if (!saved) return std::unexpected(std::move(saved.error()));
  }
  return db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace

// The stage must be one of the declared values, as it is used as an index without a range check.
std::string_view stage_name(PairingStage stage) { return kStageNames[static_cast<std::size_t>(stage)]; }

// The inverse of stage_name, matching exactly and with regard to case. An unknown name gives none,
// which makes record_from_json refuse the whole record.
std::optional<PairingStage> stage_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kStageNames.size(); ++i) {
    if (kStageNames[i] == name) return static_cast<PairingStage>(i);
  }
  return std::nullopt;
}

// Each member is written even when it is empty or none, because the reader requires most of them.
// The result carries the account seed, the signing pair, the database key and the poll secret, so
// its text must be handled as a secret.
nlohmann::json record_json(const BotRecord& r) {
  nlohmann::json out = {{"request_id", r.request_id},
                        {"device_id", r.device_id},
                        {"device_name", r.device_name},
                        {"app", r.app},
                        {"target_bot", optional_json(r.target_bot)},
                        {"development", r.development},
                        {"account_seed", r.account_seed},
                        {"account_id_pub", r.account_id_pub},
                        {"signer", r.signer},
                        {"ephemeral_pub", r.ephemeral_pub},
                        {"db_key", r.db_key},
                        {"poll_secret", r.poll_secret},
                        {"code", r.code},
                        {"expires_at", r.expires_at},
                        {"stage", stage_name(r.stage)},
                        {"bot_user_id", optional_json(r.bot_user_id)},
                        {"group_id", optional_json(r.group_id)},
                        {"served_host_approval", optional_json(r.served_host_approval)},
                        {"host_approval", optional_json(r.host_approval)},
                        {"host_approval_refusal", optional_json(r.host_approval_refusal)},
                        {"accepted_seq", r.accepted_seq},
                        {"offered_manifest", optional_json(r.offered_manifest)},
                        {"withhold_key_packages", r.withhold_key_packages},
                        {"joined", r.joined},
                        {"messages_handled", r.messages_handled},
                        {"report", nullptr}};
  // Replaces the null placed above; without a report the member stays null and reads back as none.
  if (r.report) out["report"] = {{"state", r.report->state}, {"reason", r.report->reason}, {"detail", r.report->detail}};
  return out;
}

// Reads back what record_json wrote, all or nothing: the first bad member ends the chain and the
// half-filled record is dropped. A member added later should be read as optional or given a
// default here, since a plain take would refuse each record saved before it existed.
std::optional<BotRecord> record_from_json(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  BotRecord r;
  std::string stage;
  const bool whole =
      take(v, "request_id", r.request_id) && take(v, "device_id", r.device_id) && take(v, "device_name", r.device_name) &&
      take(v, "app", r.app) && take_optional(v, "target_bot", r.target_bot) &&
      take(v, "development", r.development) && take(v, "account_seed", r.account_seed) &&
      take(v, "account_id_pub", r.account_id_pub) && take(v, "signer", r.signer) &&
      take(v, "ephemeral_pub", r.ephemeral_pub) &&
      take(v, "db_key", r.db_key) && take(v, "poll_secret", r.poll_secret) && take(v, "code", r.code) &&
      take(v, "expires_at", r.expires_at) && take(v, "stage", stage) && take_optional(v, "bot_user_id", r.bot_user_id) &&
      take_optional(v, "group_id", r.group_id) && take_optional(v, "served_host_approval", r.served_host_approval) &&
      take_optional(v, "host_approval", r.host_approval) &&
      take_optional(v, "host_approval_refusal", r.host_approval_refusal) && take(v, "accepted_seq", r.accepted_seq) &&
      take_optional(v, "offered_manifest", r.offered_manifest) &&
      take(v, "withhold_key_packages", r.withhold_key_packages) && take(v, "joined", r.joined) &&
      take(v, "messages_handled", r.messages_handled);
  if (!whole) return std::nullopt;
  auto parsed_stage = stage_from_name(stage);
  if (!parsed_stage) return std::nullopt;
  r.stage = *parsed_stage;
  // A report may be absent or null, but one that is present needs all three texts. A report with
  // only a state refuses the whole record.
  if (v.contains("report") && !v.at("report").is_null()) {
    HostReport report;
    const nlohmann::json& rep = v.at("report");
    if (!take(rep, "state", report.state) || !take(rep, "reason", report.reason) || !take(rep, "detail", report.detail)) {
      return std::nullopt;
    }
    r.report = std::move(report);
  }
  return r;
}

// The order matters: the folder is closed to others before the database is created in it, and
// older rows are cleaned before a HostWorld exists to read them. A failure of the database steps
// means no HostWorld is returned.
core::CoreResult<HostWorld> HostWorld::open(const std::filesystem::path& state_dir) {
  std::error_code error;
  std::filesystem::create_directories(state_dir, error);
  if (error) return std::unexpected(core::CoreError::message("cannot make " + state_dir.string() + ": " + error.message()));
  // The keys of every bot live here: nobody but this user reads the folder.
  ::chmod(state_dir.c_str(), 0700);
  auto db = core::db::Connection::open(state_dir / "world.db");
  if (!db) return std::unexpected(std::move(db.error()));
  ::chmod((state_dir / "world.db").c_str(), 0600);
  // Runs on each start, hence IF NOT EXISTS. The primary keys are more than lookups: the ignore
  // and conflict clauses of the writers below depend on them. With full synchronisation a commit
  // reaches the disk before it is reported done.
  if (auto made = db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                           "CREATE TABLE IF NOT EXISTS bots (request_id TEXT PRIMARY KEY, record TEXT NOT NULL);"
                           "CREATE TABLE IF NOT EXISTS answered (request_id TEXT NOT NULL, message_id TEXT NOT NULL,"
                           " PRIMARY KEY (request_id, message_id));"
                           "CREATE TABLE IF NOT EXISTS relay_acks (request_id TEXT NOT NULL, link_id TEXT NOT NULL,"
                           " seq INTEGER NOT NULL, PRIMARY KEY (request_id, link_id));");
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  if (auto scrubbed = scrub_older_rows(*db); !scrubbed) return std::unexpected(std::move(scrubbed.error()));
  return HostWorld(std::move(*db));
}

// One record that does not read fails the whole load, so a bot is never silently left out. The
// error names the request id but not the text, which holds keys.
core::CoreResult<std::vector<BotRecord>> HostWorld::load_all() {
  auto rows = bot_rows(db_);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<BotRecord> out;
  for (const auto& [id, text] : *rows) {
    auto record = record_from_json(nlohmann::json::parse(text, nullptr, false));
    if (!record) return std::unexpected(core::CoreError::message("the kept record of " + id + " does not read"));
    out.push_back(std::move(*record));
  }
  return out;
}

// Replaces the kept text whole, so the caller must pass the complete current record, not just what
// changed. It opens no transaction of its own because record_answer calls it inside one, and
// SQLite does not nest BEGIN.
core::CoreResult<void> HostWorld::save(const BotRecord& record) {
  const std::string text = record_json(record).dump();
  auto saved = db_.execute(
      "INSERT INTO bots (request_id, record) VALUES (?1, ?2) ON CONFLICT(request_id) DO UPDATE SET record = ?2",
      {std::string_view(record.request_id), std::string_view(text)});
  if (!saved) return std::unexpected(std::move(saved.error()));
  return {};
}

core::CoreResult<std::set<std::string>> HostWorld::answered_ids(std::string_view request_id) {
  auto rows = db_.prepare("SELECT message_id FROM answered WHERE request_id = ?1", {request_id});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::set<std::string> out;
  for (;;) {
    auto more = rows->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return out;
    auto id = rows->text(0);
    if (!id) return std::unexpected(std::move(id.error()));
    out.insert(std::move(*id));
  }
}

// Marking the same message twice succeeds and changes nothing, so a repeat after a restart does no
// harm.
core::CoreResult<void> HostWorld::mark_answered(std::string_view request_id, std::string_view message_id) {
  auto added = db_.execute("INSERT OR IGNORE INTO answered (request_id, message_id) VALUES (?1, ?2)",
                           {request_id, message_id});
  if (!added) return std::unexpected(std::move(added.error()));
  return {};
}

// The record is saved as passed, so its count must already include this answer. BEGIN IMMEDIATE
// takes the write lock at once, before either write is tried.
core::CoreResult<void> HostWorld::record_answer(const BotRecord& record, std::string_view message_id) {
  if (auto begun = db_.exec("BEGIN IMMEDIATE"); !begun) return begun;
  auto done = mark_answered(record.request_id, message_id);
  if (done) done = save(record);
  if (done) done = db_.exec("COMMIT");
  // Also reached when COMMIT itself fails. The rollback's own result is dropped so that the caller
  // sees the error that caused it.
  if (!done) (void)db_.exec("ROLLBACK");
  return done;
}

core::CoreResult<std::map<std::string, std::int64_t>> HostWorld::relay_acks(std::string_view request_id) {
  auto rows = db_.prepare("SELECT link_id, seq FROM relay_acks WHERE request_id = ?1", {request_id});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::map<std::string, std::int64_t> out;
  for (;;) {
    auto more = rows->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return out;
    auto link = rows->text(0);
    if (!link) return std::unexpected(std::move(link.error()));
    auto seq = rows->integer(1);
    if (!seq) return std::unexpected(std::move(seq.error()));
    out.emplace(std::move(*link), *seq);
  }
}

core::CoreResult<void> HostWorld::keep_relay_ack(std::string_view request_id, std::string_view link_id,
                                                 std::int64_t seq) {
  // The number only rises: with 7 kept, a late 5 leaves 7 and a 9 makes it 9. In the update, the
  // bare seq is the value already in the row.
  auto kept = db_.execute(
      "INSERT INTO relay_acks (request_id, link_id, seq) VALUES (?1, ?2, ?3)"
      " ON CONFLICT(request_id, link_id) DO UPDATE SET seq = max(seq, ?3)",
      {request_id, link_id, seq});
  if (!kept) return std::unexpected(std::move(kept.error()));
  return {};
}

core::CoreResult<void> HostWorld::drop_relay_acks(std::string_view request_id,
                                                  const std::map<std::string, std::int64_t>& told) {
  for (const auto& [link, seq] : told) {
    // If the relay was told 7 and the row still says 7, it goes; if 9 was kept meanwhile, the row
    // stays to be confirmed later. A failure partway leaves the remaining links in place, and
    // calling again with the same map is harmless.
    auto dropped = db_.execute("DELETE FROM relay_acks WHERE request_id = ?1 AND link_id = ?2 AND seq <= ?3",
                               {request_id, std::string_view(link), seq});
    if (!dropped) return std::unexpected(std::move(dropped.error()));
  }
  return {};
}

}  // namespace venlox::bothost
