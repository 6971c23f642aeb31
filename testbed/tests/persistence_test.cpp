// The testbed's world across a restart on the same state folder, its database row by row, an
// older world file taken over, a damaged world file or database, and
// the clock a test can move to reach an expiry.
#include <fstream>
#include <functional>
#include <ranges>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "signing_device.hpp"
#include "testbed_fixture.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/ds/envelope_calls.hpp"
#include "venlox/testbed/server_state.hpp"
#include "venlox/testbed/world_store.hpp"

namespace venlox::testbed {
namespace {

using namespace venlox::testbed::testing;
using nlohmann::json;

constexpr std::string_view kUser = "u-ada";
constexpr std::string_view kDevice = "d-desk";

const json kAccount = {{"user_id", kUser}, {"identity_version", 1}, {"email", "ada@example.org"}, {"username", "ada"}};

class PersistenceTest : public ::testing::Test {
 protected:
  void start() {
    testbed_.reset();  // stops the one before, as a killed and restarted testbed would be
    testbed_.emplace(state_dir_);
    testbed_->run();
  }
  std::string url(std::string_view path = {}) { return testbed_->http_url(path); }
  // The start said one thing: that <file> could not be read and was renamed
  // <file>.damaged-<time>, which still holds `contents`.
  void expect_one_warning_and_kept_aside(const std::string& file, const std::string& contents) {
    ASSERT_EQ(testbed_->server().warnings().size(), 1u);
    const std::string& warning = testbed_->server().warnings()[0];
    EXPECT_NE(warning.find(file), std::string::npos) << warning;
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(state_dir_)) {
      if (entry.path().filename().string().starts_with(file + ".damaged-")) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(warning.find(aside[0].string()), std::string::npos) << warning;
    std::stringstream kept;
    kept << std::ifstream(aside[0]).rdbuf();
    EXPECT_EQ(kept.str(), contents);
  }
  HttpResult account_status(std::int64_t timestamp) {
    return http_call(device_.call(url(), "/v1/read/account-status", json::object(), timestamp));
  }

  TempDir dir_;
  std::filesystem::path state_dir_ = dir_.path() / "state";
  SigningDevice device_{std::string(kUser), std::string(kDevice)};
  std::optional<InProcessTestbed> testbed_;
};

// The answer is written from the typed record: every seeded field comes back, and the
// optional ones the seed left out come back as null.
void expect_seeded_account(const json& account) {
  ASSERT_TRUE(account.is_object()) << account.dump();
  for (const auto& [key, value] : kAccount.items()) EXPECT_EQ(account[key], value) << key;
  for (const auto& [key, value] : account.items()) {
    if (!kAccount.contains(key)) { EXPECT_TRUE(value.is_null()) << key << ": " << value.dump(); }
  }
}

TEST_F(PersistenceTest, RestartKeepsAccountsDevicesPortsAndTheRequestLog) {
  start();
  const auto https_port = testbed_->server().https_port();
  const auto http_port = testbed_->server().http_port();
  ASSERT_EQ(post_json(url("/_test/ds/seed"), {{"users", {{{"id", kUser}, {"username", "ada"}}}},
                                              {"accounts", {kAccount}},
                                              {"devices", {device_.seed_record()}},
                                              {"sessions", {{"tok-1", kUser}}}})
                .status,
            200);
  // A device that reaches the world through an endpoint, not the seed.
  const auto registered = http_call({.method = "POST",
                                     .url = url("/v1/auth/register-device"),
                                     .body = json({{"device_id", "d-laptop"}, {"device_name", "Laptop"}}).dump(),
                                     .headers = {"X-Venlox-Session: tok-1"}});
  ASSERT_EQ(registered.status, 204) << registered.body;
  expect_seeded_account(account_status(unix_now()).json()["account"]);

  start();
  EXPECT_EQ(testbed_->server().https_port(), https_port);
  EXPECT_EQ(testbed_->server().http_port(), http_port);
  EXPECT_TRUE(testbed_->server().warnings().empty());
  const auto after = account_status(unix_now());
  ASSERT_EQ(after.status, 200) << after.body;
  expect_seeded_account(after.json()["account"]);
  const auto revoked = http_call(device_.call(url(), "/v1/devices/revoke", {{"device_id", "d-laptop"}}, unix_now()));
  EXPECT_EQ(revoked.json(), json({{"status", "ok"}, {"device_name", "Laptop"}})) << revoked.body;
  EXPECT_EQ(get(url("/_test/ds/writes")).json()["device_revocations"].size(), 1u);

  // The log goes on from the first run: its entries are still there and seq keeps counting.
  json paths = json::array();
  std::uint64_t last_seq = 0;
  for (const auto& entry : get(url("/_test/requests")).json()) {
    paths.push_back(entry["path"]);
    EXPECT_GT(entry["seq"].get<std::uint64_t>(), last_seq);
    last_seq = entry["seq"];
  }
  EXPECT_EQ(paths[0], "/_test/ds/seed");
  EXPECT_EQ(paths[1], "/v1/auth/register-device");
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/v1/devices/revoke"), paths.end());

  // A reset world stays reset.
  ASSERT_EQ(post_json(url("/_test/ds/reset"), json::object()).status, 200);
  start();
  EXPECT_EQ(account_status(unix_now()).status, 401);
}

// Counts the commits other connections made to the kept world: PRAGMA data_version of a
// connection of its own changes exactly when another one committed.
class CommitWatch {
 public:
  explicit CommitWatch(const std::filesystem::path& state_dir) {
    auto opened = core::db::Connection::open(state_dir / "world.db");
    if (opened) connection_.emplace(std::move(*opened));
    last_ = version();
  }
  // Whether anything was committed since the last call (or since the watch began).
  bool committed() {
    const std::int64_t now = version();
    const bool changed = now != last_;
    last_ = now;
    return changed;
  }

