/*
 * Joins this device to an MLS group from a Welcome message and afterwards checks that join against
 * the service's view of the conversation. apply_welcome decodes the message and does all storage
 * work in one savepoint, where join_inside checks the group id, replaces an older local group if
 * the epochs allow it, and writes the join markers. corroborate_welcome_join belongs after that
 * commit: it picks up the fresh-join mark, asks for the conversation state, and then either
 * records the entitlement or discards the group.
 */
#include "venlox/engine/mls/welcome_apply.hpp"

#include <fmt/core.h>

#include "grovekit/framing.hpp"
#include "grovekit/welcome_join.hpp"
#include "venlox/text/utf8.hpp"
#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/ds_state.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/leaf_cert.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"
#include "engine_common.hpp"

namespace venlox::engine::mls {

namespace {

namespace asio = boost::asio;
using core::CoreError;

// The first-join marker's verb: a plain first join replaces what is kept; a join after a
// rebuild, after time outside the tree, or replacing a confirmed group keeps the older epoch.
JoinMarkerVerb first_join_verb(bool took_rebuild, bool left_tree, bool replaced_without_marker) {
  return !took_rebuild && !left_tree && !replaced_without_marker ? JoinMarkerVerb::InsertOrReplace
                                                                 : JoinMarkerVerb::InsertOrIgnore;
}

// Steps from using up the key package to the markers, inside the caller's savepoint.
core::CoreResult<ParsedGroupId> join_inside(core::db::Connection& db, grovekit::Welcome welcome,
                                            std::string_view locked_conversation) {
  // The storage works on the same connection as the savepoint, so what the library reads and
  // deletes through it is rolled back along with everything else.
  MlsKvStorage storage(db);
  auto processed = grovekit::process_welcome(storage, standard_join_config(), std::move(welcome));
  if (!processed) return std::unexpected(failure("process welcome: " + grovekit::welcome_join_error_text(processed.error())));
  const grovekit::Bytes group_id = processed->group_info.group_context.group_id;
  const std::string group_id_text(group_id.begin(), group_id.end());
  if (!text::is_valid_utf8(group_id_text)) return std::unexpected(failure("welcome carries a non-UTF-8 group id"));
  ParsedGroupId parsed = parse_mls_group_id(group_id_text);
  // The group id inside the Welcome decides which rows are written, so it must name the
  // conversation the caller is working on. Otherwise the join would change a conversation other
  // than the one passed in.
  if (parsed.conversation_id != locked_conversation) {
    return std::unexpected(failure(fmt::format("welcome filed under {} carries a group id for {} \u2014 refusing",
                                               locked_conversation, parsed.conversation_id)));
  }
  const std::uint64_t welcome_epoch = processed->group_info.group_context.epoch;
  bool replaced_without_marker = false;
  LoadOutcome stored = load_stored_group(db, group_id);
  // Unreadable is not the same as absent. Without the local epoch there is nothing to compare with
  // the Welcome, so the stored group is kept.
  if (auto* unreadable = std::get_if<GroupUnreadable>(&stored)) {
    return std::unexpected(failure(fmt::format(
        "welcome for {}: this device holds that group and cannot read it ({}) \u2014 refusing to replace it",
        group_id_text, unreadable->error)));
  }
  if (auto* local = std::get_if<grovekit::MlsGroup>(&stored)) {
    // Read before the wipe and the clearing below, because both the replacement rule and the later
    // choice of marker verb depend on it.
    const bool unconfirmed = has_unconfirmed_join(db, parsed.conversation_id, parsed.generation);
    if (!welcome_may_replace(unconfirmed, !local->is_active(), welcome_epoch, local->epoch())) {
      return std::unexpected(failure(fmt::format(
          "welcome for {} is at epoch {} but this device already holds that group at epoch {} \u2014 refusing to "
          "replace a group the commit log has already carried past it",
          group_id_text, welcome_epoch, local->epoch())));
    }
    core::diag_logf("[mls] apply_welcome: replacing group {} at epoch {} with the Welcome's epoch {}", group_id_text,
                    local->epoch(), welcome_epoch);
    (void)wipe_group_state(db, *local);
    clear_unconfirmed_join(db, parsed.conversation_id, parsed.generation);
    // Stays false when no group was stored or when the replaced join was still unconfirmed. It is
    // true only when a group without that marker was replaced, and then the older join epoch is
    // kept.
    replaced_without_marker = !unconfirmed;
  }
  // The new group has the same group id as the one it replaces, so it is stored only after the
  // wipe; wiping later would remove the new state too.
  auto joined = grovekit::stage_welcome(std::move(*processed), storage);
  if (!joined) return std::unexpected(failure("into group: " + grovekit::welcome_join_error_text(joined.error())));

  mark_fresh_join(db, parsed.conversation_id, parsed.generation);
  const bool took_rebuild = take_rebuild_pending(db, parsed.conversation_id, parsed.generation);
  // Has to be read before close_left_tree runs below, since the marker verb depends on whether
  // time outside the tree was on record before this join.
  const bool left_tree = !read_left_tree(db, parsed.conversation_id, parsed.generation).empty();
  record_join_marker(db, parsed.conversation_id, parsed.generation, joined->epoch(),
                     first_join_verb(took_rebuild, left_tree, replaced_without_marker));
  // Uses the joined epoch as the end of the time this device spent outside the tree.
  close_left_tree(db, parsed.conversation_id, parsed.generation, joined->epoch());
  return parsed;
}

}  // namespace

grovekit::MlsGroupJoinConfig standard_join_config() {
  grovekit::MlsGroupJoinConfig config;
  config.use_ratchet_tree_extension = true;
  // Bounds how many past epochs are kept, so that messages from shortly before a commit can still
  // be read without old secrets piling up.
  config.past_epoch_deletion_policy = grovekit::PastEpochDeletionPolicy::max(kKeptPastEpochs);
  config.sender_ratchet_configuration.out_of_order_tolerance = kOutOfOrderTolerance;
  config.sender_ratchet_configuration.maximum_forward_distance = kMaximumForwardDistance;
  return config;
}

// Gives nullopt both for bytes that do not decode and for a valid MLS message of another kind.
// apply_welcome decodes for itself because it reports those two cases with different errors.
std::optional<grovekit::Welcome> decode_welcome_message(grovekit::ByteView bytes) {
  grovekit::Reader reader(bytes);
  auto message = grovekit::decode_mls_message(reader);
  if (!message) return std::nullopt;
  auto* welcome = std::get_if<grovekit::Welcome>(&message->body);
  if (welcome == nullptr) return std::nullopt;
  return std::move(*welcome);
}

// An unconfirmed or inactive local group may be replaced at the same epoch; an active, confirmed
// one only by a later epoch. With the local group at epoch 5, a Welcome at 5 passes only in the
// first case, one at 6 passes in both, and one at 4 in neither, so the epoch never goes back.
bool welcome_may_replace(bool unconfirmed_join, bool group_inactive, std::uint64_t welcome_epoch,
                         std::uint64_t local_epoch) {
  if (unconfirmed_join || group_inactive) return welcome_epoch >= local_epoch;
  return welcome_epoch > local_epoch;
}

core::CoreResult<ParsedGroupId> apply_welcome(core::db::Connection& db, grovekit::ByteView welcome_bytes,
                                              std::string_view locked_conversation) {
  grovekit::Reader reader(welcome_bytes);
  auto message = grovekit::decode_mls_message(reader);
  if (!message) return std::unexpected(failure("welcome msg deserialize: " + message.error().display()));
  auto* welcome = std::get_if<grovekit::Welcome>(&message->body);
  if (welcome == nullptr) return std::unexpected(failure("expected Welcome message in mls_welcome"));
  // Checked before the savepoint opens, so a Welcome with an unsupported ciphersuite ends here
  // without touching the database.
  if (!welcome_ciphersuite(*welcome)) {
    return std::unexpected(failure("welcome names a ciphersuite this build does not implement"));
  }
  // Using up the key package, removing a replaced group, storing the new one and its
  // markers land together: a crash or failure between them leaves the bundle in place.
  auto savepoint = core::db::Savepoint::begin(db, "apply_welcome");
  if (!savepoint) return std::unexpected(std::move(savepoint.error()));
  auto joined = join_inside(db, std::move(*welcome), locked_conversation);
  // Leaving without a commit gives up the savepoint, so even a refusal made after the key package
  // was used leaves the database as it was.
  if (!joined) return joined;
  if (auto committed = savepoint->commit(); !committed) return std::unexpected(std::move(committed.error()));
  return joined;
}

bool join_is_corroborated(const core::ConversationState& state, std::optional<std::uint64_t> joined_epoch) {
  // is_member is optional, and an empty optional does not equal false. Unknown membership
  // therefore passes, and only an explicit no rejects the join.
  if (!state.authorized || state.is_member == false) return false;
  // With no epoch to compare, authorization and membership alone decide.
  if (!joined_epoch) return true;
  // The sign is tested before the cast, because a head of -1 would turn into a huge unsigned
  // number and pass. For a join at epoch 4, a head of 4 or more passes and a head of 3 does not.
  return state.head >= 0 && static_cast<std::uint64_t>(state.head) >= *joined_epoch;
}

// True means the join is kept, which includes the case where the service could not be asked; false
// means it was rejected and its removal was attempted.
asio::awaitable<bool> corroborate_welcome_join(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                               std::int64_t generation) {
  auto& slot = *state->db();
  bool fresh = false;
  {
    auto guard = co_await slot.mutex.lock();
    // The mark is taken before the service is asked, and its value is carried in a local variable
    // until the entitlement is recorded. The block ends the hold on the mutex, so other database
    // work can go on during the request.
    if (slot.connection) fresh = take_fresh_join(*slot.connection, conversation_id, generation);
  }
  auto read_call = fetch_conversation_state(state, conversation_state_query(conversation_id, generation));
  auto view = co_await std::move(read_call);
  // A failed read is no evidence against the join. Discarding here would cost the device a valid
  // group whenever the service was out of reach.
  if (!view) {
    core::diag_logf("[mls] poll_mls_welcomes: cannot corroborate the welcome for {} ({}) \u2014 keeping the join",
                    conversation_id, view.error().display());
    co_return true;
  }
  std::optional<std::uint64_t> epoch;
  {
    auto guard = co_await slot.mutex.lock();
    if (slot.connection) {
      // The epoch is read after the reply. A missing or unreadable group leaves it empty, which
      // join_is_corroborated does not count against the join.
      LoadOutcome loaded = load_mls_group(*slot.connection, conversation_id, generation);
      if (auto* group = std::get_if<grovekit::MlsGroup>(&loaded)) epoch = group->epoch();
    }
  }
  if (join_is_corroborated(*view, epoch)) {
    auto guard = co_await slot.mutex.lock();
    // The mutex was released in between and the connection may have closed since, so it is tested
    // again after each lock.
    if (slot.connection) {
      record_entitlement(*slot.connection, conversation_id, generation, fresh, view->device_registered_at,
                         view->member_since);
    }
    co_return true;
  }
  const std::string epoch_text = epoch ? fmt::format("Some({})", *epoch) : "None";
  const std::string member_text = view->is_member ? fmt::format("Some({})", *view->is_member) : "None";
  core::diag_logf(
      "[mls] poll_mls_welcomes: a welcome admitted this device to {} generation {} at epoch {}, but the conversation "
      "does not corroborate it (authorized={}, is_member={}, log head={}) \u2014 discarding the group it created",
      conversation_id, generation, epoch_text, view->authorized, member_text, view->head);
  auto forget_call = forget_group(*state, conversation_id, generation);
  auto forgotten = co_await std::move(forget_call);
  // A failed removal is only logged. The answer is still false, because the service's view has not
  // changed.
  if (!forgotten) {
    core::diag_logf("[mls] poll_mls_welcomes: could not discard the uncorroborated group for {}: {}", conversation_id,
                    forgotten.error().display());
  }
  co_return false;
}

}  // namespace venlox::engine::mls
