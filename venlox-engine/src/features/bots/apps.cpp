/*
 * Reads the bot apps of a group, verifies their stored approvals on this device and shapes the
 * results as JSON. Rows come from read_bot_apps, verify_stored_approval judges a row's approval,
 * and app_state_from merges that outcome with the bot's report into one view. load_app_state
 * handles a single bot and keeps a refusal in its view, while list_verified_apps handles the group
 * and leaves refused apps out. A refused approval is an ordinary ApprovalOutcome value, whereas
 * the error side of CoreResult means that the work could not be completed.
 */
#include "venlox/engine/bots/apps.hpp"

#include <algorithm>
#include <utility>

#include "venlox/api/wire_record.hpp"
#include "venlox/app_manifest/grants.hpp"
#include "venlox/app_manifest/validation.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/directory_group.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/mls_state_calls.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/transparency/account_key_verdict.hpp"

namespace venlox::engine::bots {

namespace {

namespace asio = boost::asio;
using core::CoreError;
using core::CoreResult;

// Supplies verify_stored_approval with what it needs from outside the record, using the local
// database, the directory and the audit. user_id_ is the user doing the reading, not the approver.
// The coroutines use the members after suspending, so the object must outlive the calls it hands
// out.
class DeviceApprovalSources final : public ApprovalSources {
 public:
  DeviceApprovalSources(std::shared_ptr<core::AppState> state, std::string user_id)
      : state_(std::move(state)), user_id_(std::move(user_id)) {}

  // Emptiness has two levels: nullopt means no open connection or no loadable group, while a
  // result with an empty leaf means the group loaded but has no such member device.
  // verify_stored_approval treats both as an approver who is not in the group.
  asio::awaitable<std::optional<ApproverLeaf>> approver_leaf(std::string group_id, std::string approver_user_id,
                                                             std::string approver_device_id) override {
    core::DatabaseSlot& slot = *state_->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::nullopt;
    // The group's conversation is the group itself.
    const std::int64_t generation = mls::load_mls_generation(*slot.connection, group_id);
    auto loaded = mls::load_mls_group(*slot.connection, group_id, generation);
    auto* group = std::get_if<grovekit::MlsGroup>(&loaded);
    if (!group) co_return std::nullopt;
    const auto suite = static_cast<std::uint16_t>(group->ciphersuite());
    const std::vector<grovekit::Member> members = group->members();
    // When no signature scheme is known for the suite, the suite number itself is passed on, and
    // check_group_signature_scheme gets to judge it.
    co_return ApproverLeaf{.signature_scheme = mls::signature_scheme_of_suite(suite).value_or(suite),
                           .leaf = find_approver_leaf(members, approver_user_id, approver_device_id)};
  }

  asio::awaitable<CoreResult<mls::IdentityDirectory>> pinned_identity(std::string approver_user_id) override {
    auto load_call = mls::load_identity_directory(state_, user_id_, {std::move(approver_user_id)});
    co_return co_await std::move(load_call);
  }

  asio::awaitable<AuditVerdict> audit_approver(std::string approver_user_id) override {
    auto audit_call = audit_account_key_verdict(state_, std::move(approver_user_id));
    co_return co_await std::move(audit_call);
  }

  asio::awaitable<CoreResult<core::DirectoryGroupResponse>> group_roster(std::string group_id) override {
    auto read_call = core::read_directory_group(state_, std::move(group_id), user_id_, false);
    co_return co_await std::move(read_call);
  }