 private:
  std::int64_t version() {
    if (!connection_) return -1;
    auto read = connection_->query_optional_integer("PRAGMA data_version");
    return read && *read ? **read : -1;
  }
  std::optional<core::db::Connection> connection_;
  std::int64_t last_ = -1;
};

TEST_F(PersistenceTest, ReadsLeaveTheKeptWorldAloneAndAChangeIsWrittenBeforeItsAnswer) {
  start();
  ASSERT_EQ(post_json(url("/_test/ds/seed"), {{"accounts", {kAccount}},
                                              {"devices", {device_.seed_record()}},
                                              {"sessions", {{"tok-1", kUser}}}})
                .status,
            200);
  CommitWatch watch(state_dir_);
  ASSERT_FALSE(watch.committed());

  // Reads of every kind: a signed one, one under a session token, a control, a refused one.
  EXPECT_EQ(account_status(unix_now()).status, 200);
  EXPECT_EQ(http_call(device_.call(url(), "/v1/directory/bootstrap", json::object(), unix_now())).status, 200);
  EXPECT_EQ(http_call({.method = "POST",
                       .url = url("/v1/read/account-status"),
                       .body = "{}",
                       .headers = {"X-Venlox-Session: tok-1"}})
                .status,
            200);
  EXPECT_EQ(get(url("/_test/ds/writes")).status, 200);
  EXPECT_EQ(account_status(unix_now() - 3600).status, 401);
  EXPECT_FALSE(watch.committed());

  // A signed change is on disk before its answer arrives.
  const auto revoked = http_call(device_.call(url(), "/v1/devices/revoke", {{"device_id", "d-none"}}, unix_now()));
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_TRUE(watch.committed());
  const auto saved = read_kept_world(state_dir_);
  ASSERT_FALSE(saved.problem) << *saved.problem;
  EXPECT_EQ(saved.world.device_revocations.size(), 1u);
  EXPECT_EQ(get(url("/_test/ds/world")).json()["writes"]["device_revocations"].size(), 1u)
      << "the control reads back what the folder keeps";
}

TEST_F(PersistenceTest, ACatchUpWritesTheWorldOnlyWhenItAdvancesACursor) {
  start();
  const json roster = {{{"user_id", kUser}, {"member_since", "2026-01-01T00:00:00Z"}}};
  ASSERT_EQ(post_json(url("/_test/ds/seed"), {{"accounts", {kAccount}},
                                              {"devices", {device_.seed_record()}},
                                              {"conversations", {{{"id", "c1"}, {"kind", "group"}, {"roster", roster}}}},
                                              {"envelope_logs", {{{"conversation_id", "c1"}, {"last_seq", 3},
                                                                  {"envelopes", json::array()}}}}})
                .status,
            200);
  auto catch_up = [&](std::optional<json> advance) {
    json body = {{"conversation_id", "c1"}, {"want_envelopes", true}};
    if (advance) body["advance"] = *advance;
    return http_call(device_.call(url(), "/v1/conversations/catch-up", body, unix_now()));
  };
  CommitWatch watch(state_dir_);
  const auto read = catch_up(std::nullopt);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_FALSE(watch.committed()) << "a catch-up without advances leaves the kept world as it was";

  const auto advanced = catch_up(json::array({{{"conversation_id", "c1"},
                                               {"device_id", kDevice},
                                               {"last_seq", 3},
                                               {"last_fetched_at", "2026-01-01T00:00:00Z"}}}));
  ASSERT_EQ(advanced.status, 200) << advanced.body;
  EXPECT_EQ(json::parse(advanced.body)["advanced"], 1) << advanced.body;
  EXPECT_TRUE(watch.committed()) << "the advanced cursor is on disk before its answer arrives";
  const auto saved = read_kept_world(state_dir_);
  ASSERT_FALSE(saved.problem) << *saved.problem;
  EXPECT_EQ(saved.world.device_cursors.size(), 1u);
}

TEST(WorldSaving, AnyChangeIsWrittenAndAnUnchangedWorldIsNot) {
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  ServerState state(dir.path());

  // No route says it changed the world: a change found is written, whoever made it.
  state.ds.sessions["tok-1"] = std::string(kUser);
  state.persist_world();
  auto saved = read_kept_world(dir.path());
  ASSERT_FALSE(saved.problem) << *saved.problem;
  EXPECT_EQ(saved.world.sessions, state.ds.sessions);

  // Nothing changed since: nothing is written.
  CommitWatch watch(dir.path());
  state.persist_world();
  EXPECT_FALSE(watch.committed());

  state.ds.sessions["tok-2"] = std::string(kUser);
  state.persist_world();
  EXPECT_TRUE(watch.committed());
  EXPECT_EQ(read_kept_world(dir.path()).world.sessions.size(), 2u);
}

DsEnvelope stored_envelope(const std::string& conversation, std::uint64_t seq, std::uint64_t arrival) {
  return DsEnvelope{.id = fmt::format("{}-e{}", conversation, seq), .conversation_id = conversation,
                    .ciphertext = fmt::format("{:02x}", seq), .sent_at = "2026-01-01T00:00:00Z", .kind = "message",
                    .seq = seq, .arrival = arrival, .delete_token_hash = "h"};
}

// The envelopes are kept row by row: whatever happened to a log since the last write (grown,
// an envelope taken from the middle, also with new ones behind it so the log is no shorter,
// one replaced under a new seq, the log gone), the
// database then holds exactly the log in memory, with each envelope's poster.
TEST(WorldSaving, TheKeptEnvelopesFollowEveryChangeOfTheLogs) {
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  ServerState state(dir.path());
  DsWorld& world = state.ds;
  std::uint64_t arrival = 1;
  auto post = [&](const std::string& conversation, const std::string& poster) {
    DsEnvelopeLog& log = world.envelope_logs[conversation];
    log.conversation_id = conversation;
    log.envelopes.push_back(stored_envelope(conversation, ++log.last_seq, arrival++));
    world.envelope_posters[log.envelopes.back().id] = poster;
  };
  for (int i = 0; i < 5; ++i) post("c1", "u1");
  post("c2", "u2");

  using Change = std::function<void()>;
  const std::pair<const char*, Change> changes[] = {
      {"grown", [&] { post("c1", "u2"); }},
      {"one taken from the middle", [&] { world.envelope_logs["c1"].envelopes.erase(world.envelope_logs["c1"].envelopes.begin() + 2); }},
      {"the first replaced under a new seq", [&] {
         auto& log = world.envelope_logs["c1"];
         DsEnvelope again = log.envelopes.front();
         log.envelopes.erase(log.envelopes.begin());
         again.seq = ++log.last_seq;
         again.arrival = arrival++;
         log.envelopes.push_back(again);
       }},
      {"one taken from the middle while two more arrive", [&] {
         auto& envelopes = world.envelope_logs["c1"].envelopes;
         envelopes.erase(envelopes.begin() + 1);
         post("c1", "u1");
         post("c1", "u2");
       }},
      {"the last taken and another posted in its place", [&] {
         world.envelope_logs["c1"].envelopes.pop_back();
         post("c1", "u1");
       }},
      {"a log gone", [&] { world.envelope_logs.erase("c2"); }},
      {"a log emptied", [&] { world.envelope_logs["c1"].envelopes.clear(); }},
  };
  state.persist_world();
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    change();
    state.persist_world();
    const auto kept = read_kept_world(dir.path());
    ASSERT_FALSE(kept.problem) << *kept.problem;
    EXPECT_EQ(kept.world.envelope_logs, world.envelope_logs);
    for (const auto& [id, log] : kept.world.envelope_logs) {
      for (const auto& envelope : log.envelopes) {
        EXPECT_EQ(kept.world.envelope_posters.at(envelope.id), world.envelope_posters.at(envelope.id)) << envelope.id;
      }
    }
    EXPECT_EQ(kept.world.next_arrival, world.next_arrival);
  }
}

// A post's save writes only its envelopes and the two sections a post changes; each kind of
// post leaves the database holding the logs (heads with them), the posters and the arrival
// count in memory. Before anything is kept, and when a log was changed in place too, the
// whole world is compared as by any other change.
TEST(WorldSaving, AnEnvelopePostKeepsItsRowsTheLogsHeadAndTheArrivalCount) {
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  ServerState state(dir.path());
  DsWorld& world = state.ds;
  auto post = [&](const std::string& conversation, const std::string& poster) {
    DsEnvelopeLog& log = world.envelope_logs[conversation];
    log.conversation_id = conversation;
    log.envelopes.push_back(stored_envelope(conversation, ++log.last_seq, world.next_arrival++));
    world.envelope_posters[log.envelopes.back().id] = poster;
  };
  world.sessions["tok-1"] = std::string(kUser);

  using Change = std::function<void()>;
  const std::tuple<const char*, std::string, Change> posts[] = {
      {"the first post, nothing kept yet", "c1", [&] { post("c1", "u1"); }},
      {"a post to a kept log", "c1", [&] { post("c1", "u2"); }},
      {"the first post of another log", "c2", [&] { post("c2", "u1"); }},
      {"two posts at once", "c1", [&] { post("c1", "u1"); post("c1", "u1"); }},
      {"a post to a log also changed in place", "c1", [&] {
         world.envelope_logs["c1"].envelopes.erase(world.envelope_logs["c1"].envelopes.begin());
         post("c1", "u2");
       }},
  };
  for (const auto& [what, conversation, change] : posts) {
    SCOPED_TRACE(what);
    change();
    state.persist_envelope_post(conversation);
    const auto kept = read_kept_world(dir.path());
    ASSERT_FALSE(kept.problem) << *kept.problem;
    EXPECT_EQ(kept.world.envelope_logs, world.envelope_logs);
    for (const auto& log : kept.world.envelope_logs | std::views::values) {
      for (const auto& envelope : log.envelopes) {
        EXPECT_EQ(kept.world.envelope_posters.at(envelope.id), world.envelope_posters.at(envelope.id)) << envelope.id;
      }
    }
    EXPECT_EQ(kept.world.next_arrival, world.next_arrival);
    EXPECT_EQ(kept.world.sessions, world.sessions);
  }

  // A post saved again finds nothing to write.
  CommitWatch watch(dir.path());
  state.persist_envelope_post("c1");
  EXPECT_FALSE(watch.committed());
}

// A change whose save failed (the database held by another writer) is written with the next
// save, even when that request only posted an envelope.
TEST(WorldSaving, AChangeWhoseSaveFailedIsWrittenWithTheNextPost) {
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  ServerState state(dir.path());
  state.ds.sessions["tok-1"] = std::string(kUser);
  state.persist_world();
  {
    auto writer = core::db::Connection::open(dir.path() / "world.db");
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->execute("BEGIN IMMEDIATE"));
    state.ds.sessions["tok-2"] = std::string(kUser);
    state.persist_world();
    ASSERT_TRUE(writer->execute("ROLLBACK"));
  }
  ASSERT_EQ(read_kept_world(dir.path()).world.sessions.size(), 1u) << "the save was refused";

