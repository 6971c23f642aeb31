// The vault against the service: saves, the cache replaced by each listing, entries that do
// not open, the offline listing, and the pin, edit and delete commands with the files they
// free.
#include <fstream>

#include <gtest/gtest.h>

#include "vault_fixture.hpp"

namespace venlox::engine::testing {
namespace {

using vault::VaultEntry;

// Entries reach the test service through save_elsewhere, which leaves this device's cache alone;
// list() then copies them into vault_entry_cache. Tests that need a cached entry therefore call
// list() before the command they check. Each command is judged by what the service holds
// afterwards, by the cache rows, by the log and by the attachment hashes sent for collection.
// Answers forced on one path with override_answer show which step fails and what the steps after
// it leave untouched.
class vault_sync : public VaultTest {};

// Both have the 64-character form that evict_cached_media accepts, and they differ so that a test
// can tell which file was collected or evicted.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

TEST_F(vault_sync, a_save_stores_the_sealed_entry_and_its_hashes) {
  save_elsewhere("E1", att_content("two files", {kHashA, kHashB}), true);
  auto stored = stored_entries();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].attachment_hashes, (std::vector<std::string>{kHashA, kHashB}));
  EXPECT_EQ(stored[0].stored.created_at, "2026-01-01T00:00:00+00:00");
  // The body and the pin flag are read from the opened blob, while the hashes and created_at
  // checked above lie beside it in the stored entry.
  const auto plain = open_stored(stored[0]);
  EXPECT_EQ(plain.body, att_content("two files", {kHashA, kHashB}));
  EXPECT_TRUE(plain.pinned);
  // A repeat with the same id is the same entry; the first created_at stays.
  save_elsewhere("E1", "changed", false, "2027-01-01T00:00:00+00:00");
  stored = stored_entries();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].stored.created_at, "2026-01-01T00:00:00+00:00");
  // The hashes are replaced along with the body, not merged: "changed" names no file, so the list
  // of two becomes empty.
  EXPECT_TRUE(stored[0].attachment_hashes.empty());
}

TEST_F(vault_sync, a_save_answered_204_succeeds_and_409_fails_with_its_body) {
  override_answer(std::string(core::kVaultSavePath), "POST", 204, "");
  EXPECT_TRUE(run(vault::save_vault_entry(handle(), kMlsUser, "E1", {.body = "x"}, "t")));
  override_answer(std::string(core::kVaultSavePath), "POST", 409, "entry conflicts");
  auto refused = run(vault::save_vault_entry(handle(), kMlsUser, "E1", {.body = "x"}, "t"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("409"), std::string::npos) << refused.error().display();
  EXPECT_NE(refused.error().display().find("entry conflicts"), std::string::npos) << refused.error().display();
  // A forced answer takes the place of the service's own handling, so even the save that succeeded
  // with 204 stored nothing.
  EXPECT_TRUE(stored_entries().empty());
}

TEST_F(vault_sync, the_listing_replaces_the_cache_and_adds_the_queue) {
  // E2 is saved first and shares its created_at with E1, so finding E1 ahead of E2 in the listing
  // shows that ties are ordered by id, not by arrival.
  save_elsewhere("E2", "second", false, "2026-01-01T00:00:01Z");
  save_elsewhere("E1", "first", true, "2026-01-01T00:00:01Z");
  cache(VaultEntry{.id = "STALE", .content = "deleted elsewhere", .created_at = "2025", .updated_at = "2025"});
  ASSERT_TRUE(under_db_lock(state(), [](core::db::Connection& db) {
    return vault::insert_queued_vault_row(db, "Q1", "queued", "2026-01-01T00:00:00Z");
  }));
  const auto listed = list();
  // ids_of marks an entry that carries a send_state with an asterisk. Q1 comes first because its
  // created_at is one second earlier, not because it is queued.
  EXPECT_EQ(ids_of(listed), (std::vector<std::string>{"Q1*", "E1", "E2"}));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], (VaultEntry{.id = "Q1", .content = "queued", .pinned = false, .created_at = "2026-01-01T00:00:00Z",
                                   .updated_at = "2026-01-01T00:00:00Z", .send_state = "pending"}));
  EXPECT_EQ(listed[1].content, "first");
  EXPECT_TRUE(listed[1].pinned);
  // The service keeps arrival order, E2 then E1, so index 1 is E1 here as it is in the listing,
  // where Q1 takes index 0.
  EXPECT_EQ(listed[1].updated_at, stored_entries()[1].stored.updated_at);
  // The two rows are E1 and E2: STALE was dropped because the service did not list it, and Q1
  // lives in the queue table only.
  EXPECT_EQ(scalar("SELECT count(*) FROM vault_entry_cache"), 2);

  // An empty vault at the service empties the cache; the queue is still listed.
  testbed_.on_server_thread([](testbed::Server& s) { s.state().ds.vault_entries.clear(); });
  EXPECT_EQ(ids_of(list()), (std::vector<std::string>{"Q1*"}));
  EXPECT_EQ(scalar("SELECT count(*) FROM vault_entry_cache"), 0);
}

