// The records of a group's Apps at the delivery service: what the read of the group's Apps
// answers, the approval an admin sends and its answer, and the bot host's report.
#include <array>

#include "venlox/core/ds/bot_app_records.hpp"

namespace venlox::core {

namespace {

using api::Absent;
using api::WireField;
using api::WireForms;
using api::field;

// Indexed by the enum's numeric value, for both writing and reading: value 0 is "production", 1 is
// "development". A new enumerator needs its text at the same position, and the array size has to
// grow with it.
constexpr std::array<std::string_view, 2> kAppsWireApprovalKindNames = {"production", "development"};
constexpr std::array<std::string_view, 3> kAppsWireReportStateNames = {"running", "awaiting_approval", "refused"};

constexpr WireField<BotAppsReadRequest> kAppsWireReadFields[] = {field<&BotAppsReadRequest::group_id>("group_id"),
                                                         field<&BotAppsReadRequest::bot_user_id>("bot_user_id"),
                                                         field<&BotAppsReadRequest::user_id>("user_id")};
constexpr api::WireRecord<BotAppsReadRequest> kAppsWireReadRequest{"struct BotAppsReadRequest", kAppsWireReadFields};

// `seq`, `kind`, `record` and `manifest` also appear in ApproveBotAppRequest. The approver and the
// creation time are found just in this stored form.
constexpr WireField<AppApprovalWire> kAppsWireApprovalFields[] = {
    field<&AppApprovalWire::seq>("seq"),           field<&AppApprovalWire::kind>("kind"),
    field<&AppApprovalWire::record>("record"),     field<&AppApprovalWire::manifest>("manifest"),
    field<&AppApprovalWire::approver_user_id>("approver_user_id"),
    field<&AppApprovalWire::created_at>("created_at")};
constexpr api::WireRecord<AppApprovalWire> kAppsWireApproval{"struct AppApprovalWire", kAppsWireApprovalFields,
                                                     WireForms::object_or_array};

constexpr WireField<BotAppReportWire> kAppsWireReportFields[] = {
    field<&BotAppReportWire::state>("state"),           field<&BotAppReportWire::reason>("reason"),
    field<&BotAppReportWire::detail>("detail"),         field<&BotAppReportWire::device_id>("device_id"),
    field<&BotAppReportWire::updated_at>("updated_at"), field<&BotAppReportWire::app_hash>("app_hash"),
    field<&BotAppReportWire::manifest>("manifest"),     field<&BotAppReportWire::developer_key>("developer_key"),
    field<&BotAppReportWire::source>("source")};
// Like the other records nested in the read's answer, this one may come as an array, where
// position replaces the key. Insert or reorder fields with care.
constexpr api::WireRecord<BotAppReportWire> kAppsWireReport{"struct BotAppReportWire", kAppsWireReportFields,
                                                    WireForms::object_or_array};

// One entry puts what was approved next to what the host last reported, under the bot's user id,
// so the two can be compared.
constexpr WireField<BotAppWire> kAppsWireBotAppFields[] = {field<&BotAppWire::bot_user_id>("bot_user_id"),
                                                   field<&BotAppWire::approval>("approval"),
                                                   field<&BotAppWire::report>("report")};
constexpr api::WireRecord<BotAppWire> kAppsWireBotApp{"struct BotAppWire", kAppsWireBotAppFields, WireForms::object_or_array};

constexpr WireField<BotAppsReadResponse> kAppsWireResponseFields[] = {field<&BotAppsReadResponse::apps>("apps")};
constexpr api::WireRecord<BotAppsReadResponse> kAppsWireResponse{"struct BotAppsReadResponse", kAppsWireResponseFields,
                                                         WireForms::object_or_array};

constexpr WireField<ApproveBotAppRequest> kAppsWireApproveFields[] = {
    field<&ApproveBotAppRequest::bot_user_id>("bot_user_id"), field<&ApproveBotAppRequest::seq>("seq"),
    field<&ApproveBotAppRequest::kind>("kind"),               field<&ApproveBotAppRequest::record>("record"),
    field<&ApproveBotAppRequest::manifest>("manifest"),       field<&ApproveBotAppRequest::user_id>("user_id")};
constexpr api::WireRecord<ApproveBotAppRequest> kAppsWireApprove{"struct ApproveBotAppRequest", kAppsWireApproveFields};

// The sending side of BotAppReportWire. It adds `bot_user_id` and `user_id`, and leaves out
// `device_id` and `updated_at`, so a host cannot state those two through this body. A field added
// to the report usually needs an entry in both lists.
constexpr WireField<BotAppReportRequest> kAppsWireReportRequestFields[] = {
    field<&BotAppReportRequest::bot_user_id>("bot_user_id"),
    field<&BotAppReportRequest::state>("state"),
    field<&BotAppReportRequest::reason>("reason"),
    field<&BotAppReportRequest::detail>("detail"),
    field<&BotAppReportRequest::app_hash>("app_hash"),
    field<&BotAppReportRequest::manifest>("manifest"),
    field<&BotAppReportRequest::developer_key>("developer_key"),
    field<&BotAppReportRequest::source>("source"),
    field<&BotAppReportRequest::user_id>("user_id")};
constexpr api::WireRecord<BotAppReportRequest> kAppsWireReportRequest{"struct BotAppReportRequest", kAppsWireReportRequestFields};

// The answer is read in two steps: its tag, then what the tag carries.
enum class AppsWireApproveOutcome : std::uint8_t { approved, stale };
// Same order as the enumerators above: approved is 0, stale is 1.
constexpr std::array<std::string_view, 2> kAppsWireOutcomeNames = {"approved", "stale"};

// The first look at an answer, with the tag alone. It also serves as the complete approved answer
// when one is written, since that carries nothing more.
struct AppsWireOutcomeTag {
  AppsWireApproveOutcome outcome = AppsWireApproveOutcome::approved;
};
// The stale answer declares the tag again, so that it is written with it.
struct AppsWireStaleAnswer {
  // The default matters: approve_bot_app_response_json sets just `latest` and relies on this value
  // to write the right tag.
  AppsWireApproveOutcome outcome = AppsWireApproveOutcome::stale;
  std::uint64_t latest = 0;
};

// Stays in the unnamed namespace with its enum; argument-dependent lookup finds it there, through
// the template argument of std::type_identity.
std::span<const std::string_view> wire_kind_names(std::type_identity<AppsWireApproveOutcome>) { return kAppsWireOutcomeNames; }

constexpr WireField<AppsWireOutcomeTag> kAppsWireTagFields[] = {field<&AppsWireOutcomeTag::outcome>("outcome")};
constexpr api::WireRecord<AppsWireOutcomeTag> kAppsWireTag{"internally tagged enum ApproveBotAppResponse", kAppsWireTagFields};
constexpr WireField<AppsWireStaleAnswer> kAppsWireStaleFields[] = {field<&AppsWireStaleAnswer::outcome>("outcome"),
                                                                  field<&AppsWireStaleAnswer::latest>("latest")};
constexpr api::WireRecord<AppsWireStaleAnswer> kAppsWireStale{"struct variant ApproveBotAppResponse::Stale", kAppsWireStaleFields};
// Both types describe the same answer, so each needs its own overload: the reader chooses the
// fields it looks for by the type it is asked to produce.
const api::WireRecord<AppsWireOutcomeTag>& wire_record(std::type_identity<AppsWireOutcomeTag>) { return kAppsWireTag; }
const api::WireRecord<AppsWireStaleAnswer>& wire_record(std::type_identity<AppsWireStaleAnswer>) { return kAppsWireStale; }

}  // namespace

// These hand the whole name table to the generic wire code, while kind_name below picks a single
// text from the same table, so JSON and displayed names agree.
std::span<const std::string_view> wire_kind_names(std::type_identity<StoredApprovalKind>) { return kAppsWireApprovalKindNames; }
std::span<const std::string_view> wire_kind_names(std::type_identity<AppReportState>) { return kAppsWireReportStateNames; }
// Indexes without a range check, so the value must be a declared enumerator. An AppReportState
// with value 1, for instance, gives "awaiting_approval". The returned view points at a string
// literal and stays valid for the whole run.
std::string_view kind_name(StoredApprovalKind kind) { return kAppsWireApprovalKindNames[static_cast<std::size_t>(kind)]; }
std::string_view kind_name(AppReportState state) { return kAppsWireReportStateNames[static_cast<std::size_t>(state)]; }

const api::WireRecord<BotAppsReadRequest>& wire_record(std::type_identity<BotAppsReadRequest>) { return kAppsWireReadRequest; }
const api::WireRecord<AppApprovalWire>& wire_record(std::type_identity<AppApprovalWire>) { return kAppsWireApproval; }
const api::WireRecord<BotAppReportWire>& wire_record(std::type_identity<BotAppReportWire>) { return kAppsWireReport; }
const api::WireRecord<BotAppWire>& wire_record(std::type_identity<BotAppWire>) { return kAppsWireBotApp; }
const api::WireRecord<BotAppsReadResponse>& wire_record(std::type_identity<BotAppsReadResponse>) { return kAppsWireResponse; }
const api::WireRecord<ApproveBotAppRequest>& wire_record(std::type_identity<ApproveBotAppRequest>) { return kAppsWireApprove; }
const api::WireRecord<BotAppReportRequest>& wire_record(std::type_identity<BotAppReportRequest>) {
  return kAppsWireReportRequest;
}

// A body that does not fit comes back as a JsonError value, which the caller has to test before
// using the apps.
std::expected<BotAppsReadResponse, api::JsonError> read_bot_apps_response(std::string_view body) {
  return api::read_wire_text<BotAppsReadResponse>(body);
}

// Yields the body as finished text, in the shape of the request's field table, ready to be sent as
// it is.
std::string write_approve_bot_app_request(const ApproveBotAppRequest& request) {
  return api::to_wire_json(request).dump();
}

// Parses the same body up to twice. {"outcome":"approved"} is settled by the tag alone.
// {"outcome":"stale","latest":7} needs the second pass, which gives approved = false and latest =
// 7. An error in either pass is returned as it is.
std::expected<ApproveBotAppResponse, api::JsonError> read_approve_bot_app_response(std::string_view body) {
  auto tag = api::read_wire_text<AppsWireOutcomeTag>(body);
  if (!tag) return std::unexpected(std::move(tag.error()));
  // Returns before the second pass because an approved answer has no `latest` to read; the
  // result's `latest` keeps its default and means nothing here.
  if (tag->outcome == AppsWireApproveOutcome::approved) return ApproveBotAppResponse{.approved = true};
  auto stale = api::read_wire_text<AppsWireStaleAnswer>(body);
  if (!stale) return std::unexpected(std::move(stale.error()));
  return ApproveBotAppResponse{.approved = false, .latest = stale->latest};
}

// The reverse of read_approve_bot_app_response. An approved response writes the tag alone and
// ignores `latest`; one with approved = false and latest = 7 becomes
// {"outcome":"stale","latest":7}. Change the two functions together so that what one writes the
// other can still read.
api::ordered_json approve_bot_app_response_json(const ApproveBotAppResponse& response) {
  if (response.approved) return api::to_wire_json(AppsWireOutcomeTag{.outcome = AppsWireApproveOutcome::approved});
  return api::to_wire_json(AppsWireStaleAnswer{.latest = response.latest});
}

}  // namespace venlox::core
