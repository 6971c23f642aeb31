#pragma once
// The delivery service's world as the testbed keeps it: users, their devices and
// sessions, groups with channels and members, each user's directory lists, messages
// with reactions, custom emoji objects and realtime-room identities. Records are the
// client's own wire records, read and written by the same declarations, so a test seeds
// them as the delivery service writes them and the answers follow from the world.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "venlox/core/ds/alias_calls.hpp"
#include "venlox/core/ds/bot_app_records.hpp"
#include "venlox/core/ds/bot_pairing_records.hpp"
#include "venlox/core/ds/enrollment_calls.hpp"
#include "venlox/core/ds/read_cursor_calls.hpp"
#include "venlox/core/ds/wire_records.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/testbed/envelope_log.hpp"
#include "venlox/testbed/history_transfer_world.hpp"
#include "venlox/testbed/invite_world.hpp"
#include "venlox/testbed/key_package_world.hpp"
#include "venlox/testbed/keystate_world.hpp"
#include "venlox/testbed/mls_world.hpp"
#include "venlox/testbed/vault_world.hpp"

namespace venlox::testbed {

// What a device's published certificate holds (texts in standard base64): the account
// key's signature and the two MLS signature keys it certifies, under an identity version.
struct DsDeviceCert {
  std::string device_cert;
  std::string mls_signature_pub;
  std::string mls_signature_pub_pq;
  std::int64_t cert_identity_version = 0;
  std::int64_t cert_issued_at = 0;
  friend bool operator==(const DsDeviceCert&, const DsDeviceCert&) = default;
};

struct DsDevice {
  crypto::Bytes mldsa_public_key;  // the device's ML-DSA-44 request-signing key
  std::optional<std::string> name;
  bool revoked = false;
  std::optional<DsDeviceCert> cert;  // once the device published one
  std::optional<std::string> registered_at;
  std::optional<std::string> revoked_at;  // set with `revoked`
  friend bool operator==(const DsDevice&, const DsDevice&) = default;
};

struct DsGroup {
  core::GroupWire group;
  std::vector<core::ChannelWire> channels;
  std::vector<core::ChannelCategoryWire> categories;
  std::vector<core::GroupMemberWire> members;
  std::vector<core::InviteLinkWire> invite_links;
  std::vector<core::JoinRequestWire> join_requests;
  std::vector<core::GroupInviteWire> invites;
  std::vector<core::CustomEmojiWire> emoji;
  std::vector<core::GroupAliasWire> aliases;  // each member's name and picture in this group
  std::optional<std::string> slug;  // seeded, or made from the name at creation
  std::uint64_t membership_version = 0;  // bumped by every change of who is a member
  std::vector<std::string> departed;      // users who left or were removed, for their last notice
  // The group's bots with their host devices (revoked ones kept, with `revoked_at`), and the
  // most bots it may have. Each bot is also a member (`is_bot`) on the group's MLS roster,
  // and its hosts are its registered devices.
  std::vector<core::BotWire> bots;
  std::uint32_t bot_limit = 25;
  // Per bot, the latest approval of its App an admin stored and its host's latest report.
  std::vector<core::BotAppWire> bot_apps;
};

// What one user sees in the directory besides the groups, the direct messages and the
// blocks (those follow from the DM and block records).
struct DsDirectory {
  std::vector<core::PendingInviteWire> pending_invites;
  std::optional<std::string> preferences;
  std::vector<std::string> channel_mutes;  // the channels the user muted
};

// One user blocking another, from the add until the remove.
struct DsBlock {
  std::string blocker_id;
  std::string blocked_id;
  std::string blocked_at;
  friend bool operator==(const DsBlock&, const DsBlock&) = default;
};

// An abuse report as filed; a repeat of the same report within a minute is the same one.
struct DsReport {
  std::string id;
  std::string reporter_id;
  std::string reported_id;
  std::string reason;
  std::optional<std::string> conversation_id;
  std::optional<std::string> message_id;
  std::int64_t received_at_unix = 0;  // on the testbed's clock
  friend bool operator==(const DsReport&, const DsReport&) = default;
};

struct DsMessage {
  std::string id;
  std::string conversation_id;
  std::vector<core::ReactionWire> reactions;
};

// A new device's request to join an account, as filed and as decided since.
struct DsEnrollment {
  core::EnrollmentRequestRow row;
  std::string request_body;           // the body as first received: a repeat must match it
  std::int64_t expires_at_unix = 0;   // on the testbed's clock, at most 600 s after receipt
};

// A device link a signed-in device registered: "open" until a new device proves the claim,
// then "claimed" (the session handed out is bound to the claiming device and this link),
// then "requested" once an enrollment request arrives under that session. Past its expiry
// an open or claimed link is over.
struct DsLink {
  std::string link_id;
  std::string user_id;
  std::string claim_verifier;  // standard base64 of SHA-256 of the claim
  std::int64_t expires_at_unix = 0;
  std::string state;
  std::int64_t failures = 0;  // wrong claims so far
  std::optional<std::string> device_id;
  std::optional<std::string> device_name;
  std::optional<std::string> session_token;
  std::optional<std::string> request_id;
  std::optional<std::string> link_tag;
  friend bool operator==(const DsLink&, const DsLink&) = default;
};

// A new device's offer, waiting until a signed-in device of an account accepts it; the
// session made at acceptance is handed to every poll that proves the poll secret.
struct DsOffer {
  std::string link_id;
  std::string poll_verifier;
  std::string device_id;
  std::optional<std::string> device_name;
  std::int64_t created_at_unix = 0;
  std::int64_t expires_at_unix = 0;
  std::optional<std::string> accepted_by;  // user id
  std::optional<std::string> session_token;
  std::int64_t session_expires_at = 0;
  friend bool operator==(const DsOffer&, const DsOffer&) = default;
};

// A bot host's pairing request as opened: the request as the service serves it (its expiry
// set by the service's clock), the hash that finds it, the host device's request-signing key
// and platform, the verifier of its poll secret, and what became of it: "open" until an
// admin creates the bot ("created") or approves the host ("host_approved", with the signed
// approval for the host to take).
struct DsBotPairing {
  core::BotPairingRequestWire request;
  std::string code_lookup;
  std::string mldsa_pub;
  std::optional<std::string> platform;
  std::string poll_verifier;
  std::string state = "open";
  std::optional<std::string> bot_user_id;
  std::optional<std::string> group_id;
  std::optional<std::string> host_approval;
  friend bool operator==(const DsBotPairing&, const DsBotPairing&) = default;
};

// Seeds and stored forms: every list may be left out.
const api::WireRecord<DsDeviceCert>& wire_record(std::type_identity<DsDeviceCert>);
const api::WireRecord<DsGroup>& wire_record(std::type_identity<DsGroup>);
const api::WireRecord<DsDirectory>& wire_record(std::type_identity<DsDirectory>);
const api::WireRecord<DsMessage>& wire_record(std::type_identity<DsMessage>);
const api::WireRecord<DsBlock>& wire_record(std::type_identity<DsBlock>);
const api::WireRecord<DsReport>& wire_record(std::type_identity<DsReport>);
const api::WireRecord<DsEnrollment>& wire_record(std::type_identity<DsEnrollment>);
const api::WireRecord<DsLink>& wire_record(std::type_identity<DsLink>);
const api::WireRecord<DsOffer>& wire_record(std::type_identity<DsOffer>);
const api::WireRecord<DsBotPairing>& wire_record(std::type_identity<DsBotPairing>);

struct DsWorld {
  // Signed requests are accepted this many seconds before or after the server's clock.
  std::int64_t timestamp_window_secs = 300;

