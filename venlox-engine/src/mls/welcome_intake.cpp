/*
 * Fetches the Welcomes waiting for this device, joins the groups they open, and acknowledges those
 * that are settled. poll_mls_welcomes drives it: each Welcome is peeked at without lasting effect,
 * old groups are replayed, then handle_one ignores, refuses, fails or applies each Welcome and
 * gathers the results in one Intake. Acknowledging, adopting newer generations and announcing
 * joins follow, in that order. It must run under the state lock, which the welcome_poll_scope
 * functions take around it. poll_welcomes_with_rerun adds deferral during a catch-up pass and a
 * second round when one became owed.
 */
#include "venlox/engine/mls/welcome_intake.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "grovekit/welcome_join.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/text/utf8.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/group_changes.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/key_packages.hpp"
#include "venlox/engine/mls/group_lock.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"
#include "venlox/engine/mls/welcome_apply.hpp"
#include "venlox/engine/mls/welcome_follow_ups.hpp"

namespace venlox::engine::mls {

namespace {

namespace asio = boost::asio;
using core::CoreError;
using core::CoreResult;

constexpr std::string_view kOwedLine = "[mls] poll_mls_welcomes: inside a catch-up pass; owed until it ends";

// The defaults describe a Welcome that is addressed here but cannot be opened. A failed decode or
// savepoint therefore leads handle_one to its failure route and not to the silent ignore, which
// needs a definite addressed = false.
struct WelcomePeek {
  std::optional<std::string> conversation_id;  // none: cannot be opened on this device
  bool replay = false;
  bool addressed = true;  // false: none of its key package references is this device's
};

// Whether the welcome names one of this device's key packages: one it still holds, or one
// it built and used up since.
bool addressed_to_this_device(core::db::Connection& db, const grovekit::Welcome& welcome) {
  MlsKvStorage storage(db);
  // A storage error counts as held. Only a definite no moves on to the table of key packages this
  // device built earlier.
  if (auto held = grovekit::holds_key_package_for(storage, welcome); !held || *held) return true;
  for (const auto& entry : welcome.secrets) {
    auto built = db.query_optional_integer("SELECT 1 FROM own_key_package WHERE ref = ?1",
                                           {core::db::Blob{entry.new_member}});
    // The result has two layers: the outer one fails on a read error, the inner one is empty when
    // no row matches. Only when every reference gives an empty inner value is the Welcome someone
    // else's.
    if (!built || built->has_value()) return true;  // a read error never turns a welcome away
  }
  return false;
}

// Stages the welcome inside a savepoint that is always rolled back, so the key package the
// staging uses up is there again for the apply. An empty peek when it cannot be staged here.
WelcomePeek peek_one(core::db::Connection& db, const ReceivedWelcome& received) {
  if (!received.bytes) return {};
  auto welcome = decode_welcome_message(*received.bytes);
  if (!welcome) return {};
  // The checks that stage nothing come before the savepoint, so a Welcome for another device never
  // reaches process_welcome.
  if (!addressed_to_this_device(db, *welcome)) return WelcomePeek{.addressed = false};
  if (!welcome_ciphersuite(*welcome)) return {};
  if (!db.exec("SAVEPOINT welcome_peek")) return {};
  WelcomePeek out;
  {
    // The block ends the life of the storage adapter and the staged objects before the rollback,
    // so nothing built on the staged rows is left when they vanish.
    MlsKvStorage storage(db);
    auto processed = grovekit::process_welcome(storage, standard_join_config(), std::move(*welcome));
    // Null when staging failed. The group id is raw bytes, so it is parsed as text only if it is
    // valid UTF-8; otherwise the peek keeps no conversation id.
    const grovekit::Bytes* group_id = processed ? &processed->group_info.group_context.group_id : nullptr;
    const std::string text = group_id ? std::string(group_id->begin(), group_id->end()) : std::string();
    if (group_id && text::is_valid_utf8(text)) {
      const ParsedGroupId parsed = parse_mls_group_id(text);
      out.conversation_id = parsed.conversation_id;
      LoadOutcome stored = load_stored_group(db, *group_id);
      if (auto* group = std::get_if<grovekit::MlsGroup>(&stored)) {
        // Replay is wanted when the held group is behind the Welcome: held at epoch 5 with a
        // Welcome for epoch 9 gives true, held at 9 gives false. A join still marked unconfirmed
        // is left out even when it is behind.
        out.replay = group->epoch() < processed->group_info.group_context.epoch &&
                     !has_unconfirmed_join(db, parsed.conversation_id, parsed.generation);
      }
    }
  }
  // Both statements: the savepoint must not stay open as a transaction around later writes.
  (void)db.exec("ROLLBACK TO welcome_peek; RELEASE welcome_peek");
  return out;
}

// Keeps one entry per fetched Welcome, in the same order. Bad base64 is not dropped: the entry has
// no bytes and carries the error text, so that handle_one can acknowledge it and queue a re-join.
std::vector<ReceivedWelcome> received_welcomes(const core::FetchWelcomesResponse& fetched) {
  std::vector<ReceivedWelcome> out;
  for (const auto& pending : fetched.welcomes) {
    ReceivedWelcome received{pending.id, std::nullopt, {}, pending.conversation_id};
    auto bytes = api::base64_decode(pending.welcome);
    if (bytes) received.bytes = crypto::Bytes(bytes->begin(), bytes->end());
    else received.undecodable = fmt::format("welcome: invalid base64 from DS: {}", bytes.error().text());
    out.push_back(std::move(received));
  }
  return out;
}

// Renders an optional for the log: abc becomes Some("abc") and an empty optional becomes None, so
// a missing value differs from an empty string.
std::string debug_text(const std::optional<std::string>& text) {
  return text ? fmt::format("Some(\"{}\")", *text) : "None";
}

// The result has one peek per Welcome, paired by index. The slot stays locked across the loop,
// which never suspends, so no other holder of the slot can use the connection while a peek's
// savepoint is open.
asio::awaitable<std::vector<WelcomePeek>> peek_all(core::AppState& state, const std::vector<ReceivedWelcome>& welcomes) {
  std::vector<WelcomePeek> peeks(welcomes.size());
  auto& slot = *state.db();
  auto guard = co_await slot.mutex.lock();
  if (!slot.connection) co_return peeks;
  for (std::size_t i = 0; i < welcomes.size(); ++i) peeks[i] = peek_one(*slot.connection, welcomes[i]);
  co_return peeks;
}

asio::awaitable<void> replay_old_groups(std::shared_ptr<core::AppState> state, const std::vector<WelcomePeek>& peeks,
                                        std::string user_id, const WelcomePollContext& context) {
  // Several Welcomes may re-add the device to the same conversation; collecting the ids first
  // makes that a single replay.
  std::vector<std::string> replay;
  for (const auto& peek : peeks) {
    if (peek.replay && peek.conversation_id) add_unique(replay, *peek.conversation_id);
  }
  for (const auto& conversation : replay) {
    core::diag_logf(
        "[mls] poll_mls_welcomes: a Welcome re-adds this device to {}, whose group it still holds \u2014 replaying "
        "that group to its removal first",
        conversation);
    auto ingest_call = ingest_conversation(state, conversation, user_id, ingest_context_of(context));
    auto replayed = co_await std::move(ingest_call);
    // A failed replay does not hold back the Welcome, which handle_one still processes afterwards.
    if (!replayed) {
      core::diag_logf("[mls] poll_mls_welcomes: replay of {} before its Welcome failed: {}", conversation,
                      replayed.error().display());
    }
  }
}

// Applies the welcome under its conversation's group lock and the database slot; none when
// the group lock cannot be had (the error is logged and the welcome stays pending).
asio::awaitable<std::optional<CoreResult<ParsedGroupId>>> apply_under_group_lock(core::AppState& state,
                                                                                 const ReceivedWelcome& received,
                                                                                 std::string conversation_id) {
  // The group lock is awaited before the slot is taken, so a long wait for it does not keep other
  // users from the database. Both are then held until the apply returns.
  auto lock_call = with_group_lock(state, conversation_id);
  auto group_lock = co_await std::move(lock_call);
  if (!group_lock) {
    core::diag_logf("[mls] poll_mls_welcomes: welcome {} left for the next drain, its group's lock is unavailable: {}",
                    received.id, group_lock.error().display());
    co_return std::nullopt;
  }
  auto& slot = *state.db();
  auto guard = co_await slot.mutex.lock();
  if (!slot.connection) co_return CoreResult<ParsedGroupId>(std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn)));
  // The bytes are dereferenced unchecked: handle_one has already turned away a Welcome without
  // them. An error inside the returned optional means the apply failed and leads to an
  // acknowledgement, while an empty optional does not.
  co_return apply_welcome(*slot.connection, *received.bytes, conversation_id);
}