 private:
  std::shared_ptr<core::AppState> state_;
  std::string user_id_;
};


// Gives a result just for a report in the running state that carries both a manifest and a hash. A
// manifest that does not parse also yields nullopt, so a bad report leaves the running entry empty
// and does not fail the whole view. Whether the app updated itself is read from the reason, which
// must be exactly "auto_updated".
std::optional<RunningApp> running_app_of(const core::BotAppReportWire& report) {
  if (report.state != core::AppReportState::running || !report.manifest || !report.app_hash) return std::nullopt;
  auto parsed = manifest::parse_manifest(*report.manifest);
  if (!parsed) return std::nullopt;
  return RunningApp{.app_hash = *report.app_hash,
                    .version = parsed->version,
                    .auto_updated = report.reason == "auto_updated"};
}

api::ordered_json channel_list_json(std::span<const manifest::ChannelGrant> channels) {
  api::ordered_json out = api::ordered_json::array();
  for (const auto& channel : channels) out.push_back(api::to_wire_json(channel));
  return out;
}

// Unset optional texts are written as null, so their keys stay present. A development approval,
// for example, has a null appHash and a filled developerKey.
api::ordered_json approved_app_json(const ApprovedApp& approved) {
  api::ordered_json out = api::ordered_json::object();
  out["seq"] = approved.seq;
  out["development"] = approved.development;
  out["appHash"] = api::text_or_null(approved.app_hash);
  out["developerKey"] = api::text_or_null(approved.developer_key);
  out["manifestHash"] = approved.manifest_hash;
  out["manifest"] = manifest::manifest_to_json(approved.manifest);
  out["grants"] = manifest::admin_grants_to_json(approved.grants);
  out["source"] = api::text_or_null(approved.source);
  out["autoUpdate"] = approved.auto_update;
  out["approverUserId"] = approved.approver_user_id;
  out["issuedAt"] = approved.issued_at;
  out["cannotSendOutside"] = approved.cannot_send_outside;
  return out;
}

}  // namespace

// Has external linkage, unlike the helpers around it, which is why the unnamed namespace closes
// before it and opens again after it.
api::ordered_json pending_app_json(const PendingApp& pending) {
  api::ordered_json out = api::ordered_json::object();
  out["appHash"] = pending.app_hash;
  out["manifestHash"] = pending.manifest_hash;
  out["manifest"] = manifest::manifest_to_json(pending.manifest);
  out["source"] = api::text_or_null(pending.source);
  out["developerKey"] = api::text_or_null(pending.developer_key);
  api::ordered_json changes = api::ordered_json::array();
  for (const auto& change : pending.changes) changes.push_back(manifest::manifest_change_json(change));
  out["changes"] = std::move(changes);
  out["widens"] = pending.widens;
  out["suggestedGrants"] = manifest::admin_grants_to_json(pending.suggested_grants);
  return out;
}

namespace {

// write runs only when there is a value, so the writers need not handle absence. The explicit null
// object gives both branches of the conditional a common type.
template <class T, class Write>
api::ordered_json json_or_null(const std::optional<T>& value, Write write) {
  return value ? write(*value) : api::ordered_json(nullptr);
}

}  // namespace

std::unique_ptr<ApprovalSources> device_approval_sources(std::shared_ptr<core::AppState> state, std::string user_id) {
  return std::make_unique<DeviceApprovalSources>(std::move(state), std::move(user_id));
}

// A failed audit run is logged and turned into cannot_evaluate, so callers receive a verdict in
// every case and check_audit_verdict decides what it means for the approval.
asio::awaitable<AuditVerdict> audit_account_key_verdict(std::shared_ptr<core::AppState> state, std::string user_id) {
  auto audit_call = transparency::audit_account_key(std::move(state), user_id);
  auto audit = co_await std::move(audit_call);
  if (!audit) {
    core::diag_logf("[bots] transparency audit of {} failed to run: {}", user_id, audit.error().display());
    co_return AuditVerdict::cannot_evaluate;
  }
  // Relies on the AuditVerdict values lining up with the audit's numbers up to 3. A 2 is cast to
  // the enumerator with that value, while a 7 becomes cannot_evaluate and is not cast to a value
  // outside the enum's meaning.
  co_return audit->verdict <= 3 ? static_cast<AuditVerdict>(audit->verdict) : AuditVerdict::cannot_evaluate;
}

// The first check that fails decides the refusal, so the order of steps determines what is
// reported. Decoding and the manifest check need nothing beyond the stored row and run first; the
// audit and the roster read come last, once the signature has held. sources is taken by reference
// and must live until the coroutine finishes.
asio::awaitable<CoreResult<ApprovalOutcome>> verify_stored_approval(ApprovalSources& sources, std::string group_id,
                                                                    std::string bot_user_id,
                                                                    core::AppApprovalWire stored) {
  auto decoded = decode_stored_approval(stored.kind, stored.record);
  if (!decoded) co_return ApprovalOutcome(std::move(decoded.error()));
  auto checked = check_approval_against_manifest(decoded->approval, stored.seq, bot_user_id, group_id, stored.manifest);
  if (!checked) co_return ApprovalOutcome(std::move(checked.error()));
  // The approver's ids are what the record claims about itself. They serve as lookup keys here and
  // are borne out by the leaf, device and signature checks that follow.
  const manifest::ApprovalCommon common = manifest::approval_common_fields(decoded->approval);
  const std::string approver_user_id = common.approver_user_id;
  const std::string approver_device_id = common.approver_device_id;
  const std::string_view label = approval_label_of(stored.kind);

  auto leaf_call = sources.approver_leaf(group_id, approver_user_id, approver_device_id);
  auto found = co_await std::move(leaf_call);
  if (!found || !found->leaf) co_return ApprovalOutcome(ApprovalCheckError{.kind = ApprovalRefusalKind::approver_not_in_group});
  if (auto refused = check_group_signature_scheme(found->signature_scheme)) co_return ApprovalOutcome(std::move(*refused));

  auto identity_call = sources.pinned_identity(approver_user_id);
  auto directory = co_await std::move(identity_call);
  // Failing to load the directory says nothing about the approval, so it is returned as an error
  // and not as a refusal. The roster read further down is treated the same way.
  if (!directory) co_return std::unexpected(std::move(directory.error()));
  const grovekit::Member& leaf = *found->leaf;
  // Ties the key in the group leaf to the claimed user and device. The signature check below uses
  // that same leaf key, so a signature counts only after its key has been found certified.
  const mls::LeafVerdict device = mls::verify_leaf_device(*directory, approver_user_id, approver_device_id,
                                                          leaf.signature_key, found->signature_scheme, false);
  if (device.kind != mls::LeafVerdict::Kind::certified) {
    co_return ApprovalOutcome(
        ApprovalCheckError{.kind = ApprovalRefusalKind::uncertified_approver, .detail = device.reason});
  }
  // The label follows the stored kind, production or development, so the kind takes part in the
  // signature check.
  if (!verify_approval_signature(label, leaf.signature_key, decoded->payload, decoded->signature)) {
    co_return ApprovalOutcome(ApprovalCheckError{.kind = ApprovalRefusalKind::bad_signature});
  }
  // Only the approval itself is kept from here on.
  decoded->payload.clear();
  decoded->signature.clear();

  // Runs after the signature check, so a record with a bad signature costs no audit. A value from
  // check_audit_verdict is a refusal; an empty result lets the approval pass on.
  auto audit_call = sources.audit_approver(approver_user_id);
  if (auto alarm = check_audit_verdict(co_await std::move(audit_call))) co_return ApprovalOutcome(std::move(*alarm));

  auto roster_call = sources.group_roster(group_id);
  auto roster = co_await std::move(roster_call);
  if (!roster) co_return std::unexpected(std::move(roster.error()));
  // A good signature is not enough: the approver must also pass the admin check against the roster
  // as read now, not as it stood when the approval was issued.
  if (auto refused = check_approver_admin(*roster, approver_user_id)) co_return ApprovalOutcome(std::move(*refused));

  co_return ApprovalOutcome(VerifiedApp{.manifest_text = std::move(stored.manifest),
                                        .manifest = std::move(*checked),
                                        .approval = std::move(decoded->approval)});
}

// Leaving bot_user_id unset asks for the group without naming a bot, as list_verified_apps does.
// load_app_state names one and still looks it up by id in the answer.
asio::awaitable<CoreResult<std::vector<core::BotAppWire>>> read_bot_apps(std::shared_ptr<core::AppState> state,
                                                                        std::string group_id,
                                                                        std::optional<std::string> bot_user_id,
                                                                        std::string user_id) {
  const core::BotAppsReadRequest request{
      .group_id = std::move(group_id), .bot_user_id = std::move(bot_user_id), .user_id = std::move(user_id)};
  auto read_call = core::ds_read_record<core::BotAppsReadResponse>(state, std::string(core::kReadBotAppsPath),
                                                                   core::RequestClass::Read, api::to_wire_json(request));
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->apps);
}