TEST_F(vault_sync, an_entry_saved_but_still_queued_is_listed_twice) {
  save_elsewhere("E1", "note", false, "2026-01-01T00:00:00Z");
  ASSERT_TRUE(under_db_lock(state(), [](core::db::Connection& db) {
    return vault::insert_queued_vault_row(db, "E1", "note", "2026-01-01T00:00:00Z");
  }));
  // The listing joins cache and queue without removing repeated ids. With equal id and created_at,
  // the saved entry comes before the queued one.
  EXPECT_EQ(ids_of(list()), (std::vector<std::string>{"E1", "E1*"}));
}

TEST_F(vault_sync, an_unreadable_entry_keeps_its_cached_copy) {
  save_elsewhere("E1", "readable", false, "2026-01-01T00:00:00Z");
  // Like STALE in the listing test this row exists only in the cache, but here the service does
  // list the id E2, and that is what keeps the row.
  cache(VaultEntry{.id = "E2", .content = "cached copy", .created_at = "2026-01-02", .updated_at = "2026-01-02"});
  testbed_.on_server_thread([](testbed::Server& s) {
    testbed::DsVaultEntry foreign = s.state().ds.vault_entries[kMlsUser][0];
    foreign.stored.id = "E2";
    foreign.stored.blob = api::base64_encode(crypto::Bytes(64, 0x11));  // fails its tag
    s.state().ds.vault_entries[kMlsUser].push_back(foreign);
  });
  const auto listed = list();
  EXPECT_EQ(ids_of(listed), (std::vector<std::string>{"E1", "E2"}));
  EXPECT_EQ(listed[1].content, "cached copy");
  const auto log = log_text();
  const auto line = log.find("[vault] entry E2 is unreadable on this build: ");
  // This has to stop the test on a miss, since substr below would throw if it were given npos as
  // its start.
  ASSERT_NE(line, std::string::npos);
  // The search is cut at the end of the line, so the reason must stand on E2's own line and not on
  // a later one.
  EXPECT_NE(log.substr(line, log.find('\n', line) - line).find("open vault entry: "), std::string::npos);
}

TEST_F(vault_sync, with_the_service_unreachable_the_cache_and_queue_are_served) {
  save_elsewhere("E1", "online", false, "2026-01-01T00:00:01Z");
  ASSERT_TRUE(under_db_lock(state(), [](core::db::Connection& db) {
    return vault::insert_queued_vault_row(db, "Q1", "queued", "2026-01-01T00:00:00Z");
  }));
  // This listing also writes E1 to the cache; without it the offline listing would have only Q1 to
  // show.
  const auto online = list();
  override_answer(std::string(core::kVaultReadPath), "POST", 503, "down", std::nullopt, 0, 5);
  const auto offline = list();
  EXPECT_EQ(offline, online);
  EXPECT_EQ(ids_of(offline), (std::vector<std::string>{"Q1*", "E1"}));
  EXPECT_NE(log_text().find("[vault] sync failed, serving the local cache: "), std::string::npos);
}

// Another device edited the entry after this device's last listing: the pin brings the edit
// along instead of writing the cached text back.
TEST_F(vault_sync, a_pin_never_writes_back_an_older_entry) {
  save_elsewhere("E1", "original", false, "2026-01-01T00:00:00Z");
  ASSERT_EQ(list().at(0).content, "original");
  save_elsewhere("E1", "edited on the other device", false, "2026-01-01T00:00:00Z");
  auto pinned = run(vault::set_vault_message_pinned(handle(), "E1", true, kMlsUser));
  ASSERT_TRUE(pinned) << pinned.error().display();
  EXPECT_EQ(pinned->content, "edited on the other device");
  EXPECT_TRUE(pinned->pinned);
  // A pin is saved directly and does not pass through the queue, so the returned entry has no
  // send_state.
  EXPECT_FALSE(pinned->send_state);
  EXPECT_NE(pinned->updated_at, pinned->created_at);
  const auto plain = open_stored(stored_entries().at(0));
  EXPECT_EQ(plain.body, "edited on the other device");
  EXPECT_TRUE(plain.pinned);

  // Pinning again saves again, with a new update time.
  auto again = run(vault::set_vault_message_pinned(handle(), "E1", true, kMlsUser));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->pinned);
}