// Collects the results of one poll across the handle_one calls. They run one after another, so the
// shared reference needs no lock. The acknowledged ids are used up inside the poll, while the
// outcome goes to the caller.
struct Intake {
  std::shared_ptr<core::AppState> state;
  std::string user_id;
  WelcomePollContext context;
  WelcomePollOutcome outcome;
  std::vector<std::string> acknowledged;
};

// The re-join uses the conversation the server filed the Welcome under, since a peek may have
// found none. A Welcome without a filing is acknowledged and nothing is queued for it.
void failed_to_apply(Intake& intake, const ReceivedWelcome& received, std::string_view error) {
  core::diag_logf(
      "[mls] poll_mls_welcomes: failed to apply welcome {} (filed under {}): {} \u2014 acknowledging it and "
      "re-joining that conversation now",
      received.id, debug_text(received.filed_under), error);
  if (received.filed_under) add_unique(intake.outcome.rejoin, *received.filed_under);
  intake.acknowledged.push_back(received.id);
}

// Settles one Welcome, and the acknowledged list decides whether the server hears of it. Refused,
// failed and applied Welcomes are added; one not addressed to this device, or whose group lock was
// unavailable, returns without being added.
asio::awaitable<void> handle_one(Intake& intake, const ReceivedWelcome& received, const WelcomePeek& peek) {
  if (!peek.addressed) {
    core::diag_logf("[mls] poll_mls_welcomes: welcome {} (filed under {}) is not addressed to this device \u2014 none "
                    "of its key package references is this device's; ignored, not acknowledged",
                    received.id, debug_text(received.filed_under));
    co_return;
  }
  if (!received.bytes) {
    failed_to_apply(intake, received, received.undecodable);
    co_return;
  }
  // The pass is looked up before the tree is judged, so one that was running at that moment is
  // still waited for if the first answer is a refusal.
  auto pass = current_catch_up_pass(*intake.state, intake.context.catch_up);
  auto tree_call = peek_welcome_tree(intake.state, *received.bytes, intake.user_id);
  auto refuted = co_await std::move(tree_call);
  // A refusal reached during a catch-up pass is not final: once the pass has ended the tree is
  // judged again, and the second answer replaces the first.
  if (refuted && pass) {
    co_await pass->wait();
    auto again_call = peek_welcome_tree(intake.state, *received.bytes, intake.user_id);
    refuted = co_await std::move(again_call);
  }
  // This comes before the apply, so a group whose tree holds an uncertified leaf is not joined
  // through this Welcome. The leaf is reported and the conversation queued for a re-join instead.
  if (refuted) {
    core::diag_logf(
        "[mls] poll_mls_welcomes: refusing welcome {} (filed under {}): its tree holds a leaf for {}:{} not "
        "certified by that account ({})",
        received.id, debug_text(received.filed_under), refuted->user_id, refuted->device_id, refuted->reason);
    const std::string detail = fmt::format("conversation={} user={} refused_welcome reason={}",
                                           received.filed_under.value_or(""), refuted->user_id, refuted->reason);
    auto report_call = report_uncertified_leaf(intake.state, intake.user_id, refuted->device_id, detail);
    co_await std::move(report_call);
    if (received.filed_under) add_unique(intake.outcome.rejoin, *received.filed_under);
    intake.acknowledged.push_back(received.id);
    co_return;
  }
  // Tested after the tree check, so a Welcome that cannot be opened here still has an uncertified
  // leaf reported.
  if (!peek.conversation_id) {
    failed_to_apply(intake, received, "welcome cannot be opened on this device");
    co_return;
  }
  auto apply_call = apply_under_group_lock(*intake.state, received, *peek.conversation_id);
  auto attempted = co_await std::move(apply_call);
  if (!attempted) co_return;
  auto& applied = *attempted;
  if (!applied) {
    failed_to_apply(intake, received, applied.error().display());
    co_return;
  }
  core::diag_logf("[mls] poll_mls_welcomes: applied welcome {}", received.id);
  auto corroborate_call = corroborate_welcome_join(intake.state, applied->conversation_id, applied->generation);
  const bool stands = co_await std::move(corroborate_call);
  // A join that does not stand is left out of the list, and so gets no generation adoption,
  // announcement or self-update. Its Welcome is acknowledged all the same, having already been
  // applied.
  if (stands) add_joined(intake.outcome.joined, JoinedGroup{applied->conversation_id, applied->generation});
  intake.acknowledged.push_back(received.id);
}