// Keeps the incoming order and matches the type exactly. Given a text, a voice and another text
// channel, it returns the first and the third. The ids and names are moved out, so the argument is
// used up.
std::vector<manifest::ChannelGrant> keep_text_channels(std::vector<core::ChannelWire> channels) {
  std::vector<manifest::ChannelGrant> out;
  for (core::ChannelWire& channel : channels) {
    if (channel.channel_type == "text") out.push_back({.id = std::move(channel.id), .name = std::move(channel.name)});
  }
  return out;
}

asio::awaitable<CoreResult<std::vector<manifest::ChannelGrant>>> load_group_text_channels(
    std::shared_ptr<core::AppState> state, std::string group_id, std::string user_id) {
  auto read_call = core::read_directory_group(state, std::move(group_id), std::move(user_id), false);
  auto record = co_await std::move(read_call);
  if (!record) co_return std::unexpected(std::move(record.error()));
  // The read can succeed and still report that the user is not authorized. That has to be tested
  // before the channels are used, or a non-member would look like a member of a group without text
  // channels.
  if (!record->authorized) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotGroupMember));
  co_return keep_text_channels(std::move(record->channels));
}

// Takes the list by value so that the match can be moved out without a copy. If an id occurs
// twice, the first row wins.
std::optional<core::BotAppWire> find_bot_app(std::vector<core::BotAppWire> apps, std::string_view bot_user_id) {
  auto found = std::ranges::find(apps, bot_user_id, &core::BotAppWire::bot_user_id);
  if (found == apps.end()) return std::nullopt;
  return std::move(*found);
}

