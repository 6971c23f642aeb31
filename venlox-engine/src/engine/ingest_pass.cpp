// One ingest pass of a conversation: its new envelopes fetched through the catch-up read,
// opened epoch by epoch between the replays of its commit log, deletes applied, how far the
// delivery service may forget recorded, and the new rows put in the news log.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <type_traits>

#include <fmt/core.h>

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/catch_up_call.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/engine/before_merge.hpp"
#include "venlox/engine/ingest_run.hpp"
#include "venlox/engine/ingest_support.hpp"
#include "venlox/engine/messages/ingest.hpp"
#include "venlox/engine/mls/commit_replay.hpp"
#include "venlox/engine/mls/db_timestamp.hpp"
#include "venlox/engine/mls/group_head.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_lock.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"
#include "venlox/engine/mls/pending_commits.hpp"
#include "venlox/engine/reading/news.hpp"
#include "venlox/engine/stores/ingest_store.hpp"
#include "venlox/engine/stores/message_store/incoming_rows.hpp"
#include "venlox/engine/stores/message_store/message_lookups.hpp"
#include "venlox/engine/stores/undecryptable_rows.hpp"
#include "venlox/engine/unreadable_envelopes.hpp"

namespace venlox::engine {

namespace asio = boost::asio;
using messages::EnvelopeRef;
using stores::MlsPosition;

namespace {

// The MLS ciphersuite whose pending state the pass asks about (0x0052).
constexpr std::int64_t kPassSuite = 82;
// Without new progress the replay is run at most this often in one pass.
constexpr int kIdleReplayRuns = mls::kReplayRunsPerPass;

bool pair_below(const FetchedEnvelope& a, const FetchedEnvelope& stop) {
  if (a.envelope.seq != stop.envelope.seq) return a.envelope.seq < stop.envelope.seq;
  return a.envelope.sent_at < stop.envelope.sent_at;
}

// "<timestamp> <epoch>", the epoch an unsigned decimal with an optional leading "+".
std::optional<std::pair<mls::DbTimestamp, std::uint64_t>> parse_entitlement(std::string_view text) {
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto since = mls::parse_db_timestamp(text.substr(0, space));
  std::string_view number = text.substr(space + 1);
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (!since || number.empty()) return std::nullopt;
  std::uint64_t epoch = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (epoch > (UINT64_MAX - digit) / 10) return std::nullopt;
    epoch = epoch * 10 + digit;
  }
  return std::pair(*since, epoch);
}

bool inside_left_tree(const std::vector<mls::LeftTreeInterval>& ranges, std::uint64_t epoch) {
  return std::ranges::any_of(ranges, [&](const mls::LeftTreeInterval& r) {
    return epoch >= r.start && (!r.end || epoch < *r.end);
  });
}

// Envelopes up to the watermark that this device did not store and never will: counted when
// they were sealed before it joined or after it was removed, logged as lost (a message gets
// a placeholder row) when it should have been able to open them.
void account_for_losses(core::db::Connection& db, const std::string& conversation_id, const std::string& mls_key,
                        const std::vector<FetchedConversation>& groups,
                        const std::vector<std::optional<std::pair<std::int64_t, std::string>>>& watermarks,
                        const EpochProgress& epochs, messages::DroppedEnvelopeCounts& dropped) {
  const MlsPosition from = *epochs.from;
  const MlsPosition to = *epochs.to;
  if (!mls::read_join_marker(db, mls_key, to.generation)) {
    const std::uint64_t joined =
        from.generation == to.generation ? (from.epoch == UINT64_MAX ? UINT64_MAX : from.epoch + 1) : 1;
    mls::record_join_marker(db, mls_key, to.generation, joined, mls::JoinMarkerVerb::InsertOrIgnore);
  }
  std::uint64_t before_joining = 0;
  std::uint64_t removed = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (!watermarks[g]) continue;
    for (std::size_t i = 0; i < groups[g].envelopes.size(); ++i) {
      const auto& e = groups[g].envelopes[i];
      const auto& envelope = e.envelope;
      if ((envelope.kind != "message" && envelope.kind != "edit") || envelope.seq > watermarks[g]->first) continue;
      if (!e.framing) {
        core::diag_logf("[loss] {}: envelope {} is not a readable MLS message \u2014 skipped", conversation_id,
                        envelope.id);
        dropped.unparseable.fetch_add(1);
        continue;
      }
      const MlsPosition at = *e.framing;
      const bool reached_bucket = epochs.done.contains(at);
      const auto outcome = epochs.failures.find({g, i});
      const stores::OpenFailure* failure = outcome == epochs.failures.end() ? nullptr : &outcome->second;
      if (reached_bucket && !failure) continue;
      // A refused copy is the service's doing, not a message this device lost.
      if (failure && failure->reason == stores::OpenReason::refused) continue;
      if (stores::message_already_opened(db, envelope.id) || stores::is_known_envelope(db, envelope.id)) continue;
      // Sealed while this device was outside the tree: whether or not its epoch was reached
      // here, it could never open it.
      if ((failure && failure->reason == stores::OpenReason::evicted) ||
          inside_left_tree(mls::read_left_tree(db, mls_key, at.generation), at.epoch)) {
        ++removed;
        continue;
      }
      const auto joined = mls::read_join_marker(db, mls_key, at.generation);
      if (joined && at.epoch >= *joined) {
        const stores::LossReason reason = at.generation != to.generation ? stores::LossReason::lineage
                                          : reached_bucket               ? stores::LossReason::failed
                                                                         : stores::LossReason::stranded;
        const std::string detail = failure ? ": " + stores::open_failure_text(*failure) : std::string();
        core::diag_logf("[loss] {}: {} {} sealed at ({}, {}) lost on this device \u2014 {}{} (device went from ({}, "
                        "{}) to ({}, {}), joined at {})",
                        conversation_id, envelope.kind, envelope.id, at.generation, at.epoch,
                        stores::loss_reason_text(reason), detail, from.generation, from.epoch, to.generation, to.epoch,
                        *joined);
        if (envelope.kind == "message") {
          stores::write_kept_placeholder(db, stores::KeptPlaceholder{.conversation_id = groups[g].conversation_id,
                                                                     .message_id = envelope.id,
                                                                     .sender_id = envelope.sender_id,
                                                                     .sent_at = envelope.sent_at,
                                                                     .reply_to_id = envelope.reply_to_id,
                                                                     .sealed = *e.mls,
                                                                     .loss = reason,
                                                                     .failure = failure ? std::optional(*failure)
                                                                                        : std::nullopt});
        }
        continue;
      }
      const auto entitlement_text = mls::read_entitlement(db, mls_key, at.generation);
      const auto entitlement = entitlement_text ? parse_entitlement(*entitlement_text) : std::nullopt;
      if (!joined || !entitlement || at.epoch >= entitlement->second) {
        ++before_joining;
        continue;
      }
      const auto sent = mls::parse_db_timestamp(envelope.sent_at);
      if (!sent || sent->instant < entitlement->first.instant) {
        ++before_joining;
        continue;
      }
      core::diag_logf("[loss] {}: {} {} sealed at ({}, {}) while this device was registered but outside the tree "
                      "(joined at {}, entitled since {}) \u2014 shown, not passed (#1571)",
                      conversation_id, envelope.kind, envelope.id, at.generation, at.epoch, *joined,
                      *entitlement_text);
      // Sealed while the device sat outside the tree: it could never open it.
      if (envelope.kind == "message")
        stores::write_loss_placeholder(db, groups[g].conversation_id, envelope.id, envelope.sender_id,
                                       envelope.sent_at, stores::LossReason::stranded);
    }
  }
  if (before_joining != 0)
    core::diag_logf("[loss] {}: passed {} envelope(s) sealed before this device joined", conversation_id,
                    before_joining);
  if (removed != 0)
    core::diag_logf("[ingest] {}: passed {} envelope(s) sealed after this device was removed", conversation_id,
                    removed);
}

