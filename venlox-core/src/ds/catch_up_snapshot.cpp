#include "venlox/core/ds/catch_up_snapshot.hpp"

namespace venlox::core {

CatchUpResponse copy_catch_up_response(const CatchUpResponse& answer) { return answer; }

std::optional<CatchUpResponse> task_local_snapshot_for(const CatchUpSnapshotMarker* pass, std::string_view conversation_id,
                                                       bool want_dm) {
  if (pass == nullptr || !pass->snapshot) return std::nullopt;
  // Holding our own handle keeps the snapshot alive for the copy even if the pass lets go.
  const std::shared_ptr<const CatchUpSnapshot> snapshot = pass->snapshot;
  if (!snapshot->answer) return std::nullopt;
  const CatchUpResponse& answer = *snapshot->answer;
  if (conversation_id != snapshot->conversation_key && conversation_id != answer.mls_group_id) return std::nullopt;
  // An authorized direct-message answer without its record cannot serve a caller that needs
  // the record; that caller fetches the answer itself.
  if (want_dm && answer.kind == "dm" && !answer.dm && answer.authorized) return std::nullopt;
  // The envelopes are never handed out, so they are not copied either.
  return CatchUpResponse{.authorized = answer.authorized,
                         .kind = answer.kind,
                         .mls_group_id = answer.mls_group_id,
                         .dm = answer.dm,
                         .head = answer.head,
                         .envelopes = {},
                         .conversation_ids = answer.conversation_ids,
                         .roster = answer.roster,
                         .membership_version = answer.membership_version,
                         .pending = answer.pending,
                         .group_info_head = answer.group_info_head,
                         .blocked = answer.blocked,
                         .advanced = answer.advanced,
                         .seq_heads = answer.seq_heads};
}

}  // namespace venlox::core
