// The pairing, creation and host-approval records of bots, declared once for the client, the
// service and the bot host.
#include "venlox/core/ds/bot_pairing_records.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "venlox/api/codec.hpp"
#include "venlox/api/wire_record_partial.hpp"
#include "venlox/crypto/mldsa.hpp"

namespace venlox::core {

namespace {

using api::WireField;
using api::WireForms;
using api::field;

// These lists hold names only, with no enumerator beside them, so the position of a name is its
// sole link to the enum. Inserting or reordering a name must go together with the same change in
// the enum.
constexpr std::array<std::string_view, 2> kTargetKindNames = {"new_bot", "existing_bot"};
constexpr std::array<std::string_view, 2> kCreatedStatusNames = {"ok", "limit_reached"};
constexpr std::array<std::string_view, 4> kPollStateNames = {"open", "created", "host_approved", "expired"};

constexpr WireField<PairingTarget> kTargetFields[] = {field<&PairingTarget::kind>("kind"),
                                                      field<&PairingTarget::account_id_pub>("account_id_pub"),
                                                      field<&PairingTarget::bot_user_id>("bot_user_id")};
// Which of the two ids is required depends on kind, and the table cannot express that. Readers
// therefore call pairing_target_complete once the record has been read.
constexpr api::WireRecord<PairingTarget> kTarget{"internally tagged enum PairingTarget", kTargetFields};

constexpr WireField<PairingApp> kAppFields[] = {
    field<&PairingApp::app_hash>("app_hash"), field<&PairingApp::manifest>("manifest"),
    field<&PairingApp::developer_key>("developer_key"), field<&PairingApp::source>("source")};
constexpr api::WireRecord<PairingApp> kApp{"struct PairingApp", kAppFields, WireForms::object_or_array};

constexpr WireField<BotPairingRequestWire> kRequestFields[] = {
    field<&BotPairingRequestWire::request_id>("request_id"),
    field<&BotPairingRequestWire::ephemeral_pub>("ephemeral_pub"),
    field<&BotPairingRequestWire::device_id>("device_id"),
    field<&BotPairingRequestWire::device_name>("device_name"),
    field<&BotPairingRequestWire::target>("target"),
    field<&BotPairingRequestWire::expires_at>("expires_at"),
    field<&BotPairingRequestWire::kem_pub>("kem_pub"),
    field<&BotPairingRequestWire::app>("app")};
// Reading through this table alone does not prove that the target has its id. read_pairing_request
// and read_pairing_lookup_response add that check, and a new reader of this record needs it too.
constexpr api::WireRecord<BotPairingRequestWire> kRequest{"struct BotPairingRequestWire", kRequestFields,
                                                          WireForms::object_or_array};

constexpr WireField<BotPairingLookupRequest> kLookupFields[] = {
    field<&BotPairingLookupRequest::group_id>("group_id"),
    field<&BotPairingLookupRequest::code_lookup>("code_lookup"),
    field<&BotPairingLookupRequest::user_id>("user_id")};
// The record's name text differs from the C++ type's name here, as it does for
// ApproveBotHostRequest below, so renaming a type does not carry over to the text.
constexpr api::WireRecord<BotPairingLookupRequest> kLookup{"struct PairingLookupRequest", kLookupFields};

constexpr WireField<BotPairingLookupResponse> kLookupAnswerFields[] = {
    field<&BotPairingLookupResponse::request>("request")};
constexpr api::WireRecord<BotPairingLookupResponse> kLookupAnswer{"struct BotPairingLookupResponse",
                                                                  kLookupAnswerFields};

constexpr WireField<CreateBotRequest> kCreateFields[] = {
    field<&CreateBotRequest::group_id>("group_id"),         field<&CreateBotRequest::request_id>("request_id"),
    field<&CreateBotRequest::ephemeral_pub>("ephemeral_pub"), field<&CreateBotRequest::name>("name"),
    field<&CreateBotRequest::description>("description"),   field<&CreateBotRequest::user_id>("user_id")};
constexpr api::WireRecord<CreateBotRequest> kCreate{"struct CreateBotRequest", kCreateFields};

// Each status carries only its own members: the others are left out, not written as null.
constexpr WireField<BotCreated> kCreatedFields[] = {
    field<&BotCreated::status>("status"), api::field_left_out_when_default<&BotCreated::bot_user_id>("bot_user_id"),
    api::field_left_out_when_default<&BotCreated::device_id>("device_id"),
    api::field_left_out_when_default<&BotCreated::group_id>("group_id"),
    api::field_left_out_when_default<&BotCreated::limit>("limit")};
// Because members may be missing, the table by itself would accept a status without its data.
// read_bot_created closes that gap by checking the members each status needs.
constexpr api::WireRecord<BotCreated> kCreated{"internally tagged enum BotCreated", kCreatedFields};

constexpr WireField<ApproveBotHostRequest> kApproveHostFields[] = {
    field<&ApproveBotHostRequest::bot_user_id>("bot_user_id"),
    field<&ApproveBotHostRequest::request_id>("request_id"),
    field<&ApproveBotHostRequest::host_approval>("host_approval")};
constexpr api::WireRecord<ApproveBotHostRequest> kApproveHost{"struct HostApprovalRequest", kApproveHostFields};

constexpr WireField<BotPairingOpenRequest> kOpenFields[] = {
    field<&BotPairingOpenRequest::request>("request"), field<&BotPairingOpenRequest::code_lookup>("code_lookup"),
    field<&BotPairingOpenRequest::mldsa_pub>("mldsa_pub"),
    field<&BotPairingOpenRequest::platform>("platform")};
constexpr api::WireRecord<BotPairingOpenRequest> kOpen{"struct BotPairingOpenRequest", kOpenFields};

constexpr WireField<BotPairingOpenResponse> kOpenAnswerFields[] = {
    field<&BotPairingOpenResponse::poll_secret>("poll_secret"),
    field<&BotPairingOpenResponse::expires_at>("expires_at")};
constexpr api::WireRecord<BotPairingOpenResponse> kOpenAnswer{"struct BotPairingOpenResponse", kOpenAnswerFields};

constexpr WireField<BotPairingPollRequest> kPollFields[] = {
    field<&BotPairingPollRequest::request_id>("request_id"),
    field<&BotPairingPollRequest::poll_secret>("poll_secret")};
constexpr api::WireRecord<BotPairingPollRequest> kPoll{"struct BotPairingPollRequest", kPollFields};

constexpr WireField<BotPairingPollResponse> kPollAnswerFields[] = {
    field<&BotPairingPollResponse::state>("state"), field<&BotPairingPollResponse::bot_user_id>("bot_user_id"),
    field<&BotPairingPollResponse::group_id>("group_id"),
    field<&BotPairingPollResponse::host_approval>("host_approval")};
// No reader here ties state to the other members. Code that gets a poll answer has to look at
// host_approval itself rather than infer its presence from host_approved.
constexpr api::WireRecord<BotPairingPollResponse> kPollAnswer{"struct BotPairingPollResponse", kPollAnswerFields};

// The signed payload: its keys in byte order, as the approver signs them.
constexpr WireField<HostApproval> kHostApprovalFields[] = {
    field<&HostApproval::approver_device_id>("approver_device_id"),
    field<&HostApproval::approver_user_id>("approver_user_id"),
    field<&HostApproval::bot_user_id>("bot_user_id"),
    field<&HostApproval::expires_at>("expires_at"),
    field<&HostApproval::group_id>("group_id"),
    field<&HostApproval::issued_at>("issued_at"),
    field<&HostApproval::new_host_ephemeral_pub>("new_host_ephemeral_pub"),
    field<&HostApproval::request_id>("request_id"),
    field<&HostApproval::v>("v")};
// The row order is part of what gets signed. Moving, adding or renaming a row changes the text
// from host_approval_json, and open_host_approval would then refuse approvals signed over the
// earlier form.
constexpr api::WireRecord<HostApproval> kHostApproval{"struct HostApproval", kHostApprovalFields};

// Gives the string under `key`, and nothing both when the key is missing and when it holds another
// type, so a malformed wrapper ends in an empty result instead of an exception.
std::optional<std::string> approval_text(const nlohmann::json& object, const char* key) {
  // The contains test has to come first: operator[] on a const nlohmann object requires that the
  // key exists.
  if (!object.contains(key) || !object[key].is_string()) return std::nullopt;
  return object[key].get<std::string>();
}

}  // namespace

// As with wire_record, the empty tag only selects the overload. The spans point at constants with
// static storage, so they can be kept.
std::span<const std::string_view> wire_kind_names(std::type_identity<PairingTargetKind>) { return kTargetKindNames; }
std::span<const std::string_view> wire_kind_names(std::type_identity<BotCreatedStatus>) { return kCreatedStatusNames; }
std::span<const std::string_view> wire_kind_names(std::type_identity<PairingPollState>) { return kPollStateNames; }

const api::WireRecord<PairingTarget>& wire_record(std::type_identity<PairingTarget>) { return kTarget; }
const api::WireRecord<PairingApp>& wire_record(std::type_identity<PairingApp>) { return kApp; }
const api::WireRecord<BotPairingRequestWire>& wire_record(std::type_identity<BotPairingRequestWire>) { return kRequest; }
const api::WireRecord<BotPairingLookupRequest>& wire_record(std::type_identity<BotPairingLookupRequest>) { return kLookup; }
const api::WireRecord<BotPairingLookupResponse>& wire_record(std::type_identity<BotPairingLookupResponse>) {
  return kLookupAnswer;
}
const api::WireRecord<CreateBotRequest>& wire_record(std::type_identity<CreateBotRequest>) { return kCreate; }
const api::WireRecord<BotCreated>& wire_record(std::type_identity<BotCreated>) { return kCreated; }
const api::WireRecord<ApproveBotHostRequest>& wire_record(std::type_identity<ApproveBotHostRequest>) {
  return kApproveHost;
}
const api::WireRecord<BotPairingOpenRequest>& wire_record(std::type_identity<BotPairingOpenRequest>) { return kOpen; }
const api::WireRecord<BotPairingOpenResponse>& wire_record(std::type_identity<BotPairingOpenResponse>) {
  return kOpenAnswer;
}
const api::WireRecord<BotPairingPollRequest>& wire_record(std::type_identity<BotPairingPollRequest>) { return kPoll; }
const api::WireRecord<BotPairingPollResponse>& wire_record(std::type_identity<BotPairingPollResponse>) {
  return kPollAnswer;
}

// True when the target carries the id its kind calls for: account_id_pub for new_bot, bot_user_id
// otherwise. An existing_bot target with only account_id_pub is incomplete. A surplus id is not
// refused, so new_bot with both ids passes.
bool pairing_target_complete(const PairingTarget& target) {
  return target.kind == PairingTargetKind::new_bot ? target.account_id_pub.has_value()
                                                   : target.bot_user_id.has_value();
}

// Reads in two steps: the table checks keys and types, then the target is checked against its
// kind. Failures from either step come back as plain text.
std::expected<BotPairingLookupResponse, std::string> read_pairing_lookup_response(std::string_view body) {
  auto answer = api::read_wire_text<BotPairingLookupResponse>(body);
  if (!answer) return std::unexpected(answer.error().text());
  // An answer without a request is valid and is returned as it is, so callers must test `request`
  // before using it. For a request of kind existing_bot without its id, the error is "missing
  // field `bot_user_id`".
  if (answer->request && !pairing_target_complete(answer->request->target)) {
    return std::unexpected(std::string(answer->request->target.kind == PairingTargetKind::new_bot
                                           ? "missing field `account_id_pub`"
                                           : "missing field `bot_user_id`"));
  }
  // The codec's result has another error type than this function's, so the value is taken out and
  // moved instead of returning `answer` whole.
  return std::move(*answer);
}

// Reads the answer to a bot creation and guarantees that its members fit its status. After success
// with ok, the three ids are present; after success with limit_reached, limit is. Reaching the
// limit is thus a normal result here, not an error.
std::expected<BotCreated, std::string> read_bot_created(std::string_view body) {
  auto answer = api::read_wire_text<BotCreated>(body);
  if (!answer) return std::unexpected(answer.error().text());
  if (answer->status == BotCreatedStatus::ok) {
    // The first missing id decides the message: an ok answer holding just bot_user_id fails with
    // "missing field `device_id`", and group_id is not mentioned.
    if (!answer->bot_user_id) return std::unexpected(std::string("missing field `bot_user_id`"));
    if (!answer->device_id) return std::unexpected(std::string("missing field `device_id`"));
    if (!answer->group_id) return std::unexpected(std::string("missing field `group_id`"));
  } else if (!answer->limit) {
    // This branch takes every status other than ok. A third status added to the enum would also be
    // required to carry limit until it gets a branch of its own.
    return std::unexpected(std::string("missing field `limit`"));
  }
  return std::move(*answer);
}

// Takes JSON that is already parsed, unlike the text readers above. An incomplete target gives the
// same message for both kinds, so the text does not tell which id was absent.
std::expected<BotPairingRequestWire, std::string> read_pairing_request(const api::JsonValue& value) {
  auto request = api::read_wire<BotPairingRequestWire>(value);
  if (!request) return std::unexpected(request.error().text());
  if (!pairing_target_complete(request->target)) return std::unexpected(std::string("incomplete target"));
  return std::move(*request);
}

const api::WireRecord<HostApproval>& wire_record(std::type_identity<HostApproval>) { return kHostApproval; }

// Writes the exact text that gets signed and that open_host_approval compares against. A record
// that cannot be written gives an empty string, which a signer has to treat as failure.
std::string host_approval_json(const HostApproval& approval) {
  return api::to_wire_text(approval).value_or(std::string{});
}

// Opens an approval from the outside in: base64, then a JSON wrapper, then base64 again for
// payload and signature, then the signature check, and only then the payload as a record. Every
// failure gives the same empty result. Success shows that the key's holder signed these bytes; the
// ids and times inside are returned as read, so comparing them with the request at hand and the
// clock is up to the caller.
std::optional<HostApproval> open_host_approval(std::string_view signed_text, crypto::ByteView approver_mldsa_pub) {
  const auto outer = api::base64_decode(signed_text);
  if (!outer) return std::nullopt;
  // With exceptions turned off, bad JSON yields a discarded value. That is not an object, so the
  // next test rejects it together with arrays, numbers and strings.
  const auto wrapper = nlohmann::json::parse(outer->begin(), outer->end(), nullptr, false);
  if (!wrapper.is_object()) return std::nullopt;
  const auto payload_text = approval_text(wrapper, "payload");
  const auto signature_text = approval_text(wrapper, "signature");
  if (!payload_text || !signature_text) return std::nullopt;
  const auto payload = api::base64_decode(*payload_text);
  const auto signature = api::base64_decode(*signature_text);
  if (!payload || !signature) return std::nullopt;
  // The signature covers the label, one zero byte and the decoded payload, not its base64 text.
  // The zero marks where the label ends: without it, label `ab` with payload `c` and label `abc`
  // with an empty payload would be the same bytes. The signer must build the message identically.
  crypto::Bytes message(kHostApprovalLabel.begin(), kHostApprovalLabel.end());
  message.push_back(0);
  message.insert(message.end(), payload->begin(), payload->end());
  // Nothing in the payload is interpreted before this passes. The label already sits inside the
  // message, and the argument after it is left empty.
  if (!crypto::mldsa::verify(crypto::mldsa::ParameterSet::MlDsa44, approver_mldsa_pub, message, {}, *signature)) {
    return std::nullopt;
  }
  // A view over the decoded bytes, not a copy, so `payload` has to outlive it.
  const std::string_view signed_payload(reinterpret_cast<const char*>(payload->data()), payload->size());
  auto approval = api::read_wire_text<HostApproval>(signed_payload);
  // A valid signature is not enough: a payload whose v is 2 is refused even if it reads well.
  if (!approval || approval->v != 1) return std::nullopt;
  // Signed bytes that are not the record's own form are not the record: a reader believes
  // only what it would have written itself.
  const std::string canonical = host_approval_json(*approval);
  // The char is cast first because it may be signed: byte 0xC3 would otherwise compare as -61
  // against 195 and a matching non-ASCII text would be refused. Lengths are compared too, so one
  // extra space in the payload is enough to fail.
  if (!std::ranges::equal(canonical, *payload, [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
    return std::nullopt;
  }
  return std::move(*approval);
}

}  // namespace venlox::core
