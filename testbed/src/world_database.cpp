// The world kept in DIR/world.db (see world_store.hpp): sections and envelope rows, what was
// last written of them, and the one-time import of an older world.json.
#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "venlox/api/wire_record.hpp"
#include "venlox/testbed/startup.hpp"
#include "venlox/testbed/world_store.hpp"
#include "world_sqlite.hpp"

namespace venlox::testbed {

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr const char* kWorldTables = R"sql(
CREATE TABLE IF NOT EXISTS world_sections (
  name TEXT PRIMARY KEY,
  body TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS world_envelopes (
  conversation_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  arrival INTEGER NOT NULL,
  id TEXT NOT NULL,
  poster TEXT,
  body TEXT NOT NULL,
  PRIMARY KEY (conversation_id, seq, arrival, id)
) WITHOUT ROWID;
)sql";

// A stored envelope is added or removed, never changed in place (an edit's new post replaces
// its earlier one under a new seq), so these three tell which rows a log has.
struct EnvelopeKey {
  std::uint64_t seq = 0;
  std::uint64_t arrival = 0;
  std::string id;
  friend auto operator<=>(const EnvelopeKey&, const EnvelopeKey&) = default;
};

EnvelopeKey envelope_key_of(const DsEnvelope& envelope) { return {envelope.seq, envelope.arrival, envelope.id}; }

bool same_key(const EnvelopeKey& key, const DsEnvelope& envelope) {
  return key.seq == envelope.seq && key.arrival == envelope.arrival && key.id == envelope.id;
}

// Texts taken from requests may be malformed UTF-8; replace rather than fail.
std::string stored_text(const ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::expected<SqliteDb, std::string> open_world_db(const std::filesystem::path& file) {
  // Owner-only, as every kept file of the testbed: made so before SQLite opens it, which then
  // gives its -wal and -shm files the same mode. An empty file is an empty database.
  if (const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  auto connection = SqliteDb::open(file);
  if (!connection) return connection;
  // WAL: a commit appends to the log, readers beside the testbed do not block it; FULL:
  // a commit is flushed to disk before it returns, as the whole-file write was.
  for (const char* step : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", kWorldTables}) {
    if (auto done = connection->exec(step); !done) return std::unexpected(done.error());
  }
  return std::move(*connection);
}

namespace {

// The document the section rows make (each log with its head only); empty when nothing was
// ever written.
std::expected<ordered_json, std::string> read_world_sections(SqliteDb& connection) {
  ordered_json document = ordered_json::object();
  auto sections = connection.query("SELECT name, body FROM world_sections");
  if (!sections) return std::unexpected(sections.error());
  while (true) {
    auto row = sections->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto name = sections->text(0);
    auto body = sections->text(1);
    if (!name || !body) return std::unexpected(std::string("a world section is not text"));
    auto value = ordered_json::parse(*body, nullptr, false);
    if (value.is_discarded()) return std::unexpected(fmt::format("the world section \"{}\" is not JSON", *name));
    document[*name] = std::move(value);
  }
  return document;
}

// Puts the envelope rows back into their logs, in seq order, with who posted each. Each row
// is read straight into its record: a large log is read once, not through a document.
std::optional<std::string> read_world_envelopes(SqliteDb& connection, DsWorld& world) {
  auto envelopes = connection.query(
      "SELECT conversation_id, id, poster, body FROM world_envelopes ORDER BY conversation_id, seq, arrival");
  if (!envelopes) return envelopes.error();
  while (true) {
    auto row = envelopes->step();
    if (!row) return row.error();
    if (!*row) break;
    auto conversation = envelopes->text(0);
    auto id = envelopes->text(1);
    auto poster = envelopes->optional_text(2);
    auto body = envelopes->text(3);
    if (!conversation || !id || !poster || !body) return std::string("an envelope row is not text");
    auto log = world.envelope_logs.find(*conversation);
    if (log == world.envelope_logs.end()) return fmt::format("the envelope {} belongs to no log ({})", *id, *conversation);
    auto envelope = api::read_wire_text<DsEnvelope>(*body);
    if (!envelope) return fmt::format("the envelope {}: {}", *id, envelope.error().text());
    log->second.envelopes.push_back(std::move(*envelope));
    if (*poster) world.envelope_posters[*id] = std::move(**poster);
  }
  return std::nullopt;
}

// The world the sections and envelope rows make.
std::expected<DsWorld, std::string> world_of_rows(SqliteDb& connection, ordered_json sections) {
  auto world = world_from_json(nlohmann::json(std::move(sections)));
  if (!world) return world;
  if (auto error = read_world_envelopes(connection, *world)) return std::unexpected(*error);
  return world;
}

std::expected<DsWorld, std::string> read_world_db(SqliteDb& connection) {
  auto sections = read_world_sections(connection);
  if (!sections) return std::unexpected(sections.error());
  if (sections->empty()) return DsWorld{};
  return world_of_rows(connection, std::move(*sections));
}

// Moves the database and its WAL files aside together; the name the database got.
std::expected<std::filesystem::path, std::string> move_world_db_aside(const std::filesystem::path& file) {
  auto aside = move_aside(file);
  if (!aside) return aside;
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::path companion = file;
    companion += suffix;
    std::error_code ignored;
    if (!std::filesystem::exists(companion, ignored)) continue;
    std::filesystem::path moved = *aside;
    moved += suffix;
    std::filesystem::rename(companion, moved, ignored);
  }
  return aside;
}

}  // namespace

struct WorldStore::Kept {
  std::optional<SqliteDb> db;
  // What the database holds, as last written: each section's text, each log's envelopes.
  std::map<std::string, std::string> sections;
  std::map<std::string, std::vector<EnvelopeKey>> envelopes;
  // The largest sections also as records: comparing records is far cheaper than writing
  // their text out again on every request only to find it unchanged.
  std::optional<decltype(DsWorld::accounts)> accounts;
  std::optional<decltype(DsWorld::key_packages)> key_packages;
  std::optional<decltype(DsWorld::conversations)> conversations;

  // The large sections that are as last written.
  SectionNames unchanged_records(const DsWorld& world) const {
    SectionNames same;
    if (accounts && *accounts == world.accounts) same.insert("accounts");
    if (key_packages && *key_packages == world.key_packages) same.insert("key_packages");
    if (conversations && *conversations == world.conversations) same.insert("conversations");
    return same;
  }
  void copy_records(const DsWorld& world, const SectionNames& unchanged) {
    if (!unchanged.contains("accounts")) accounts = world.accounts;
    if (!unchanged.contains("key_packages")) key_packages = world.key_packages;
    if (!unchanged.contains("conversations")) conversations = world.conversations;
  }

  std::expected<void, std::string> open(const std::filesystem::path& file) {
    if (db) return {};
    auto connection = open_world_db(file);
    if (!connection) return std::unexpected(connection.error());
    db = std::move(*connection);
    return {};
  }

  void forget() {
    sections.clear();
    envelopes.clear();
    accounts.reset();
    key_packages.reset();
    conversations.reset();
  }
  // Takes the world as what the database holds.
  void remember(const DsWorld& world) {
    sections.clear();
    const ordered_json document = world_sections_json(world);
    for (const auto& [name, value] : document.items()) sections[name] = stored_text(value);
    copy_records(world, {});
    envelopes.clear();
    for (const auto& [id, log] : world.envelope_logs) {
      auto& keys = envelopes[id];
      for (const auto& envelope : log.envelopes) keys.push_back(envelope_key_of(envelope));
    }
  }
};

namespace {

// One log's change since it was last written: rows to add and rows to remove. Logs grow at
// the end, so only what follows the common start is compared; a log that still holds the
// first and the last written envelope at their places only grew (see EnvelopeLogMark), and
// is not compared envelope by envelope on every request.
struct LogChange {
  std::vector<const DsEnvelope*> added;
  std::vector<EnvelopeKey> removed;
  bool appended_only = true;
};

LogChange compare_log(const std::vector<EnvelopeKey>& kept, const std::vector<DsEnvelope>& now) {
  LogChange change;
  std::size_t common = 0;
  if (kept.size() <= now.size() &&
      (kept.empty() || (same_key(kept.front(), now.front()) && same_key(kept.back(), now[kept.size() - 1]))))
    common = kept.size();
  while (common < kept.size() && common < now.size() && same_key(kept[common], now[common])) ++common;
  if (common == kept.size()) {
    for (std::size_t i = common; i < now.size(); ++i) change.added.push_back(&now[i]);
    return change;
  }
  change.appended_only = false;
  std::set<EnvelopeKey> kept_rest(kept.begin() + static_cast<std::ptrdiff_t>(common), kept.end());
  std::set<EnvelopeKey> now_rest;
  for (std::size_t i = common; i < now.size(); ++i) {
    EnvelopeKey key = envelope_key_of(now[i]);
    if (!kept_rest.contains(key)) change.added.push_back(&now[i]);
    now_rest.insert(std::move(key));
  }
  for (const auto& key : kept_rest) {
    if (!now_rest.contains(key)) change.removed.push_back(key);
  }
  return change;
}

std::int64_t as_column(std::uint64_t value) { return static_cast<std::int64_t>(value); }

}  // namespace

WorldStore::WorldStore(std::filesystem::path state_dir) : state_dir_(std::move(state_dir)), kept_(std::make_unique<Kept>()) {}
WorldStore::~WorldStore() = default;

LoadedWorld WorldStore::start_afresh(std::string_view failed, const std::string& why) {
  LoadedWorld out;
  kept_->db.reset();
  kept_->forget();
  auto aside = move_world_db_aside(file());
  out.problem = fmt::format("{} cannot be {} ({}); {}", file().string(), failed, why,
                            aside ? "kept as " + aside->string() + ", starting with an empty world"
                                  : "nor moved aside (" + aside.error() + "); starting with an empty world");
  if (aside) out.kept_aside = *aside;
  return out;
}

LoadedWorld WorldStore::load() {
  LoadedWorld out;
  if (auto opened = kept_->open(file()); !opened) return start_afresh("opened", opened.error());
  auto read = read_world_sections(*kept_->db);
  if (read && read->empty()) {
    // Nothing kept yet: an older testbed's file, when there is one, is moved in once.
    const std::filesystem::path old_file = state_dir_ / "world.json";
    LoadedWorld old = load_world(old_file);
    kept_->forget();  // the database holds nothing yet
    if (old.problem) return old;
    std::error_code missing;
    if (!std::filesystem::exists(old_file, missing)) return out;
    if (auto saved = save_if_changed(old.world); !saved) {
      old.problem = fmt::format("{} could not be moved into {} ({}); it stays for the next start", old_file.string(),
                                file().string(), saved.error());
      return old;
    }
    std::filesystem::path imported = old_file;
    imported += ".imported";
    std::error_code ignored;
    std::filesystem::rename(old_file, imported, ignored);
    return old;
  }
  std::expected<DsWorld, std::string> world =
      read ? world_of_rows(*kept_->db, std::move(*read)) : std::unexpected(read.error());
  if (!world) return start_afresh("read", world.error());
  out.world = std::move(*world);
  kept_->remember(out.world);
  return out;
}

std::expected<void, std::string> WorldStore::save_if_changed(const DsWorld& world) {
  Kept& kept = *kept_;
  if (auto opened = kept.open(file()); !opened) return opened;

  std::vector<std::pair<std::string, std::string>> changed_sections;
  const SectionNames unchanged = kept.unchanged_records(world);
  SectionNames present = unchanged;
  const ordered_json document = world_sections_json(world, unchanged);
  for (const auto& [name, value] : document.items()) {
    present.insert(name);
    std::string text = stored_text(value);
    auto found = kept.sections.find(name);
    if (found == kept.sections.end() || found->second != text) changed_sections.emplace_back(name, std::move(text));
  }
  std::vector<std::string> gone_sections;
  for (const auto& [name, text] : kept.sections) {
    if (!present.contains(name)) gone_sections.push_back(name);
  }
  std::map<std::string, LogChange> changed_logs;
  static const std::vector<EnvelopeKey> kNoRows;
  for (const auto& [id, log] : world.envelope_logs) {
    auto found = kept.envelopes.find(id);
    LogChange change = compare_log(found == kept.envelopes.end() ? kNoRows : found->second, log.envelopes);
    if (!change.added.empty() || !change.removed.empty()) changed_logs.emplace(id, std::move(change));
  }
  std::vector<std::string> gone_logs;
  for (const auto& [id, keys] : kept.envelopes) {
    if (!world.envelope_logs.contains(id)) gone_logs.push_back(id);
  }
  if (changed_sections.empty() && gone_sections.empty() && changed_logs.empty() && gone_logs.empty()) return {};

  SqliteDb& connection = *kept.db;
  if (auto begun = connection.exec("BEGIN IMMEDIATE"); !begun) return begun;
  auto write = [&]() -> std::expected<void, std::string> {
    for (const auto& [name, text] : changed_sections) {
      auto done = connection.execute("INSERT OR REPLACE INTO world_sections (name, body) VALUES (?, ?)",
                                     {std::string_view(name), std::string_view(text)});
      if (!done) return std::unexpected(done.error());
    }
    for (const auto& name : gone_sections) {
      auto done = connection.execute("DELETE FROM world_sections WHERE name = ?", {std::string_view(name)});
      if (!done) return std::unexpected(done.error());
    }
    for (const auto& id : gone_logs) {
      auto done = connection.execute("DELETE FROM world_envelopes WHERE conversation_id = ?", {std::string_view(id)});
      if (!done) return std::unexpected(done.error());
    }
    for (const auto& [id, change] : changed_logs) {
      for (const auto& key : change.removed) {
        auto done = connection.execute(
            "DELETE FROM world_envelopes WHERE conversation_id = ? AND seq = ? AND arrival = ? AND id = ?",
            {std::string_view(id), as_column(key.seq), as_column(key.arrival), std::string_view(key.id)});
        if (!done) return std::unexpected(done.error());
      }
      for (const DsEnvelope* envelope : change.added) {
        const auto poster = world.envelope_posters.find(envelope->id);
        const std::string body = stored_text(api::to_wire_json(*envelope));
        const SqliteValue poster_value = poster == world.envelope_posters.end()
                                              ? SqliteValue(nullptr)
                                              : SqliteValue(std::string_view(poster->second));
        auto done = connection.execute(
            "INSERT OR REPLACE INTO world_envelopes (conversation_id, seq, arrival, id, poster, body) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            {std::string_view(id), as_column(envelope->seq), as_column(envelope->arrival),
             std::string_view(envelope->id), poster_value, std::string_view(body)});
        if (!done) return std::unexpected(done.error());
      }
    }
    return connection.exec("COMMIT");
  };
  if (auto written = write(); !written) {
    (void)connection.exec("ROLLBACK");
    return written;
  }

  for (auto& [name, text] : changed_sections) kept.sections[name] = std::move(text);
  kept.copy_records(world, unchanged);
  for (const auto& name : gone_sections) kept.sections.erase(name);
  for (const auto& id : gone_logs) kept.envelopes.erase(id);
  for (const auto& [id, change] : changed_logs) {
    auto& keys = kept.envelopes[id];
    if (change.appended_only) {
      for (const DsEnvelope* envelope : change.added) keys.push_back(envelope_key_of(*envelope));
      continue;
    }
    keys.clear();
    for (const auto& envelope : world.envelope_logs.at(id).envelopes) keys.push_back(envelope_key_of(envelope));
  }
  return {};
}

LoadedWorld read_kept_world(const std::filesystem::path& state_dir) {
  LoadedWorld out;
  const std::filesystem::path file = state_dir / "world.db";
  std::error_code missing;
  if (!std::filesystem::exists(file, missing)) return out;
  auto connection = open_world_db(file);
  if (!connection) {
    out.problem = connection.error();
    return out;
  }
  auto world = read_world_db(*connection);
  if (!world) {
    out.problem = world.error();
    return out;
  }
  out.world = std::move(*world);
  return out;
}

}  // namespace venlox::testbed