  std::map<std::string, core::UserWire> users;         // by user id
  std::map<std::string, core::AccountStatus> accounts;  // by user id
  std::map<std::pair<std::string, std::string>, DsDevice> devices;  // (user id, device id)
  std::map<std::string, std::string> sessions;                      // token -> user id
  std::map<std::string, std::string> session_devices;               // token -> the device registered under it
  std::map<std::string, std::string> email_changes;                 // user id -> the address asked for
  std::map<std::string, DsEnrollment> enrollments;                  // by request id
  std::map<std::string, DsLink> links;                              // by link id
  std::map<std::string, DsOffer> offers;                            // by link id
  // The identity seed each account sealed under its Secret Key, as established:
  // {"salt", "nonce", "wrapped_key"} in standard base64, by user id.
  std::map<std::string, nlohmann::ordered_json> sealed_identities;
  std::map<std::string, DsGroup> groups;
  std::map<std::string, DsDirectory> directories;  // user id -> lists
  // Direct-message channels by id: the members in order, each with who added them and
  // when they accepted (none while the DM is still a request for them).
  std::map<std::string, core::DmChannelWire> dm_channels;
  std::vector<DsBlock> blocks;
  std::vector<DsReport> reports;
  std::map<std::string, DsMessage> messages;
  // The published key packages of each device, by "<user id>:<device id>".
  std::map<std::string, DsKeyPackageStock> key_packages;
  std::map<std::string, core::EmojiObject> emoji_objects;         // by content hash
  std::map<std::string, core::ResolvedIdentity> room_identities;  // by participant identity
  // The room each issued identity was minted for (seeded identities have none: any room).
  std::map<std::string, std::string> identity_rooms;
  // When each issued identity was last issued or resolved, counted by `next_identity_use`.
  std::map<std::string, std::uint64_t> identity_uses;
  std::uint64_t next_identity_use = 1;
  std::string livekit_url;
  std::uint64_t next_token = 1;
  // The MLS side of each conversation, by conversation id.
  std::map<std::string, DsConversation> conversations;
  // The sealed envelopes of each conversation, by conversation id; the arrival number the
  // next accepted envelope gets, counted across every conversation.
  std::map<std::string, DsEnvelopeLog> envelope_logs;
  std::uint64_t next_arrival = 1;
  // Which log holds each envelope id; made from `envelope_logs` alone, never stored, so a
  // reset or a load starts it empty and it follows whatever changes the logs.
  EnvelopeIdIndex envelope_ids;
  // Who posted each envelope (the signing user), by envelope id: the service knows its
  // callers, so an edit can be held to the author of its target.
  std::map<std::string, std::string> envelope_posters;
  // The message envelopes deleted so far: they leave the catch-up, and a repeated delete
  // finds the tombstone instead of answering 404.
  std::set<std::string> deleted_envelopes;
  // The messages that refer to each stored object, by content hash; an object whose last
  // reference goes is collected.
  std::map<std::string, std::set<std::string>> attachment_refs;
  // Uploaded objects by content hash (or file id): the key their uploader registered.
  std::map<std::string, std::string> registered_objects;
  // When each of them was last registered without a message, in Unix seconds of the
  // testbed's clock: one that no message (nor vault entry) names this long after is collected.
  std::map<std::string, std::int64_t> registered_at;
  std::int64_t unnamed_object_grace_secs = 86'400;
  // Content hashes a test marked: "removed" (taken down for good) or "busy" (an earlier copy
  // still being deleted), the latter for this many more claims (0: until cleared).
  std::map<std::string, std::string> attachment_states;
  std::map<std::string, std::uint64_t> busy_claims_left;
  // The collected emoji object keys each user may still presign one delete for.
  std::map<std::string, std::set<std::string>> emoji_collection_keys;
  // How far each device confirmed it ingested a conversation, by device_cursor_key.
  std::map<std::string, DsDeviceCursor> device_cursors;
  // The sealed read-position blob each user last saved, by user id, kept as received.
  std::map<std::string, core::EncryptedReadCursors> read_cursor_blobs;
  // The sealed blob of verification decisions each user last saved, by user id, kept as received.
  std::map<std::string, core::EncryptedReadCursors> verification_blobs;
  // The file keystate of each conversation, by conversation id.
  std::map<std::string, DsFileKeystate> file_keystates;
  // The pin keystate of each conversation, and its stored pins in the order they were made.
  std::map<std::string, DsPinKeystate> pin_keystates;
  std::map<std::string, std::vector<core::StoredPin>> pins;
  // Each user's vault entries by user id, in the order they were first saved.
  std::map<std::string, std::vector<DsVaultEntry>> vault_entries;
  // Invites, invite links and join requests by id, and the guard of token attempts.
  std::map<std::string, DsInvite> invite_records;
  std::map<std::string, DsInviteLink> invite_link_records;
  std::map<std::string, DsJoinRequest> join_request_records;
  DsLinkGuard link_guard;
  // History copies between two devices of one account, by transfer id.
  std::map<std::string, DsHistoryTransfer> history_transfers;