  DsEnvelopeLog& log = state.ds.envelope_logs["c1"];
  log.conversation_id = "c1";
  log.envelopes.push_back(stored_envelope("c1", ++log.last_seq, state.ds.next_arrival++));
  state.persist_envelope_post("c1");
  const auto kept = read_kept_world(dir.path());
  ASSERT_FALSE(kept.problem) << *kept.problem;
  EXPECT_EQ(kept.world.sessions, state.ds.sessions);
  EXPECT_EQ(kept.world.envelope_logs, state.ds.envelope_logs);
}

// Each envelope's row holds its record's JSON text, byte for byte, whatever its ciphertext
// and id hold: a ciphertext of lower-case hex, one of another form, and an id that reads like
// an empty ciphertext member.
TEST(WorldSaving, AnEnvelopesRowHoldsItsRecordsText) {
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  ServerState state(dir.path());
  DsEnvelopeLog& log = state.ds.envelope_logs["c1"];
  log.conversation_id = "c1";
  const std::pair<std::string, std::string> envelopes[] = {
      {"e-hex", "0a1b2c3d4e5f"},
      {"e-text", "Not hex: \"ciphertext\":\"\" \u00e9\n"},
      {"e-\"ciphertext\":\"\"", "ff00"},
  };
  for (const auto& [id, ciphertext] : envelopes) {
    DsEnvelope envelope = stored_envelope("c1", ++log.last_seq, state.ds.next_arrival++);
    envelope.id = id;
    envelope.ciphertext = ciphertext;
    log.envelopes.push_back(envelope);
  }
  state.persist_world();
  auto connection = core::db::Connection::open(dir.path() / "world.db");
  ASSERT_TRUE(connection);
  for (const DsEnvelope& envelope : log.envelopes) {
    SCOPED_TRACE(envelope.id);
    auto row = connection->query_optional_text("SELECT body FROM world_envelopes WHERE id = ?", {std::string_view(envelope.id)});
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(**row, api::to_wire_json(envelope).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

DsHistoryTransfer held_transfer(const std::string& id, std::initializer_list<std::uint32_t> indexes) {
  DsHistoryTransfer transfer{.transfer_id = id, .user_id = std::string(kUser), .src_device_id = "d-a",
                             .dst_device_id = "d-b", .via = "link", .state = "accepted", .req = "cmVx",
                             .req_sig = "c2ln", .acc = "YWNj", .acc_sig = "c2ln", .created_at = 100, .expires_at = 200};
  for (const std::uint32_t idx : indexes) transfer.chunks.push_back({.idx = idx, .sealed = fmt::format("c2VhbGVk{:04}", idx)});
  if (!transfer.chunks.empty()) transfer.stored_through = transfer.chunks.back().idx;
  return transfer;
}

// The history copies' held chunks are kept row by row: whatever happened to the transfers
// since the last write (a chunk put, one acknowledged and dropped, only the record's times
// moved, another transfer begun, one emptied, one gone), the database then holds exactly the
// transfers in memory, and so does a testbed started again on it, which keeps following.
TEST(WorldSaving, TheKeptHeldChunksFollowEveryChangeOfTheTransfers) {
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  ServerState state(dir.path());
  auto& transfers = state.ds.history_transfers;
  transfers["t1"] = held_transfer("t1", {0, 1});
  auto acknowledge_first = [&](const std::string& id) {
    auto& transfer = transfers.at(id);
    transfer.acked_through = transfer.chunks.front().idx;
    transfer.chunks.erase(transfer.chunks.begin());
  };
  using Change = std::function<void()>;
  const std::pair<const char*, Change> changes[] = {
      {"a chunk put", [&] { transfers["t1"].chunks.push_back({.idx = 2, .sealed = "c2VhbGVkMg=="}); }},
      {"the first acknowledged", [&] { acknowledge_first("t1"); }},
      {"only the times moved", [&] { transfers["t1"].expires_at += 60; }},
      {"another transfer begun", [&] { transfers["t2"] = held_transfer("t2", {0}); }},
      {"a transfer emptied", [&] {
         acknowledge_first("t1");
         acknowledge_first("t1");
       }},
      {"a transfer gone", [&] { transfers.erase("t2"); }},
  };
  state.persist_world();
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    change();
    state.persist_world();
    const auto kept = read_kept_world(dir.path());
    ASSERT_FALSE(kept.problem) << *kept.problem;
    EXPECT_EQ(kept.world.history_transfers, transfers);
  }
  // The chunks are in their rows only: the section, written again with nearly every call of a
  // copy, does not carry them.
  transfers["t1"].chunks.push_back({.idx = 3, .sealed = "c2VhbGVkMw=="});
  state.persist_world();
  {
    auto connection = core::db::Connection::open(dir.path() / "world.db");
    ASSERT_TRUE(connection);
    auto section = connection->query_optional_text("SELECT body FROM world_sections WHERE name = 'history_transfers'");
    ASSERT_TRUE(section && *section);
    EXPECT_EQ((*section)->find("c2VhbGVk"), std::string::npos) << **section;
  }

  transfers["t3"] = held_transfer("t3", {0, 1, 2});
  state.persist_world();
  ServerState again(dir.path());
  LoadedWorld loaded = again.world_store.load();
  ASSERT_FALSE(loaded.problem) << *loaded.problem;
  again.ds = std::move(loaded.world);
  EXPECT_EQ(again.ds.history_transfers, transfers);
  auto& held = again.ds.history_transfers.at("t3").chunks;
  held.erase(held.begin());
  held.push_back({.idx = 3, .sealed = "c2VhbGVkMw=="});
  again.persist_world();
  const auto kept = read_kept_world(dir.path());
  ASSERT_FALSE(kept.problem) << *kept.problem;
  EXPECT_EQ(kept.world.history_transfers, again.ds.history_transfers);
}

// A database an older testbed wrote holds the held chunks inside the transfers' section: they
// are served as they were, and stay when the section is next written without them.
TEST(WorldSaving, HeldChunksInsideAnOlderTransfersSectionAreKept) {
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  const DsHistoryTransfer transfer = held_transfer("t1", {4, 5});
  {
    ServerState state(dir.path());
    state.ds.sessions["tok-1"] = std::string(kUser);
    state.persist_world();
  }
  {
    auto connection = core::db::Connection::open(dir.path() / "world.db");
    ASSERT_TRUE(connection);
    const std::string section = json::array({json::parse(api::to_wire_json(transfer).dump())}).dump();
    ASSERT_TRUE(connection->execute("INSERT OR REPLACE INTO world_sections (name, body) VALUES ('history_transfers', ?1)",
                                    {core::db::SqlValue(std::string_view(section))}));
  }
  ServerState state(dir.path());
  LoadedWorld loaded = state.world_store.load();
  ASSERT_FALSE(loaded.problem) << *loaded.problem;
  state.ds = std::move(loaded.world);
  ASSERT_EQ(state.ds.history_transfers.size(), 1u);
  EXPECT_EQ(state.ds.history_transfers.at("t1"), transfer);

  state.ds.history_transfers.at("t1").expires_at += 60;
  state.persist_world();
  const auto kept = read_kept_world(dir.path());
  ASSERT_FALSE(kept.problem) << *kept.problem;
  EXPECT_EQ(kept.world.history_transfers, state.ds.history_transfers);
}

// A world.json in the form an older testbed wrote is taken over on the first start: its world
// is served, the file is renamed out of the way, and later starts read only the database.
TEST_F(PersistenceTest, AnOlderWorldFileIsMovedIntoTheDatabaseOnce) {
  ASSERT_TRUE(std::filesystem::create_directories(state_dir_));
  json device = device_.seed_record();
  const json old_world = {
      {"format", 1},
      {"users", {{{"id", kUser}, {"username", "ada"}}}},
      {"accounts", {kAccount}},
      {"devices", {device}},
      {"sessions", {{"tok-1", kUser}}},
      {"conversations", {{{"id", "c1"}, {"kind", "group"},
                          {"roster", {{{"user_id", kUser}, {"member_since", "2026-01-01T00:00:00Z"}}}}}}},
      {"envelope_logs",
       {{{"conversation_id", "c1"},
         {"last_seq", 2},
         {"envelopes",
          {{{"id", "e1"}, {"conversation_id", "c1"}, {"ciphertext", "0a"}, {"reply_to_id", nullptr},
            {"target_message_id", nullptr}, {"sent_at", "2026-01-01T00:00:00Z"}, {"kind", "message"}, {"seq", 1},
            {"arrival", 7}, {"generation", 0}, {"epoch", 0}, {"delete_token_hash", nullptr}, {"push_to", nullptr},
            {"push_mentions", nullptr}},
           {{"id", "e2"}, {"conversation_id", "c1"}, {"ciphertext", "0b"}, {"reply_to_id", "e1"},
            {"target_message_id", nullptr}, {"sent_at", "2026-01-01T00:00:01Z"}, {"kind", "message"}, {"seq", 2},
            {"arrival", 8}, {"generation", 0}, {"epoch", 0}, {"delete_token_hash", nullptr}, {"push_to", nullptr},
            {"push_mentions", nullptr}}}}}}},
      {"next_arrival", 9},
      {"envelope_posters", {{"e1", kUser}, {"e2", kUser}}},
      {"writes", {{"device_revocations", {{{"device_id", "d-old"}}}}}},
  };
  std::ofstream(state_dir_ / "world.json") << old_world.dump();

  auto expect_old_world = [&](const json& envelope_ids) {
    EXPECT_TRUE(testbed_->server().warnings().empty());
    expect_seeded_account(account_status(unix_now()).json()["account"]);
    json ids = json::array();
    const json listed = get(url("/_test/ds/envelopes?conversation_id=c1")).json();
    for (const auto& e : listed["envelopes"]) ids.push_back(e["id"]);
    EXPECT_EQ(ids, envelope_ids);
    EXPECT_EQ(get(url("/_test/ds/writes")).json()["device_revocations"], json({{{"device_id", "d-old"}}}));
  };
  start();
  expect_old_world({"e1", "e2"});
  EXPECT_FALSE(std::filesystem::exists(state_dir_ / "world.json"));
  EXPECT_TRUE(std::filesystem::exists(state_dir_ / "world.json.imported"));
  // The next envelope takes the arrival number after the imported ones.
  const core::SendEnvelopeRequest third{
      .id = "e3", .conversation_id = "c1", .ciphertext = "0c", .sent_at = "2026-01-01T00:00:02Z"};
  const auto sent = http_call(device_.call(url(), std::string(core::kSendMessagePath),
                                           json::parse(api::to_wire_json(third).dump()), unix_now()));
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.json()["arrival"], 9);

  // A world.json found later is not read over the kept world.
  std::ofstream(state_dir_ / "world.json") << json({{"format", 1}}).dump();
  start();
  expect_old_world({"e1", "e2", "e3"});
}

TEST_F(PersistenceTest, ADamagedDatabaseIsKeptAsideAndReported) {
  ASSERT_TRUE(std::filesystem::create_directories(state_dir_));
  const std::string damaged(4096, 'x');
  std::ofstream(state_dir_ / "world.db") << damaged;

  start();
  ASSERT_NO_FATAL_FAILURE(expect_one_warning_and_kept_aside("world.db", damaged));

  ASSERT_EQ(post_json(url("/_test/ds/seed"), {{"accounts", {kAccount}}, {"devices", {device_.seed_record()}}}).status, 200);
  start();
  EXPECT_TRUE(testbed_->server().warnings().empty());
  EXPECT_EQ(account_status(unix_now()).status, 200);
}

TEST(WorldSaving, AliasesAndChannelMutesSurviveARestart) {
  DsWorld world;
  DsGroup group;
  group.group = {.id = "G", .name = "Crew", .description = std::nullopt, .owner_id = "u", .created_at = "t"};
  group.aliases.push_back({.group_id = "G", .user_id = "u", .display_name = "Cap", .avatar_url = std::nullopt});
  world.groups["G"] = group;
  world.directories["u"].channel_mutes = {"C2", "C1"};
  auto reloaded = world_from_json(nlohmann::json(world_to_json(world)));
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_EQ(reloaded->groups.at("G").aliases, group.aliases);
  EXPECT_EQ(reloaded->directories.at("u").channel_mutes, (std::vector<std::string>{"C2", "C1"}));
}

TEST_F(PersistenceTest, BotsTheirHostsAndCapsSurviveARestart) {
  start();
  const json bot = {{"user_id", "b1"},
                    {"username", "helper"},
                    {"preferred_name", "Helper"},
                    {"description", "sorts things"},
                    {"created_by", "u-ada"},
                    {"created_at", "2026-01-01T00:00:00+00:00"},
                    {"hosts",
                     {{{"device_id", "h1"}, {"device_name", "Rack"}, {"created_at", "t1"}, {"last_seen", "t2"},
                       {"platform", "linux"}, {"certified", true}, {"revoked_at", nullptr}},
                      {{"device_id", "h2"}, {"device_name", nullptr}, {"created_at", "t3"}, {"last_seen", "t4"},
                       {"platform", nullptr}, {"certified", false}, {"revoked_at", "t5"}}}}};
  const json seeded_group = {{"group", {{"id", "G"}, {"name", "Crew"}, {"owner_id", kUser}, {"created_at", "t"}}},
                             {"bots", {bot}},
                             {"bot_limit", 4}};
  const json plain_group = {{"group", {{"id", "H"}, {"name", "Plain"}, {"owner_id", kUser}, {"created_at", "t"}}}};
  ASSERT_EQ(post_json(url("/_test/ds/seed"), {{"groups", {seeded_group, plain_group}}}).status, 200);
  const auto before = get(url("/_test/ds/world")).json()["groups"];
  start();
  const auto after = get(url("/_test/ds/world")).json()["groups"];
  EXPECT_EQ(after, before);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]["bots"], json::array({bot}));
  EXPECT_EQ(after[0]["bot_limit"], 4);
  EXPECT_EQ(after[1]["bots"], json::array());
  EXPECT_EQ(after[1]["bot_limit"], 25) << "a group's cap is 25 unless seeded";
}

