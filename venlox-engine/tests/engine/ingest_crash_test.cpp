// A device killed (SIGKILL) in the middle of ingesting two and a half chunks of queued envelopes: a second
// process of the same account, on the same data directory and against the same service,
// is killed while its second chunk commits. The re-run stores each message exactly once
// without an error line, and the cursor it then owes rides on the next catch-up request.
// The unread counters, kept in the same commits as the messages, equal the counts derived
// from the stored messages both after the kill and after the re-run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "../support/ingest_fixture.hpp"
#include "venlox/engine/ingest_commands.hpp"
#include "venlox/engine/read_state/read_cursors.hpp"

namespace venlox::engine::testing {
namespace {

constexpr auto kChunk = static_cast<std::int64_t>(messages::kIngestChunkSize);
constexpr int kEnvelopes = static_cast<int>(2 * kChunk + kChunk / 2);

// Kills the process while the second commit that carries a chunk's worth of changes
// (a chunk of stored envelopes or more) is under way, so that chunk never lands.
struct KillAtSecondChunk {
  sqlite3* db = nullptr;
  long long last_total = 0;
  int chunks = 0;
};
int kill_at_second_chunk(void* arg) {
  auto* k = static_cast<KillAtSecondChunk*>(arg);
  const long long total = sqlite3_total_changes64(k->db);
  if (total - k->last_total >= kChunk && ++k->chunks == 2) ::raise(SIGKILL);
  k->last_total = total;
  return 0;
}

class IngestCrashTest : public IngestTest {
 protected:
  // The second process: its own runtime and session on this test's data directory, the
  // same device signed in, then the channel ingest, killed part-way. Exit codes other
  // than death by SIGKILL say which step failed.
  [[noreturn]] void run_killed_child(const std::string& api_url, const core::net::CertificatePin& pin) {
    KillAtSecondChunk killer;
    auto child = open_child_device(ChildDeviceSpec{.dir = dir_,
                                                   .user = kMlsUser,
                                                   .device = kMlsDevice,
                                                   .account_seed = kMlsAccountSeed,
                                                   .session_token = std::string("session-u1"),
                                                   .lock_file = dir_ / "child-state.lock"},
                                   api_url, pin);
    killer.db = child->raw_db();
    killer.last_total = sqlite3_total_changes64(killer.db);
    child->on_commit(kill_at_second_chunk, &killer);
    auto rows = child->wait(engine::ingest_channel_envelopes(child->state(), kMlsUser, kConversation));
    ::_exit(rows ? 4 : 5);
  }

  // The kept counts, checked against the derived ones; the number of unread messages.
  std::int64_t unread_checked_against_derived() {
    return under_db_lock(state(), [&](core::db::Connection& db) -> std::int64_t {
      auto kept = read_state::unread_counts(db, kMlsUser);
      auto derived = read_state::derive_unread_counts(db, kMlsUser);
      EXPECT_TRUE(kept && derived);
      if (!kept || !derived) return -1;
      EXPECT_EQ(*kept, *derived);
      std::int64_t total = 0;
      for (const auto& c : *kept) total += c.count;
      return total;
    });
  }

  std::vector<nlohmann::json> catch_up_bodies() {
    std::vector<nlohmann::json> out;
    for (const auto& body : bodies_sent_to("/v1/conversations/catch-up")) out.push_back(nlohmann::json::parse(body));
    return out;
  }
};

TEST_F(IngestCrashTest, AKilledIngestIsFinishedByTheNextRunStoringEachMessageOnce) {
  for (int i = 0; i < kEnvelopes; ++i) {
    auto framed = messages::frame_message_plaintext(fmt::format("message {}", i), std::nullopt, std::nullopt,
                                                    std::nullopt);
    ASSERT_TRUE(framed);
    const std::string hex = core::hex_lower(seal(*framed));
    on_world([&](testbed::DsWorld& world) {
      auto& log = world.envelope_logs[kConversation];
      log.conversation_id = kConversation;
      log.envelopes.push_back(testbed::DsEnvelope{.id = test_ulid(kIngestT0, static_cast<std::uint64_t>(i)),
                                                  .conversation_id = kConversation,
                                                  .ciphertext = hex,
                                                  .sent_at = fmt::format("2026-01-01T00:{:02}:{:02}+00:00", i / 60, i % 60),
                                                  .kind = "message",
                                                  .seq = ++log.last_seq,
                                                  .arrival = world.next_arrival++,
                                                  .generation = 0,
                                                  .epoch = 1});
    });
  }
  // Counters kept from here on, so that the killed process's commits carry their updates.
  EXPECT_EQ(unread_checked_against_derived(), 0);
  const std::string api_url = testbed_.https_url("");
  const auto pin = testbed_.pin();
  const pid_t child = ::fork();
  if (child == 0) run_killed_child(api_url, pin);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "status " << status << " (exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ")\n" << log_text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM message"), kChunk) << "the first chunk, nothing of the second";
  EXPECT_EQ(count("SELECT COUNT(*) FROM kv WHERE key LIKE 'cursor_owed%'"), 0) << "nothing owed yet";
  EXPECT_EQ(unread_checked_against_derived(), kChunk) << "the first chunk's messages are unread, the second's not counted";

  // The re-run: its watermark post fails, so the cursor stays owed.
  answer_once("/v1/watermarks/advance", 503, R"({"error":"unavailable"})");
  auto rerun = run(engine::ingest_channel_envelopes(handle(), kMlsUser, kConversation));
  ASSERT_TRUE(rerun) << rerun.error().display();
  ASSERT_EQ(rerun->size(), 1u);
  EXPECT_EQ((*rerun)[0].content, fmt::format("message {}", kEnvelopes - 1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE conversation_id = 'c1' AND undecryptable IS NULL"), kEnvelopes);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT content) FROM message"), kEnvelopes);
  EXPECT_EQ(count("SELECT COUNT(*) FROM kv WHERE key LIKE 'cursor_owed%'"), 1);
  EXPECT_EQ(unread_checked_against_derived(), kEnvelopes);
  const std::string log = log_text();
  EXPECT_EQ(log.find("[ingest] ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("[watermark] DS advance failed for c1 (still owed)"), std::string::npos) << log;

  // The next catch-up carries the owed cursor in `advance`; the service takes it.
  auto next = run(engine::ingest_channel_envelopes(handle(), kMlsUser, kConversation));
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_TRUE(next->empty());
  const auto bodies = catch_up_bodies();
  ASSERT_FALSE(bodies.empty());
  const auto& last = bodies.back();
  ASSERT_TRUE(last.contains("advance")) << last.dump();
  ASSERT_EQ(last["advance"].size(), 1u) << last.dump();
  EXPECT_EQ(last["advance"][0]["conversation_id"], kConversation);
  EXPECT_EQ(last["advance"][0]["device_id"], kMlsDevice);
  EXPECT_EQ(last["advance"][0]["last_seq"], kEnvelopes);
  EXPECT_EQ(count("SELECT COUNT(*) FROM kv WHERE key LIKE 'cursor_owed%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message"), kEnvelopes) << "nothing stored twice";
}

}  // namespace
}  // namespace venlox::engine::testing
