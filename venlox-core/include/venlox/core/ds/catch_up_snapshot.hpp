#pragma once
// The shared snapshot a catch-up pass keeps of a conversation's catch-up answer, and the
// lookup that lets code running inside that pass reuse it instead of asking the delivery
// service again. The pass hands its marker down explicitly (a `CatchUpSnapshotMarker` pointer); code
// outside a pass passes none.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "venlox/core/ds/directory_records.hpp"

namespace venlox::core {

struct CatchUpHead {
  std::int64_t generation = 0;
  std::int64_t epoch = 0;
  friend bool operator==(const CatchUpHead&, const CatchUpHead&) = default;
};

// The sequence number of the last envelope the service holds for one conversation.
struct SeqHead {
  std::string conversation_id;
  std::int64_t seq = 0;
  friend bool operator==(const SeqHead&, const SeqHead&) = default;
};

// Whether a Welcome waits for this device, and the state of its key packages.
struct DevicePending {
  bool welcome_pending = false;
  std::optional<std::uint64_t> unclaimed_key_packages;
  std::optional<bool> has_last_resort_key_package;
  friend bool operator==(const DevicePending&, const DevicePending&) = default;
};

// The catch-up answer, with the fields the lookup and its callers read. The envelopes stay
// in their wire form until the ingest code reads them; the lookup never hands them out.
// `head` is the commit log's head, `group_info_head` the published GroupInfo's.
struct CatchUpResponse {
  bool authorized = false;
  std::string kind;  // "dm", "channel" or "group"
  std::string mls_group_id;
  std::optional<DmChannelWire> dm;
  std::optional<CatchUpHead> head;
  std::vector<nlohmann::json> envelopes;
  std::vector<std::string> conversation_ids;
  std::vector<std::string> roster;  // the members' user ids, when asked for
  std::optional<std::uint64_t> membership_version;
  std::optional<DevicePending> pending;
  std::optional<CatchUpHead> group_info_head;
  std::optional<bool> blocked;
  std::optional<std::uint32_t> advanced;
  // The envelope logs' heads of the listed conversations; an envelope past its
  // conversation's head makes the whole answer suspect.
  std::vector<SeqHead> seq_heads;
  friend bool operator==(const CatchUpResponse&, const CatchUpResponse&) = default;
};

// An owned copy of every field.
CatchUpResponse copy_catch_up_response(const CatchUpResponse& answer);

// What a catch-up pass fetched once for its conversation; shared read-only.
struct CatchUpSnapshot {
  std::string conversation_key;
  std::optional<CatchUpResponse> answer;  // none: nothing may be used
};

// The marker of a running catch-up pass.
struct CatchUpSnapshotMarker {
  std::shared_ptr<const CatchUpSnapshot> snapshot;
};

// The pass's answer for `conversation_id` (its key or the answer's group id), without its
// envelopes; none outside a pass, without an answer, for another conversation, or when the
// caller needs the direct-message record that an authorized "dm" answer lacks.
std::optional<CatchUpResponse> task_local_snapshot_for(const CatchUpSnapshotMarker* pass, std::string_view conversation_id,
                                                       bool want_dm);

}  // namespace venlox::core