// The catch-up read of the conversation, carrying the owed cursors; the group id it names
// is remembered and the cursors it acknowledged are cleared.
asio::awaitable<core::CoreResult<core::CatchUpResponse>> read_catch_up(std::shared_ptr<core::AppState> state,
                                                                      const std::string& conversation_id,
                                                                      std::optional<std::string> device_id) {
  auto advance_call = ingest_support::owed_cursor_advances(state);
  std::vector<core::CursorAdvance> advance = co_await std::move(advance_call);
  auto signer_call = core::active_user_for_signing(state);
  auto signer = co_await std::move(signer_call);
  if (!signer) co_return std::unexpected(std::move(signer.error()));
  core::CatchUpRequest catch_up{.conversation_id = conversation_id,
                                .want_envelopes = true,
                                .want_dm = true,
                                .want_roster = false,
                                .want_membership_version = true,
                                .pending_in_suite = kPassSuite,
                                .want_blocked = true,
                                .advance = advance,
                                .user_id = *signer,
                                .device_id = std::move(device_id)};
  auto answer_call = core::ds_catch_up(state, std::move(catch_up));
  auto answer = co_await std::move(answer_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  ingest_support::record_conversation_group(*state, conversation_id, *answer);
  auto clear_call = ingest_support::clear_acknowledged(state, answer->advanced, advance);
  co_await std::move(clear_call);
  co_return std::move(*answer);
}

using Watermark = std::optional<std::pair<std::int64_t, std::string>>;

core::CoreError not_signed_in() { return core::CoreError::user(core::CoreErrorCode::NotSignedIn); }

// Runs `step` on the account database under its slot; `not_signed_in` when none is open.
template <class Step>
asio::awaitable<core::CoreResult<std::invoke_result_t<Step, core::db::Connection&>>> on_database(core::AppState& state,
                                                                                                   Step step) {
  using Result = std::invoke_result_t<Step, core::db::Connection&>;
  auto guard = co_await state.db()->mutex.lock();
  if (!state.db()->connection) co_return std::unexpected(not_signed_in());
  if constexpr (std::is_void_v<Result>) {
    step(*state.db()->connection);
    co_return core::CoreResult<void>{};
  } else {
    co_return step(*state.db()->connection);
  }
}

// Inside a catch-up pass that already read this conversation, its answer is used once and
// the data is as fresh as that read; otherwise the delivery service is asked.
asio::awaitable<core::CoreResult<core::CatchUpResponse>> take_or_read_answer(std::shared_ptr<core::AppState> state,
                                                                            const PassRequest& request,
                                                                            const std::optional<std::string>& device_id,
                                                                            IngestOutcome& outcome) {
  if (std::optional<core::CatchUpResponse> taken =
          take_catch_up_snapshot(request.context.catch_up, request.conversation_id)) {
    outcome.covered_through = request.context.catch_up.snapshot->counter;
    co_return std::move(*taken);
  }
  auto read_call = read_catch_up(state, request.conversation_id, device_id);
  auto read = co_await std::move(read_call);
  if (!read) co_return std::unexpected(std::move(read.error()));
  outcome.summary = IngestSummary{read->membership_version, read->authorized, read->kind, read->blocked};
  co_return std::move(*read);
}

// A device that owes itself a welcome or key packages takes them before it ingests.
bool device_ready(const core::CatchUpResponse& answer) {
  const auto& pending = answer.pending;
  return pending && !pending->welcome_pending && pending->has_last_resort_key_package == true &&
         pending->unclaimed_key_packages.value_or(0) >= 5;
}

// The MLS phase: open what the group can open now, replay the log (which opens each epoch's
// envelopes before it merges the commit that closes it), and again while that makes
// progress; then the placeholders the group can now open.
asio::awaitable<core::CoreResult<void>> open_and_replay(std::shared_ptr<core::AppState> state,
                                                        const PassRequest& request, const std::string& mls_key,
                                                        std::shared_ptr<AnswerEnvelopes> envelopes) {
  auto lock_call = mls::with_group_lock(*state, mls_key);
  auto lock = co_await std::move(lock_call);
  if (!lock) {
    core::diag_logf("[ingest] process_pending_commits for {}: {}", request.conversation_id, lock.error().display());
    co_return core::CoreResult<void>{};
  }
  const EpochProgress& epochs = envelopes->progress;
  auto open_step = [&envelopes](core::db::Connection& db) { return open_reached(db, *envelopes); };
  int idle = 0;
  while (!epochs.stopped && idle < kIdleReplayRuns) {
    auto opening = on_database(*state, open_step);
    auto progressed = co_await std::move(opening);
    if (!progressed) co_return std::unexpected(std::move(progressed.error()));
    if (epochs.stopped) break;
    mls::ReplayRequest replay{.conversation_id = mls_key,
                              .user_id = request.user_id,
                              .bound = std::nullopt,
                              .published_head = std::nullopt,
                              .envelopes = envelopes,
                              .catch_up_marker = request.context.catch_up};
    auto replay_call = mls::replay::process_pending_commits(state, std::move(replay));
    auto moved = co_await std::move(replay_call);
    if (!moved) {
      core::diag_logf("[ingest] process_pending_commits for {}: {}", request.conversation_id, moved.error().display());
      break;
    }
    auto reopening = on_database(*state, open_step);
    auto after = co_await std::move(reopening);
    if (!after) co_return std::unexpected(std::move(after.error()));
    idle = (*progressed || *after || *moved) ? 0 : idle + 1;
    if (!*after && !*moved) break;
  }
  auto reopen_step = [&envelopes](core::db::Connection& db) { reopen_undecryptable(db, *envelopes); };
  auto reopening = on_database(*state, reopen_step);
  co_return co_await std::move(reopening);
}

// Deletes, each only inside its own conversation. The deletes that must wait: one that did
// not store, and one of a message of this answer not opened yet.
std::set<EnvelopeRef> apply_deletes(core::db::Connection& db, const AnswerEnvelopes& envelopes) {
  const auto& groups = envelopes.conversations;
  const EpochProgress& epochs = envelopes.progress;
  std::set<EnvelopeRef> held;
  const std::string now = mls::to_rfc3339(std::chrono::system_clock::now());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (std::size_t i = 0; i < groups[g].envelopes.size(); ++i) {
      const auto& e = groups[g].envelopes[i].envelope;
      if (e.kind != "delete" || !e.target_message_id) continue;
      const std::string& target = *e.target_message_id;
      auto changed = message_store::tombstone_message(db, target, now, groups[g].conversation_id);
      if (!changed) {
        held.insert({g, i});
        continue;
      }
      if (*changed > 0) continue;
      auto exists = message_store::message_in_conversation(db, target, groups[g].conversation_id);
      if (exists && *exists) continue;
      stores::record_pending_change(db, e.id, target, groups[g].conversation_id, stores::TombstoneChange{}, e.seq);
      for (const auto& other : groups[g].envelopes) {
        if (other.envelope.id == target && other.framing && !epochs.done.contains(*other.framing)) held.insert({g, i});
      }
    }
  }
  return held;
}