// Builds the state without I/O. An unset outcome means that no approval is stored, and it leaves
// both the verified app and the refusal empty; a set outcome fills exactly one of them.
AppStateRead app_state_from(std::string group_id, core::BotAppWire wire, std::optional<ApprovalOutcome> outcome,
                            std::span<const manifest::ChannelGrant> text_channels) {
  AppStateRead out;
  out.view.bot_user_id = wire.bot_user_id;
  out.view.group_id = std::move(group_id);
  // Taken from the stored approval even when that approval is refused, so that a new one is
  // numbered past it: a refused approval with seq 6 makes choose_approval pick 7. With nothing
  // stored it is 0.
  out.view.latest_seq = wire.approval ? wire.approval->seq : 0;
  if (outcome) {
    if (auto* verified = std::get_if<VerifiedApp>(&*outcome)) {
      out.verified = std::move(*verified);
    } else {
      const auto& refusal = std::get<ApprovalCheckError>(*outcome);
      out.view.approval_refusal =
          ApprovalRefusal{.code = std::string(approval_refusal_code(refusal)), .detail = approval_check_error_text(refusal)};
    }
  }
  if (wire.report) {
    const core::BotAppReportWire& report = *wire.report;
    out.view.report = AppReportView{
        .state = report.state, .reason = report.reason, .detail = report.detail, .updated_at = report.updated_at};
    // Needs out.verified to be filled already, since the report is compared with the approved app.
    // A null pointer stands for no verified approval.
    out.view.pending = pending_update_for(out.verified ? &*out.verified : nullptr, report, text_channels);
    out.view.running = running_app_of(report);
  }
  // A pending manifest takes precedence over the approved one, so the channels offered fit the
  // version still waiting for a decision. With neither there is no scope, and channels is left as
  // it was created.
  const manifest::Manifest* scope = out.view.pending ? &out.view.pending->manifest
                                    : out.verified   ? &out.verified->manifest
                                                     : nullptr;
  if (scope) {
    out.view.channels = manifest::retain_grants_in_scope({text_channels.begin(), text_channels.end()}, *scope);
  }
  if (out.verified) out.view.approved = app_view_from(*out.verified);
  // Moved last, because the report view, the pending update and the running app above are all read
  // from it.
  out.report = std::move(wire.report);
  return out;
}

