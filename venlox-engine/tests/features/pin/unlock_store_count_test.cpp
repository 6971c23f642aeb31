// Unlock over the account database at the in-process testbed when the MLS store cannot be
// counted: the store is not taken for an empty one, so the device neither rotates its key
// packages nor asks for a welcome reset, and the unlock fails with the read's error.
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "../../support/device_cert_fixture.hpp"
#include "../../support/pin_fixture.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/ds/key_package_calls.hpp"
#include "venlox/core/keystore/user_entries.hpp"
#include "venlox/engine/pin/set_pin.hpp"
#include "venlox/engine/pin/unlock.hpp"

namespace venlox::engine {
namespace {

using testing::DeviceCert;
using testing::kAccountSeed;
using testing::kUser;

const crypto::Bytes kStoreCountDbKey(32, 0xDB);

// Every row of every table, as text, per table.
std::map<std::string, std::vector<std::string>> all_rows(core::db::Connection& db) {
  std::map<std::string, std::vector<std::string>> out;
  std::vector<std::string> tables;
  {
    auto names = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    EXPECT_TRUE(names);
    while (names && names->step().value_or(false)) tables.push_back(names->text(0).value_or(""));
  }
  for (const auto& table : tables) {
    auto rows = db.prepare("SELECT * FROM \"" + table + "\"");
    EXPECT_TRUE(rows) << table;
    auto& kept = out[table];
    while (rows && rows->step().value_or(false)) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(rows->raw()); ++i) {
        const auto* text = sqlite3_column_text(rows->raw(), i);
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
        row += '|';
      }
      kept.push_back(std::move(row));
    }
  }
  return out;
}

class UnlockStoreCount : public DeviceCert {
 protected:
  // The account's PIN ("4321") over the database key, and its database in the server folder
  // with `mls_store` as the MLS store's definition.
  void prepare_account(const std::string& mls_store) {
    core::KeystoreUserEntries entries(state().keystore());
    const core::UnlockedKeys keys{kUser, crypto::SecretBytes(kStoreCountDbKey), crypto::SecretBytes(kAccountSeed)};
    ASSERT_TRUE(run(store_pin_protected_keys(entries, runtime_.blocking_pool(), keys, core::SecretText("4321"), testing::kTinyCosts)));
    {
      auto guard = run(state().db()->mutex.lock());
      state().db()->connection.reset();  // signed out: the unlock opens the database itself
    }
    auto db = open_database_file();
    ASSERT_TRUE(db.exec("DROP TABLE mls_kv; " + mls_store));
    rows_before_ = all_rows(db);
  }
  core::db::Connection open_database_file() {
    auto conn = core::db::open_local_database(state().paths().server_data_dir(), kUser, kStoreCountDbKey, state().state_lock());
    EXPECT_TRUE(conn) << conn.error().display();
    return std::move(*conn);
  }
  std::size_t requests_seen() {
    std::size_t n = 0;
    testbed_.on_server_thread([&](testbed::Server& s) { n = s.state().request_log.entries_since(0).size(); });
    return n;
  }
  void clear_requests() {
    testbed_.on_server_thread([](testbed::Server& s) { s.state().request_log.clear(); });
  }

  std::map<std::string, std::vector<std::string>> rows_before_;
};

TEST_F(UnlockStoreCount, AStoreThatCannotBeCountedFailsTheUnlockPostsNothingAndChangesNoRow) {
  // A view that fails whenever it is read stands for a store the database cannot read now.
  prepare_account(
      "CREATE VIEW mls_kv(scope, key, value) AS SELECT 'x', X'00', X'00' WHERE abs(-9223372036854775807 - 1) > 0;");
  clear_requests();

  auto reply = run(engine::unlock(handle(), kUser, core::SecretText("4321")));
  ASSERT_FALSE(reply) << "an unreadable store is not an empty one";
  EXPECT_NE(reply.error().display().find("integer overflow"), std::string::npos) << reply.error().display();
  EXPECT_TRUE(state().wait_for_tasks(std::chrono::seconds(10)));

  EXPECT_EQ(requests_seen(), 0u) << "no welcome reset, no key packages, no certificate";
  EXPECT_FALSE(core::is_fresh_mls_user(state().account(), kUser));
  EXPECT_FALSE(run(state().unlocked_keys().get()).has_value());
  {
    auto guard = run(state().db()->mutex.lock());
    EXPECT_FALSE(state().db()->connection.has_value());
  }
  auto db = open_database_file();
  EXPECT_EQ(all_rows(db), rows_before_);
}

TEST_F(UnlockStoreCount, AStoreThatHoldsRowsUnlocksWithoutStartingOver) {
  prepare_account(
      "CREATE TABLE mls_kv (scope TEXT NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL, PRIMARY KEY (scope, key)); "
      "INSERT INTO mls_kv VALUES ('group', X'01', X'02');");
  clear_requests();

  auto reply = run(engine::unlock(handle(), kUser, core::SecretText("4321")));
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_FALSE(core::is_fresh_mls_user(state().account(), kUser));
  EXPECT_TRUE(state().wait_for_tasks(std::chrono::seconds(10)));
  EXPECT_EQ(requests_to(core::kWelcomeResetPath), 0u);
}

}  // namespace
}  // namespace venlox::engine