TEST_F(vault_sync, a_pin_with_the_service_down_pins_the_cached_entry_or_fails_cleanly) {
  save_elsewhere("E1", "note", false, "2026-01-01T00:00:00Z");
  ASSERT_EQ(list().size(), 1u);
  // Only reading fails; the save path still works. The pin therefore falls back to the cached
  // copy, seals it with the flag set and stores it.
  override_answer(std::string(core::kVaultReadPath), "POST", 503, "down");
  auto pinned = run(vault::set_vault_message_pinned(handle(), "E1", true, kMlsUser));
  ASSERT_TRUE(pinned) << pinned.error().display();
  EXPECT_TRUE(open_stored(stored_entries().at(0)).pinned);
  EXPECT_NE(log_text().find("[vault] sync before the pin of E1 failed"), std::string::npos);

  override_answer(std::string(core::kVaultSavePath), "POST", 400, "no");
  auto refused = run(vault::set_vault_message_pinned(handle(), "E1", false, kMlsUser));
  ASSERT_FALSE(refused);
  auto cached = under_db_lock(state(), [](core::db::Connection& db) { return vault::load_vault_entry(db, "E1"); });
  ASSERT_TRUE(cached && *cached);
  // The first pin left the cached flag true. The unpin is refused with 400, so the flag must still
  // be true: the cache may change only after the service has accepted the save.
  EXPECT_TRUE((*cached)->pinned) << "a refused save leaves the cache as it was";
}

TEST_F(vault_sync, commands_refuse_blank_edits_and_unknown_entries) {
  // The last value is a no-break space and an ideographic space, so the blank check has to know
  // Unicode spaces as well as ASCII ones. E1 does not exist here, yet the error is about the empty
  // text: that check comes before the lookup.
  for (const std::string blank : {"", " \t\n", "\u00a0\u3000"}) {
    auto edited = run(vault::edit_vault_message(handle(), "E1", blank, kMlsUser));
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().display(), "vault entry is empty");
  }
  auto pinned = run(vault::set_vault_message_pinned(handle(), "nope", true, kMlsUser));
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().display(), "vault entry not found");
  auto edited = run(vault::edit_vault_message(handle(), "nope", "text", kMlsUser));
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().display(), "vault entry not found");
  EXPECT_TRUE(stored_entries().empty());
}

TEST_F(vault_sync, an_edit_frees_only_the_files_nothing_else_names) {
  save_elsewhere("E1", att_content("two", {kHashA, kHashB}), false, "2026-01-01T00:00:00Z");
  ASSERT_EQ(list().size(), 1u);
  auto edited = run(vault::edit_vault_message(handle(), "E1", att_content("  kept A  ", {kHashA}), kMlsUser));
  ASSERT_TRUE(edited) << edited.error().display();
  // The spaces around the caption come back unchanged: text is tested for blankness but not
  // trimmed.
  EXPECT_EQ(edited->content, att_content("  kept A  ", {kHashA}));
  // The old body names A and B and the new one only A, so the difference, B, is the one file to
  // collect.
  EXPECT_EQ(collection_requests(), (std::vector<std::string>{kHashB}));
  EXPECT_EQ(open_stored(stored_entries().at(0)).body, att_content("  kept A  ", {kHashA}));

  // With another entry holding the dropped file, nothing is collected.
  save_elsewhere("E2", att_content("also A", {kHashA}), false, "2026-01-01T00:00:01Z");
  ASSERT_EQ(list().size(), 2u);
  ASSERT_TRUE(run(vault::edit_vault_message(handle(), "E1", "no files", kMlsUser)));
  // The list of requests is cumulative: B is still the one from the first edit. The second edit
  // dropped A, but E2 names it, so no request was added.
  EXPECT_EQ(collection_requests(), (std::vector<std::string>{kHashB}));
}

TEST_F(vault_sync, a_refused_edit_frees_nothing_and_keeps_the_cache) {
  save_elsewhere("E1", att_content("two", {kHashA}), false, "2026-01-01T00:00:00Z");
  ASSERT_EQ(list().size(), 1u);
  override_answer(std::string(core::kVaultSavePath), "POST", 403, "no");
  ASSERT_FALSE(run(vault::edit_vault_message(handle(), "E1", "no files", kMlsUser)));
  // Files may be freed only after the save is accepted; otherwise the entry still stored at the
  // service would name a collected file.
  EXPECT_TRUE(collection_requests().empty());
  EXPECT_EQ(list().at(0).content, att_content("two", {kHashA}));
}

