// The external join's orchestration: read what the delivery service publishes, check and
// build the branch under the database lock, submit it without that lock, then confirm it
// (markers, generation, GroupInfo, keys) or discard it and try again on the new head.
#include "venlox/engine/mls/external_join.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "grovekit/framing.hpp"
#include "grovekit/group_info.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/commit_submission.hpp"
#include "venlox/engine/mls/ds_reads.hpp"
#include "venlox/engine/mls/ds_state.hpp"
#include "venlox/engine/mls/external_join_build.hpp"
#include "venlox/engine/mls/group_changes.hpp"
#include "venlox/engine/mls/group_generation_scan.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_info_publication.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/group_lock.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"
#include "venlox/engine/mls/self_update.hpp"

namespace venlox::engine::mls {

namespace {

namespace asio = boost::asio;
using core::CoreError;
using core::CoreResult;

// Suspends only this coroutine; the executor's thread stays free for other work.
asio::awaitable<void> pause(std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  co_await timer.async_wait(asio::use_awaitable);
}

// What one attempt read from the delivery service before it touches local state.
struct Published {
  // The complete answer; confirm_branch later takes the registration and membership times from it.
  core::ConversationState state;
  std::int64_t generation = 0;  // G
  // The epoch the new commit builds on, not the one it creates.
  std::int64_t epoch = 0;       // E
  grovekit::GroupInfo info;
};

// The roster as a set of user ids; none when it cannot be read (the signer's membership is
// then not checked this pass).
asio::awaitable<std::optional<UserIdSet>> read_roster(std::shared_ptr<core::AppState> state,
                                                      const std::string& conversation_id) {
  // Only the roster is requested. The call also refreshes the remembered group id, as every
  // catch-up read does.
  auto call = fetch_catch_up(state, conversation_id, false, false, true);
  auto answer = co_await std::move(call);
  if (!answer) {
    core::diag_logf(
        "[mls] external_join: roster read for {} failed ({}) \u2014 the GroupInfo signer's membership cannot be checked "
        "this pass",
        conversation_id, answer.error().display());
    co_return std::nullopt;
  }
  // An unauthorized answer or an empty roster counts as unread. Returned as a set, an empty roster
  // would say that nobody is a member, the GroupInfo's signer included.
  if (!answer->authorized || answer->roster.empty()) co_return std::nullopt;
  co_return UserIdSet(answer->roster.begin(), answer->roster.end());
}

// The identity directory of the roster's users and the tree's; empty and unpinned when it
// cannot be loaded (every signer is then Unverifiable).
asio::awaitable<IdentityDirectory> read_directory(std::shared_ptr<core::AppState> state,
                                                  const std::string& conversation_id, const std::string& user_id,
                                                  const std::optional<UserIdSet>& roster,
                                                  const grovekit::GroupInfo& info) {
  std::vector<std::string> users = collect_user_ids(roster);
  // A tree that is missing or does not read adds no users; the lookup goes on with the roster
  // alone.
  if (auto nodes = grovekit::ratchet_tree_from_extensions(info.extensions)) append_tree_user_ids(users, *nodes);
  // Users often appear in both roster and tree; sorting puts equal ids side by side before
  // duplicates are dropped.
  std::sort(users.begin(), users.end());
  dedup_strings(users);
  auto call = load_identity_directory(state, user_id, std::move(users));
  auto loaded = co_await std::move(call);
  if (!loaded) {
    core::diag_logf(
        "[mls] external_join: cross-signing material for {} could not be loaded ({}) \u2014 the GroupInfo signer stays "
        "unverifiable this pass",
        conversation_id, loaded.error().display());
    co_return IdentityDirectory{};
  }
  co_return std::move(*loaded);
}

// Only `proceed` allows a build. The other two are turned by build_branch into the outcome
// reported to the caller.
enum class LocalVerdict : std::uint8_t { proceed, confirmed, unreadable };

// A look at the stored groups before anything is built: a group that does not read is
// never joined over, a confirmed one is never replaced.
LocalVerdict look_at_local(core::db::Connection& db, const std::string& conversation_id, std::int64_t generation) {
  // Runs before the exact load below and may name a different generation from the one being
  // joined, so the log shows both.
  if (std::optional<GenerationUnreadable> unreadable = find_mls_group_generation(db, conversation_id, generation)) {
    core::diag_logf(
        "[mls] external_join: {} generation {} holds a group this build cannot read ({}) \u2014 not joining generation "
        "{}",
        conversation_id, unreadable->generation, unreadable->error, generation);
    return LocalVerdict::unreadable;
  }
  LoadOutcome loaded = load_mls_group(db, conversation_id, generation);
  if (auto* unreadable = std::get_if<GroupUnreadable>(&loaded)) {
    core::diag_logf(
        "[mls] external_join: {} generation {} holds a group this build cannot read ({}) \u2014 not joining over it",
        conversation_id, generation, unreadable->error);
    return LocalVerdict::unreadable;
  }
  // A stored group that still carries the unconfirmed marker is left over from an earlier attempt
  // and does not block a new one. Having no group at all also leads to proceed.
  if (std::holds_alternative<grovekit::MlsGroup>(loaded) && !has_unconfirmed_join(db, conversation_id, generation)) {
    return LocalVerdict::confirmed;
  }
  return LocalVerdict::proceed;
}

// The branch is now this device's confirmed group: its markers, generation and rotation.
void confirm_branch(core::db::Connection& db, const std::string& conversation_id, const Published& p) {
  const std::int64_t g = p.generation;
  // The external commit closes the epoch it was based on: built on epoch 7, this device joins at
  // 8. The cast relies on read_published having refused negative epochs.
  const auto joined_epoch = static_cast<std::uint64_t>(p.epoch + 1);
  // From here on look_at_local sees a confirmed group and discard_unconfirmed_branch leaves it
  // alone, so this must not run before the commit is known to be canonical.
  clear_unconfirmed_join(db, conversation_id, g);
  mark_fresh_join(db, conversation_id, g);
  record_join_marker(db, conversation_id, g, joined_epoch, JoinMarkerVerb::InsertOrIgnore);
  (void)take_rebuild_pending(db, conversation_id, g);
  close_left_tree(db, conversation_id, g, joined_epoch);
  // Consumes the mark set by mark_fresh_join above; taken before that call, it would miss this
  // join. The result tells record_entitlement whether the join is fresh.
  const bool fresh = take_fresh_join(db, conversation_id, g);
  record_entitlement(db, conversation_id, g, fresh, p.state.device_registered_at, p.state.member_since);
  record_mls_generation(db, conversation_id, g);
  record_self_update(db, conversation_id, joined_epoch);
}

// The new epoch's GroupInfo as the delivery service keeps it (an MLS message), from the
// bare encoding the builder returns; none when it does not read back.
std::optional<crypto::Bytes> group_info_message(const std::optional<grovekit::Bytes>& bare) {
  // None is no obstacle to the join: the commit is then submitted without a GroupInfo, and
  // settle_join publishes one afterwards.
  if (!bare) return std::nullopt;
  auto info = grovekit::decode_exact_with(*bare, [](grovekit::Reader& r) { return grovekit::read_group_info(r); });
  if (!info) return std::nullopt;
  // The stored form is the GroupInfo wrapped in an MLSMessage with its version, so the bare bytes
  // are decoded and encoded again instead of being passed through.
  auto message = grovekit::encode_mls_message(grovekit::MlsMessage{grovekit::kMls10, std::move(*info)});
  if (!message) return std::nullopt;
  return std::move(*message);
}

}  // namespace

std::string_view external_join_outcome_name(ExternalJoinOutcome outcome) {
  switch (outcome) {
    case ExternalJoinOutcome::Joined: return "Joined";
    case ExternalJoinOutcome::DeferredToWelcome: return "DeferredToWelcome";
    case ExternalJoinOutcome::AlreadyConfirmed: return "AlreadyConfirmed";
    case ExternalJoinOutcome::Unreadable: return "Unreadable";
  }
  // Reached only for a value outside the four enumerators; the name is then an empty view.
  return {};
}

namespace {

// What the delivery service publishes; none when a Welcome is waiting.
asio::awaitable<CoreResult<std::optional<Published>>> read_published(std::shared_ptr<core::AppState> state,
                                                                     const std::string& conversation_id) {
  // No generation is named, so the one to join is read from the answer's GroupInfo entry.
  core::ConversationStateQuery query = conversation_state_query(conversation_id, std::nullopt);
  // Off by default in the query helper; without it the GroupInfo needed below is not requested.
  query.want_group_info_blob = true;
  auto call = fetch_conversation_state(state, std::move(query));
  auto view = co_await std::move(call);
  if (!view) co_return std::unexpected(std::move(view.error()));
  if (!view->group_info || !view->group_info->group_info) {
    co_return std::unexpected(
        CoreError::message(fmt::format("no GroupInfo stored for {} \u2014 cannot external-join", conversation_id)));
  }
  auto bytes = api::base64_decode(*view->group_info->group_info);
  if (!bytes) {
    co_return std::unexpected(CoreError::message(fmt::format("group_info: invalid base64 from DS: {}", bytes.error().text())));
  }
  // Comes after the presence and base64 checks, so a missing or garbled GroupInfo is reported as
  // an error even when a Welcome is waiting.
  if (view->welcome_pending) {
    core::diag_logf(
        "[mls] external_join: a Welcome for {} is available \u2014 deferring to it instead of external-joining (avoids "
        "racing our own Welcome)",
        conversation_id);
    co_return std::nullopt;
  }
  // Negative numbers are refused because the epoch is later cast to unsigned: for epoch -2, epoch
  // + 1 would turn into 18446744073709551615.
  if (view->group_info->generation < 0 || view->group_info->epoch < 0) {
    co_return std::unexpected(CoreError::message(
        fmt::format("the delivery service names generation {} epoch {} for {} \u2014 cannot external-join",
                    view->group_info->generation, view->group_info->epoch, conversation_id)));
  }
  auto info = decode_stored_group_info(*bytes);
  if (!info) co_return std::unexpected(std::move(info.error()));
  // Both numbers are copied out before the view holding them is moved on the next line.
  Published published{.generation = view->group_info->generation, .epoch = view->group_info->epoch};
  published.state = std::move(*view);
  published.info = std::move(*info);
  co_return std::optional<Published>(std::move(published));
}

struct Built {
  // When this is set, `output` is default-constructed and must not be submitted.
  std::optional<ExternalJoinOutcome> stood_down;  // set when nothing was built
  ExternalJoinOutput output;
};

// The local checks and the branch, under the database lock.
asio::awaitable<CoreResult<Built>> build_branch(core::AppState& state, const std::string& conversation_id,
                                                const std::string& user_id, const std::string& device_id,
                                                const Published& p, const IdentityDirectory& directory,
                                                const std::optional<UserIdSet>& roster) {
  auto& slot = *state.db();
  // Held from the local look until the branch is built, so no other holder of the lock can store
  // or confirm a group between the verdict and the build.
  auto guard = co_await slot.mutex.lock();
  // The connection can be gone by now, as the reads before this ran without the lock; that is
  // reported as not signed in.
  if (!slot.connection) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
  auto& db = *slot.connection;
  switch (look_at_local(db, conversation_id, p.generation)) {
    case LocalVerdict::unreadable: co_return Built{ExternalJoinOutcome::Unreadable, {}};
    case LocalVerdict::confirmed: co_return Built{ExternalJoinOutcome::AlreadyConfirmed, {}};
    case LocalVerdict::proceed: break;
  }
  // The cipher suite comes from the published GroupInfo, so the branch uses the group's own suite,
  // not a local default.
  auto built = external_join_from_group_info(db, state.ds().signers, conversation_id, p.generation, user_id, device_id,
                                             p.info.group_context.cipher_suite, p.info, directory, roster);
  if (!built) co_return std::unexpected(std::move(built.error()));
  co_return Built{std::nullopt, std::move(*built)};
}

// Once the commit is canonical: the markers and generation, the GroupInfo,
// the features told of the join, the log line. None of them fails the join.
asio::awaitable<void> settle_join(std::shared_ptr<core::AppState> state, const std::string& conversation_id,
                                  const std::string& user_id, const std::string& device_id, const Published& p) {
  {
    // The inner block releases the database lock before the publishing and announcing below, which
    // await other work.
    auto& slot = *state->db();
    auto guard = co_await slot.mutex.lock();
    // If the user signed out in the meantime the markers are skipped, and the function still goes
    // on.
    if (slot.connection) confirm_branch(*slot.connection, conversation_id, p);
  }
  auto publish_call = publish_group_info(state, conversation_id);
  auto published = co_await std::move(publish_call);
  // Only logged: the commit is already accepted, so failing here would report a join that did
  // happen as an error.
  if (!published) {
    core::diag_logf("[mls] external_join_group: publish_group_info failed (non-fatal): {}", published.error().display());
  }
  // Announced after confirm_branch, so listeners that read the database find the join already
  // recorded.
  auto telling = announce_group_change(
      state, GroupChange{.kind = GroupChangeKind::joined, .conversation_id = conversation_id,
                         .joined_by = JoinRoute::external_commit});
  co_await std::move(telling);
  core::diag_logf("[mls] external_join_group: {}:{} joined {} from epoch {}", user_id, device_id, conversation_id,
                  p.epoch);
}

}  // namespace

// Takes no group lock itself; external_join_group_locked is the entry that acquires it first. An
// error means no confirmed join was reached, while the outcomes other than Joined are orderly ends
// in which nothing was submitted.
asio::awaitable<CoreResult<ExternalJoinOutcome>> external_join_group(std::shared_ptr<core::AppState> state,
                                                                     std::string conversation_id, std::string user_id,
                                                                     CatchUpMarker marker) {
  // Lets a catch-up pass reported for this marker finish before the first read. It is awaited
  // once, not again on each retry.
  if (auto pass = current_catch_up_pass(*state, marker)) co_await pass->wait();
  // Every attempt reads the state, roster and directory afresh, because after a lost race the
  // previous GroupInfo describes an epoch that has already been closed.
  for (int attempt = 1; attempt <= kExternalJoinAttempts; ++attempt) {
    auto device_id = co_await state->ds().device_id.get();
    if (!device_id) co_return std::unexpected(CoreError::message("device_id not set"));
    auto read_call = read_published(state, conversation_id);
    auto read = co_await std::move(read_call);
    if (!read) co_return std::unexpected(std::move(read.error()));
    // Two layers: the outer result carries errors, the inner optional is empty when a Welcome is
    // waiting.
    if (!*read) co_return ExternalJoinOutcome::DeferredToWelcome;
    // Refers into `read`, which lives until the end of this iteration and so outlasts the build,
    // the submission and settle_join.
    const Published& p = **read;
    auto roster_call = read_roster(state, conversation_id);
    std::optional<UserIdSet> roster = co_await std::move(roster_call);
    auto directory_call = read_directory(state, conversation_id, user_id, roster, p.info);
    IdentityDirectory directory = co_await std::move(directory_call);

    // The coroutine takes its arguments by reference; that holds because it is awaited at once
    // while all of them are still alive in this frame.
    auto build_call = build_branch(*state, conversation_id, user_id, *device_id, p, directory, roster);
    auto built = co_await std::move(build_call);
    if (!built) co_return std::unexpected(std::move(built.error()));
    // Nothing was built, so there is neither a branch to discard nor a commit to submit.
    if (built->stood_down) {
      if (*built->stood_down == ExternalJoinOutcome::AlreadyConfirmed) {
        core::diag_logf(
            "[mls] external_join_group: {} already has a confirmed local group (attempt {}/{}) \u2014 standing down "
            "instead of replacing it",
            conversation_id, attempt, kExternalJoinAttempts);
      }
      co_return *built->stood_down;
    }

    // Sent with no database lock held, so a slow request does not block other users of the
    // database. The device adds itself, hence the same user as sender and added user, and no
    // Welcome. The commit is copied, not moved, as the canonical check needs its bytes again.
    auto submit_call = submit_commit(state, CommitUpload{.conversation_id = conversation_id,
                                                         .generation = p.generation,
                                                         .based_on_epoch = p.epoch,
                                                         .closes_epoch = std::nullopt,
                                                         .sender_id = user_id,
                                                         .commit = built->output.commit,
                                                         .added_user_id = user_id,
                                                         .added_device_ids = *device_id,
                                                         .group_info = group_info_message(built->output.group_info),
                                                         .welcomes = {}});
    auto submitted = co_await std::move(submit_call);
    // Both a failed submission and a 409 leave open whose commit won: the service may have
    // accepted this one and only the answer got lost. The bytes it holds at the base epoch decide.
    if (!submitted || *submitted) {
      auto check_call = commit_is_canonical(state, conversation_id, p.generation, p.epoch, built->output.commit);
      const bool ours = co_await std::move(check_call);
      if (ours && submitted) {
        core::diag_logf(
            "[mls] external_join: LostRace at epoch {} for {} but our commit is canonical — adopting (lost "
            "success-response)",
            p.epoch, conversation_id);
      } else if (ours) {
        core::diag_logf(
            "[mls] external_join: submit errored but our commit is canonical at epoch {} for {} — adopting (lost "
            "response): {}",
            p.epoch, conversation_id, submitted.error().display());
      } else if (!submitted) {
        auto discard_call = discard_unconfirmed_branch(state, conversation_id, p.generation);
        co_await std::move(discard_call);
        co_return std::unexpected(std::move(submitted.error()));
      } else {
        core::diag_logf(
            "[mls] external_join_group: lost epoch race for {} (attempt {}/{}) — discarding local branch and "
            "retrying",
            conversation_id, attempt, kExternalJoinAttempts);
        // The branch extends an epoch that someone else's commit has closed, so it is removed
        // before the next attempt builds on the new head.
        auto discard_call = discard_unconfirmed_branch(state, conversation_id, p.generation);
        co_await std::move(discard_call);
        // The wait grows with each attempt, 100 ms after the first and 200 ms after the second,
        // which gives competing devices time to settle.
        co_await pause(std::chrono::milliseconds(100 * attempt));
        continue;
      }
    }
    // Reached in two ways: a plain 2xx, or a conflict or error after which the commit proved to be
    // this device's own. Both are settled alike.
    co_await settle_join(state, conversation_id, user_id, *device_id, p);
    co_return ExternalJoinOutcome::Joined;
  }
  // Only repeated lost races end up here; every other result has returned from inside the loop.
  co_return std::unexpected(CoreError::message(fmt::format("external-join for {}: epoch contention, exhausted {} attempts",
                                                           conversation_id, kExternalJoinAttempts)));
}

asio::awaitable<CoreResult<ExternalJoinOutcome>> external_join_group_locked(std::shared_ptr<core::AppState> state,
                                                                            std::string conversation_id,
                                                                            std::string user_id) {
  // The lock object stays in this coroutine's frame until the join has finished, retries and
  // pauses included. Releasing it earlier would let another holder change the group between
  // attempts.
  auto lock_call = with_group_lock(*state, conversation_id);
  auto lock = co_await std::move(lock_call);
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  // No marker is passed, so the default from the declaration applies.
  auto join_call = external_join_group(state, conversation_id, user_id);
  co_return co_await std::move(join_call);
}

}  // namespace venlox::engine::mls