// Sends all ids in one request. A failure is logged and not returned, so the poll goes on with the
// joins it has made.
asio::awaitable<void> acknowledge(std::shared_ptr<core::AppState> state, std::vector<std::string> ids,
                                  std::string user_id) {
  if (ids.empty()) co_return;
  core::AckWelcomesRequest body{std::move(ids), std::move(user_id)};
  auto ack_call = core::ds_ack_welcomes(state, std::move(body));
  auto answer = co_await std::move(ack_call);
  if (!answer) {
    core::diag_logf("[mls] poll_mls_welcomes: DS ack failed: {}", answer.error().display());
    co_return;
  }
  if (answer->status >= 200 && answer->status <= 299) co_return;
  std::string text;
  // The body is read only for a status outside 200 to 299, to log it. If reading fails, the status
  // is logged with empty text.
  if (answer->body) {
    auto bytes = co_await core::net::read_body(*answer->body);
    if (bytes) text = text::utf8_lossy(*bytes);
  }
  core::diag_logf("[mls] poll_mls_welcomes: DS ack {}: {}", answer->status, text);
}

// Moves a conversation joined at a newer generation onto it when this device holds no
// group at the generation it uses and none in between is unreadable.
asio::awaitable<void> adopt_generations(core::AppState& state, const std::vector<JoinedGroup>& joined) {
  auto& slot = *state.db();
  for (const auto& group : joined) {
    // The slot is locked anew for each group and released between them, so other database work can
    // run in between.
    auto guard = co_await slot.mutex.lock();
    if (!slot.connection) co_return;
    auto& db = *slot.connection;
    const std::int64_t stored = load_mls_generation(db, group.conversation_id);
    if (stored >= group.generation) continue;
    // Anything but a definite absence, an unreadable group included, keeps the conversation on its
    // stored generation.
    if (!std::holds_alternative<GroupAbsent>(load_mls_group(db, group.conversation_id, stored))) continue;
    bool unreadable = false;
    // Both ends are included: stored 1 and joined 3 checks 1, 2 and 3. If 2 is unreadable the
    // conversation stays on 1, because moving to 3 would skip a group that exists but could not be
    // loaded.
    for (std::int64_t g = stored; g <= group.generation && !unreadable; ++g) {
      unreadable = std::holds_alternative<GroupUnreadable>(
          load_stored_group(db, generation_label(group.conversation_id, g)));
    }
    if (unreadable) continue;
    core::diag_logf("[mls] poll_mls_welcomes: {} joined at generation {} with no group on {} \u2014 adopting immediately",
                    group.conversation_id, group.generation, stored);
    record_mls_generation(db, group.conversation_id, group.generation);
  }
}

}  // namespace

