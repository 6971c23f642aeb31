/*
 * Decides how long envelopes that cannot be read hold things up. Each unreadable read is counted
 * per envelope in the kv table, so the count outlasts a single answer; below `kUnreadableReads`
 * the envelope is held, and at that number it is passed. Messages get a placeholder row from the
 * first unreadable read on, and `bound_answer_placeholders` then has the placeholders bounded for
 * the conversations concerned.
 */
#include "venlox/engine/unreadable_envelopes.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "venlox/core/diag.hpp"
#include "venlox/engine/messages/envelope_checks.hpp"
#include "venlox/engine/stores/ingest_store.hpp"
#include "venlox/engine/stores/message_store/incoming_rows.hpp"
#include "venlox/engine/stores/undecryptable_rows.hpp"

namespace venlox::engine {

namespace {

// kv keys: the prefix, the unit separator, the envelope id.
constexpr std::string_view kReadsPrefix = "unreadable_reads\x1f";

std::string reads_key(std::string_view envelope_id) { return fmt::format("{}{}", kReadsPrefix, envelope_id); }

// The reads counted so far, this one included; none when the count could not be kept.
std::optional<std::int64_t> count_read(core::db::Connection& db, std::string_view envelope_id) {
  const std::string key = reads_key(envelope_id);
  // The first read inserts '1'; later ones cast the stored value and add one, so '1' becomes 2 and
  // then 3.
  auto counted = db.execute(
      "INSERT INTO kv (key, value) VALUES (?1, '1') ON CONFLICT(key) DO UPDATE SET value = CAST(value AS INTEGER) + 1",
      {std::string_view(key)});
  if (!counted) {
    core::diag_logf("[ingest] could not count a read of unreadable envelope {}: {}", envelope_id,
                    counted.error().display());
    return std::nullopt;
  }
  auto reads = db.query_optional_integer("SELECT CAST(value AS INTEGER) FROM kv WHERE key = ?1", {std::string_view(key)});
  // A failed query and a missing row both give none, which the caller treats as below the limit:
  // the envelope stays held.
  if (!reads || !*reads) return std::nullopt;
  return **reads;
}

void forget_reads(core::db::Connection& db, std::string_view envelope_id) {
  const std::string key = reads_key(envelope_id);
  if (auto dropped = db.execute("DELETE FROM kv WHERE key = ?1", {std::string_view(key)}); !dropped) {
    core::diag_logf("[ingest] could not drop the read count of envelope {}: {}", envelope_id, dropped.error().display());
  }
}

// A range over the keys instead of a pattern match. The prefix ends in byte 0x1f; raising that
// byte to 0x20 gives the first string after every key with the prefix, so low <= key < high covers
// those keys and no others.
bool any_reads_counted(core::db::Connection& db) {
  const std::string low(kReadsPrefix);
  std::string high = low;
  high.back() = '\x20';
  auto found = db.query_optional_integer("SELECT 1 FROM kv WHERE key >= ?1 AND key < ?2 LIMIT 1",
                                         {std::string_view(low), std::string_view(high)});
  // A failed look counts as "some": the readable envelopes' counts are then dropped anyway.
  return !found || found->has_value();
}

// The placeholder's id and time are the service's copy alone: a copy whose id is no message
// id or whose time is no time near this clock is refused (one log line) and written nowhere.
void write_placeholder(core::db::Connection& db, const AnswerEnvelopes& envelopes, const std::string& conversation_id,
                       const FetchedEnvelope& e) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  if (auto refused = messages::check_envelope_ids_and_time(e.envelope, now)) {
    messages::refuse_envelope(conversation_id, e.envelope, *refused, envelopes.failure_log.get());
    return;
  }
  // The bytes are no MLS message, so none are kept: only an honest copy can heal the row.
  stores::write_kept_placeholder(
      db, stores::KeptPlaceholder{.conversation_id = conversation_id,
                                  .message_id = e.envelope.id,
                                  .sender_id = e.envelope.sender_id,
                                  .sent_at = e.envelope.sent_at,
                                  .reply_to_id = std::nullopt,
                                  .sealed = {},
                                  .loss = stores::LossReason::failed,
                                  .failure = stores::OpenFailure{stores::OpenReason::malformed_bytes, std::nullopt,
                                                                 std::nullopt}});
}

}  // namespace

// Returns the (conversation, envelope) index pairs still to be held; unreadable envelopes that
// reached the limit are left out. Indexes refer to `envelopes`, so they hold only while its order
// is unchanged.
std::set<messages::EnvelopeRef> hold_unreadable(core::db::Connection& db, const AnswerEnvelopes& envelopes) {
  std::set<messages::EnvelopeRef> held;
  // Looked up once, so that with no counts stored the readable envelopes cost no delete each.
  const bool counted_before = any_reads_counted(db);
  for (std::size_t g = 0; g < envelopes.conversations.size(); ++g) {
    const auto& conversation = envelopes.conversations[g];
    for (std::size_t i = 0; i < conversation.envelopes.size(); ++i) {
      const FetchedEnvelope& e = conversation.envelopes[i];
      if (!e.unreadable) {
        // A readable copy wipes the count, so a later unreadable one starts again from 1.
        if (counted_before && e.framing) forget_reads(db, e.envelope.id);
        continue;
      }
      // Other kinds are counted but get no placeholder. A message already opened gets none either,
      // so a bad copy arriving later does not touch it.
      if (e.envelope.kind == "message" && !stores::message_already_opened(db, e.envelope.id)) {
        write_placeholder(db, envelopes, conversation.conversation_id, e);
      }
      const std::optional<std::int64_t> reads = count_read(db, e.envelope.id);
      // Were the limit 3, reads 1 and 2 would be held and read 3 passed. An unknown count never
      // passes an envelope.
      if (reads && *reads >= kUnreadableReads) {
        core::diag_logf("[ingest] {}: {} {} was unreadable in {} reads \u2014 passed, kept as undecryptable",
                        conversation.conversation_id, e.envelope.kind, e.envelope.id, *reads);
        // The count has served its purpose; if the envelope is fetched again, it starts from 1.
        forget_reads(db, e.envelope.id);
        continue;
      }
      held.insert({g, i});
    }
  }
  return held;
}

// Looks at every message envelope, readable or not, since what matters is whether its row is a
// placeholder now. A failed lookup counts as no placeholder.
void bound_answer_placeholders(core::db::Connection& db, const AnswerEnvelopes& envelopes) {
  for (const auto& conversation : envelopes.conversations) {
    const bool placeholder_written = std::ranges::any_of(conversation.envelopes, [&](const FetchedEnvelope& e) {
      if (e.envelope.kind != "message") return false;
      auto found = message_store::placeholder_held(db, e.envelope.id, conversation.conversation_id);
      return found && *found;
    });
    // Runs at most once per conversation, however many placeholders the answer brought.
    if (placeholder_written) stores::bound_placeholders(db, conversation.conversation_id);
  }
}

}  // namespace venlox::engine
