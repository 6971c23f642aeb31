#pragma once
// What the source copies, fixed once per transfer: of the conversations the receiver asked
// for, those whose MLS group this device holds at or past the point where the receiver joined
// it (eligible), and those it cannot copy yet (deferred, told to the receiver at the end).
// A conversation is copied only once the source's own copy of its group has reached the
// receiver's join point, so the receiver never gets history of a group it could not read.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/engine/history_transfer/conversation_map.hpp"
#include "venlox/engine/history_transfer/handshake.hpp"

namespace venlox::engine::history_transfer {

struct Plan {
  std::vector<std::string> eligible;  // ascending byte order
  std::vector<std::string> deferred;  // ascending byte order
  friend bool operator==(const Plan&, const Plan&) = default;
};
const api::WireRecord<Plan>& wire_record(std::type_identity<Plan>);

// One compact object, "eligible" then "deferred".
core::CoreResult<std::string> encode_plan(const Plan& plan);
// Keys in any order, unknown keys skipped, the array form too; anything else fails.
core::CoreResult<Plan> decode_plan(std::string_view text);

// The stored generation of a group and the current epoch of its loaded state.
struct GroupPosition {
  std::int64_t generation = 0;
  std::uint64_t epoch = 0;
  friend bool operator==(const GroupPosition&, const GroupPosition&) = default;
};
// None when the group does not load (absent or unreadable).
std::optional<GroupPosition> local_group_position(core::db::Connection& db, std::string_view mls_group_id);
// At or past the join point: a later generation, or the same one at an epoch at least it.
bool position_reaches(const GroupPosition& local, std::int64_t join_generation, std::uint64_t join_epoch);

// The requested conversations sorted against the map: those the map lacks are left out, those
// it names under another group are deferred, the rest gathered by their group (request order).
struct PlanDraft {
  std::vector<std::string> deferred;
  std::map<std::string, std::vector<ReqConversation>> groups;
};
PlanDraft draft_plan(const Req& req, const ConversationMap& map);

// What the source learnt of one group: whether its ingest pass ran and where its state stands.
struct GroupCheck {
  bool ingested = false;
  std::optional<GroupPosition> position;
};
// The plan from a draft and each group's check; both lists sorted.
Plan settle_plan(PlanDraft draft, const std::map<std::string, GroupCheck>& checks);

// One ingest pass of a group before its position is read (the shared guarded ingest, or a
// test's stand-in).
using GroupIngest = std::function<asio::awaitable<core::CoreResult<void>>(std::shared_ptr<core::AppState>,
                                                                          std::string mls_group_id, std::string user_id)>;
GroupIngest guarded_group_ingest();

// The conversation map, one ingest pass per group, its position under the database slot (the
// slot is held for that read alone); a failed pass defers the group with one log line.
asio::awaitable<core::CoreResult<Plan>> build_transfer_plan(std::shared_ptr<core::AppState> state,
                                                            std::string user_id, Req req);
// The same from a given map, with the given ingest.
asio::awaitable<core::CoreResult<Plan>> plan_from_map(std::shared_ptr<core::AppState> state, std::string user_id,
                                                      Req req, ConversationMap map, GroupIngest ingest);

// The rows the export will consider, at planning time: a progress hint.
core::CoreResult<std::int64_t> estimate_transfer_rows(core::db::Connection& db, const Req& req,
                                                      const std::vector<std::string>& eligible);

// A compact JSON array of texts.
std::string json_text_list(const std::vector<std::string>& texts);

}  // namespace venlox::engine::history_transfer