TEST(WorldSaving, DeviceLinksAndOffersSurviveARestart) {
  DsWorld world;
  world.links["L1"] = DsLink{.link_id = "L1",
                             .user_id = "u",
                             .claim_verifier = "dmVyaWZpZXI=",
                             .expires_at_unix = 1900000000,
                             .state = "requested",
                             .failures = 2,
                             .device_id = "D2",
                             .device_name = "Venlox on Linux",
                             .session_token = "tok",
                             .request_id = "R1",
                             .link_tag = "dGFn"};
  world.links["L2"] = DsLink{.link_id = "L2", .user_id = "u", .claim_verifier = "dg==", .expires_at_unix = 5, .state = "open"};
  world.offers["O1"] = DsOffer{.link_id = "O1",
                               .poll_verifier = "cG9sbA==",
                               .device_id = "D3",
                               .device_name = std::nullopt,
                               .created_at_unix = 100,
                               .expires_at_unix = 400,
                               .accepted_by = "u",
                               .session_token = "tok-2",
                               .session_expires_at = 999};
  auto reloaded = world_from_json(nlohmann::json(world_to_json(world)));
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_EQ(reloaded->links, world.links);
  EXPECT_EQ(reloaded->offers, world.offers);
}

TEST_F(PersistenceTest, ADamagedWorldFileIsKeptAsideAndReported) {
  ASSERT_TRUE(std::filesystem::create_directories(state_dir_));
  const std::string damaged = R"({"format":1,"users":[{"id":)";
  std::ofstream(state_dir_ / "world.json") << damaged;

  start();
  ASSERT_NO_FATAL_FAILURE(expect_one_warning_and_kept_aside("world.json", damaged));

  // The empty world it went on with is saved anew; the damaged copy stays untouched.
  ASSERT_EQ(post_json(url("/_test/ds/seed"), {{"accounts", {kAccount}}, {"devices", {device_.seed_record()}}}).status, 200);
  start();
  EXPECT_TRUE(testbed_->server().warnings().empty());
  EXPECT_EQ(account_status(unix_now()).status, 200);
}