// Collects what app_state_from needs: the signed-in user, the bot's row, the group's text channels
// and, if an approval is stored, its outcome. The ids are copied into the earlier calls, since
// group_id is needed again at the end.
asio::awaitable<CoreResult<AppStateRead>> load_app_state(std::shared_ptr<core::AppState> state, std::string group_id,
                                                         std::string bot_user_id) {
  auto user_call = core::active_user_for_signing(state);
  auto user_id = co_await std::move(user_call);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  auto read_call = read_bot_apps(state, group_id, bot_user_id, *user_id);
  auto apps = co_await std::move(read_call);
  if (!apps) co_return std::unexpected(std::move(apps.error()));
  auto wire = find_bot_app(std::move(*apps), bot_user_id);
  // The read itself succeeded but holds no row for this bot, which is reported as BotGone and not
  // as an empty state.
  if (!wire) {
    co_return std::unexpected(CoreError::user_detail(core::CoreErrorCode::BotGone, "no bot with that id in this group"));
  }
  auto channels_call = load_group_text_channels(state, group_id, *user_id);
  auto channels = co_await std::move(channels_call);
  if (!channels) co_return std::unexpected(std::move(channels.error()));
  std::optional<ApprovalOutcome> outcome;
  // sources is declared beside the await so that it outlives the verification that refers to it. A
  // refusal continues into the view; an error ends the load.
  if (wire->approval) {
    auto sources = device_approval_sources(state, *user_id);
    auto verify_call = verify_stored_approval(*sources, group_id, bot_user_id, *wire->approval);
    auto verified = co_await std::move(verify_call);
    if (!verified) co_return std::unexpected(std::move(verified.error()));
    outcome = std::move(*verified);
  }
  co_return app_state_from(std::move(group_id), std::move(*wire), std::move(outcome), *channels);
}

// Returns just the view and drops the raw report and the verified app. approve_app calls
// load_app_state directly because choose_approval needs those parts.
asio::awaitable<CoreResult<BotAppView>> get_app_view(std::shared_ptr<core::AppState> state, std::string group_id,
                                                     std::string bot_user_id) {
  auto load_call = load_app_state(std::move(state), std::move(group_id), std::move(bot_user_id));
  auto loaded = co_await std::move(load_call);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return std::move(loaded->view);
}

