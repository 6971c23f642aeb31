/*
 * Models the bootstrap answer as a tree of plain value structs, with DirectoryBootstrapResponse at
 * the root and groups, DM channels, invites and blocks below it. Each struct has a wire_record
 * overload that gives its JSON declaration, and read_directory_bootstrap_response turns the
 * answer's text into the root struct or a JsonError. The structs own their strings and vectors, so
 * a result stays valid after the text it was read from is gone.
 */
#pragma once
// The user's conversation directory as the delivery service sends it: groups with their
// channels and categories, DM channels, DM requests, invites, blocks, preferences. The
// service writes these records and the client reads them, by the same declarations.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "venlox/api/json.hpp"
#include "venlox/api/wire_record.hpp"

namespace venlox::core {

struct GroupWire {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string owner_id;
  // Kept as text, so equality compares spelling: two notations of the same instant make two groups
  // unequal.
  std::string created_at;
  friend bool operator==(const GroupWire&, const GroupWire&) = default;
};

struct ChannelWire {
  std::string id;
  std::string group_id;
  std::string name;
  std::optional<std::string> description;
  std::string channel_type;
  // Nothing in the struct ties this to an entry of the group's categories; code that joins the two
  // must handle an id with no match.
  std::optional<std::string> category_id;
  friend bool operator==(const ChannelWire&, const ChannelWire&) = default;
};

struct ChannelCategoryWire {
  std::string id;
  std::string group_id;
  std::string name;
  friend bool operator==(const ChannelCategoryWire&, const ChannelCategoryWire&) = default;
};

// Because the group's fields share one JSON object with the members below, a key added to
// GroupWire must not clash with theirs.
struct GroupWithChannelsWire {
  GroupWire group;  // inline in the same JSON object
  std::vector<ChannelWire> channels;
  std::string role;
  std::vector<ChannelCategoryWire> categories;  // absent reads as empty
  // Vector order counts: the same channels as {A, B} and {B, A} compare unequal.
  friend bool operator==(const GroupWithChannelsWire&, const GroupWithChannelsWire&) = default;
};

// Also the member type of the DM creation answer (CreatedDmWire, CreatedDmOk), so a changed field
// alters that record too.
struct DmMemberWire {
  std::string user_id;
  std::optional<std::string> username;
  std::optional<std::string> preferred_name;
  std::optional<std::string> avatar_url;
  std::optional<std::string> added_by;
  std::optional<std::string> added_at;
  std::optional<std::string> accepted_at;
  friend bool operator==(const DmMemberWire&, const DmMemberWire&) = default;
};

struct DmChannelWire {
  std::string id;
  std::string created_by;
  std::string created_at;
  std::vector<DmMemberWire> members;
  friend bool operator==(const DmChannelWire&, const DmChannelWire&) = default;
};

struct PendingInviteWire {
  std::string id;
  std::string group_id;
  std::string group_name;
  std::string inviter_id;
  std::optional<std::string> inviter_username;
  std::string created_at;
  friend bool operator==(const PendingInviteWire&, const PendingInviteWire&) = default;
};

struct BlockedUserWire {
  std::string user_id;
  std::optional<std::string> username;
  std::string blocked_at;
  friend bool operator==(const BlockedUserWire&, const BlockedUserWire&) = default;
};

struct DirectoryBootstrapResponse {
  std::vector<GroupWithChannelsWire> groups;
  std::vector<DmChannelWire> dms;
  // Same type as dms, so only the list an entry sits in tells a request from a DM.
  std::vector<DmChannelWire> dm_requests;
  std::vector<PendingInviteWire> pending_invites;
  std::vector<BlockedUserWire> blocks;
  // Passed on as unparsed text; no value and an empty string stay distinct.
  std::optional<std::string> preferences;
};

// The declarations these records are read and written by.
const api::WireRecord<GroupWire>& wire_record(std::type_identity<GroupWire>);
// The empty type_identity argument selects the overload, since C++ cannot overload on return type
// alone.
const api::WireRecord<ChannelWire>& wire_record(std::type_identity<ChannelWire>);
const api::WireRecord<ChannelCategoryWire>& wire_record(std::type_identity<ChannelCategoryWire>);
const api::WireRecord<GroupWithChannelsWire>& wire_record(std::type_identity<GroupWithChannelsWire>);
const api::WireRecord<DmMemberWire>& wire_record(std::type_identity<DmMemberWire>);
const api::WireRecord<DmChannelWire>& wire_record(std::type_identity<DmChannelWire>);
const api::WireRecord<PendingInviteWire>& wire_record(std::type_identity<PendingInviteWire>);
const api::WireRecord<BlockedUserWire>& wire_record(std::type_identity<BlockedUserWire>);
const api::WireRecord<DirectoryBootstrapResponse>& wire_record(std::type_identity<DirectoryBootstrapResponse>);

// The answer of POST /v1/directory/bootstrap, or the JSON reader's error.
std::expected<DirectoryBootstrapResponse, api::JsonError> read_directory_bootstrap_response(std::string_view text);

}  // namespace venlox::core
