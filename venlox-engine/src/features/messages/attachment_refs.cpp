/*
 * Tells the service which messages use which attachments, and asks it to release or collect them.
 * The references come from message content, and the per-message calls log a failure instead of
 * raising it. A background backfill walks the user's older messages in batches and registers their
 * references, with its progress kept as a marker in the kv table. The marker limits how many
 * passes are made, and a flag in the shared outbox slots keeps two backfills from running at once.
 */
#include "venlox/engine/messages/attachment_refs.hpp"

#include <charconv>

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/delete_calls.hpp"
#include "venlox/core/ds/edit_calls.hpp"
#include "venlox/core/outbox_slots.hpp"
#include "venlox/engine/messages/delete_token.hpp"
#include "venlox/engine/messages/message_content.hpp"
#include "venlox/engine/stores/message_store/own_changes.hpp"

namespace venlox::engine::messages {

namespace {

namespace asio = boost::asio;

// The marker's pass number for the next pass, or none when no pass is due: "done", a
// count of kBackfillPasses or more, or a text that is not a plain unsigned number.
std::optional<std::uint32_t> next_pass(const std::optional<std::string>& marker) {
  // No marker means the first pass. With a limit above 2, "2" and "+2" both give 3, while "2x"
  // gives none because the whole text must be consumed.
  if (!marker) return 1;
  std::string_view text = *marker;
  // std::from_chars does not accept a leading plus sign, so one is stripped first.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t passes = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), passes);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (passes >= kBackfillPasses) return std::nullopt;
  return passes + 1;
}

// Clears the running flag when the coroutine ends, by whichever return or exception. Holding the
// shared pointer keeps the slots alive until then.
struct BackfillRunning {
  std::shared_ptr<core::OutboxSlots> slots;
  ~BackfillRunning() { slots->attachment_backfill_running.store(false); }
};

}  // namespace

std::vector<AttachmentRef> attachment_refs_from_content(std::string_view content) {
  std::vector<AttachmentRef> out;
  for (auto& entry : attachments_from_content(content)) {
    // A reference needs both its hash and its key, so an entry lacking either one is left out.
    if (entry.hash.empty() || entry.key.empty()) continue;
    out.push_back(AttachmentRef{.hash = std::move(entry.hash), .key = std::move(entry.key)});
  }
  return out;
}

// Returns how many references were refused, not how many were registered. One failure does not
// stop the rest: with three references and the second refused, the third is still sent and the
// result is 1. An empty list returns before a token is fetched.
asio::awaitable<std::uint64_t> register_attachment_refs(std::shared_ptr<core::AppState> state, std::string message_id,
                                                        std::vector<AttachmentRef> refs) {
  if (refs.empty()) co_return 0;
  auto token = co_await delete_capability_for(*state, message_id);
  std::uint64_t refused = 0;
  for (auto& ref : refs) {
    const std::string hash = ref.hash;
    auto register_call = core::ds_register_attachment(state, core::AttachmentRegisterRequest{.content_hash = ref.hash,
                                                                                            .r2_key = ref.key,
                                                                                            .message_id = message_id,
                                                                                            .delete_token = token});
    if (auto registered = co_await std::move(register_call); !registered) {
      ++refused;
      core::diag_logf("[send_message] failed to register attachment ref for {} (msg {}): {}", hash, message_id,
                      registered.error().display());
    }
  }
  co_return refused;
}

// The label serves only the log line. Without a delete token no request is made, and the caller is
// not told about either outcome.
asio::awaitable<void> release_attachment(std::shared_ptr<core::AppState> state, std::string label,
                                         std::string content_hash, std::string message_id) {
  auto token = co_await delete_capability_for(*state, message_id);
  if (!token) co_return;
  auto release_call = core::ds_release_attachment(
      state, core::AttachmentReleaseRequest{.content_hash = content_hash, .message_id = message_id,
                                            .delete_token = std::move(*token)});
  if (auto released = co_await std::move(release_call); !released) {
    core::diag_logf("[edit_message] failed to release {} {} (msg {}): {}", label, content_hash, message_id,
                    released.error().display());
  }
}

// This request carries no delete token, only the hash and the message id.
asio::awaitable<void> collect_attachment(std::shared_ptr<core::AppState> state, std::string message_id,
                                         std::string content_hash) {
  auto collect_call = core::ds_delete_attachment(
      state, core::AttachmentDeleteRequest{.content_hash = content_hash, .message_id = message_id});
  if (auto collected = co_await std::move(collect_call); !collected) {
    core::diag_logf("[delete_message] failed to ask the DS to collect attachment {} (msg {}): {}", content_hash,
                    message_id, collected.error().display());
  }
}

// Runs one whole pass over the candidate messages. The database mutex is held just for the marker
// and for reading each batch, never during the registration requests, and the connection is tested
// again after each lock because the user may sign out in between.
asio::awaitable<void> backfill_attachment_refs(std::shared_ptr<core::AppState> state, std::string user_id) {
  auto& slot = *state->db();
  std::uint32_t pass = 0;
  {
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return;
    auto marker = slot.connection->query_optional_text("SELECT value FROM kv WHERE key = ?1", {kBackfillMarkerKey});
    if (!marker) {
      core::diag_logf("[attachments] backfill state unreadable (non-fatal): {}", marker.error().display());
      co_return;
    }
    if (*marker == std::optional<std::string>("done")) co_return;
    auto due = next_pass(*marker);
    if (!due) co_return;
    pass = *due;
    // The string must stay alive through the statement below, which gets only a view of it.
    const std::string count = std::to_string(pass);
    // The pass number is stored before any work, so a pass cut short still counts and a pass that
    // keeps failing can't repeat forever.
    if (auto stored = slot.connection->execute("INSERT OR REPLACE INTO kv (key, value) VALUES (?1, ?2)",
                                               {kBackfillMarkerKey, std::string_view(count)});
        !stored) {
      core::diag_logf("[attachments] backfill state unwritable (non-fatal): {}", stored.error().display());
      co_return;
    }
  }
  std::uint64_t rows = 0;
  std::uint64_t refused = 0;
  std::int64_t after = 0;
  while (true) {
    std::vector<message_store::AttachmentCandidate> batch;
    {
      auto turn = co_await slot.mutex.lock();
      if (!slot.connection) co_return;
      auto read = message_store::attachment_candidates(*slot.connection, user_id, after, static_cast<std::int64_t>(kBackfillBatchRows));
      if (!read) {
        core::diag_logf("[attachments] backfill query failed (non-fatal): {}", read.error().display());
        co_return;
      }
      batch = std::move(*read);
    }
    if (batch.empty()) break;
    // The next read continues after this rowid, which relies on the last row of a batch having the
    // highest one. It moves on even past messages whose references are refused.
    after = batch.back().rowid;
    for (auto& candidate : batch) {
      if (candidate.id.empty()) continue;
      ++rows;
      auto register_call = register_attachment_refs(state, candidate.id, attachment_refs_from_content(candidate.content));
      refused += co_await std::move(register_call);
    }
    // A batch shorter than the limit is the last one, which saves a final empty query.
    if (batch.size() < static_cast<std::size_t>(kBackfillBatchRows)) break;
  }
  core::diag_logf("[attachments] backfill declared {} message(s), {} refused", rows, refused);
  // One refusal is enough to keep the numbered marker. After pass 1 with a refusal the marker
  // stays "1", and a later run makes pass 2 if the limit allows it.
  if (refused != 0) co_return;
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return;
  if (auto done = slot.connection->execute("INSERT OR REPLACE INTO kv (key, value) VALUES (?1, 'done')",
                                           {kBackfillMarkerKey});
      !done) {
    core::diag_logf("[attachments] backfill state unwritable (non-fatal): {}", done.error().display());
  }
}

void spawn_attachment_ref_backfill(std::shared_ptr<core::AppState> state, std::string user_id) {
  auto slots = core::outbox_slots_of(*state);
  // The exchange sets the flag and returns its old value in one atomic step, so of two
  // simultaneous callers only one goes on.
  if (slots->attachment_backfill_running.exchange(true)) return;
  state->spawn([state, slots, user_id = std::move(user_id)]() -> asio::awaitable<void> {
    // From here on the guard owns the flag, and it must live until the backfill has been awaited.
    BackfillRunning running{slots};
    auto backfill_call = backfill_attachment_refs(state, user_id);
    co_await std::move(backfill_call);
  });
}

}  // namespace venlox::engine::messages
