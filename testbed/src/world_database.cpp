// The world kept in DIR/world.db (see world_store.hpp): sections, envelope rows and the
// history copies' held chunks, what was last written of them, and the one-time import of an
// older world.json.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ranges>
#include <set>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "venlox/api/wire_record.hpp"
#include "venlox/testbed/envelope_log.hpp"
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
CREATE TABLE IF NOT EXISTS world_transfer_chunks (
  transfer_id TEXT NOT NULL,
  idx INTEGER NOT NULL,
  sealed TEXT NOT NULL,
  PRIMARY KEY (transfer_id, idx)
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

// A held chunk never changes at its index (other bytes there are refused) and goes when it is
// acknowledged: its row is written once and deleted once, so the transfers' section, which
// changes with nearly every call, is kept without the megabytes of the chunks it holds.
using HeldChunkIndexes = std::map<std::string, std::set<std::uint32_t>>;

HeldChunkIndexes held_chunk_indexes(const DsWorld& world) {
  HeldChunkIndexes held;
  for (const auto& [id, transfer] : world.history_transfers) {
    auto& indexes = held[id];
    for (const auto& chunk : transfer.chunks) indexes.insert(chunk.idx);
  }
  return held;
}

// A transfer's record with every field but its held chunks, built without copying them (up
// to eight chunks of a megabyte each, on every request while a copy runs). The binding names
// every member, so a field added to the record does not compile here until it is carried over.
DsHistoryTransfer without_chunks(const DsHistoryTransfer& transfer) {
  const auto& [transfer_id, user_id, src_device_id, dst_device_id, via, state, req, req_sig, acc, acc_sig,
               acked_through, stored_through, chunks, created_at, expires_at] = transfer;
  (void)chunks;
  return DsHistoryTransfer{.transfer_id = transfer_id,
                           .user_id = user_id,
                           .src_device_id = src_device_id,
                           .dst_device_id = dst_device_id,
                           .via = via,
                           .state = state,
                           .req = req,
                           .req_sig = req_sig,
                           .acc = acc,
                           .acc_sig = acc_sig,
                           .acked_through = acked_through,
                           .stored_through = stored_through,
                           .chunks = {},
                           .created_at = created_at,
                           .expires_at = expires_at};
}

// The section rows' document: the world's sections, each transfer with its chunks left to
// their rows.
ordered_json section_document(const DsWorld& world, SectionNames left_out) {
  left_out.insert("history_transfers");
  ordered_json document = world_sections_json(world, left_out);
  ordered_json transfers = ordered_json::array();
  for (const auto& transfer : world.history_transfers | std::views::values) {
    transfers.push_back(api::to_wire_json(without_chunks(transfer)));
  }
  document["history_transfers"] = std::move(transfers);
  return document;
}

}  // namespace

