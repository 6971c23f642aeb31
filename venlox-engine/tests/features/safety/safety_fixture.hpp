/*
 * Gives the safety tests a base class with u1's database and the in-process service both within
 * reach. A test sets up the service's side or seeds rows by SQL, runs an engine coroutine to its
 * end, then reads the outcome from the tables, the requests sent or the collected events. Table
 * access goes through the database lock and the sink has a mutex of its own, since engine work may
 * run on other threads than the test. A test that wants events has to call listen before the
 * action that causes them.
 */
#pragma once
// u1 signed in against the in-process testbed (mls_testbed_fixture.hpp), with the keys the
// service publishes for other users set per test, the pins, decisions and notices of u1's
// database read back, and the realtime events the interface would receive collected.
#include <mutex>
#include <string>
#include <vector>

#include "../../support/mls_testbed_fixture.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/ds/account_keys_call.hpp"
#include "venlox/engine/realtime/registry.hpp"
#include "venlox/engine/safety/contact_pins.hpp"

namespace venlox::engine::testing {

// The events handed to the interface, as their JSON texts.
class CollectingSink final : public realtime::RealtimeSink {
 public:
  std::expected<void, std::string> emit(realtime::RealtimeEvent event) override {
    std::lock_guard lock(mutex_);
    texts_.push_back(realtime::realtime_event_text(event));
    // The text is stored before the refusal, so a test can still see an event that the interface
    // did not take.
    if (refuse_) return std::unexpected(std::string("the interface is gone"));
    return {};
  }
  std::vector<std::string> texts() {
    // The copy is made under the lock, so the caller can walk it while further events arrive.
    std::lock_guard lock(mutex_);
    return texts_;
  }
  void refuse() { refuse_ = true; }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
  bool refuse_ = false;
};

// The readers below fill a local variable from inside the locked lambda, because an ASSERT macro
// can return only from a void function. A failed read therefore leaves just the lambda: the helper
// still returns its initial value, empty or -1, with the test already marked as failed.
class SafetyTest : public MlsTestbedTest {
 protected:
  // The service publishes `key` under `version` for `user` from now on.
  void publish_key(const std::string& user, const crypto::Bytes& key, std::int64_t version) {
    on_world([&](testbed::DsWorld& world) {
      // Replaces the user's whole entry, so a second call with another key or version acts as a
      // key change.
      world.accounts[user] = core::AccountStatus{.user_id = user,
                                                 .identity_version = version,
                                                 .email = std::nullopt,
                                                 .username = std::nullopt,
                                                 .account_id_pub = api::base64_encode(key)};
    });
  }

  void sql(const std::string& text) {
    // The text is run without bound values: callers do their own quoting and write binary values
    // as X'..' literals.
    under_db_lock(state(), [&](core::db::Connection& db) { ASSERT_TRUE(db.exec(text)) << text; });
  }

  std::vector<safety::ContactPin> pins() {
    std::vector<safety::ContactPin> out;
    under_db_lock(state(), [&](core::db::Connection& db) {
      auto read = safety::read_all_pins(db);
      ASSERT_TRUE(read) << read.error().display();
      out = std::move(*read);
    });
    return out;
  }
  std::optional<safety::ContactPin> pin_of(const std::string& peer) {
    for (auto& pin : pins()) {
      if (pin.peer_user_id == peer) return pin;
    }
    return std::nullopt;
  }
  std::int64_t pinned_version(const std::string& peer) {
    std::int64_t out = -1;
    under_db_lock(state(), [&](core::db::Connection& db) {
      auto version = db.query_optional_integer(
          "SELECT identity_version FROM contact_verification WHERE peer_user_id = ?1", {std::string_view(peer)});
      // The outer check catches a failed query, the inner one a peer that has no pin.
      ASSERT_TRUE(version && *version);
      out = **version;
    });
    return out;
  }
  std::optional<safety::VerificationRecord> decision_of(const std::string& peer) {
    std::optional<safety::VerificationRecord> out;
    under_db_lock(state(), [&](core::db::Connection& db) {
      auto read = safety::load_verification_record(db, peer);
      ASSERT_TRUE(read) << read.error().display();
      out = std::move(*read);
    });
    return out;
  }
  // A decision as a sync from another device would leave it.
  void synced_decision(const std::string& peer, const crypto::Bytes& key, bool verified, const std::string& at) {
    under_db_lock(state(), [&](core::db::Connection& db) {
      const std::string fp = safety::key_fingerprint(key);
      // Writes the record alone and leaves the pin's verified mark as it was, so a test can start
      // with the two in disagreement.
      ASSERT_TRUE(db.execute("INSERT OR REPLACE INTO verification_record (peer_user_id, key_fp, verified, decided_at) "
                             "VALUES (?1, ?2, ?3, ?4)",
                             {std::string_view(peer), std::string_view(fp), std::int64_t{verified ? 1 : 0},
                              std::string_view(at)}));
    });
  }
  // (peer, old key, new key) of every notice, oldest first.
  std::vector<std::tuple<std::string, crypto::Bytes, crypto::Bytes>> notice_rows() {
    std::vector<std::tuple<std::string, crypto::Bytes, crypto::Bytes>> out;
    under_db_lock(state(), [&](core::db::Connection& db) {
      auto stmt = db.prepare("SELECT peer_user_id, old_account_id_pub, new_account_id_pub FROM key_change_notice "
                             "ORDER BY id");
      ASSERT_TRUE(stmt);
      while (*stmt->step()) out.emplace_back(*stmt->text(0), *stmt->bytes(1), *stmt->bytes(2));
    });
    return out;
  }

  std::shared_ptr<CollectingSink> listen() {
    auto sink = std::make_shared<CollectingSink>();
    // Both pointers are parameters, not captures: a coroutine copies its parameters into its
    // frame, while captures stay in the lambda object, which the frame does not keep alive.
    run([](std::shared_ptr<realtime::RealtimeRegistry> registry,
           std::shared_ptr<CollectingSink> sink) -> boost::asio::awaitable<void> {
      auto held = co_await realtime::hold(registry->lock);
      registry->sink = sink;
    }(realtime::realtime_registry(state()), sink));
    return sink;
  }

  core::CoreResult<void> pin_batch(std::vector<std::string> ids, CatchUpMarker marker = {}) {
    return run(safety::batch_check_and_pin_account_keys(handle(), std::move(ids), std::move(marker)));
  }
  // Counts requests, not users: one batch that asks for several keys in a single request adds one.
  std::size_t account_key_reads() { return bodies_sent_to(core::kAccountKeysPath).size(); }
  void sign_out_database() { state().db()->connection.reset(); }
};

// Readable text serves as a key where a test needs distinct bytes and no real key pair.
inline crypto::Bytes key_bytes(std::string_view text) { return crypto::Bytes(text.begin(), text.end()); }

}  // namespace venlox::engine::testing
