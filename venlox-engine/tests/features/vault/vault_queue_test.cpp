// New vault entries through the durable queue: one save and one cache transaction for a
// note, files uploaded before the save and kept queued until every one went, timed
// retries, the states a failure leaves, another process's save, a crash between the
// service's save and the cache write, and the outbox pass's vault phase.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "vault_fixture.hpp"
#include "venlox/engine/outbox/outbox_flush.hpp"
#include "venlox/engine/outbox/send_message.hpp"

namespace venlox::engine::testing {
namespace {

using namespace std::chrono_literals;
using vault::VaultEntry;

class vault_queue : public VaultTest {
 protected:
  core::CoreResult<VaultEntry> send(std::string content, std::optional<std::string> id = std::nullopt,
                                    outbox::RetryOptions options = with_route(outbox::RouteTable::Found)) {
    return run(vault::run_send_vault_message(
        handle(), vault::SendVaultRequest{.user_id = kMlsUser, .content = std::move(content), .message_id = std::move(id)},
        std::move(options)));
  }
  // A queued entry with `files` staged files of `size` bytes each, as the enqueue leaves it.
  void queue_with_files(const std::string& id, int files, std::size_t size = 2048) {
    std::vector<outbox::OutboxAttachmentMeta> metas;
    for (int i = 0; i < files; ++i)
      metas.push_back({.filename = fmt::format("f{}.bin", i), .content_type = "application/octet-stream", .size = size});
    auto stored = under_db_lock(state(), [&](core::db::Connection& db) -> core::CoreResult<void> {
      for (int i = 0; i < files; ++i) {
        auto r = outbox::insert_outbox_attachment(db, id, i, metas[i], pattern_bytes(size, static_cast<std::uint8_t>(i + 1)));
        if (!r) return r;
      }
      return vault::insert_queued_vault_row(db, id, outbox::pending_attachment_envelope("caption", metas),
                                            "2026-01-01T00:00:00+00:00");
    });
    ASSERT_TRUE(stored) << stored.error().display();
  }
  std::optional<std::string> queued_state(const std::string& id) {
    auto row = under_db_lock(state(), [&](core::db::Connection& db) { return vault::load_queued_vault_row(db, id); });
    EXPECT_TRUE(row);
    return row && *row ? std::optional((*row)->send_state) : std::nullopt;
  }
  std::int64_t staged_files(const std::string& id) {
    return scalar(fmt::format("SELECT count(*) FROM outbox_attachment WHERE message_id = '{}'", id));
  }
};

TEST_F(vault_queue, a_note_is_saved_once_cached_and_unqueued) {
  const std::string id = *outbox::new_message_id();
  auto saved = send("  a note\n", id);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(saved->id, id);
  EXPECT_EQ(saved->content, "  a note\n");
  EXPECT_FALSE(saved->pinned);
  EXPECT_EQ(saved->updated_at, saved->created_at);
  EXPECT_FALSE(saved->send_state);
  ASSERT_EQ(stored_entries().size(), 1u);
  EXPECT_EQ(open_stored(stored_entries()[0]).body, "  a note\n");
  EXPECT_EQ(scalar("SELECT count(*) FROM vault_outbox"), 0);
  auto cached = under_db_lock(state(), [&](core::db::Connection& db) { return vault::load_vault_entry(db, id); });
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ(**cached, *saved);

  // A repeat with the id of the saved entry answers the cached entry and sends nothing.
  cache(VaultEntry{.id = id, .content = "edited", .pinned = true, .created_at = saved->created_at, .updated_at = "later"});
  override_answer(std::string(core::kVaultSavePath), "POST", 500, "must not be asked");
  auto repeat = send("ignored", id);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->content, "edited");
  EXPECT_TRUE(repeat->pinned);
}

TEST_F(vault_queue, the_send_refuses_blank_notes_and_malformed_ids) {
  auto blank = send(" \n\t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().display(), "vault entry is empty");
  for (const std::string bad : {"01HZY3K8Q4W5E6R7T8Y9ZMEDI", "01HZY3K8Q4W5E6R7T8Y9ZMEDIAA", "01HZY3K8Q4W5E6R7T8Y9ZMEDIL"}) {
    auto refused = send("text", bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().display(), "invalid message id");
  }
  auto lower = send("text", "01hzy3k8q4w5e6r7t8y9zmeda0");
  ASSERT_TRUE(lower) << lower.error().display();
  EXPECT_EQ(lower->id, "01hzy3k8q4w5e6r7t8y9zmeda0");
  EXPECT_EQ(scalar("SELECT count(*) FROM vault_outbox"), 0);
}

TEST_F(vault_queue, files_are_uploaded_before_the_save_and_kept_until_all_went) {
  set_shared(false);  // each upload is an object of its own, under the vault files key
  queue_with_files("E1", 3);
  // The second file cannot be uploaded: it is one byte larger than any attachment may be.
  ASSERT_TRUE(under_db_lock(state(), [](core::db::Connection& db) {
    return db.execute("UPDATE outbox_attachment SET data = zeroblob(109051905) WHERE message_id = 'E1' AND position = 1");
  }));
  const auto puts_before = store_requests("PUT");
  auto failed = run(vault::save_queued_vault_entry(handle(), kMlsUser, "E1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(staged_files("E1"), 3);
  EXPECT_EQ(scalar("SELECT count(*) FROM vault_outbox WHERE id = 'E1' AND content LIKE '%caption%' AND "
                   "content NOT LIKE '%\"hash\"%'"),
            1);
  EXPECT_TRUE(stored_entries().empty());

  ASSERT_TRUE(under_db_lock(state(), [](core::db::Connection& db) {
    return db.execute("UPDATE outbox_attachment SET data = randomblob(2048) WHERE message_id = 'E1' AND position = 1");
  }));
  const auto puts_failed = store_requests("PUT");
  auto saved = run(vault::save_queued_vault_entry(handle(), kMlsUser, "E1"));
  ASSERT_TRUE(saved) << saved.error().display();
  // The first file finished in the failed attempt: the retry keeps it and uploads the other two.
  EXPECT_EQ(store_requests("PUT") - puts_failed, 2u) << "only the files not finished before are uploaded";
  EXPECT_GE(puts_failed - puts_before, 1u);
  EXPECT_EQ(staged_files("E1"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM vault_outbox"), 0);
  const auto hashes = vault::vault_attachment_hashes(saved->content);
  ASSERT_EQ(hashes.size(), 3u);
  EXPECT_EQ(stored_entries().at(0).attachment_hashes, hashes);
  EXPECT_EQ(messages::text_from_content(saved->content), "caption");
}

TEST_F(vault_queue, a_transient_error_is_tried_four_times_then_failed) {
  override_answer(std::string(core::kVaultSavePath), "POST", 503, "busy", std::nullopt, 0, 10);
  auto failed = send("note", "01HZY3K8Q4W5E6R7T8Y9ZVSAVE");
  ASSERT_FALSE(failed);
  EXPECT_EQ(retry_waits(), (std::vector<std::chrono::milliseconds>{2s, 5s, 15s}));
  EXPECT_EQ(queued_state("01HZY3K8Q4W5E6R7T8Y9ZVSAVE"), "failed");
  const auto log = log_text();
  std::size_t lines = 0;
  for (auto at = log.find("[vault] save of 01HZY3K8Q4W5E6R7T8Y9ZVSAVE failed ("); at != std::string::npos;
       at = log.find("[vault] save of 01HZY3K8Q4W5E6R7T8Y9ZVSAVE failed (", at + 1))
    ++lines;
  EXPECT_EQ(lines, 3u);

  // It is listed as not saved, and a retry once the service is back saves it.
  const auto listed = list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].send_state, "failed");
  testbed_.on_server_thread([](testbed::Server& s) { s.state().controls.clear(); });
  auto retried = run(vault::retry_vault_message(handle(), "01HZY3K8Q4W5E6R7T8Y9ZVSAVE", kMlsUser,
                                                with_route(outbox::RouteTable::Found)));
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_EQ(stored_entries().size(), 1u);
}

TEST_F(vault_queue, without_a_default_route_one_attempt_and_an_unreadable_table_retries) {
  override_answer(std::string(core::kVaultSavePath), "POST", 503, "busy", std::nullopt, 0, 10);
  ASSERT_FALSE(send("note", "01HZY3K8Q4W5E6R7T8Y9ZVSAV1", with_route(outbox::RouteTable::None)));
  EXPECT_TRUE(retry_waits().empty());
  EXPECT_EQ(queued_state("01HZY3K8Q4W5E6R7T8Y9ZVSAV1"), "failed");
  ASSERT_FALSE(send("note", "01HZY3K8Q4W5E6R7T8Y9ZVSAV2", with_route(outbox::RouteTable::Missing)));
  EXPECT_EQ(retry_waits().size(), 3u);
}

TEST_F(vault_queue, a_permanent_error_rejects_and_the_drain_leaves_it) {
  override_answer(std::string(core::kVaultSavePath), "POST", 422, "no", std::nullopt, 0, 1);
  ASSERT_FALSE(send("note", "01HZY3K8Q4W5E6R7T8Y9ZVSAVE"));
  EXPECT_TRUE(retry_waits().empty());
  EXPECT_EQ(queued_state("01HZY3K8Q4W5E6R7T8Y9ZVSAVE"), "rejected");
  auto drained = run(outbox::drain_vault_outbox(handle()));
  ASSERT_TRUE(drained);
  EXPECT_TRUE(drained->saved.empty() && drained->unsent.empty());

  // In the drain, a permanent error rejects too.
  ASSERT_TRUE(under_db_lock(state(), [](core::db::Connection& db) {
    return vault::insert_queued_vault_row(db, "D1", "drained", "2026-01-01T00:00:00Z");
  }));
  override_answer(std::string(core::kVaultSavePath), "POST", 400, "no", std::nullopt, 0, 1);
  drained = run(outbox::drain_vault_outbox(handle()));
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained->unsent, (std::vector<std::string>{"D1"}));
  EXPECT_EQ(queued_state("D1"), "rejected");

  // Discarding removes the row and its files; a second discard finds nothing.
  auto discarded = run(vault::discard_unsent_vault_message(handle(), "01HZY3K8Q4W5E6R7T8Y9ZVSAVE"));
  ASSERT_TRUE(discarded);
  EXPECT_TRUE(*discarded);
  discarded = run(vault::discard_unsent_vault_message(handle(), "01HZY3K8Q4W5E6R7T8Y9ZVSAVE"));
  ASSERT_TRUE(discarded);
  EXPECT_FALSE(*discarded);
}

TEST_F(vault_queue, a_retry_after_another_process_saved_answers_the_cached_entry) {
  const VaultEntry elsewhere{.id = "E1", .content = "saved", .created_at = "t", .updated_at = "t"};
  cache(elsewhere);
  auto retried = run(vault::retry_vault_message(handle(), "E1", kMlsUser));
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_EQ(*retried, elsewhere);
  auto gone = run(vault::retry_vault_message(handle(), "E2", kMlsUser));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "vault entry E2 is not queued");
}

// The service took the save, then the process died before the cache transaction.
TEST_F(vault_queue, after_a_crash_between_save_and_cache_the_next_attempt_finishes) {
  ASSERT_TRUE(under_db_lock(state(), [](core::db::Connection& db) {
    return vault::insert_queued_vault_row(db, "E1", "note", "2026-01-01T00:00:00Z");
  }));
  save_elsewhere("E1", "note", false, "2026-01-01T00:00:00Z");
  auto summary = run(outbox::flush_outbox(handle()));
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->delivered, (std::vector<std::string>{"E1"}));
  EXPECT_EQ(stored_entries().size(), 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM vault_outbox"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM vault_entry_cache WHERE id = 'E1' AND updated_at = created_at"), 1);
}