// Per listed conversation, how far its cursor may move: up to the first envelope this pass
// could not settle (a message not opened yet, a held delete, an unreadable envelope held for
// another read).
std::vector<Watermark> watermarks_of(const core::CatchUpResponse& answer, const AnswerEnvelopes& envelopes,
                                     const std::set<EnvelopeRef>& held) {
  const auto& groups = envelopes.conversations;
  const EpochProgress& epochs = envelopes.progress;
  std::vector<Watermark> watermarks(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto& list = groups[g].envelopes;
    std::optional<std::size_t> stop;
    for (std::size_t i = 0; i < list.size() && !stop; ++i) {
      const auto& e = list[i];
      const bool mls_kind = e.envelope.kind == "message" || e.envelope.kind == "edit";
      if ((mls_kind && e.framing && !epochs.done.contains(*e.framing)) || held.contains({g, i})) stop = i;
    }
    // Without a head the service stands by, replays and dropped envelopes at the end move no
    // cursor: their numbers are the answer's word alone and nothing was stored for them, so
    // a run of them must not carry the cursor past the messages that come next. The cursor
    // passes them once an envelope of neither sort stands after them, or a head is named.
    const bool head_named = std::ranges::any_of(
        answer.seq_heads, [&](const core::SeqHead& head) { return head.conversation_id == groups[g].conversation_id; });
    std::size_t end = list.size();
    while (!head_named && end > 0 && (epochs.replays.contains({g, end - 1}) || list[end - 1].dropped)) --end;
    for (std::size_t i = 0; i < end; ++i) {
      if (stop && !pair_below(list[i], list[*stop])) continue;
      watermarks[g] = std::pair(list[i].envelope.seq, list[i].envelope.sent_at);
    }
  }
  return watermarks;
}

