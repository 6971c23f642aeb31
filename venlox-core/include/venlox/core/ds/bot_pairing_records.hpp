#pragma once
// The delivery service's records of pairing a bot host with a group: the admin's lookup of an
// open pairing request by the hash of its code, the request as the service serves it, the
// creation of a new bot for such a request, and the admin's signed approval of a further host.
// The bot host's side (opening a request and polling it) is here too: the stand-in host and
// the service share these declarations with the client.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "venlox/api/json.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::core {

inline constexpr std::string_view kBotPairingLookupPath = "/v1/bots/pairing/lookup";
inline constexpr std::string_view kBotsCreatePath = "/v1/bots/create";
inline constexpr std::string_view kBotHostsApprovePath = "/v1/bots/hosts/approve";
inline constexpr std::string_view kBotPairingOpenPath = "/v1/bots/pairing/open";
inline constexpr std::string_view kBotPairingPollPath = "/v1/bots/pairing/poll";

enum class PairingTargetKind : std::uint8_t { new_bot, existing_bot };
std::span<const std::string_view> wire_kind_names(std::type_identity<PairingTargetKind>);

// What a request attaches to: a new bot (with its account key) or a further host of a bot.
// Read tagged by "kind"; the variant's one field beside the tag is required.
struct PairingTarget {
  PairingTargetKind kind = PairingTargetKind::new_bot;
  std::optional<std::string> account_id_pub;  // new_bot: standard base64
  std::optional<std::string> bot_user_id;     // existing_bot
  friend bool operator==(const PairingTarget&, const PairingTarget&) = default;
};

// The App the bot program runs, as it reports it.
struct PairingApp {
  std::string app_hash;
  std::string manifest;  // the manifest as JSON text
  std::optional<std::string> developer_key;
  std::optional<std::string> source;
  friend bool operator==(const PairingApp&, const PairingApp&) = default;
};

struct BotPairingRequestWire {
  std::string request_id;
  std::string ephemeral_pub;  // standard base64 of 32 bytes
  std::string device_id;
  std::optional<std::string> device_name;
  PairingTarget target;
  std::int64_t expires_at = 0;  // Unix seconds
  std::optional<std::string> kem_pub;  // standard base64 of the ML-KEM-768 key
  std::optional<PairingApp> app;
  friend bool operator==(const BotPairingRequestWire&, const BotPairingRequestWire&) = default;
};

struct BotPairingLookupRequest {
  std::string group_id;
  std::string code_lookup;  // standard base64 of the 32-byte hash
  std::optional<std::string> user_id;
};

// Null and absent alike: no open request has the hash.
struct BotPairingLookupResponse {
  std::optional<BotPairingRequestWire> request;
};

struct CreateBotRequest {
  std::string group_id;
  std::string request_id;
  std::string ephemeral_pub;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> user_id;
};

enum class BotCreatedStatus : std::uint8_t { ok, limit_reached };
std::span<const std::string_view> wire_kind_names(std::type_identity<BotCreatedStatus>);

// Tagged by "status": "ok" with the three ids, "limit_reached" with the cap.
struct BotCreated {
  BotCreatedStatus status = BotCreatedStatus::ok;
  std::optional<std::string> bot_user_id;
  std::optional<std::string> device_id;
  std::optional<std::string> group_id;
  std::optional<std::uint32_t> limit;
  friend bool operator==(const BotCreated&, const BotCreated&) = default;
};

struct ApproveBotHostRequest {
  std::string bot_user_id;
  std::string request_id;
  std::string host_approval;  // the signed form
};

// The bot host's side. Opening is unsigned (the host has no account yet): the request's own
// fields, the lookup hash, the device's public keys and platform.
struct BotPairingOpenRequest {
  BotPairingRequestWire request;
  std::string code_lookup;
  std::string mldsa_pub;  // standard base64: the device's request-signing key
  std::optional<std::string> platform;
};

struct BotPairingOpenResponse {
  std::string poll_secret;
  std::int64_t expires_at = 0;
};

struct BotPairingPollRequest {
  std::string request_id;
  std::string poll_secret;
};

enum class PairingPollState : std::uint8_t { open, created, host_approved, expired };
std::span<const std::string_view> wire_kind_names(std::type_identity<PairingPollState>);

struct BotPairingPollResponse {
  PairingPollState state = PairingPollState::open;
  std::optional<std::string> bot_user_id;
  std::optional<std::string> group_id;
  std::optional<std::string> host_approval;  // host_approved: the admin's signed form
};

inline constexpr std::string_view kHostApprovalLabel = "venlox-bot-host-approval-v1";

// An admin's signed statement that a host may join a bot; members in the order of its keys.
struct HostApproval {
  std::string approver_device_id;
  std::string approver_user_id;
  std::string bot_user_id;
  std::int64_t expires_at = 0;
  std::string group_id;
  std::int64_t issued_at = 0;
  std::string new_host_ephemeral_pub;  // the base64 text exactly as served
  std::string request_id;
  std::uint32_t v = 1;
  friend bool operator==(const HostApproval&, const HostApproval&) = default;
};

// Compact JSON in the key order above: the signed payload.
std::string host_approval_json(const HostApproval& approval);
// The approval read back from its signed form (base64 of {"payload", "signature"}) and
// checked against the approver's ML-DSA-44 key: none unless the signature verifies over the
// label, a zero byte and exactly the payload, and the payload is the approval's own form.
// The service and the bot host both judge an approval by this.
std::optional<HostApproval> open_host_approval(std::string_view signed_text, crypto::ByteView approver_mldsa_pub);

const api::WireRecord<PairingTarget>& wire_record(std::type_identity<PairingTarget>);
const api::WireRecord<PairingApp>& wire_record(std::type_identity<PairingApp>);
const api::WireRecord<BotPairingRequestWire>& wire_record(std::type_identity<BotPairingRequestWire>);
const api::WireRecord<BotPairingLookupRequest>& wire_record(std::type_identity<BotPairingLookupRequest>);
const api::WireRecord<BotPairingLookupResponse>& wire_record(std::type_identity<BotPairingLookupResponse>);
const api::WireRecord<CreateBotRequest>& wire_record(std::type_identity<CreateBotRequest>);
const api::WireRecord<BotCreated>& wire_record(std::type_identity<BotCreated>);
const api::WireRecord<ApproveBotHostRequest>& wire_record(std::type_identity<ApproveBotHostRequest>);
const api::WireRecord<BotPairingOpenRequest>& wire_record(std::type_identity<BotPairingOpenRequest>);
const api::WireRecord<BotPairingOpenResponse>& wire_record(std::type_identity<BotPairingOpenResponse>);
const api::WireRecord<BotPairingPollRequest>& wire_record(std::type_identity<BotPairingPollRequest>);
const api::WireRecord<BotPairingPollResponse>& wire_record(std::type_identity<BotPairingPollResponse>);

// Whether the target holds its variant's field: the tagged form's rule on top of the record.
bool pairing_target_complete(const PairingTarget& target);

// The lookup's answer; a target without its variant's field is a decode error.
std::expected<BotPairingLookupResponse, std::string> read_pairing_lookup_response(std::string_view body);
// The creation's answer; each status needs its own fields.
std::expected<BotCreated, std::string> read_bot_created(std::string_view body);
// A pairing request by itself (the service's and the host's stores).
std::expected<BotPairingRequestWire, std::string> read_pairing_request(const api::JsonValue& value);

}  // namespace venlox::core
