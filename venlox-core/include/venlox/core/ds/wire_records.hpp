/*
 * Gives the core typed values to pass around in place of raw JSON, and pairs each struct with a
 * wire_record overload that hands out its field declaration. A caller fills a request struct, the
 * declaration turns it into JSON, and an answer body is read back through the declaration of its
 * response struct, whose lists and optionals can hold further records. The structs are plain
 * aggregates: they check nothing, share no state and leave meaning to their callers. Changing a
 * field takes two matching edits, the member here and its entry in the declaration.
 */
#pragma once
// The delivery service's request and answer records. Each is declared once, in the source
// file of its calls, and read and written by that declaration (venlox/api/wire_record.hpp);
// the client and the testbed share them. Requests carry every key; their declarations
// read an absent flag or list as false or empty.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/directory_records.hpp"

namespace venlox::core {

// ---- The account and its devices ----

// {"user_id": text or null}, shared by several reads.
struct UserIdRequest {
  std::optional<std::string> user_id;
};

struct AccountStatus {
  std::string user_id;
  // The initialiser matters for a plain `AccountStatus s;`, which would otherwise leave the number
  // indeterminate; the texts and optionals start empty by themselves.
  std::int64_t identity_version = 0;
  std::optional<std::string> email;
  std::optional<std::string> username;
  std::optional<std::string> account_id_pub;
  // Compares every member in turn, so a new member joins the comparison by itself, provided its
  // own type can be compared. An optional holding "" is not equal to an empty one: username "" and
  // no username make two different statuses.
  friend bool operator==(const AccountStatus&, const AccountStatus&) = default;
};

struct AccountStatusResponse {
  // Test this before dereferencing. An empty optional is not the same as an AccountStatus full of
  // empty texts, and a default-built response has it empty too, so only the decode result tells a
  // failed read from an answer without an account.
  std::optional<AccountStatus> account;
};

// The two ids are both text and the compiler cannot tell them apart; fill the struct by member
// name, since swapped values in a positional initialiser would still compile.
struct RevokeDeviceRequest {
  std::string device_id;
  std::optional<std::string> user_id;
};

struct RegisterDeviceRequest {
  std::string device_id;
  std::optional<std::string> device_name;
};

// The std::type_identity argument carries no data, only the type that selects the overload. As the
// record type is a template argument, its namespace takes part in argument-dependent lookup, which
// lets code in venlox::api find these functions. They return references, so the declaration behind
// each must outlive its users.
const api::WireRecord<UserIdRequest>& wire_record(std::type_identity<UserIdRequest>);
// An answer may also arrive as an array of values in declared order, so reordering a declaration
// changes what such an answer means. A field added at the end is compatible with shorter arrays,
// because values left out at the end take their defaults.
const api::WireRecord<AccountStatus>& wire_record(std::type_identity<AccountStatus>);
const api::WireRecord<AccountStatusResponse>& wire_record(std::type_identity<AccountStatusResponse>);
const api::WireRecord<RevokeDeviceRequest>& wire_record(std::type_identity<RevokeDeviceRequest>);
const api::WireRecord<RegisterDeviceRequest>& wire_record(std::type_identity<RegisterDeviceRequest>);

// ---- One group's directory ----

struct DirectoryGroupRequest {
  std::string group_id;
  std::optional<std::string> user_id;
  bool role_only = false;
  bool want_emoji = false;
  bool want_invites = false;
};

struct GroupMemberWire {
  std::string user_id;
  std::optional<std::string> username;
  std::optional<std::string> preferred_name;
  std::optional<std::string> avatar_url;
  std::string role;
  // Held as text exactly as the type receives it; comparing two of these compares characters, not
  // moments in time.
  std::string joined_at;
  bool is_bot = false;
  friend bool operator==(const GroupMemberWire&, const GroupMemberWire&) = default;
};

struct InviteLinkWire {
  std::string id;
  std::string created_at;
  std::optional<std::string> creator_username;
  std::optional<std::string> expires_at;
  // Check for a value before comparing with `uses`. An empty optional orders below every number,
  // so with no max_uses the test `uses < max_uses` is false even for uses 0. The signs differ as
  // well: uses -1 against max_uses 5 converts to 2^64-1 and compares as larger.
  std::optional<std::uint64_t> max_uses;
  std::int64_t uses = 0;
  std::optional<std::string> revoked_at;
  bool is_live = false;
  friend bool operator==(const InviteLinkWire&, const InviteLinkWire&) = default;
};

struct JoinRequestWire {
  std::string id;
  std::string group_id;
  std::string requester_id;
  std::optional<std::string> requester_username;
  // Plain text rather than an enum, so the type admits values the caller does not know; code that
  // branches on it needs a path for the rest.
  std::string status;
  std::string created_at;
  friend bool operator==(const JoinRequestWire&, const JoinRequestWire&) = default;
};

// Used by both the group directory answer and the emoji read answer, so a change to its
// declaration affects both.
struct CustomEmojiWire {
  std::string group_id;
  std::string group_name;
  std::string shortcode;
  std::string content_hash;
  std::string content_type;
  bool animated = false;
  std::int64_t size_bytes = 0;
  std::string created_by;
  friend bool operator==(const CustomEmojiWire&, const CustomEmojiWire&) = default;
};

struct GroupInviteWire {
  std::string id;
  std::string invitee_id;
  std::optional<std::string> invitee_username;
  std::optional<std::string> invitee_preferred_name;
  std::string inviter_id;
  std::optional<std::string> inviter_username;
  std::string created_at;
  friend bool operator==(const GroupInviteWire&, const GroupInviteWire&) = default;
};

// The default value reads as a group that does not exist and is not authorized. read_answer_record
// returns just such a value when reading fails, so its `failed` flag must be consulted before
// these fields are believed.
struct DirectoryGroupResponse {
  std::string group_id;
  bool exists = false;
  // Separate from `exists`, so an answer can express a group that is there but closed to the user
  // (true, false); test both before using the rest.
  bool authorized = false;
  std::optional<std::string> role;
  // std::optional stores its value inline and needs the complete type, which is why
  // directory_records.hpp is included rather than GroupWire being forward-declared.
  std::optional<GroupWire> group;
  std::vector<ChannelWire> channels;
  std::vector<ChannelCategoryWire> categories;
  std::vector<GroupMemberWire> members;
  std::vector<InviteLinkWire> invite_links;
  std::vector<JoinRequestWire> join_requests;
  // An empty list looks the same whether nothing was found or nothing was asked for; a caller that
  // cares must remember the flags it sent.
  std::vector<CustomEmojiWire> emoji;
  std::vector<GroupInviteWire> invites;
};

const api::WireRecord<DirectoryGroupRequest>& wire_record(std::type_identity<DirectoryGroupRequest>);
const api::WireRecord<GroupMemberWire>& wire_record(std::type_identity<GroupMemberWire>);
const api::WireRecord<InviteLinkWire>& wire_record(std::type_identity<InviteLinkWire>);
const api::WireRecord<JoinRequestWire>& wire_record(std::type_identity<JoinRequestWire>);
const api::WireRecord<CustomEmojiWire>& wire_record(std::type_identity<CustomEmojiWire>);
const api::WireRecord<GroupInviteWire>& wire_record(std::type_identity<GroupInviteWire>);
const api::WireRecord<DirectoryGroupResponse>& wire_record(std::type_identity<DirectoryGroupResponse>);

// ---- Users by id or identifier ----

struct DirectoryUsersRequest {
  std::vector<std::string> user_ids;
  std::optional<std::string> identifier;
  std::vector<std::string> block_check;
};

struct UserWire {
  std::string id;
  std::string username;
  std::optional<std::string> preferred_name;
  std::optional<std::string> avatar_url;
  bool is_bot = false;
  friend bool operator==(const UserWire&, const UserWire&) = default;
};

struct DirectoryUsersResponse {
  // One entry that does not fit its record makes the whole answer undecodable; the good entries
  // are not kept.
  std::vector<UserWire> users;
  std::vector<std::string> blocked;
};

const api::WireRecord<DirectoryUsersRequest>& wire_record(std::type_identity<DirectoryUsersRequest>);
const api::WireRecord<UserWire>& wire_record(std::type_identity<UserWire>);
const api::WireRecord<DirectoryUsersResponse>& wire_record(std::type_identity<DirectoryUsersResponse>);

// ---- Messages and their reactions ----

struct MessageLookupRequest {
  std::string message_id;  // empty when only reactions are wanted
  std::optional<std::string> user_id;
  std::vector<std::string> reactions_for;
};

struct ReactionWire {
  std::string emoji;
  // Order counts in the comparison below: user_ids a, b and b, a make two unequal reactions.
  std::vector<std::string> user_ids;
  friend bool operator==(const ReactionWire&, const ReactionWire&) = default;
};

struct MessageReactions {
  std::string message_id;
  std::vector<ReactionWire> reactions;
  friend bool operator==(const MessageReactions&, const MessageReactions&) = default;
};

struct MessageLookupResponse {
  std::optional<std::string> conversation_id;
  std::vector<MessageReactions> reactions;
};

const api::WireRecord<MessageLookupRequest>& wire_record(std::type_identity<MessageLookupRequest>);
const api::WireRecord<ReactionWire>& wire_record(std::type_identity<ReactionWire>);
const api::WireRecord<MessageReactions>& wire_record(std::type_identity<MessageReactions>);
const api::WireRecord<MessageLookupResponse>& wire_record(std::type_identity<MessageLookupResponse>);

// The body of "/v1/reactions/add" and "/v1/reactions/remove".
struct ReactionRequest {
  std::string message_id;
  std::string emoji;
  std::optional<std::string> user_id;
  std::optional<std::string> conversation_id;  // none when the message has no local row
};

const api::WireRecord<ReactionRequest>& wire_record(std::type_identity<ReactionRequest>);

// ---- Deletes ----

struct MessageDeleteRequest {
  // All five members take text, so a positional initialiser with two ids exchanged would compile
  // and name the wrong message, conversation or person.
  std::string message_id;
  std::string conversation_id;
  std::optional<std::string> msg_sender_id;
  std::optional<std::string> actor_id;
  std::optional<std::string> delete_token;
};

struct AttachmentDeleteRequest {
  std::string content_hash;
  std::optional<std::string> message_id;  // none from the vault
};

const api::WireRecord<MessageDeleteRequest>& wire_record(std::type_identity<MessageDeleteRequest>);
const api::WireRecord<AttachmentDeleteRequest>& wire_record(std::type_identity<AttachmentDeleteRequest>);

// ---- Custom emoji objects ----

struct EmojiReadRequest {
  // False by default, so a request built only to look up hashes has to leave it alone, and one
  // that wants the usable list has to set it.
  bool want_usable = false;
  std::vector<std::string> content_hashes;
};

struct EmojiObject {
  // Repeats the hash, which lets a caller match an object by content instead of by its position in
  // the list.
  std::string content_hash;
  std::string r2_key;
  std::string content_type;
  friend bool operator==(const EmojiObject&, const EmojiObject&) = default;
};

struct EmojiReadResponse {
  std::vector<CustomEmojiWire> usable;
  std::vector<EmojiObject> objects;
};

const api::WireRecord<EmojiReadRequest>& wire_record(std::type_identity<EmojiReadRequest>);
const api::WireRecord<EmojiObject>& wire_record(std::type_identity<EmojiObject>);
const api::WireRecord<EmojiReadResponse>& wire_record(std::type_identity<EmojiReadResponse>);

// ---- Realtime rooms ----

struct LivekitTokenRequest {
  std::string room;
  std::optional<std::string> kind;  // "realtime" or "voice"
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;
};

struct LivekitTokenResponse {
  std::string token;
  std::string url;
};

struct LivekitIdentitiesRequest {
  std::string room;
  std::vector<std::string> identities;
  std::optional<std::string> user_id;
};

struct ResolvedIdentity {
  // Each entry names the identity it belongs to, so match on this text. Nothing in the types
  // promises that the answer has the same length or order as the requested identities.
  std::string identity;
  std::string user_id;
  std::string name;
  std::optional<std::string> kind;
  friend bool operator==(const ResolvedIdentity&, const ResolvedIdentity&) = default;
};

struct LivekitIdentitiesResponse {
  std::vector<ResolvedIdentity> identities;
};

const api::WireRecord<LivekitTokenRequest>& wire_record(std::type_identity<LivekitTokenRequest>);
const api::WireRecord<LivekitTokenResponse>& wire_record(std::type_identity<LivekitTokenResponse>);
const api::WireRecord<LivekitIdentitiesRequest>& wire_record(std::type_identity<LivekitIdentitiesRequest>);
const api::WireRecord<ResolvedIdentity>& wire_record(std::type_identity<ResolvedIdentity>);
const api::WireRecord<LivekitIdentitiesResponse>& wire_record(std::type_identity<LivekitIdentitiesResponse>);

// ---- The commit log ----

struct CommitsSinceRequest {
  std::string conversation_id;
  // Signed 64-bit like ConfirmedHead::generation, so the two compare without a sign conversion.
  std::int64_t generation = 0;
  std::int64_t since = 0;
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;
};

const api::WireRecord<CommitsSinceRequest>& wire_record(std::type_identity<CommitsSinceRequest>);

// ---- A group's bots ----

inline constexpr std::string_view kReadBotsPath = "/v1/read/bots";
inline constexpr std::string_view kBotsDeletePath = "/v1/bots/delete";

// {"group_id", "user_id"}: the bots read, and a member leaving a group.
struct GroupUserRequest {
  std::string group_id;
  std::optional<std::string> user_id;
};
using ListBotsRequest = GroupUserRequest;

// One host device of a bot; a present `revoked_at` means it no longer runs the bot.
struct BotHostWire {
  std::string device_id;
  std::optional<std::string> device_name;
  std::string created_at;
  std::string last_seen;
  std::optional<std::string> platform;
  bool certified = false;
  // Hosts that no longer run the bot stay in BotWire::hosts, so counting usable hosts means
  // skipping those with a value here: three hosts of which one is revoked leave two.
  std::optional<std::string> revoked_at;
  friend bool operator==(const BotHostWire&, const BotHostWire&) = default;
};

struct BotWire {
  std::string user_id;
  std::string username;
  std::optional<std::string> preferred_name;
  std::optional<std::string> description;
  std::optional<std::string> created_by;
  std::string created_at;
  std::vector<BotHostWire> hosts;  // revoked ones included
  friend bool operator==(const BotWire&, const BotWire&) = default;
};

// A group's bots and its bot cap.
struct ListBotsResponse {
  std::vector<BotWire> bots;
  // Compare as `bots.size() >= limit` rather than subtracting. Both sides are unsigned, so with
  // limit 2 and three bots `limit - bots.size()` wraps to a huge number instead of giving -1.
  std::uint32_t limit = 0;
  friend bool operator==(const ListBotsResponse&, const ListBotsResponse&) = default;
};

struct DeleteBotRequest {
  // The bot to delete, not to be confused with `user_id` below, which is optional and of the same
  // text type.
  std::string bot_user_id;
  std::optional<std::string> user_id;
};

// Serves ListBotsRequest too: that name is an alias of the same type, so it cannot have a
// declaration of its own, and a field added for one use appears in the other.
const api::WireRecord<GroupUserRequest>& wire_record(std::type_identity<GroupUserRequest>);
const api::WireRecord<BotHostWire>& wire_record(std::type_identity<BotHostWire>);
const api::WireRecord<BotWire>& wire_record(std::type_identity<BotWire>);
const api::WireRecord<ListBotsResponse>& wire_record(std::type_identity<ListBotsResponse>);
const api::WireRecord<DeleteBotRequest>& wire_record(std::type_identity<DeleteBotRequest>);

// The answer of the bots read, or the reader's message with its line and column.
std::expected<ListBotsResponse, api::JsonError> read_list_bots_response(std::string_view body);
// The request's compact JSON appended to `out`.
void write_group_user_request(const GroupUserRequest& request, std::string& out);

}  // namespace venlox::core