// Asks in order of certainty. A reported lack of a last-resort key package decides at once, then
// the unclaimed count if there is one; a count equal to the target is enough.
bool replenish_wanted(const core::FetchWelcomesResponse& fetched) {
  if (fetched.has_last_resort_key_package == false) return true;
  if (fetched.unclaimed_key_packages) return *fetched.unclaimed_key_packages < kUnclaimedKeyPackageTarget;
  // Without a count, the arrival of Welcomes serves as the hint, since a Welcome is made from one
  // of the device's key packages.
  return !fetched.welcomes.empty();
}

// Keeps one entry per conversation with its highest generation: adding generation 1 after 2 leaves
// 2. The later adoption and announcement loops therefore meet each conversation once.
void add_joined(std::vector<JoinedGroup>& joined, JoinedGroup group) {
  auto same = std::find_if(joined.begin(), joined.end(),
                           [&](const JoinedGroup& g) { return g.conversation_id == group.conversation_id; });
  if (same == joined.end()) joined.push_back(std::move(group));
  else same->generation = std::max(same->generation, group.generation);
}

// Keeps the order of first insertion; the linear search is meant for the short lists of one poll.
void add_unique(std::vector<std::string>& list, const std::string& conversation_id) {
  if (std::find(list.begin(), list.end(), conversation_id) == list.end()) list.push_back(conversation_id);
}

