#pragma once
// Opening a conversation's application messages before its group moves on. A commit closes
// an epoch; every message sealed at that epoch (or earlier) that stands before the commit in
// the log is opened and stored first, in log order, each under its own savepoint, and only
// then is the commit merged. Every path that merges goes through here: the ingest pass and
// the commit-log replay, the pending commits taken from the log, the device's own commit
// after the service accepted it, a commit left staged by an earlier run, the pre-seal
// catch-up and the welcome follow-ups (which merge through the replay and the submission).
//
// The envelopes come from one catch-up answer: the ingest pass hands its own; a merge
// outside a pass reads the conversation's envelopes once (without acknowledging anything)
// and opens them as the group reaches each epoch. Envelopes sealed at a later epoch wait
// until the group gets there.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/ds/catch_up_call.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/messages/ingest.hpp"
#include "venlox/engine/mls/merge_envelopes.hpp"
#include "venlox/engine/stores/ingest_store.hpp"

namespace venlox::engine {

// One envelope of the answer, as the ingest and the merges read it.
struct FetchedEnvelope {
  messages::IncomingEnvelope envelope;
  std::optional<std::uint64_t> arrival;
  std::optional<crypto::Bytes> mls;              // message and edit envelopes in the "mls:" form
  std::optional<stores::MlsPosition> framing;    // where that MLS message was sealed
  // Dropped when read (a kind this build does not know, a delete that names no message):
  // nothing is done with it, but the cursor passes it like the envelopes around it.
  bool dropped = false;
  // A message or edit whose ciphertext gives no MLS message of a group (not "mls:" and even
  // hex, or not an MLS message): logged when read, and held for another read of it
  // (unreadable_envelopes.hpp) rather than passed.
  bool unreadable = false;
};

// The envelopes of one conversation the answer lists, in the answer's order.
struct FetchedConversation {
  std::string conversation_id;
  std::vector<FetchedEnvelope> envelopes;
  std::vector<std::string> stored;  // new rows of other members, in storing order
};

// (generation, epoch) -> the envelopes sealed there, in arrival order.
using EnvelopeBuckets = std::map<stores::MlsPosition, std::vector<messages::EnvelopeRef>>;

// What opening the buckets gave so far.
struct EpochProgress {
  std::set<stores::MlsPosition> done;       // buckets handled
  std::optional<stores::MlsPosition> from;  // the first position reached
  std::optional<stores::MlsPosition> to;    // the furthest position reached
  std::map<messages::EnvelopeRef, stores::OpenFailure> failures;
  std::set<messages::EnvelopeRef> replays;
  bool stopped = false;  // an envelope would not store: nothing after it is opened
};

struct AnswerEnvelopes : mls::MergeEnvelopes {
  std::string pass_conversation;  // the conversation the answer was asked for
  std::string mls_key;            // the id the conversation's group is kept under
  std::string own_user_id;
  bool receipt_flag = false;  // a direct conversation: delivered receipts are owed
  std::shared_ptr<messages::DecryptFailureLog> failure_log;
  std::shared_ptr<messages::DroppedEnvelopeCounts> dropped;
  // The group's admins and bots as the roster named them when the answer was read; none in
  // a direct conversation, an answer without envelopes, or when the roster did not read.
  std::shared_ptr<const messages::OriginCarriers> origin_carriers;
  std::vector<FetchedConversation> conversations;
  EnvelopeBuckets buckets;
  EpochProgress progress;

  // What a merge in the MLS code asks of them (open_before_merge below).
  bool open_before_merge(core::db::Connection& db) override;
  std::vector<std::pair<std::string, std::size_t>> stored_counts() const override;
  // Their delivered receipts (each conversation's receipts pass in turn, as a background
  // task) and their news, held for the group's next ingest pass (reading/news.hpp).
  void after_merge_outside_pass(std::shared_ptr<core::AppState> state) const override;
};

// Refuses an answer whose sequence numbers do not increase within a conversation, or run
// past the head the service reports for it: "catch-up answer for {}: ..." naming the
// envelope and the numbers. Such an answer moves nothing.
core::CoreResult<void> check_answer_sequence(const core::CatchUpResponse& answer, std::string_view conversation_id);

// The answer's envelopes per listed conversation, bucketed by where they were sealed.
// Envelopes of a conversation the answer does not list, and envelopes that cannot be read
// (no id or no sequence number, an unknown kind, a delete naming no message), are dropped
// with one log line each and counted in the session's `DroppedEnvelopeCounts`; those of a
// listed conversation stay in its list marked `dropped`, so its cursor passes them.
AnswerEnvelopes read_answer_envelopes(core::AppState& state, const core::CatchUpResponse& answer,
                                      std::string pass_conversation, std::string mls_key, std::string own_user_id);

// Reads who may carry an origin in the answer's group into `envelopes`, when the answer is
// a group's and holds any envelope (nothing is opened without one).
boost::asio::awaitable<void> read_answer_origin_carriers(std::shared_ptr<core::AppState> state,
                                                         const core::CatchUpResponse& answer,
                                                         AnswerEnvelopes& envelopes);

// Opens every bucket not handled yet at or below the group's position, lowest first. True
// when a bucket was handled.
bool open_reached(core::db::Connection& db, AnswerEnvelopes& envelopes);

// The step before a merge: opens what `open_reached` opens; true when nothing sealed at or
// below the group's position is left unsettled (every such envelope stored, dropped, or
// failed for a reason storing cannot change), so the merge may go ahead.
bool open_before_merge(core::db::Connection& db, AnswerEnvelopes& envelopes);

// Reads the conversation's envelopes for merges outside an ingest pass: the catch-up read
// without cursor advances (nothing is acknowledged), checked as above; the signing user
// is the own user.
boost::asio::awaitable<core::CoreResult<std::shared_ptr<AnswerEnvelopes>>> fetch_before_merge(
    std::shared_ptr<core::AppState> state, std::string mls_key);

// The conversations a merge outside a pass stored new messages in (for their receipts).
std::vector<std::string> conversations_with_stored(const AnswerEnvelopes& envelopes);
// Every new row stored from the answer as (its conversation, message id), in answer order.
std::vector<std::pair<std::string, std::string>> stored_messages(const AnswerEnvelopes& envelopes);

// Placeholders of the answer's conversations that keep their sealed bytes are opened again
// when the group now holds the secrets of their epoch (its current epoch or a kept past
// one); a row opened is healed in place, one that still fails keeps the new reason. The new
// rows of other members are added to `stored`. The group is loaded only when a placeholder
// may open where it stands (its generation, an epoch it keeps, a position not tried yet);
// a placeholder that never can (an earlier generation, an epoch the group no longer keeps)
// loses its sealed bytes and stays a placeholder with its reason.
void reopen_undecryptable(core::db::Connection& db, AnswerEnvelopes& envelopes);

}  // namespace venlox::engine
