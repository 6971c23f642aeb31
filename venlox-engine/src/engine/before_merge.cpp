// Opening a conversation's messages before its group moves on: the envelopes of one
// catch-up answer, bucketed by where they were sealed, opened bucket by bucket as the group
// reaches each epoch.
#include "venlox/engine/before_merge.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/engine/ingest_kind_table.hpp"
#include "venlox/engine/ingest_support.hpp"
#include "venlox/engine/mls/ds_reads.hpp"
#include "venlox/engine/mls/group_head.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/outbox/owed_receipts.hpp"
#include "venlox/engine/reading/news.hpp"
#include "venlox/engine/stores/undecryptable_rows.hpp"

namespace venlox::engine {

namespace asio = boost::asio;
using messages::EnvelopeItem;
using messages::EnvelopeRef;
using stores::MlsPosition;

namespace {

// Where the group stands in the local database, from its head in the current generation. Empty
// when that generation has no head; each caller decides for itself what a missing group means.
std::optional<MlsPosition> local_position(core::db::Connection& db, const std::string& mls_key) {
  const std::int64_t generation = mls::load_mls_generation(db, mls_key);
  auto head = mls::peek_group_head(db, mls_key, generation);
  if (!head) return std::nullopt;
  return MlsPosition{head->generation, head->epoch};
}

// Marks a bucket done and widens the reached range. `from` keeps the first position ever passed in
// and is never lowered, so this relies on buckets being handed over in ascending order: epochs 4
// and then 6 of one generation give from 4, to 6.
void reached(EpochProgress& progress, const MlsPosition& at) {
  progress.done.insert(at);
  if (!progress.from) progress.from = at;
  if (!progress.to || *progress.to < at) progress.to = at;
}

// The log, counter and carrier pointers are borrowed from `envelopes`, which must therefore
// outlive the context. Build it after the origin carriers have been read, or the context holds the
// pointer from before.
messages::OpenContext open_context(const AnswerEnvelopes& envelopes) {
  return messages::OpenContext{.own_user_id = envelopes.own_user_id,
                               .receipt_flag = envelopes.receipt_flag,
                               .failure_log = envelopes.failure_log.get(),
                               .dropped = envelopes.dropped.get(),
                               .origin_carriers = envelopes.origin_carriers.get(),
                               .kinds = &engine_ingest_kinds()};
}

// Gives the raw JSON of the field, so a seq of the wrong type still shows up in the log as it
// came. A wire value that is no object gives "none" too.
std::string seq_text(const nlohmann::json& wire) {
  auto it = wire.is_object() ? wire.find("seq") : wire.end();
  return wire.is_object() && it != wire.end() ? it->dump() : std::string("none");
}

// Tolerates a record that is no object, or whose id is missing, empty or no string, because it is
// called for envelopes that may be malformed.
void drop_line(std::string_view conversation_id, const nlohmann::json& wire, std::string_view why) {
  std::string id = "(no id)";
  if (wire.is_object()) {
    auto it = wire.find("id");
    if (it != wire.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) id = it->get<std::string>();
  }
  core::diag_logf("[ingest] {}: dropped envelope {} (seq {}): {}", conversation_id, id, seq_text(wire), why);
}

// Decodes one envelope and finds the position it was sealed at. Only messages and edits carry
// ciphertext to place, so a delete comes back without framing and never lands in a bucket. An
// unreadable envelope is still returned, flagged, so that the conversation keeps its entry for it.
FetchedEnvelope read_envelope(const nlohmann::json& wire, std::string_view pass_conversation) {
  FetchedEnvelope out;
  auto read = ingest_support::read_envelope_wire(wire);
  out.envelope = read.envelope;
  out.arrival = read.arrival;
  if (out.envelope.kind == "message" || out.envelope.kind == "edit") {
    out.mls = messages::decode_mls_ciphertext(out.envelope.ciphertext);
    if (out.mls) {
      if (auto lineage = ingest_support::message_position(*out.mls)) out.framing = *lineage;
    }
    // Two failures meet here, and the log line tells them apart: `mls` empty means the ciphertext
    // text did not decode, `mls` set means it decoded but yields no group position.
    if (!out.framing) {
      out.unreadable = true;
      core::diag_logf("[ingest] {}: {} {} (seq {}) is not a readable MLS message: {}", pass_conversation,
                      out.envelope.kind, out.envelope.id, seq_text(wire),
                      out.mls ? "its bytes are no MLS message of a group" : "its ciphertext is not \"mls:\" and hex");
    }
  }
  return out;
}

bool known_kind(std::string_view kind) { return kind == "message" || kind == "edit" || kind == "delete"; }

// True as well when there are no buckets, so an answer with nothing sealed counts as finished.
bool every_bucket_done(const AnswerEnvelopes& envelopes) {
  return std::ranges::all_of(envelopes.buckets,
                             [&](const auto& bucket) { return envelopes.progress.done.contains(bucket.first); });
}

}  // namespace

// Refuses the whole answer if one numbered envelope breaks a rule, before anything is read from
// it. Each conversation is checked on its own: with head 9, seqs 5, 7, 9 pass, 5, 7, 7 fail for
// not increasing, and 5, 10 fail for passing the head. Envelopes of different conversations may
// interleave freely.
core::CoreResult<void> check_answer_sequence(const core::CatchUpResponse& answer, std::string_view conversation_id) {
  std::map<std::string, std::int64_t, std::less<>> heads;
  for (const auto& head : answer.seq_heads) heads[head.conversation_id] = head.seq;
  std::map<std::string, std::pair<std::int64_t, std::string>, std::less<>> last;
  for (const auto& wire : answer.envelopes) {
    // A service that numbers no envelope gives none: nothing to check. (The answer's reader
    // already refused any envelope that is no envelope record.)
    auto number = wire.find("seq");
    if (number == wire.end() || !number->is_number_unsigned()) continue;
    const std::string owner = ingest_support::envelope_conversation(wire);
    const std::string id = wire.value("id", std::string());
    const auto seq = static_cast<std::int64_t>(number->get<std::uint64_t>());  // at most 2^63 - 1, as read
    // A conversation for which the answer reports no head has no upper bound here; the order check
    // below still applies to it.
    if (auto head = heads.find(owner); head != heads.end() && seq > head->second) {
      return std::unexpected(core::CoreError::message(fmt::format(
          "catch-up answer for {}: envelope {} of {} has seq {}, past the head {} the service reports \u2014 refused, "
          "nothing stored",
          conversation_id, id, owner, seq, head->second)));
    }
    // Equality is refused too, so the same number cannot appear twice in one conversation.
    if (auto before = last.find(owner); before != last.end() && seq <= before->second.first) {
      return std::unexpected(core::CoreError::message(fmt::format(
          "catch-up answer for {}: envelope {} of {} has seq {} after envelope {} with seq {} \u2014 the sequence "
          "numbers do not increase; refused, nothing stored",
          conversation_id, id, owner, seq, before->second.second, before->second.first)));
    }
    last[owner] = {seq, id};
  }
  return {};
}

// Sorts the answer into conversations first and into buckets last. Buckets refer to envelopes by
// index pair (conversation, envelope), so once they are built, neither vector may be reordered or
// have elements removed: the refs would point at other envelopes. Dropped envelopes are counted in
// slots of the session, which outlast this one answer.
AnswerEnvelopes read_answer_envelopes(core::AppState& state, const core::CatchUpResponse& answer,
                                      std::string pass_conversation, std::string mls_key, std::string own_user_id) {
  AnswerEnvelopes out;
  out.pass_conversation = std::move(pass_conversation);
  out.mls_key = std::move(mls_key);
  out.own_user_id = std::move(own_user_id);
  out.receipt_flag = answer.kind == "dm";
  out.failure_log = core::session_slots_of<messages::DecryptFailureLog>(state);
  out.dropped = core::session_slots_of<messages::DroppedEnvelopeCounts>(state);
  std::map<std::string, std::size_t> index;
  for (const auto& id : answer.conversation_ids) {
    // An id listed twice keeps its first slot; a second entry would split the conversation's
    // envelopes from its stored ids.
    if (index.contains(id)) continue;
    index[id] = out.conversations.size();
    out.conversations.push_back(FetchedConversation{id, {}, {}});
  }
  for (const auto& wire : answer.envelopes) {
    const std::string owner = ingest_support::envelope_conversation(wire);
    auto it = index.find(owner);
    if (it == index.end()) {
      drop_line(out.pass_conversation, wire,
                fmt::format("it belongs to conversation \"{}\", which the answer does not list", owner));
      out.dropped->other_conversation.fetch_add(1);
      // There is no conversation to file this one under, so it leaves no entry at all, unlike the
      // two drops below, which stay in their conversation marked `dropped`.
      continue;
    }
    FetchedEnvelope e = read_envelope(wire, out.pass_conversation);
    if (!known_kind(e.envelope.kind)) {
      drop_line(out.pass_conversation, wire, fmt::format("its kind \"{}\" is unknown", e.envelope.kind));
      out.dropped->unknown_kind.fetch_add(1);
      e.dropped = true;
    } else if (e.envelope.kind == "delete" && !e.envelope.target_message_id) {
      drop_line(out.pass_conversation, wire, "unparseable, a delete that names no message");
      out.dropped->unparseable.fetch_add(1);
      e.dropped = true;
    }
    out.conversations[it->second].envelopes.push_back(std::move(e));
  }
  for (std::size_t g = 0; g < out.conversations.size(); ++g) {
    for (std::size_t i = 0; i < out.conversations[g].envelopes.size(); ++i) {
      const auto& e = out.conversations[g].envelopes[i];
      // Envelopes without framing (deletes, unreadable and unknown ones) stay out of the buckets,
      // so opening never waits for them.
      if (e.framing) out.buckets[*e.framing].push_back({g, i});
    }
  }
  // Within a bucket, envelopes without an arrival come first and the others follow in ascending
  // order: arrivals 7, none, 3 become none, 3, 7. Equal ones, and several without arrival, keep
  // the answer's order because the sort is stable.
  for (auto& [at, refs] : out.buckets) {
    std::stable_sort(refs.begin(), refs.end(), [&](const EnvelopeRef& a, const EnvelopeRef& b) {
      const auto& x = out.conversations[a.first].envelopes[a.second].arrival;
      const auto& y = out.conversations[b.first].envelopes[b.second].arrival;
      if (!x || !y) return !x && y;
      return *x < *y;
    });
  }
  return out;
}

// Hands the store each open bucket the group has already reached, in ascending order. Can be
// called again after the group moves on: finished buckets are skipped and the next ones become
// reachable. Returns whether at least one bucket got a result other than an unreadable group,
// which includes a stopped run.
bool open_reached(core::db::Connection& db, AnswerEnvelopes& envelopes) {
  auto& progress = envelopes.progress;
  if (every_bucket_done(envelopes)) return false;
  const auto position = local_position(db, envelopes.mls_key);
  const messages::OpenContext context = open_context(envelopes);
  bool progressed = false;
  for (const auto& [at, refs] : envelopes.buckets) {
    if (progress.stopped) break;
    if (progress.done.contains(at)) continue;
    // With the group at epoch 5, the buckets of epochs 4 and 5 are tried and 6 ends the loop,
    // since what follows lies further ahead still. Without a local position nothing is held back,
    // and the store's answer decides.
    if (position && *position < at) break;
    std::vector<EnvelopeItem> items;
    items.reserve(refs.size());
    for (const auto& ref : refs) {
      const auto& conversation = envelopes.conversations[ref.first];
      const auto& e = conversation.envelopes[ref.second];
      if (!e.mls) continue;
      items.push_back(EnvelopeItem{conversation.conversation_id, ref, e.envelope, *e.mls});
    }
    auto result = messages::store_envelope_batch(db, envelopes.mls_key, items, context, messages::RunOrigin::Replay);
    // Shared by finished and stopped runs, so whatever a run achieved before it stopped is kept.
    // New ids go to their conversation; failures and replays are keyed by envelope ref.
    auto take = [&](messages::BatchOutcomes& outcomes) {
      for (auto& [ref, id] : outcomes.new_messages) envelopes.conversations[ref.first].stored.push_back(std::move(id));
      for (auto& [ref, failure] : outcomes.failures) progress.failures[ref] = failure;
      for (const auto& ref : outcomes.replays) progress.replays.insert(ref);
    };
    // Every later bucket would load the same group again: they wait with this one.
    if (std::holds_alternative<messages::BatchGroupUnreadable>(result)) {
      core::diag_logf("[ingest] {}: the group at ({}, {}) cannot be read \u2014 holding its envelopes",
                      envelopes.pass_conversation, at.generation, at.epoch);
      break;
    }
    progressed = true;
    // Without a local group the bucket still counts as done, with a failure for each of its
    // envelopes, so it is not tried again for this answer.
    if (std::holds_alternative<messages::BatchNoLocalGroup>(result)) {
      reached(progress, at);
      for (const auto& ref : refs) progress.failures[ref] = stores::OpenFailure{stores::OpenReason::no_local_group};
    } else if (auto* done = std::get_if<messages::BatchDone>(&result)) {
      reached(progress, at);
      take(done->outcomes);
    } else if (auto* stopped = std::get_if<messages::BatchStopped>(&result)) {
      take(stopped->outcomes);
      progress.stopped = true;
    }
  }
  return progressed;
}

// Tells whether the group may move on. False means a bucket the group has reached is still
// unopened, because the run stopped or the group could not be read. Buckets ahead do not count: at
// epoch 5, a waiting bucket of epoch 6 gives true, as only moving on can reach it.
bool open_before_merge(core::db::Connection& db, AnswerEnvelopes& envelopes) {
  if (every_bucket_done(envelopes)) return true;
  open_reached(db, envelopes);
  if (envelopes.progress.stopped) return false;
  const auto position = local_position(db, envelopes.mls_key);
  // With no group stored locally there is no position to hold back.
  if (!position) return true;
  for (const auto& [at, refs] : envelopes.buckets) {
    if (*position < at) break;
    if (!envelopes.progress.done.contains(at)) return false;
  }
  return true;
}

// The qualified name is needed: inside the member, a plain call would find the member itself and
// not the free function.
bool AnswerEnvelopes::open_before_merge(core::db::Connection& db) { return engine::open_before_merge(db, *this); }

// Conversations with nothing stored are listed too, with 0, in the order of the answer.
std::vector<std::pair<std::string, std::size_t>> AnswerEnvelopes::stored_counts() const {
  std::vector<std::pair<std::string, std::size_t>> out;
  for (const auto& conversation : conversations) out.emplace_back(conversation.conversation_id, conversation.stored.size());
  return out;
}

// Hands on the news first, then sends owed receipts in the background. The spawned task holds its
// own id list and a share of the state, and nothing of `this`, so the envelopes may be gone before
// it runs.
void AnswerEnvelopes::after_merge_outside_pass(std::shared_ptr<core::AppState> state) const {
  reading::hold_merged_news(*state, mls_key, stored_messages(*this));
  auto with_stored = conversations_with_stored(*this);
  if (with_stored.empty()) return;
  state->spawn([with_stored = std::move(with_stored), state]() -> core::asio::awaitable<void> {
    for (const auto& conversation_id : with_stored) {
      auto flushing = outbox::flush_owed_receipts(state, conversation_id);
      // A failure is logged and the loop goes on, so one conversation's trouble does not hold up
      // the receipts of the next.
      if (auto sent = co_await std::move(flushing); !sent) {
        core::diag_logf("[receipts] receipts for {} not sent yet: {}", conversation_id, sent.error().display());
      }
    }
  });
}

// Fetches and sorts an answer but opens nothing; the caller does that through the returned
// envelopes. A missing user, a failed fetch or a refused sequence ends it with that error.
asio::awaitable<core::CoreResult<std::shared_ptr<AnswerEnvelopes>>> fetch_before_merge(
    std::shared_ptr<core::AppState> state, std::string mls_key) {
  auto user_call = core::active_user_for_signing(state);
  auto user_id = co_await std::move(user_call);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  auto read_call = mls::fetch_catch_up(state, mls_key, true, false, false);
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Has to come before the envelopes are read, since reading already adds to the session's drop
  // counts.
  if (auto checked = check_answer_sequence(*answer, mls_key); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  // The group's key serves as the pass's conversation as well, which is why it is given twice and
  // not moved.
  auto out = std::make_shared<AnswerEnvelopes>(
      read_answer_envelopes(*state, *answer, mls_key, mls_key, std::move(*user_id)));
  // Runs after the reading because it looks at the sorted conversations and writes its result into
  // `out`. Both references point into objects this coroutine keeps alive across the await.
  auto carriers_call = read_answer_origin_carriers(state, *answer, *out);
  co_await std::move(carriers_call);
  co_return out;
}

// Fills `origin_carriers`, which later opening picks up through open_context. `answer` and
// `envelopes` are taken by reference and must live until the await ends.
asio::awaitable<void> read_answer_origin_carriers(std::shared_ptr<core::AppState> state,
                                                  const core::CatchUpResponse& answer, AnswerEnvelopes& envelopes) {
  if (answer.kind == "dm") co_return;
  // Any envelope may open messages: its own, or (a commit that brings the group to their
  // epoch) placeholders kept from earlier.
  const bool any_envelope =
      std::ranges::any_of(envelopes.conversations, [](const FetchedConversation& c) { return !c.envelopes.empty(); });
  if (!any_envelope) co_return;
  auto read_call = messages::read_origin_carriers(std::move(state), envelopes.mls_key, envelopes.own_user_id);
  envelopes.origin_carriers = co_await std::move(read_call);
}

std::vector<std::string> conversations_with_stored(const AnswerEnvelopes& envelopes) {
  std::vector<std::string> out;
  for (const auto& conversation : envelopes.conversations) {
    if (!conversation.stored.empty()) out.push_back(conversation.conversation_id);
  }
  return out;
}

// Includes messages reopened from placeholders, since reopen_undecryptable adds their ids to the
// same `stored` lists.
std::vector<std::pair<std::string, std::string>> stored_messages(const AnswerEnvelopes& envelopes) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& conversation : envelopes.conversations) {
    for (const auto& id : conversation.stored) out.emplace_back(conversation.conversation_id, id);
  }
  return out;
}