asio::awaitable<CoreResult<WelcomePollOutcome>> poll_mls_welcomes(std::shared_ptr<core::AppState> state,
                                                                  std::string user_id, std::string device_id,
                                                                  WelcomePollContext context) {
  // Set on this function's own copy, so the ingest calls made during the poll are marked as
  // deferring a nested one. The caller's context does not change, which is why welcome_poll_scope
  // sets the flag again for its follow-ups.
  context.poll_active = true;
  {
    // Without the database every welcome would look unopenable and be acknowledged unread.
    auto& slot = *state->db();
    // The guard ends with this block. The slot must be free before the network call, and the later
    // steps lock the same mutex again.
    auto guard = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
  }
  core::FetchWelcomesRequest question{user_id, device_id, core::kKeyPackageSuite};
  auto fetch_call = core::ds_fetch_welcomes(state, std::move(question));
  auto fetched = co_await std::move(fetch_call);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));

  const std::vector<ReceivedWelcome> welcomes = received_welcomes(*fetched);
  auto peek_call = peek_all(*state, welcomes);
  const std::vector<WelcomePeek> peeks = co_await std::move(peek_call);
  // Runs before any Welcome is applied, so that the group still held can be brought up to the
  // device's removal before the new one takes its place.
  auto replay_call = replay_old_groups(state, peeks, user_id, context);
  co_await std::move(replay_call);

  Intake intake{state, user_id, context, {}, {}};
  for (std::size_t i = 0; i < welcomes.size(); ++i) {
    auto handle_call = handle_one(intake, welcomes[i], peeks[i]);
    co_await std::move(handle_call);
  }
  // Acknowledging waits until the whole batch is handled: if the poll is cut short before this, no
  // Welcome has been reported as settled.
  auto ack_call = acknowledge(state, std::move(intake.acknowledged), user_id);
  co_await std::move(ack_call);
  intake.outcome.replenish = replenish_wanted(*fetched);
  // Adoption comes before the announcements, so whoever reacts to a join already finds the newer
  // generation recorded.
  auto adopt_call = adopt_generations(*state, intake.outcome.joined);
  co_await std::move(adopt_call);
  for (const auto& group : intake.outcome.joined) {
    auto telling = announce_group_change(
        state, GroupChange{.kind = GroupChangeKind::joined, .conversation_id = group.conversation_id,
                           .joined_by = JoinRoute::welcome});
    co_await std::move(telling);
  }
  co_return std::move(intake.outcome);
}

// Either condition is enough to defer: being within a poll or being within a catch-up pass.
IngestContext ingest_context_of(const WelcomePollContext& context) {
  return IngestContext{.welcome_poll_deferred = context.poll_active || context.catch_up.inside_pass,
                       .catch_up = context.catch_up};
}

// More than a query: a refusal also marks a poll as owed, so the request is remembered. Call it
// only when a poll is really wanted.
bool welcome_poll_may_run(core::AppState& state, const WelcomePollContext& context) {
  if (!context.catch_up.inside_pass && !context.poll_active) return true;
  (void)state.welcomes().welcomes_owed.exchange(true);
  return false;
}

// Hands the outcome back without running the follow-ups. The state lock is released when this
// coroutine ends, so the caller has to see to that work under a lock of its own.
asio::awaitable<CoreResult<WelcomePollOutcome>> welcome_poll_scope_for_sign_in(std::shared_ptr<core::AppState> state,
                                                                               std::string user_id,
                                                                               std::string device_id,
                                                                               WelcomePollContext context) {
  auto lock_call = acquire_state_lock(*state);
  auto lock = co_await std::move(lock_call);
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  auto poll_call = poll_mls_welcomes(state, user_id, device_id, context);
  co_return co_await std::move(poll_call);
}

// One state lock spans both the poll and its follow-ups, and an error from the poll skips the
// follow-ups.
asio::awaitable<CoreResult<void>> welcome_poll_scope(std::shared_ptr<core::AppState> state, std::string user_id,
                                                     std::string device_id, WelcomePollContext context) {
  auto lock_call = acquire_state_lock(*state);
  auto lock = co_await std::move(lock_call);
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  auto poll_call = poll_mls_welcomes(state, user_id, device_id, context);
  auto outcome = co_await std::move(poll_call);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  context.poll_active = true;
  auto follow_call = welcome_follow_ups(state, user_id, device_id, std::move(*outcome), context);
  co_await std::move(follow_call);
  co_return CoreResult<void>{};
}

asio::awaitable<CoreResult<void>> poll_welcomes_with_rerun(std::shared_ptr<core::AppState> state,
                                                           std::string user_id, std::string device_id,
                                                           WelcomePollContext context) {
  if (!welcome_poll_may_run(*state, context)) {
    core::diag_log(std::string(kOwedLine));
    co_return CoreResult<void>{};
  }
  // Two rounds at most, with the owed flag cleared before each. A request made during round one
  // sets it again and brings on round two; one made during round two leaves it set on return.
  // Clearing after the round instead would lose such a request.
  for (int pass = 0; pass < 2; ++pass) {
    (void)state->welcomes().welcomes_owed.exchange(false);
    auto scope_call = welcome_poll_scope(state, user_id, device_id, context);
    auto ran = co_await std::move(scope_call);
    if (!ran) co_return ran;
    if (!state->welcomes().welcomes_owed.load()) break;
  }
  co_return CoreResult<void>{};
}

}  // namespace venlox::engine::mls
