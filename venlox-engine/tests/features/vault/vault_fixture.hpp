#pragma once
// The vault of "u1" against the in-process testbed with the object store beside it: the
// service's stored entries read back, stored by hand as another device would, and the
// outbox clock sped up so the queue's timed retries pass quickly.
#include <nlohmann/json.hpp>

#include "../../support/media_fixture.hpp"
#include "../../support/outbox_fixture.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/outbox_slots.hpp"
#include "venlox/engine/vault/vault_rows.hpp"
#include "venlox/engine/vault/vault.hpp"
#include "venlox/engine/vault/vault_queue.hpp"

namespace venlox::engine::testing {

class VaultTest : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    if (HasFatalFailure()) return;
    sleep_.install(core::outbox_slots(state()).clock());
  }

  // The service's entries of u1, in its order.
  std::vector<testbed::DsVaultEntry> stored_entries() {
    std::vector<testbed::DsVaultEntry> out;
    testbed_.on_server_thread([&](testbed::Server& s) {
      if (auto found = s.state().ds.vault_entries.find(kMlsUser); found != s.state().ds.vault_entries.end())
        out = found->second;
    });
    return out;
  }
  // A stored entry opened with u1's key.
  vault::VaultEntryPlain open_stored(const testbed::DsVaultEntry& entry) {
    auto nonce = api::base64_decode(entry.stored.nonce);
    auto blob = api::base64_decode(entry.stored.blob);
    EXPECT_TRUE(nonce && blob);
    auto plain = vault::open_vault_entry(kMlsAccountSeed, kMlsUser, *nonce, *blob);
    EXPECT_TRUE(plain) << plain.error().display();
    return plain ? *plain : vault::VaultEntryPlain{};
  }
  // An entry another device of u1 saved.
  void save_elsewhere(const std::string& id, const std::string& body, bool pinned = false,
                      const std::string& created_at = "2026-01-01T00:00:00+00:00") {
    auto saved = run(vault::save_vault_entry(handle(), kMlsUser, id, vault::VaultEntryPlain{.body = body, .pinned = pinned},
                                             created_at));
    ASSERT_TRUE(saved) << saved.error().display();
  }
  void cache(const vault::VaultEntry& entry) {
    auto r = under_db_lock(state(), [&](core::db::Connection& db) { return vault::upsert_vault_cache_entry(db, entry); });
    ASSERT_TRUE(r) << r.error().display();
  }
  std::vector<vault::VaultEntry> list() {
    auto listed = run(vault::list_vault_messages(handle(), kMlsUser));
    EXPECT_TRUE(listed) << listed.error().display();
    return listed ? *listed : std::vector<vault::VaultEntry>{};
  }
  std::vector<std::string> ids_of(const std::vector<vault::VaultEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.id + (e.send_state ? "*" : ""));
    return out;
  }
  // The content hashes the service was asked to collect without a message.
  std::vector<std::string> collection_requests() {
    std::vector<std::string> out;
    testbed_.on_server_thread([&](testbed::Server& s) {
      for (const auto& d : s.state().ds.attachment_deletes)
        if (d.contains("message_id") && d["message_id"].is_null()) out.push_back(d["content_hash"].get<std::string>());
    });
    return out;
  }
  std::int64_t scalar(const std::string& sql) {
    auto n = under_db_lock(state(), [&](core::db::Connection& db) { return db.query_optional_integer(sql); });
    EXPECT_TRUE(n && *n) << sql;
    return n && *n ? **n : -1;
  }
  // The retry waits asked of the outbox clock (lease polls and renewals left out).
  std::vector<std::chrono::milliseconds> retry_waits() {
    using namespace std::chrono_literals;
    std::vector<std::chrono::milliseconds> out;
    for (auto d : sleep_.delays())
      if (d == 2s || d == 5s || d == 15s) out.push_back(d);
    return out;
  }
  static outbox::RetryOptions with_route(outbox::RouteTable table) {
    outbox::RetryOptions options;
    options.probe = [table] { return outbox::NetworkConditions{.route_table = table}; };
    options.server_reachable = nullptr;
    return options;
  }

  FastSleep sleep_;
};

inline std::string att_content(std::string_view text, std::initializer_list<std::string_view> hashes) {
  nlohmann::ordered_json content{{"_txt", text}, {"_att", nlohmann::ordered_json::array()}};
  for (auto h : hashes) content["_att"].push_back({{"hash", h}, {"key", fmt::format("media/{}.enc", h)}, {"name", "f"}});
  return content.dump();
}

}  // namespace venlox::engine::testing