TEST_F(vault_queue, the_drain_visits_pending_and_failed_rows_in_order) {
  ASSERT_TRUE(under_db_lock(state(), [](core::db::Connection& db) -> core::CoreResult<void> {
    for (auto [id, at] : {std::pair{"B", "t1"}, {"A", "t1"}, {"C", "t0"}}) {
      if (auto r = vault::insert_queued_vault_row(db, id, id, at); !r) return r;
    }
    return vault::set_vault_send_state(db, "A", "failed");
  }));
  auto drained = run(outbox::drain_vault_outbox(handle()));
  ASSERT_TRUE(drained) << drained.error().display();
  EXPECT_EQ(drained->saved, (std::vector<std::string>{"C", "A", "B"}));
  std::vector<std::string> stored;
  for (const auto& e : stored_entries()) stored.push_back(e.stored.id);
  EXPECT_EQ(stored, (std::vector<std::string>{"C", "A", "B"}));
  drained = run(outbox::drain_vault_outbox(handle()));
  ASSERT_TRUE(drained);
  EXPECT_TRUE(drained->saved.empty() && drained->unsent.empty());
}

// While the drain's attempt waits for the service (its thread held up here), the entry that
// failed before reads as being sent.
TEST_F(vault_queue, a_failed_entry_reads_as_pending_while_the_drain_saves_it) {
  ASSERT_TRUE(under_db_lock(state(), [](core::db::Connection& db) -> core::CoreResult<void> {
    if (auto r = vault::insert_queued_vault_row(db, "F", "note", "2026-01-01T00:00:00Z"); !r) return r;
    return vault::set_vault_send_state(db, "F", "failed");
  }));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The drain starts only once the service's thread is held: started before, its save could be
  // answered ahead of the hold and the entry be gone before it was read.
  std::promise<void> holding;
  auto held = holding.get_future();
  std::thread holder([&] {
    testbed_.on_server_thread([released, &holding](testbed::Server&) {
      holding.set_value();
      released.wait();
    });
  });
  if (held.wait_for(30s) != std::future_status::ready) {
    release.set_value();
    holder.join();
    FAIL() << "the service's thread was not held within 30 s";
  }
  auto drained = boost::asio::co_spawn(runtime_.executor(), outbox::drain_vault_outbox(handle()), boost::asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::optional<std::string> seen = queued_state("F");
  while (seen != "pending" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);  // a poll of the condition, bounded by the deadline
    seen = queued_state("F");
  }
  EXPECT_EQ(seen, "pending");
  EXPECT_EQ(drained.wait_for(0s), std::future_status::timeout) << "read while the save is still on its way";
  release.set_value();
  holder.join();
  auto done = drained.get();
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(done->saved, (std::vector<std::string>{"F"}));
  EXPECT_EQ(queued_state("F"), std::nullopt);
}

}  // namespace
}  // namespace venlox::engine::testing