// The news log: one entry per stored message of another member, this pass's and those a
// merge outside a pass stored in the group since.
void append_pass_news(core::AppState& state, const std::string& conversation_id, const std::string& mls_key,
                      const AnswerEnvelopes& envelopes) {
  auto stored = stored_messages(envelopes);
  for (auto& merged : reading::take_merged_news(state, mls_key)) stored.push_back(std::move(merged));
  reading::append_news(ingest_slots(state), conversation_id, stored);
}

// The cursors the service may move to, owed until a read carries them.
asio::awaitable<std::vector<ingest_support::OwedCursor>> owe_watermark_cursors(
    core::AppState& state, const std::optional<std::string>& device_id, const std::string& conversation_id,
    const AnswerEnvelopes& envelopes, const std::vector<Watermark>& watermarks) {
  std::vector<ingest_support::OwedCursor> cursors;
  for (std::size_t g = 0; g < envelopes.conversations.size(); ++g) {
    if (watermarks[g]) {
      cursors.push_back({envelopes.conversations[g].conversation_id, watermarks[g]->first, watermarks[g]->second});
    }
  }
  if (!device_id || cursors.empty()) co_return cursors;
  auto guard = co_await state.db()->mutex.lock();
  if (state.db()->connection) ingest_support::owe_cursors(*state.db()->connection, *device_id, conversation_id, cursors);
  co_return cursors;
}