  // What the write endpoints received (the request records as written), for tests to read back.
  std::vector<nlohmann::ordered_json> issued_room_tokens;  // {room, kind, user_id, device_id, token, identity}
  std::vector<nlohmann::ordered_json> message_deletes;
  std::vector<nlohmann::ordered_json> reaction_changes;  // {"path", "body"} per accepted change
  std::vector<nlohmann::ordered_json> attachment_deletes;
  std::vector<nlohmann::ordered_json> attachment_releases;
  std::vector<nlohmann::ordered_json> attachment_registers;
  // {"conversation_id", "op", "key_version", "generation", "epoch", "device_id", "actor_id",
  // "updated"} per file keystate write a member made, taken or not.
  std::vector<nlohmann::ordered_json> file_keystate_writes;
  // {"conversation_id", "mint", "generation", "epoch", "device_id", "actor_id", "updated"} per
  // pin keystate write a member made, taken or not.
  std::vector<nlohmann::ordered_json> pin_keystate_writes;
  std::vector<nlohmann::ordered_json> collected_objects;  // {"content_hash"} once no message refers to it
  std::vector<nlohmann::ordered_json> device_revocations;
  // {"path", "body"} per change of a group's bots: a deletion, a host revoked.
  std::vector<nlohmann::ordered_json> bot_changes;
  // Bot hosts' pairing requests by request id.
  std::map<std::string, DsBotPairing> bot_pairings;
  // App hashes whose approval the service refuses as not available (/_test/ds/block-app).
  std::set<std::string> blocked_app_hashes;
  // {"caller": {user_id, device_id}, "event": body, "id", "created_at"}: the id and time the
  // service gave the event, which order the security log.
  std::vector<nlohmann::ordered_json> security_events;
  // {"caller": {user_id, device_id}, "room", "payload" as asked, "published": the payload with
  // "sender_id" and "sender_username" of the signer when it is an object, "delivered": whether
  // anyone in the room received it}
  std::vector<nlohmann::ordered_json> sent_data;
  std::vector<nlohmann::ordered_json> device_logouts;   // the bodies of /v1/auth/logout
  std::vector<nlohmann::ordered_json> push_token_releases;  // {"token", "user_id"}
  // {"user_id", "withdraw": [{"message_id", "delete_token", "withdrawn"}]}: "withdrawn"
  // tells whether the token matched the stored hash and the message went.
  std::vector<nlohmann::ordered_json> account_deletions;
  // {"user_id", "device_id", "conversations": as sent, "dismissed"} per accepted dismissal.
  std::vector<nlohmann::ordered_json> push_dismissals;
  // {"user_id", "active", "device"} per activity report.
  std::vector<nlohmann::ordered_json> push_activity;
};

// An enrollment request filed under the session a link claim handed out moves that link
// to "requested" with the request's id and link tag; answers that link's id (none when the
// session came from no link).
std::optional<std::string> note_link_enrollment(DsWorld& world, const std::string& session_token,
                                                const std::string& request_id,
                                                const std::optional<std::string>& link_tag);

// Merges a seed document into the world: {"users": [...], "accounts": [...],
// "devices": [{user_id, device_id, public_key (base64), name?, revoked?, cert?, registered_at?,
// revoked_at?}], "sessions":
// {token: user_id}, "sealed_identities": {user_id: {salt, nonce, wrapped_key}}, "groups":
// [{"group": {...}, "channels": [...], ...}], "directories":
// {user_id: {dms, dm_requests, pending_invites, blocks, preferences}} (a DM listed under
// "dms" is stored as accepted by that user, one under "dm_requests" as not yet; a listed
// block as that user's block), "dm_channels": [...], "blocks": [{blocker_id, blocked_id,
// blocked_at}], "reports": [...], "messages":
// [{id, conversation_id, reactions}], "key_packages": [{user_id, device_id, unclaimed,
// last_resort}], "emoji_objects": [...], "room_identities": [...],
// "livekit_url": text, "identity_rooms": {identity: room}, "conversations": [{id, kind, group_id?, roster, generations, welcomes,
// membership_version?}], "envelope_logs": [{conversation_id, last_seq, envelopes}],
// "device_cursors": [{user_id, device_id, conversation_id, last_seq, last_fetched_at}],
// "session_devices": {token: device_id}, "enrollments": [{<request row>, request_body, expires_at_unix}],
// "links": [{link_id, user_id, claim_verifier, expires_at_unix, state, ...}], "offers": [{link_id,
// poll_verifier, device_id, expires_at_unix, ...}]}.
// A revoked device without its time is revoked now. Records are read by their declarations; the error text names what
// does not fit.
std::optional<std::string> seed_ds_world(DsWorld& world, const nlohmann::json& seed);

}  // namespace venlox::testbed