TEST_F(PersistenceTest, TheClockOffsetDecidesWhetherASignatureHasExpired) {
  start();
  ASSERT_EQ(post_json(url("/_test/ds/seed"), {{"accounts", {kAccount}}, {"devices", {device_.seed_record()}}}).status, 200);
  // Signed requests are accepted within 300 seconds of the testbed's clock.
  struct Case {
    std::int64_t offset;
    std::int64_t signed_at_from_now;
    long status;
  };
  const Case cases[] = {
      {0, 0, 200},        {0, -600, 401},   {-600, -600, 200},
      {-600, 0, 401},     {0, 3600, 401},   {3600, 3600, 200},
  };
  for (const auto& c : cases) {
    const auto set = post_json(url("/_test/clock"), {{"offset_secs", c.offset}});
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(set.json()["offset_secs"], c.offset);
    EXPECT_EQ(account_status(unix_now() + c.signed_at_from_now).status, c.status)
        << "offset " << c.offset << ", signed at now" << c.signed_at_from_now;
  }
  const json refused[] = {json::object(), {{"offset_secs", "10"}}, {{"offset_secs", 1.5}},
                          {{"offset_secs", 1}, {"other", 2}}, {{"offset_secs", 1'000'000'000'000}}};
  for (const auto& body : refused) EXPECT_EQ(post_json(url("/_test/clock"), body).status, 400) << body.dump();
  EXPECT_EQ(get(url("/_test/clock")).json()["offset_secs"], 3600);
}