// Rows without an approval are skipped silently and refused ones are skipped with a log entry, but
// an error while verifying one row fails the whole list. With three bots, one lacking an approval,
// one refused and one verified, the result has a single entry.
asio::awaitable<CoreResult<std::vector<GroupAppEntry>>> list_verified_apps(std::shared_ptr<core::AppState> state,
                                                                          std::string group_id) {
  auto user_call = core::active_user_for_signing(state);
  auto user_id = co_await std::move(user_call);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  auto read_call = read_bot_apps(state, group_id, std::nullopt, *user_id);
  auto apps = co_await std::move(read_call);
  if (!apps) co_return std::unexpected(std::move(apps.error()));
  auto sources = device_approval_sources(state, *user_id);
  std::vector<GroupAppEntry> out;
  for (core::BotAppWire& wire : *apps) {
    if (!wire.approval) continue;
    const bool development = wire.approval->kind == core::StoredApprovalKind::development;
    auto verify_call = verify_stored_approval(*sources, group_id, wire.bot_user_id, *wire.approval);
    auto outcome = co_await std::move(verify_call);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    if (auto* refusal = std::get_if<ApprovalCheckError>(&*outcome)) {
      core::diag_logf("[bots] App approval of {} does not verify here: {}", wire.bot_user_id,
                      approval_check_error_text(*refusal));
      continue;
    }
    auto& verified = std::get<VerifiedApp>(*outcome);
    const manifest::AdminGrants& grants = manifest::approval_common_fields(verified.approval).grants;
    // cannot_send_outside is worked out from the manifest and the grants together, so one manifest
    // can give different answers under different grants. It is true when the resulting scope has
    // no egress entries.
    out.push_back(GroupAppEntry{
        .bot_user_id = wire.bot_user_id,
        .development = development,
        .manifest = verified.manifest,
        .manifest_json = verified.manifest_text,
        .grants = grants,
        .cannot_send_outside = manifest::effective_app_scope(verified.manifest, grants).egress.empty()});
  }
  co_return out;
}

namespace {

constexpr api::WireField<ApprovalRefusal> kApprovalRefusalFields[] = {api::field<&ApprovalRefusal::code>("code"),
                                                                      api::field<&ApprovalRefusal::detail>("detail")};
constexpr api::WireRecord<ApprovalRefusal> kApprovalRefusal{"struct ApprovalRefusal", kApprovalRefusalFields,
                                                            api::WireForms::object};

}  // namespace

const api::WireRecord<ApprovalRefusal>& wire_record(std::type_identity<ApprovalRefusal>) { return kApprovalRefusal; }

// The keys are the same whatever the bot's state. A bot with no stored approval and no report has
// null for approved, report, pending and running, and 0 for latestSeq.
api::ordered_json bot_app_view_json(const BotAppView& view) {
  api::ordered_json out = api::ordered_json::object();
  out["botUserId"] = view.bot_user_id;
  out["groupId"] = view.group_id;
  out["approved"] = json_or_null(view.approved, approved_app_json);
  out["approvalRefusal"] = api::to_wire_json(view.approval_refusal);
  out["report"] = json_or_null(view.report, [](const AppReportView& report) {
    api::ordered_json r = api::ordered_json::object();
    r["state"] = core::kind_name(report.state);
    r["reason"] = report.reason;
    r["detail"] = report.detail;
    r["updatedAt"] = report.updated_at;
    return r;
  });
  out["pending"] = json_or_null(view.pending, pending_app_json);
  // The version comes from the manifest the bot reported, so it can differ from that of the
  // approved manifest written above.
  out["running"] = json_or_null(view.running, [](const RunningApp& running) {
    api::ordered_json r = api::ordered_json::object();
    r["appHash"] = running.app_hash;
    r["version"] = running.version;
    r["autoUpdated"] = running.auto_updated;
    return r;
  });
  out["channels"] = channel_list_json(view.channels);
  out["latestSeq"] = view.latest_seq;
  return out;
}

// manifest is rebuilt from the parsed form, while manifestJson carries the stored text as it was
// verified. The two may differ in layout, so one should not be substituted for the other. No
// entries give an empty array, not null.
api::ordered_json group_app_entries_json(const std::vector<GroupAppEntry>& entries) {
  api::ordered_json out = api::ordered_json::array();
  for (const GroupAppEntry& entry : entries) {
    api::ordered_json e = api::ordered_json::object();
    e["botUserId"] = entry.bot_user_id;
    e["development"] = entry.development;
    e["manifest"] = manifest::manifest_to_json(entry.manifest);
    e["manifestJson"] = entry.manifest_json;
    e["grants"] = manifest::admin_grants_to_json(entry.grants);
    e["cannotSendOutside"] = entry.cannot_send_outside;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace venlox::engine::bots
