/*
 * Turns an admin's approval of a bot app into a signed record and posts it. approve_app loads the
 * current state, choose_approval matches the input against that state and works out the values to
 * sign, and submit_app_approval signs and posts them; the state is then read again for the
 * returned view. The input names its manifest by hash, so approval goes through for a manifest
 * that is still reported or approved, and otherwise fails as changed. The next sequence number
 * comes from the loaded state, so the load has to precede the choice.
 */
#include "venlox/engine/bots/approve.hpp"

#include <chrono>
#include <utility>

#include "venlox/app_manifest/app_hash.hpp"
#include "venlox/app_manifest/grants.hpp"
#include "venlox/app_manifest/validation.hpp"
#include "venlox/core/ds/device_signer.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/typed_call.hpp"

namespace venlox::engine::bots {

namespace {

namespace asio = boost::asio;
using api::Absent;
using api::WireField;
using api::field;
using core::CoreError;
using core::CoreResult;

// development and autoUpdate may be left out of the input and then take their default; the other
// fields carry no such marking.
constexpr WireField<ApproveBotAppInput> kApproveInputFields[] = {
    field<&ApproveBotAppInput::groupId>("groupId"),
    field<&ApproveBotAppInput::botUserId>("botUserId"),
    field<&ApproveBotAppInput::development>("development", Absent::or_default),
    field<&ApproveBotAppInput::appHash>("appHash"),
    field<&ApproveBotAppInput::developerKey>("developerKey"),
    field<&ApproveBotAppInput::manifestHash>("manifestHash"),
    field<&ApproveBotAppInput::grants>("grants"),
    field<&ApproveBotAppInput::autoUpdate>("autoUpdate", Absent::or_default)};
constexpr api::WireRecord<ApproveBotAppInput> kApproveInput{"struct ApproveBotAppInput", kApproveInputFields,
                                                     api::WireForms::object_or_array};

// Presence of app_hash picks the record type: with a hash it is an AppApproval, without one a
// DevApproval, which has no auto_update or source. The ids are moved in whichever branch runs, so
// they are consumed once. Both branches use the bot's user id as installation_id as well.
manifest::Approval approval_from_values(const AppApprovalValues& values, std::string user_id, std::string device_id,
                               std::int64_t issued_at) {
  if (values.app_hash) {
    return manifest::Approval{manifest::AppApproval{.app_hash = *values.app_hash,
                                                    .approver_device_id = std::move(device_id),
                                                    .approver_user_id = std::move(user_id),
                                                    .auto_update = values.auto_update,
                                                    .bot_user_id = values.bot_user_id,
                                                    .grants = values.grants,
                                                    .group_id = values.group_id,
                                                    .installation_id = values.bot_user_id,
                                                    .issued_at = issued_at,
                                                    .manifest_hash = values.manifest_hash,
                                                    .seq = values.seq,
                                                    .source = values.source,
                                                    .v = 1}};
  }
  // developer_key falls back to an empty string when unset. Values from choose_approval do not
  // reach that fallback, because a development input without a key is refused there.
  return manifest::Approval{manifest::DevApproval{.approver_device_id = std::move(device_id),
                                                  .approver_user_id = std::move(user_id),
                                                  .bot_user_id = values.bot_user_id,
                                                  .developer_key = values.developer_key.value_or(std::string()),
                                                  .grants = values.grants,
                                                  .group_id = values.group_id,
                                                  .installation_id = values.bot_user_id,
                                                  .issued_at = issued_at,
                                                  .manifest_hash = values.manifest_hash,
                                                  .seq = values.seq,
                                                  .v = 1}};
}

}  // namespace

// The type_identity parameter is an empty tag that selects the overload for this type. The
// reference stays valid because the record has static storage.
const api::WireRecord<ApproveBotAppInput>& wire_record(std::type_identity<ApproveBotAppInput>) { return kApproveInput; }

// Reduces a read failure to its message text, so callers get a plain string as the error.
std::expected<ApproveBotAppInput, std::string> read_approve_bot_app_input(const api::JsonValue& value) {
  auto input = api::read_wire<ApproveBotAppInput>(value);
  if (!input) return std::unexpected(std::move(input.error().message));
  return std::move(*input);
}

// Decides from its two arguments alone, with no I/O. app_approval_changed_error means that the
// manifest, hash or key in the input no longer matches the fresh state; the other errors carry the
// text of the check that failed.
std::expected<ApprovalChoice, CoreError> choose_approval(const AppStateRead& fresh, const ApproveBotAppInput& input) {
  // The reported manifest is tried before the verified one, and either may be absent. The pointers
  // refer into fresh, so fresh must stay unmoved until the chosen text is copied into the result.
  std::vector<const std::string*> candidates;
  if (fresh.report && fresh.report->manifest) candidates.push_back(&*fresh.report->manifest);
  if (fresh.verified) candidates.push_back(&fresh.verified->manifest_text);
  const std::string* chosen = nullptr;
  for (const std::string* candidate : candidates) {
    const auto digest = manifest::compute_manifest_hash(*candidate);
    // A candidate that cannot be hashed ends the call with that error; the loop does not go on to
    // the next one.
    if (!digest) return std::unexpected(CoreError::message(digest.error().text()));
    if (manifest::digest_hex(*digest) == input.manifestHash) {
      chosen = candidate;
      break;
    }
  }
  if (!chosen) return std::unexpected(app_approval_changed_error());
  auto parsed = manifest::parse_manifest(*chosen);
  if (!parsed) return std::unexpected(CoreError::message(parsed.error().text()));
  // Normalizing comes before the scope check so that the grants checked are the same ones that go
  // into the signed record.
  manifest::AdminGrants grants = manifest::normalize_grants(input.grants);
  if (auto within = manifest::check_grants_within_manifest(grants, *parsed); !within) {
    return std::unexpected(CoreError::message(within.error().text()));
  }

  // The record holds one alternative at a time, so at most one of these two pointers is set. Both
  // are null when there is no verified approval.
  const manifest::AppApproval* approved_production =
      fresh.verified ? std::get_if<manifest::AppApproval>(&fresh.verified->approval.record) : nullptr;
  const manifest::DevApproval* approved_development =
      fresh.verified ? std::get_if<manifest::DevApproval>(&fresh.verified->approval.record) : nullptr;
  std::optional<std::string> source;
  if (!input.development) {
    // Both sides of the next comparison are optionals, and two empty ones compare equal. Refusing
    // a missing hash first keeps a report without a hash from matching. The source is then taken
    // from wherever the hash matched: if the report has hash B and the approved record has A, an
    // input of A takes the approved record's source.
    if (!input.appHash) return std::unexpected(app_approval_changed_error());
    if (fresh.report && fresh.report->app_hash == input.appHash) {
      source = fresh.report->source;
    } else if (approved_production && approved_production->app_hash == *input.appHash) {
      source = approved_production->source;
    } else {
      return std::unexpected(app_approval_changed_error());
    }
  } else {
    // The same guard as for the hash: without it, a missing key would equal a report that has no
    // key. Either the report or the approved development record may vouch for the key.
    if (!input.developerKey) return std::unexpected(app_approval_changed_error());
    const bool reported = fresh.report && fresh.report->developer_key == input.developerKey;
    const bool approved = approved_development && approved_development->developer_key == *input.developerKey;
    if (!reported && !approved) return std::unexpected(app_approval_changed_error());
  }
  // With no stored approval latest_seq is 0 and this one becomes 1; after a stored 4 it becomes 5.
  // A development input has its hash, source and auto-update cleared, and a production one its
  // developer key, so app_hash is set exactly when the approval is for production.
  return ApprovalChoice{
      .manifest_text = *chosen,
      .values = AppApprovalValues{.group_id = input.groupId,
                                  .bot_user_id = input.botUserId,
                                  .manifest_hash = input.manifestHash,
                                  .grants = std::move(grants),
                                  .seq = fresh.view.latest_seq + 1,
                                  .app_hash = input.development ? std::nullopt : input.appHash,
                                  .source = input.development ? std::nullopt : std::move(source),
                                  .auto_update = input.development ? false : input.autoUpdate,
                                  .developer_key = input.development ? input.developerKey : std::nullopt}};
}

// The connection is tested once the lock is held, because it may change during the wait. The lock
// is kept until the signer has been loaded.
asio::awaitable<CoreResult<crypto::mldsa::SigningKey>> load_admin_signer(std::shared_ptr<core::AppState> state,
                                                                         std::string user_id, std::string device_id) {
  core::DatabaseSlot& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(CoreError::message("not signed in"));
  co_return core::load_device_mldsa_signer(*slot.connection, state->ds().signers, user_id, device_id);
}

asio::awaitable<CoreResult<void>> submit_app_approval(std::shared_ptr<core::AppState> state,
                                                      AppApprovalValues values, std::string manifest_text) {
  auto user_call = core::active_user_for_signing(state);
  auto user_id = co_await std::move(user_call);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  auto device_call = state->ds().device_id.get();
  const std::optional<std::string> device_id = co_await std::move(device_call);
  if (!device_id) co_return std::unexpected(CoreError::message("no device id"));
  // Whole seconds since the system clock's epoch, with the fraction cut off.
  const auto issued_at = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const manifest::Approval approval = approval_from_values(values, *user_id, *device_id, issued_at);
  // Declared outside the block so that the signed text outlives the signer, which is gone before
  // the request is built and posted.
  std::string record;
  {
    auto signer_call = load_admin_signer(state, *user_id, *device_id);
    auto signer = co_await std::move(signer_call);
    if (!signer) co_return std::unexpected(std::move(signer.error()));
    record = manifest::sign_approval(approval, *signer);
  }  // the expanded key wipes itself here
  // kind uses the same test on app_hash as approval_from_values, so it agrees with the type of the
  // signed record. seq is sent both inside and beside the record, and verify_stored_approval later
  // checks the outer one against the decoded approval.
  const core::ApproveBotAppRequest request{
      .bot_user_id = values.bot_user_id,
      .seq = values.seq,
      .kind = values.app_hash ? core::StoredApprovalKind::production : core::StoredApprovalKind::development,
      .record = std::move(record),
      .manifest = std::move(manifest_text),
      .user_id = *user_id};
  const std::string path(core::kBotAppApprovePath);
  auto post_call = core::ds_typed_read_text(state, path, core::RequestClass::Write, api::to_wire_json(request));
  auto body = co_await std::move(post_call);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto answer = core::read_approve_bot_app_response(*body);
  // An unreadable body is a decode error, while a readable answer with approved set to false
  // becomes the stale error.
  if (!answer) co_return std::unexpected(core::ds_decode_error(path, core::kBodyDecodingError));
  if (!answer->approved) co_return std::unexpected(app_approval_stale_error());
  co_return core::CoreResult<void>{};
}

// input has to stay intact until the last call: its ids are copied for the load, and
// choose_approval reads it afterwards. Because the view is read after the post, an error from that
// read can be returned although the approval was accepted.
asio::awaitable<CoreResult<BotAppView>> approve_app(std::shared_ptr<core::AppState> state, ApproveBotAppInput input) {
  auto load_call = load_app_state(state, input.groupId, input.botUserId);
  auto fresh = co_await std::move(load_call);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  auto choice = choose_approval(*fresh, input);
  if (!choice) co_return std::unexpected(std::move(choice.error()));
  auto submit_call = submit_app_approval(state, std::move(choice->values), std::move(choice->manifest_text));
  if (auto submitted = co_await std::move(submit_call); !submitted) {
    co_return std::unexpected(std::move(submitted.error()));
  }
  auto view_call = get_app_view(std::move(state), std::move(input.groupId), std::move(input.botUserId));
  co_return co_await std::move(view_call);
}

}  // namespace venlox::engine::bots
