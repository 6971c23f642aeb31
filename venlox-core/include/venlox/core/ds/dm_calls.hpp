#pragma once
// The delivery service's records for direct-message channels, blocks and abuse reports:
// what the client sends to make, accept and leave a DM, to add and lift a block and to
// file a report, and the tagged answer to a DM creation. The client writes them and the
// testbed reads them by the same declarations.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/directory_records.hpp"

namespace venlox::core {

inline constexpr std::string_view kDmCreatePath = "/v1/dm/create";
inline constexpr std::string_view kDmAcceptPath = "/v1/dm/accept";
inline constexpr std::string_view kDmLeavePath = "/v1/dm/leave";
inline constexpr std::string_view kBlocksAddPath = "/v1/blocks/add";
inline constexpr std::string_view kBlocksRemovePath = "/v1/blocks/remove";
inline constexpr std::string_view kReportsPath = "/v1/reports";

// `member_ids` exactly as the user gave them: order, repeats and the creator kept.
struct CreateDmRequest {
  std::string id;
  std::string creator_id;
  std::vector<std::string> member_ids;
  std::string created_at;
};

struct AcceptDmRequest {
  std::string dm_channel_id;
  std::string user_id;
  std::string accepted_at;
};

struct LeaveDmRequest {
  std::string dm_channel_id;
  std::string user_id;
};

struct BlockRequest {
  std::string blocker_id;
  std::string blocked_id;
};

struct ReportRequest {
  std::string reporter_id;
  std::string reported_id;
  std::string reason;
  std::optional<std::string> conversation_id;
  std::optional<std::string> message_id;
};

// The creation answer as it travels: "status" tags it, the rest belongs to "ok".
struct CreatedDmWire {
  std::string status;
  std::optional<std::string> id;
  std::optional<std::string> created_by;
  std::optional<std::string> created_at;
  std::optional<std::vector<DmMemberWire>> members;
  std::optional<bool> existing;
};

// "ok": the DM made, or the one the same members already share (`existing`).
struct CreatedDmOk {
  std::string id;
  std::string created_by;
  std::string created_at;
  std::vector<DmMemberWire> members;
  bool existing = false;
  friend bool operator==(const CreatedDmOk&, const CreatedDmOk&) = default;
};
// "blocked": one side blocked the other.
struct CreatedDmBlocked {
  friend bool operator==(const CreatedDmBlocked&, const CreatedDmBlocked&) = default;
};
using CreatedDm = std::variant<CreatedDmOk, CreatedDmBlocked>;

// The answer read whole: an unknown tag or an "ok" missing one of its five fields is an
// error text, as is anything that does not read.
std::expected<CreatedDm, std::string> read_created_dm(std::string_view text);
// The wire form of an answer, for the service side.
CreatedDmWire created_dm_wire(const CreatedDm& answer);

const api::WireRecord<CreateDmRequest>& wire_record(std::type_identity<CreateDmRequest>);
const api::WireRecord<AcceptDmRequest>& wire_record(std::type_identity<AcceptDmRequest>);
const api::WireRecord<LeaveDmRequest>& wire_record(std::type_identity<LeaveDmRequest>);
const api::WireRecord<BlockRequest>& wire_record(std::type_identity<BlockRequest>);
const api::WireRecord<ReportRequest>& wire_record(std::type_identity<ReportRequest>);
const api::WireRecord<CreatedDmWire>& wire_record(std::type_identity<CreatedDmWire>);

}  // namespace venlox::core
