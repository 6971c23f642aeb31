/*
 * Brings a conversation and its MLS group up to date before a message is sealed, and refuses when
 * the user is not a member. pre_seal_catch_up needs the group id first, then settles an
 * interrupted creation, catches the group up, and uses the freshest answer it has for the summary.
 * read_conversation_state is the direct read it uses when the group id is unknown or the group's
 * catch-up gave no answer for this conversation; the same request carries owed cursors.
 */
#include "venlox/engine/messages/pre_seal_catch_up.hpp"

#include "venlox/core/diag.hpp"
#include "venlox/core/overlay_route.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/mls/conversation_catch_up.hpp"
#include "venlox/engine/mls/ds_reads.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/unfinished_creation.hpp"

namespace venlox::engine::messages {

namespace {

core::CoreError not_a_member() { return core::CoreError::boxed<core::NotAMember>(); }

}  // namespace

core::asio::awaitable<core::CoreResult<core::CatchUpResponse>> read_conversation_state(
    std::shared_ptr<core::AppState> state, std::string conversation_id) {
  auto context_call = catch_up_request_context(state, conversation_id);
  auto request = co_await std::move(context_call);
  if (!request) co_return std::unexpected(std::move(request.error()));
  request->want_envelopes = false;
  request->want_dm = true;
  request->want_roster = false;
  request->want_membership_version = true;
  request->want_blocked = true;
  auto owed_call = read_owed_cursors(state);
  request->advance = co_await std::move(owed_call);
  // The request is moved away below, so the cursors are copied first; clearing needs to know
  // exactly which positions were sent.
  std::vector<core::CursorAdvance> sent = request->advance;
  auto catch_up_call = core::ds_catch_up(state, std::move(*request));
  auto answer = co_await std::move(catch_up_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Recorded so that a later conversation_group_id lookup can find the group without this read.
  mls::record_conversation_group_id(*state, conversation_id, *answer);
  auto clear_call = clear_acknowledged_cursors(state, answer->advanced, std::move(sent));
  co_await std::move(clear_call);
  co_return std::move(*answer);
}

core::asio::awaitable<core::CoreResult<PreSealState>> pre_seal_catch_up(std::shared_ptr<core::AppState> state,
                                                                        std::string conversation_id,
                                                                        std::string user_id, std::string tag) {
  std::optional<std::string> group_id = mls::conversation_group_id(*state, conversation_id);
  std::optional<CatchUpSummary> summary;
  if (!group_id) {
    auto read_call = read_conversation_state(state, conversation_id);
    auto answer = co_await std::move(read_call);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Membership is checked before the group id from the answer is used.
    if (!answer->authorized) co_return std::unexpected(not_a_member());
    group_id = answer->mls_group_id;
    summary = pre_seal_catch_up_step(*answer);
  }
  const std::string mls_key = mls::parse_mls_group_id(*group_id).conversation_id;
  // A creation of this group that an earlier run left unfinished is settled first.
  auto settle_call = mls::settle_unfinished_creation(state, mls_key);
  if (auto settled = co_await std::move(settle_call); !settled) {
    // Logged and not returned: a creation that cannot be settled does not by itself stop the send.
    core::diag_logf("[messages] {}: the interrupted creation of {}: {}", tag, mls_key, settled.error().display());
  }
  auto group_call = mls::catch_up_mls_group(state, mls_key, user_id);
  auto caught_up = co_await std::move(group_call);
  // A failed group catch-up is not final either. With a summary from the first read the send goes
  // on with that; without one, the direct read below decides, unless strict routing refuses.
  if (!caught_up) {
    core::diag_logf("[messages] {}: catch_up_mls_group for {}: {}", tag, *group_id, caught_up.error().display());
    // Strict with its circuit just failed: the read below would wait out the same stopped
    // relays again before the send could say why it waits.
    if (!summary && core::strict_send_refusal(core::overlay_route(*state), true))
      co_return std::unexpected(std::move(caught_up.error()));
  } else if (*caught_up && mls_key == conversation_id) {
    // The group's catch-up read this conversation's state after any read above: its
    // answer is the fresher one, and no read is owed after it.
    summary = pre_seal_catch_up_step(**caught_up);
    if ((*caught_up)->authorized && !(*caught_up)->mls_group_id.empty()) group_id = (*caught_up)->mls_group_id;
  }
  // Reached without a summary when the group id was already known and the group's catch-up failed,
  // returned no answer, or belonged to a conversation other than this one.
  if (!summary) {
    auto read_call = read_conversation_state(state, conversation_id);
    auto answer = co_await std::move(read_call);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    summary = pre_seal_catch_up_step(*answer);
    // An unauthorized answer does not replace the group id; the check below then ends the call.
    if (answer->authorized) {
      group_id = answer->mls_group_id;
    }
  }
  if (!summary->authorized) co_return std::unexpected(not_a_member());
  // The key is parsed again, because the group id may have changed since mls_key was computed
  // above.
  co_return PreSealState{.mls_group_id = *group_id,
                         .mls_key = mls::parse_mls_group_id(*group_id).conversation_id,
                         .summary = std::move(*summary)};
}

}  // namespace venlox::engine::messages