// Deferred posts: delivered receipts of a direct conversation and watermark acknowledgements
// the answer did not take.
asio::awaitable<void> start_pass_posts(std::shared_ptr<core::AppState> state, const PassRequest& request,
                                       const core::CatchUpResponse& answer, const AnswerEnvelopes& envelopes,
                                       bool cursors_owed) {
  ingest_support::DeferredPosts posts{.user_id = request.user_id, .receipts = {}, .no_advanced = !answer.advanced};
  if (answer.kind == "dm") {
    for (const auto& group : envelopes.conversations) posts.receipts.push_back({group.conversation_id, group.stored});
  }
  if (posts.receipts.empty() && !(posts.no_advanced && cursors_owed)) co_return;
  auto posts_call = ingest_support::start_deferred_posts(state, std::move(posts), request.context.catch_up);
  co_await std::move(posts_call);
}

}  // namespace

asio::awaitable<PassResult> ingest_pass(std::shared_ptr<core::AppState> state, PassRequest request) {
  const std::string& conversation_id = request.conversation_id;
  auto device_call = state->ds().device_id.get();
  std::optional<std::string> device_id = co_await std::move(device_call);
  IngestOutcome outcome{.covered_through = request.covered_start, .summary = std::nullopt};
  auto answer_call = take_or_read_answer(state, request, device_id, outcome);
  auto answer = co_await std::move(answer_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->authorized) co_return outcome;
  // An answer whose sequence numbers cannot be trusted moves nothing.
  if (auto checked = check_answer_sequence(*answer, conversation_id); !checked) {
    core::diag_logf("[ingest] {}", checked.error().display());
    co_return std::unexpected(std::move(checked.error()));
  }
  if (request.welcome_retry_allowed && !device_ready(*answer)) co_return DevicePending{};
  // The envelopes per listed conversation in the answer's order, bucketed by where they were
  // sealed, arrival order inside.
  const std::string mls_key =
      answer->mls_group_id.empty() ? conversation_id : mls::parse_mls_group_id(answer->mls_group_id).conversation_id;
  auto envelopes = std::make_shared<AnswerEnvelopes>(
      read_answer_envelopes(*state, *answer, conversation_id, mls_key, request.user_id));
  auto carriers_call = read_answer_origin_carriers(state, *answer, *envelopes);
  co_await std::move(carriers_call);
  auto replaying = open_and_replay(state, request, mls_key, envelopes);
  if (auto replayed = co_await std::move(replaying); !replayed) co_return std::unexpected(std::move(replayed.error()));
  auto delete_step = [&envelopes](core::db::Connection& db) {
    std::set<EnvelopeRef> held = apply_deletes(db, *envelopes);
    held.merge(hold_unreadable(db, *envelopes));
    return held;
  };
  auto deleting = on_database(*state, delete_step);
  auto held = co_await std::move(deleting);
  if (!held) co_return std::unexpected(std::move(held.error()));
  const std::vector<Watermark> watermarks = watermarks_of(*answer, *envelopes, *held);
  // What up to the watermarks will never be stored here.
  if (envelopes->progress.from && envelopes->progress.to) {
    auto loss_step = [&](core::db::Connection& db) {
      account_for_losses(db, conversation_id, mls_key, envelopes->conversations, watermarks, envelopes->progress,
                         *envelopes->dropped);
    };
    auto accounting = on_database(*state, loss_step);
    if (auto accounted = co_await std::move(accounting); !accounted) co_return std::unexpected(std::move(accounted.error()));
  }
  auto bounding = on_database(*state, [&](core::db::Connection& db) { bound_answer_placeholders(db, *envelopes); });
  if (auto bounded = co_await std::move(bounding); !bounded) co_return std::unexpected(std::move(bounded.error()));
  append_pass_news(*state, conversation_id, mls_key, *envelopes);
  auto owing = owe_watermark_cursors(*state, device_id, conversation_id, *envelopes, watermarks);
  const auto cursors = co_await std::move(owing);
  auto posting = start_pass_posts(state, request, *answer, *envelopes, !cursors.empty());
  co_await std::move(posting);
  co_return outcome;
}

}  // namespace venlox::engine