std::expected<SqliteDb, std::string> open_world_db(const std::filesystem::path& file) {
  // Owner-only, as every kept file of the testbed: made so before SQLite opens it, which then
  // gives its -wal and -shm files the same mode. An empty file is an empty database.
  if (const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  auto connection = SqliteDb::open(file);
  if (!connection) return connection;
  // WAL: a commit appends to the log, readers beside the testbed do not block it. OFF: a
  // commit is in the log (the system's page cache) before the answer leaves, so a stopped or
  // killed testbed finds it at its next start; only the system going down could lose or
  // damage what it holds, and a stand-in has no world to keep across that (a damaged file is
  // moved aside at the next start). Waiting for the disk on every request made a replay of
  // many messages wait on the disk once per message, and the log's copy into the database
  // every thousand pages waiting for it did the same every few dozen messages.
  for (const char* step : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=OFF", kWorldTables}) {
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

std::expected<std::uint32_t, std::string> chunk_index_of(const std::string& text) {
  std::uint32_t index = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
  if (error != std::errc() || end != text.data() + text.size()) return std::unexpected("a held chunk's index is " + text);
  return index;
}

// Puts the held chunks back into their transfers in index order. A section an older testbed
// wrote may still hold a transfer's chunks itself; those stay, and a row at an index the
// section already holds is the same chunk.
std::optional<std::string> read_held_chunks(SqliteDb& connection, DsWorld& world) {
  auto chunks = connection.query(
      "SELECT transfer_id, CAST(idx AS TEXT), sealed FROM world_transfer_chunks ORDER BY transfer_id, idx");
  if (!chunks) return chunks.error();
  while (true) {
    auto row = chunks->step();
    if (!row) return row.error();
    if (!*row) break;
    auto transfer_id = chunks->text(0);
    auto index_text = chunks->text(1);
    auto sealed = chunks->text(2);
    if (!transfer_id || !index_text || !sealed) return std::string("a held chunk's row is not text");
    auto index = chunk_index_of(*index_text);
    if (!index) return index.error();
    auto transfer = world.history_transfers.find(*transfer_id);
    if (transfer == world.history_transfers.end())
      return fmt::format("the held chunk {} belongs to no transfer ({})", *index, *transfer_id);
    auto& held = transfer->second.chunks;
    const auto place = std::lower_bound(held.begin(), held.end(), *index,
                                        [](const DsHeldChunk& chunk, std::uint32_t wanted) { return chunk.idx < wanted; });
    if (place != held.end() && place->idx == *index) continue;
    held.insert(place, DsHeldChunk{.idx = *index, .sealed = std::move(*sealed)});
  }
  return std::nullopt;
}

// The indexes of the held chunks the rows hold.
std::expected<HeldChunkIndexes, std::string> read_held_chunk_indexes(SqliteDb& connection) {
  HeldChunkIndexes held;
  auto chunks = connection.query("SELECT transfer_id, CAST(idx AS TEXT) FROM world_transfer_chunks");
  if (!chunks) return std::unexpected(chunks.error());
  while (true) {
    auto row = chunks->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto transfer_id = chunks->text(0);
    auto index_text = chunks->text(1);
    if (!transfer_id || !index_text) return std::unexpected(std::string("a held chunk's row is not text"));
    auto index = chunk_index_of(*index_text);
    if (!index) return std::unexpected(index.error());
    held[*transfer_id].insert(*index);
  }
  return held;
}

// The world the sections, envelope rows and held chunk rows make.
std::expected<DsWorld, std::string> world_of_rows(SqliteDb& connection, ordered_json sections) {
  auto world = world_from_json(nlohmann::json(std::move(sections)));
  if (!world) return world;
  if (auto error = read_world_envelopes(connection, *world)) return std::unexpected(*error);
  if (auto error = read_held_chunks(connection, *world)) return std::unexpected(*error);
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
  HeldChunkIndexes held_chunks;
  // The largest sections also as records: comparing records is far cheaper than writing
  // their text out again on every request only to find it unchanged.
  std::optional<decltype(DsWorld::accounts)> accounts;
  std::optional<decltype(DsWorld::devices)> devices;
  std::optional<decltype(DsWorld::key_packages)> key_packages;
  std::optional<decltype(DsWorld::conversations)> conversations;
  // A save failed since the last one that wrote everything that differed: the next save
  // compares the whole world again, whatever the request changed.
  bool behind = false;

  // The large sections that are as last written.
  SectionNames unchanged_records(const DsWorld& world) const {
    SectionNames same;
    if (accounts && *accounts == world.accounts) same.insert("accounts");
    if (devices && *devices == world.devices) same.insert("devices");
    if (key_packages && *key_packages == world.key_packages) same.insert("key_packages");
    if (conversations && *conversations == world.conversations) same.insert("conversations");
    return same;
  }
  void copy_records(const DsWorld& world, const SectionNames& unchanged) {
    if (!unchanged.contains("accounts")) accounts = world.accounts;
    if (!unchanged.contains("devices")) devices = world.devices;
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
    held_chunks.clear();
    accounts.reset();
    devices.reset();
    key_packages.reset();
    conversations.reset();
  }
  // Takes the world as what the database holds, with the held chunks its rows hold (a section
  // of an older testbed may hold others, which are written to rows with the next change).
  void remember(const DsWorld& world, HeldChunkIndexes chunk_rows) {
    held_chunks = std::move(chunk_rows);
    sections.clear();
    const ordered_json document = section_document(world, {});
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

using SectionTexts = std::vector<std::pair<std::string, std::string>>;

// The sections of `document` whose text differs from the kept one, each with its new text.
SectionTexts changed_section_texts(const std::map<std::string, std::string>& kept, const ordered_json& document) {
  SectionTexts changed;
  for (const auto& [name, value] : document.items()) {
    std::string text = stored_text(value);
    auto found = kept.find(name);
    if (found == kept.end() || found->second != text) changed.emplace_back(name, std::move(text));
  }
  return changed;
}

std::expected<void, std::string> write_sections(SqliteDb& connection, const SectionTexts& sections) {
  for (const auto& [name, text] : sections) {
    auto done = connection.execute("INSERT OR REPLACE INTO world_sections (name, body) VALUES (?, ?)",
                                   {std::string_view(name), std::string_view(text)});
    if (!done) return std::unexpected(done.error());
  }
  return {};
}

// An envelope row's text: the envelope's record as `stored_text` writes it. Its ciphertext is
// most of it and, as every post's is checked to be, lower-case hex: a text the writer puts
// between quotes unchanged, so it is put there directly rather than run through the
// writer's character escaping (the record is written with an empty one, which is then
// filled in). A ciphertext of any other form is written by the writer.
std::string envelope_row_text(const DsEnvelope& envelope) {
  if (!is_lower_hex(envelope.ciphertext)) return stored_text(api::to_wire_json(envelope));
  DsEnvelope shell = envelope;
  shell.ciphertext.clear();
  std::string text = stored_text(api::to_wire_json(shell));
  // Quotes inside a written text are escaped, so only the member itself reads like this.
  constexpr std::string_view kEmptyCiphertext = "\"ciphertext\":\"\"";
  const std::size_t at = text.find(kEmptyCiphertext);
  if (at == std::string::npos) return stored_text(api::to_wire_json(envelope));
  text.insert(at + kEmptyCiphertext.size() - 1, envelope.ciphertext);
  return text;
}

// One log's removed and added envelope rows, each added one with who posted it.
std::expected<void, std::string> write_log_change(SqliteDb& connection, const DsWorld& world, const std::string& id,
                                                  const LogChange& change) {
  for (const auto& key : change.removed) {
    auto done = connection.execute(
        "DELETE FROM world_envelopes WHERE conversation_id = ? AND seq = ? AND arrival = ? AND id = ?",
        {std::string_view(id), as_column(key.seq), as_column(key.arrival), std::string_view(key.id)});
    if (!done) return std::unexpected(done.error());
  }
  for (const DsEnvelope* envelope : change.added) {
    const auto poster = world.envelope_posters.find(envelope->id);
    const std::string body = envelope_row_text(*envelope);
    const SqliteValue poster_value =
        poster == world.envelope_posters.end() ? SqliteValue(nullptr) : SqliteValue(std::string_view(poster->second));
    auto done = connection.execute(
        "INSERT OR REPLACE INTO world_envelopes (conversation_id, seq, arrival, id, poster, body) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {std::string_view(id), as_column(envelope->seq), as_column(envelope->arrival), std::string_view(envelope->id),
         poster_value, std::string_view(body)});
    if (!done) return std::unexpected(done.error());
  }
  return {};
}

// The kept keys of a log once its change is written.
void remember_log_change(std::vector<EnvelopeKey>& keys, const DsEnvelopeLog& log, const LogChange& change) {
  if (change.appended_only) {
    for (const DsEnvelope* envelope : change.added) keys.push_back(envelope_key_of(*envelope));
    return;
  }
  keys.clear();
  for (const auto& envelope : log.envelopes) keys.push_back(envelope_key_of(envelope));
}

// Runs `write` in one transaction, rolled back when it fails.
template <class Write>
std::expected<void, std::string> in_transaction(SqliteDb& connection, Write write) {
  if (auto begun = connection.exec("BEGIN IMMEDIATE"); !begun) return begun;
  auto written = write();
  if (written) written = connection.exec("COMMIT");
  if (!written) (void)connection.exec("ROLLBACK");
  return written;
}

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
  auto chunk_rows = read_held_chunk_indexes(*kept_->db);
  if (!chunk_rows) return start_afresh("read", chunk_rows.error());
  out.world = std::move(*world);
  kept_->remember(out.world, std::move(*chunk_rows));
  return out;
}

std::expected<void, std::string> WorldStore::save_if_changed(const DsWorld& world) {
  auto saved = save_all_changes(world);
  kept_->behind = !saved;
  return saved;
}

std::expected<void, std::string> WorldStore::save_all_changes(const DsWorld& world) {
  Kept& kept = *kept_;
  if (auto opened = kept.open(file()); !opened) return opened;

  const SectionNames unchanged = kept.unchanged_records(world);
  SectionNames present = unchanged;
  const ordered_json document = section_document(world, unchanged);
  for (const auto& [name, value] : document.items()) present.insert(name);
  SectionTexts changed_sections = changed_section_texts(kept.sections, document);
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
  HeldChunkIndexes held_now = held_chunk_indexes(world);
  std::vector<std::pair<const std::string*, const DsHeldChunk*>> added_chunks;
  std::vector<std::pair<std::string, std::uint32_t>> dropped_chunks;
  static const std::set<std::uint32_t> kNoChunks;
  for (const auto& [id, transfer] : world.history_transfers) {
    const auto found = kept.held_chunks.find(id);
    const auto& kept_indexes = found == kept.held_chunks.end() ? kNoChunks : found->second;
    for (const auto& chunk : transfer.chunks) {
      if (!kept_indexes.contains(chunk.idx)) added_chunks.emplace_back(&id, &chunk);
    }
  }
  for (const auto& [id, indexes] : kept.held_chunks) {
    const auto now = held_now.find(id);
    for (const std::uint32_t index : indexes) {
      if (now == held_now.end() || !now->second.contains(index)) dropped_chunks.emplace_back(id, index);
    }
  }
  if (changed_sections.empty() && gone_sections.empty() && changed_logs.empty() && gone_logs.empty() &&
      added_chunks.empty() && dropped_chunks.empty())
    return {};

  SqliteDb& connection = *kept.db;
  auto written = in_transaction(connection, [&]() -> std::expected<void, std::string> {
    if (auto done = write_sections(connection, changed_sections); !done) return done;
    for (const auto& name : gone_sections) {
      auto done = connection.execute("DELETE FROM world_sections WHERE name = ?", {std::string_view(name)});
      if (!done) return std::unexpected(done.error());
    }
    for (const auto& id : gone_logs) {
      auto done = connection.execute("DELETE FROM world_envelopes WHERE conversation_id = ?", {std::string_view(id)});
      if (!done) return std::unexpected(done.error());
    }
    for (const auto& [id, change] : changed_logs) {
      if (auto done = write_log_change(connection, world, id, change); !done) return done;
    }
    for (const auto& [id, index] : dropped_chunks) {
      auto done = connection.execute("DELETE FROM world_transfer_chunks WHERE transfer_id = ? AND idx = ?",
                                     {std::string_view(id), static_cast<std::int64_t>(index)});
      if (!done) return std::unexpected(done.error());
    }
    for (const auto& [id, chunk] : added_chunks) {
      auto done = connection.execute("INSERT OR REPLACE INTO world_transfer_chunks (transfer_id, idx, sealed) VALUES (?, ?, ?)",
                                     {std::string_view(*id), static_cast<std::int64_t>(chunk->idx),
                                      std::string_view(chunk->sealed)});
      if (!done) return std::unexpected(done.error());
    }
    return {};
  });
  if (!written) return written;

  for (auto& [name, text] : changed_sections) kept.sections[name] = std::move(text);
  kept.copy_records(world, unchanged);
  for (const auto& name : gone_sections) kept.sections.erase(name);
  for (const auto& id : gone_logs) kept.envelopes.erase(id);
  kept.held_chunks = std::move(held_now);
  for (const auto& [id, change] : changed_logs) remember_log_change(kept.envelopes[id], world.envelope_logs.at(id), change);
  return {};
}

std::expected<void, std::string> WorldStore::save_envelope_post(const DsWorld& world,
                                                                const std::string& conversation_id) {
  Kept& kept = *kept_;
  const auto log = world.envelope_logs.find(conversation_id);
  if (kept.behind || kept.sections.empty() || log == world.envelope_logs.end()) return save_if_changed(world);
  auto& kept_keys = kept.envelopes[conversation_id];
  LogChange change = compare_log(kept_keys, log->second.envelopes);
  if (!change.appended_only) return save_if_changed(world);
  if (auto opened = kept.open(file()); !opened) {
    kept.behind = true;
    return opened;
  }
  SectionTexts changed_sections = changed_section_texts(kept.sections, envelope_post_sections_json(world));
  if (changed_sections.empty() && change.added.empty()) return {};

  SqliteDb& connection = *kept.db;
  auto written = in_transaction(connection, [&]() -> std::expected<void, std::string> {
    if (auto done = write_sections(connection, changed_sections); !done) return done;
    return write_log_change(connection, world, conversation_id, change);
  });
  if (!written) {
    kept.behind = true;
    return written;
  }
  for (auto& [name, text] : changed_sections) kept.sections[name] = std::move(text);
  remember_log_change(kept_keys, log->second, change);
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