// The accept control acts as a scanning phone would: once per offer, and only while the
// offer lasts by the testbed's clock.
TEST_F(PersistenceTest, AnOfferIsAcceptedOnceWhileItLasts) {
  start();
  ASSERT_EQ(post_json(url("/_test/ds/seed"), {{"accounts", {kAccount}}, {"devices", {device_.seed_record()}}}).status, 200);
  const std::string verifier = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  auto offer = [&](char tag) {
    const std::string id = std::string(26, tag) + "-PQ1-" + std::string(24, tag);
    const auto made = post_json(url("/v1/link/offer"),
                                {{"link_id", id}, {"poll_verifier", verifier}, {"device_id", "d-new"}, {"device_name", nullptr}});
    EXPECT_EQ(made.status, 200) << made.body;
    return id;
  };
  auto accept = [&](const std::string& id) {
    return post_json(url("/_test/ds/offer-accept"), {{"link_id", id}, {"user_id", kUser}}).status;
  };
  const std::string fresh = offer('A');
  const std::string stale = offer('B');
  EXPECT_EQ(accept(fresh), 200);
  EXPECT_EQ(accept(fresh), 409) << "a second accept would make a second session";
  EXPECT_EQ(accept(std::string(26, 'C') + "-PQ1-" + std::string(24, 'C')), 404);
  ASSERT_EQ(post_json(url("/_test/clock"), {{"offset_secs", 301}}).status, 200);
  EXPECT_EQ(accept(stale), 401) << "the offer is over";
}

}  // namespace
}  // namespace venlox::testbed