namespace {

// Whether a placeholder can open with the group where it stands now, told without loading
// the group. Sealed in an earlier generation, or in an epoch further back than the past
// epochs a group keeps, it never will.
enum class ReopenChance { now, not_now, never };
// The order of the checks matters. Generations are compared first, as epochs only compare within
// one generation, and a later epoch is ruled out before the subtraction, so the difference cannot
// go below zero. With the group at epoch 10, a message of epoch 12 gives not_now, and one of epoch
// 7 gives never only if 3 exceeds kKeptPastEpochs.
ReopenChance reopen_chance(const stores::ReopenCandidate& c, const MlsPosition& now) {
  const auto sealed_at = ingest_support::message_position(c.sealed);
  // Answers not_now and not never, so that bytes whose position cannot be read are kept and not
  // forgotten.
  if (!sealed_at) return ReopenChance::not_now;
  if (sealed_at->generation < now.generation) return ReopenChance::never;
  if (sealed_at->generation > now.generation || sealed_at->epoch > now.epoch) return ReopenChance::not_now;
  if (now.epoch - sealed_at->epoch > mls::kKeptPastEpochs) return ReopenChance::never;
  if (c.tried_at && *c.tried_at == now) return ReopenChance::not_now;  // tried with exactly these secrets already
  return ReopenChance::now;
}

}  // namespace

