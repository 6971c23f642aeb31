/*
 * Describes the JSON of the direct-message, block and report calls and converts the answer to
 * creating a DM in both directions. On the wire that answer is one flat record with a status and
 * optional members; inside the program it is the CreatedDm variant. read_created_dm goes from text
 * through CreatedDmWire to the variant and checks what the flat form cannot express, and
 * created_dm_wire goes back.
 */
#include "venlox/core/ds/dm_calls.hpp"

namespace venlox::core {

namespace {
using api::field;
using api::WireField;

constexpr WireField<CreateDmRequest> kCreateDmRequestFields[] = {
    field<&CreateDmRequest::id>("id"), field<&CreateDmRequest::creator_id>("creator_id"),
    field<&CreateDmRequest::member_ids>("member_ids"), field<&CreateDmRequest::created_at>("created_at")};
constexpr api::WireRecord<CreateDmRequest> kCreateDmRequest{"struct CreateDmRequest", kCreateDmRequestFields};

constexpr WireField<AcceptDmRequest> kAcceptFields[] = {field<&AcceptDmRequest::dm_channel_id>("dm_channel_id"),
                                                        field<&AcceptDmRequest::user_id>("user_id"),
                                                        field<&AcceptDmRequest::accepted_at>("accepted_at")};
constexpr api::WireRecord<AcceptDmRequest> kAccept{"struct AcceptDmRequest", kAcceptFields};

constexpr WireField<LeaveDmRequest> kLeaveDmRequestFields[] = {field<&LeaveDmRequest::dm_channel_id>("dm_channel_id"),
                                                      field<&LeaveDmRequest::user_id>("user_id")};
constexpr api::WireRecord<LeaveDmRequest> kLeaveDmRequest{"struct LeaveDmRequest", kLeaveDmRequestFields};

constexpr WireField<BlockRequest> kBlockFields[] = {field<&BlockRequest::blocker_id>("blocker_id"),
                                                    field<&BlockRequest::blocked_id>("blocked_id")};
constexpr api::WireRecord<BlockRequest> kBlock{"struct BlockRequest", kBlockFields};

constexpr WireField<ReportRequest> kReportFields[] = {
    field<&ReportRequest::reporter_id>("reporter_id"), field<&ReportRequest::reported_id>("reported_id"),
    field<&ReportRequest::reason>("reason"), field<&ReportRequest::conversation_id>("conversation_id"),
    field<&ReportRequest::message_id>("message_id")};
constexpr api::WireRecord<ReportRequest> kReport{"struct ReportRequest", kReportFields};

// One table serves both outcomes. Fields other than status are optional in the record because a
// blocked answer has no use for them, so read_created_dm must check them itself for an ok answer.
constexpr WireField<CreatedDmWire> kCreatedDmWireFields[] = {
    field<&CreatedDmWire::status>("status"),         field<&CreatedDmWire::id>("id"),
    field<&CreatedDmWire::created_by>("created_by"), field<&CreatedDmWire::created_at>("created_at"),
    field<&CreatedDmWire::members>("members"),       field<&CreatedDmWire::existing>("existing")};
constexpr api::WireRecord<CreatedDmWire> kCreatedDmWire{"struct CreatedDmWire", kCreatedDmWireFields};

}  // namespace

const api::WireRecord<CreateDmRequest>& wire_record(std::type_identity<CreateDmRequest>) { return kCreateDmRequest; }
const api::WireRecord<AcceptDmRequest>& wire_record(std::type_identity<AcceptDmRequest>) { return kAccept; }
const api::WireRecord<LeaveDmRequest>& wire_record(std::type_identity<LeaveDmRequest>) { return kLeaveDmRequest; }
const api::WireRecord<BlockRequest>& wire_record(std::type_identity<BlockRequest>) { return kBlock; }
const api::WireRecord<ReportRequest>& wire_record(std::type_identity<ReportRequest>) { return kReport; }
const api::WireRecord<CreatedDmWire>& wire_record(std::type_identity<CreatedDmWire>) { return kCreatedDmWire; }

// Parses the flat record first, then lets status decide which alternative to build. The error is
// plain text, whether it comes from the JSON reader or from the checks here.
std::expected<CreatedDm, std::string> read_created_dm(std::string_view text) {
  auto wire = api::read_wire_text<CreatedDmWire>(text);
  if (!wire) return std::unexpected(wire.error().text());
  // This is decided before the presence checks, so a blocked answer with no other field is
  // accepted, and any extra fields it has are ignored.
  if (wire->status == "blocked") return CreatedDm{CreatedDmBlocked{}};
  // The comparison is exact: status "OK" yields "unknown variant `OK`, expected `ok` or
  // `blocked`".
  if (wire->status != "ok") return std::unexpected("unknown variant `" + wire->status + "`, expected `ok` or `blocked`");
  // The order of the pairs decides which gap is reported. If created_by and members are both
  // absent, the text is "missing field `created_by`" and members is not mentioned.
  for (auto [key, present] : {std::pair{"id", wire->id.has_value()}, std::pair{"created_by", wire->created_by.has_value()},
                              std::pair{"created_at", wire->created_at.has_value()},
                              std::pair{"members", wire->members.has_value()},
                              std::pair{"existing", wire->existing.has_value()}}) {
    if (!present) return std::unexpected(std::string("missing field `") + key + "`");
  }
  // Each dereference needs the matching entry in the loop above, because dereferencing an empty
  // optional is undefined behaviour. A field added to CreatedDmOk from an optional needs its own
  // pair there.
  return CreatedDm{CreatedDmOk{.id = std::move(*wire->id),
                               .created_by = std::move(*wire->created_by),
                               .created_at = std::move(*wire->created_at),
                               .members = std::move(*wire->members),
                               .existing = *wire->existing}};
}

// Copies out of the variant, so the answer stays usable afterwards. The two status words must
// match the ones read_created_dm compares with, or a written answer could not be read back.
CreatedDmWire created_dm_wire(const CreatedDm& answer) {
  if (std::holds_alternative<CreatedDmBlocked>(answer)) return CreatedDmWire{.status = "blocked"};
  // std::get throws std::bad_variant_access for an alternative other than CreatedDmOk, so a new
  // outcome in the variant needs its own branch before this.
  const auto& ok = std::get<CreatedDmOk>(answer);
  return CreatedDmWire{.status = "ok",
                       .id = ok.id,
                       .created_by = ok.created_by,
                       .created_at = ok.created_at,
                       .members = ok.members,
                       .existing = ok.existing};
}

}  // namespace venlox::core
