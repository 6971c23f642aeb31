#pragma once
// The delivery service's records for per-group aliases (a member's name and picture in one
// group): setting and resetting one, and the two lists. The client writes them and the
// testbed reads them by the same declarations.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/ds/typed_call.hpp"
#include "venlox/core/ds/wire_records.hpp"

namespace venlox::core {

inline constexpr std::string_view kSetGroupAliasPath = "/v1/group-aliases/set";
inline constexpr std::string_view kResetGroupAliasPath = "/v1/group-aliases/reset";
inline constexpr std::string_view kReadMyAliasesPath = "/v1/read/my-aliases";
inline constexpr std::string_view kReadGroupAliasesPath = "/v1/read/group-aliases";

struct GroupAliasWire {
  std::string group_id;
  std::string user_id;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  friend bool operator==(const GroupAliasWire&, const GroupAliasWire&) = default;
};

// A field left none keeps what the service holds; an empty text clears it. No group:
// every group the user is in now.
struct SetGroupAliasRequest {
  std::string user_id;
  std::optional<std::string> group_id;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
};

struct ResetGroupAliasRequest {
  std::string requester_id;
  std::string group_id;
  std::string user_id;
};

// The body of the group read: `user_id` is the requester.
struct GroupAliasesRequest {
  std::string user_id;
  std::string group_id;
};

struct GroupAliasesResponse {
  std::vector<GroupAliasWire> aliases;
  bool authorized = false;
  friend bool operator==(const GroupAliasesResponse&, const GroupAliasesResponse&) = default;
};

struct MyAliasesResponse {
  std::vector<GroupAliasWire> aliases;
  friend bool operator==(const MyAliasesResponse&, const MyAliasesResponse&) = default;
};

const api::WireRecord<GroupAliasWire>& wire_record(std::type_identity<GroupAliasWire>);
const api::WireRecord<SetGroupAliasRequest>& wire_record(std::type_identity<SetGroupAliasRequest>);
const api::WireRecord<ResetGroupAliasRequest>& wire_record(std::type_identity<ResetGroupAliasRequest>);
const api::WireRecord<GroupAliasesRequest>& wire_record(std::type_identity<GroupAliasesRequest>);
const api::WireRecord<GroupAliasesResponse>& wire_record(std::type_identity<GroupAliasesResponse>);
const api::WireRecord<MyAliasesResponse>& wire_record(std::type_identity<MyAliasesResponse>);

// POST /v1/read/my-aliases (read class), body {"user_id"}.
asio::awaitable<CoreResult<MyAliasesResponse>> ds_read_my_aliases(std::shared_ptr<AppState> state,
                                                                   std::string user_id);
// POST /v1/read/group-aliases (read class).
asio::awaitable<CoreResult<GroupAliasesResponse>> ds_read_group_aliases(std::shared_ptr<AppState> state,
                                                                         GroupAliasesRequest request);

}  // namespace venlox::core