// Tries the kept placeholders of the answer's conversations again, narrowing them in two steps: by
// position alone, then by the secrets the loaded group really holds. What is left goes through the
// same store call as fresh envelopes, and opened ids join the conversation's `stored` list.
void reopen_undecryptable(core::db::Connection& db, AnswerEnvelopes& envelopes) {
  std::vector<std::pair<std::size_t, stores::ReopenCandidate>> placeholders;
  for (std::size_t g = 0; g < envelopes.conversations.size(); ++g) {
    for (auto& c : stores::reopen_candidates(db, envelopes.conversations[g].conversation_id))
      placeholders.emplace_back(g, std::move(c));
  }
  if (placeholders.empty()) return;
  const auto position = local_position(db, envelopes.mls_key);
  if (!position) return;
  // The group is loaded only for placeholders it may open now. The sealed bytes of one that
  // can never open go (the placeholder and its reason stay), so it costs no later pass.
  std::vector<std::pair<std::size_t, stores::ReopenCandidate>> candidates;
  for (auto& [g, c] : placeholders) {
    const ReopenChance chance = reopen_chance(c, *position);
    if (chance == ReopenChance::never) stores::forget_sealed_bytes(db, c.message_id);
    if (chance == ReopenChance::now) candidates.emplace_back(g, std::move(c));
  }
  if (candidates.empty()) return;
  auto loaded = mls::load_mls_group(db, envelopes.mls_key, position->generation);
  const auto* group = std::get_if<grovekit::MlsGroup>(&loaded);
  // A group that fails to load says nothing about the placeholders, so they stay as they are.
  if (!group) return;
  // A past epoch the group no longer keeps is never kept again.
  auto holds_secrets_of = [&](std::uint64_t epoch) {
    if (epoch == group->epoch()) return true;
    return std::ranges::any_of(group->message_secrets_store.past_epoch_trees,
                               [&](const grovekit::EpochTree& kept) { return kept.epoch == epoch; });
  };
  std::vector<EnvelopeItem> items;
  // Remembers which candidates were really handed to the store, so those forgotten below get no
  // result recorded.
  std::vector<std::size_t> item_candidate;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& [g, c] = candidates[i];
    const auto sealed_at = ingest_support::message_position(c.sealed);
    if (!sealed_at) continue;
    if (!holds_secrets_of(sealed_at->epoch)) {
      stores::forget_sealed_bytes(db, c.message_id);
      continue;
    }
    // Rebuilt from the stored row. The ciphertext stays empty because the sealed message is passed
    // already decoded, as the item's last member.
    messages::IncomingEnvelope envelope{.id = c.message_id,
                                        .sender_id = c.sender_id,
                                        .ciphertext = {},
                                        .sent_at = c.sent_at,
                                        .kind = "message",
                                        .reply_to_id = c.reply_to_id,
                                        .target_message_id = std::nullopt,
                                        .seq = 0};
    // The second half of this ref is the index into `candidates`, not into the conversation's
    // envelopes as in open_reached. These failures must therefore stay out of `progress.failures`,
    // where they would name unrelated envelopes.
    items.push_back(EnvelopeItem{envelopes.conversations[g].conversation_id, {g, i}, std::move(envelope), c.sealed});
    item_candidate.push_back(i);
  }
  if (items.empty()) return;
  auto result = messages::store_envelope_batch(db, envelopes.mls_key, items, open_context(envelopes),
                                               messages::RunOrigin::Replay);
  const messages::BatchOutcomes* outcomes = nullptr;
  if (auto* done = std::get_if<messages::BatchDone>(&result)) outcomes = &done->outcomes;
  if (auto* stopped = std::get_if<messages::BatchStopped>(&result)) outcomes = &stopped->outcomes;
  // Only a finished or stopped run carries outcomes; after the other results no placeholder is
  // changed.
  if (!outcomes) return;
  std::map<std::size_t, stores::OpenFailure> failed;
  // The candidate index alone is enough as the key, since it is unique across conversations.
  for (const auto& [ref, failure] : outcomes->failures) failed[ref.second] = failure;
  for (const auto& [ref, id] : outcomes->new_messages) envelopes.conversations[ref.first].stored.push_back(id);
  std::size_t healed = 0;
  for (const std::size_t i : item_candidate) {
    const auto& c = candidates[i].second;
    // Asks the database and not the outcomes, so a message counts as healed whichever way it was
    // opened. A storage error is not recorded against the placeholder, and neither is a candidate
    // without any result, as a stopped run may leave.
    if (stores::message_already_opened(db, c.message_id)) {
      ++healed;
    } else if (auto f = failed.find(i); f != failed.end() && f->second.reason != stores::OpenReason::storage_error) {
      stores::record_reopen_failure(db, c.message_id, f->second);
    }
  }
  if (healed != 0)
    core::diag_logf("[ingest] {}: opened {} message(s) stored earlier as undecryptable", envelopes.pass_conversation,
                    healed);
}

}  // namespace venlox::engine