TEST_F(vault_sync, a_delete_removes_the_entry_and_frees_unshared_files) {
  save_elsewhere("E1", att_content("one", {kHashA, kHashB}), false, "2026-01-01T00:00:00Z");
  save_elsewhere("E2", att_content("two", {kHashB}), false, "2026-01-01T00:00:01Z");
  ASSERT_EQ(list().size(), 2u);
  const auto folder = cache_root_ / kMlsUser;
  std::filesystem::create_directories(folder);
  // A has two files with different extensions, and both must go: eviction finds cached files by
  // hash, whatever follows it in the name. B's file stays because E2 still names B.
  for (const auto& name : {kHashA + ".png.enc", kHashA + ".bin.enc", kHashB + ".png.enc"}) std::ofstream(folder / name) << "x";

  ASSERT_TRUE(run(vault::delete_vault_message(handle(), "E1", kMlsUser)));
  EXPECT_EQ(collection_requests(), (std::vector<std::string>{kHashA}));
  EXPECT_FALSE(std::filesystem::exists(folder / (kHashA + ".png.enc")));
  EXPECT_FALSE(std::filesystem::exists(folder / (kHashA + ".bin.enc")));
  EXPECT_TRUE(std::filesystem::exists(folder / (kHashB + ".png.enc")));
  EXPECT_EQ(ids_of(list()), (std::vector<std::string>{"E2"}));

  // An entry this device never cached is deleted at the service and frees no file.
  save_elsewhere("E3", att_content("three", {kHashA}), false, "2026-01-01T00:00:02Z");
  ASSERT_TRUE(run(vault::delete_vault_message(handle(), "E3", kMlsUser)));
  // The hashes to free come from the cached row, and no list() ran after E3 was saved. A second
  // request would have made this A twice.
  EXPECT_EQ(collection_requests(), (std::vector<std::string>{kHashA}));
  EXPECT_EQ(stored_entries().size(), 1u);
}

TEST_F(vault_sync, a_failed_delete_changes_nothing_and_a_failed_collection_is_only_logged) {
  save_elsewhere("E1", att_content("one", {"not-a-hash"}), false, "2026-01-01T00:00:00Z");
  ASSERT_EQ(list().size(), 1u);
  override_answer(std::string(core::kVaultDeletePath), "POST", 500, "busy");
  ASSERT_FALSE(run(vault::delete_vault_message(handle(), "E1", kMlsUser)));
  // The row must outlive a failed delete, because a later attempt takes the hashes to free from
  // it.
  EXPECT_EQ(scalar("SELECT count(*) FROM vault_entry_cache"), 1);
  EXPECT_TRUE(collection_requests().empty());

  override_answer("/v1/attachments/delete", "POST", 500, "busy");
  // The entry is already gone at the service when the collection fails, so the command still
  // reports success and the failure appears only in the log.
  ASSERT_TRUE(run(vault::delete_vault_message(handle(), "E1", kMlsUser)));
  EXPECT_EQ(scalar("SELECT count(*) FROM vault_entry_cache"), 0);
  EXPECT_NE(log_text().find("[vault] failed to ask the DS to collect attachment not-a-hash"), std::string::npos);
}

TEST_F(vault_sync, eviction_takes_only_well_formed_hashes_and_user_folders) {
  const std::string v2 = "v2-" + std::string(64, 'c');
  const std::string upper(64, 'D');
  struct Case {
    std::string user;
    std::string hash;
    bool removed;
  };
  // A plain hash may be upper case, as the 64 D's show, but after "v2-" upper case is refused. A
  // hash of 63 characters is one short and is refused too. A refused hash or user leaves the file
  // on disk.
  const Case cases[] = {
      {kMlsUser, v2, true},
      {kMlsUser, upper, true},
      {kMlsUser, "v2-" + std::string(64, 'C'), false},
      {kMlsUser, std::string(63, 'a'), false},
      {"../u1", upper, false},
  };
  for (const auto& c : cases) {
    const auto folder = cache_root_ / kMlsUser;
    std::filesystem::create_directories(folder);
    const auto file = folder / (c.hash + ".webm.enc");
    std::ofstream(file) << "x";
    vault::evict_cached_media(state(), c.user, c.hash);
    // Comparing "file is gone" with the expected flag lets one check cover both the accepted and
    // the refused cases.
    EXPECT_EQ(!std::filesystem::exists(file), c.removed) << c.user << " " << c.hash;
    // Clears what a refused case left behind; where eviction already took the file, remove just
    // returns false.
    std::filesystem::remove(file);
  }
}

}  // namespace
}  // namespace venlox::engine::testing
