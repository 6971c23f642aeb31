#pragma once
// Reading a group's state back from storage: the whole group at once, and the single rows
// that callers need without loading the group. Rows are read one at a time in a fixed
// order. A missing required row means there is no usable group (none, not an error), but
// the remaining rows are still read so that a malformed one is always reported. A
// malformed row or a failing provider ends the read at once; whatever was read is
// dropped, and the holders of secrets wipe them as they go. Nothing here writes.
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "grovekit/group.hpp"
#include "grovekit/storage.hpp"
#include "grovekit/stored_json.hpp"

namespace grovekit {

// The raw value of one row (label, key text); none when absent.
StorageResult<std::optional<Bytes>> read_row(StorageProvider& storage, std::string_view label, std::string_view key);

// The forms of the two rows that belong to the group itself: the resumption PSK store
// ({"max_number_of_secrets":n,"resumption_psk":[[epoch,secret],...],"cursor":n}) and
// the commit state ("Operational", "Inactive" or {"PendingCommit":{"Member"|"External":...}}).
void write_resumption_psk_store_json(JsonOut& out, const ResumptionPskStore& store);
JsonResult<ResumptionPskStore> read_resumption_psk_store_json(JsonIn& in);
void write_group_state_json(JsonOut& out, const MlsGroupState& state);
JsonResult<MlsGroupState> read_group_state_json(JsonIn& in);

// The references listed under "ProposalQueueRefs", in list order; empty when absent.
StorageResult<std::vector<ProposalRef>> read_proposal_queue_refs(StorageProvider& storage, ByteView group_id);
// Each listed reference with its "QueuedProposal" row, in list order; a listed reference
// whose row is gone is the error "missing queued proposal".
StorageResult<std::vector<std::pair<ProposalRef, QueuedProposal>>> read_queued_proposals(StorageProvider& storage,
                                                                                          ByteView group_id);
// The leaf nodes under "OwnLeafNodes", in list order; empty when absent.
StorageResult<std::vector<LeafNode>> read_own_leaf_nodes(StorageProvider& storage, ByteView group_id);

// Single rows of the group; none when the row is absent.
StorageResult<std::optional<GroupContext>> read_group_context(StorageProvider& storage, ByteView group_id);
StorageResult<std::optional<MlsGroupState>> read_group_state(StorageProvider& storage, ByteView group_id);
StorageResult<std::optional<MlsGroupJoinConfig>> read_join_config(StorageProvider& storage, ByteView group_id);

// The whole group; none when any required row is absent. The proposal store holds the
// queued proposals in list order, and the authenticated data of the next message starts
// empty (it is never stored).
StorageResult<std::optional<MlsGroup>> load_group(StorageProvider& storage, ByteView group_id);

}  // namespace grovekit
