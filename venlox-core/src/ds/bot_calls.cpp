// The records of a group's bots at the delivery service: the read of one group's bots with
// their hosts and the group's bot cap, and the deletion of a bot.
#include "venlox/core/ds/wire_records.hpp"

namespace venlox::core {

namespace {

using api::WireField;
using api::WireForms;
using api::field;

constexpr WireField<GroupUserRequest> kGroupUserFields[] = {field<&GroupUserRequest::group_id>("group_id"),
                                                            field<&GroupUserRequest::user_id>("user_id")};
// A request table names no WireForms, while the three answer tables below ask for object_or_array.
constexpr api::WireRecord<GroupUserRequest> kGroupUserRequest{"struct GroupUserRequest", kGroupUserFields};

constexpr WireField<BotHostWire> kBotHostFields[] = {
    field<&BotHostWire::device_id>("device_id"),   field<&BotHostWire::device_name>("device_name"),
    field<&BotHostWire::created_at>("created_at"), field<&BotHostWire::last_seen>("last_seen"),
    field<&BotHostWire::platform>("platform"),     field<&BotHostWire::certified>("certified"),
    field<&BotHostWire::revoked_at>("revoked_at")};
// object_or_array lets a host arrive as a keyed object or as a bare array. In the array the place
// of a value stands for its key, so revoked_at has to stay at index 6 and a new row belongs at the
// end.
constexpr api::WireRecord<BotHostWire> kBotHost{"struct BotHostWire", kBotHostFields, WireForms::object_or_array};

constexpr WireField<BotWire> kBotFields[] = {
    field<&BotWire::user_id>("user_id"),         field<&BotWire::username>("username"),
    field<&BotWire::preferred_name>("preferred_name"), field<&BotWire::description>("description"),
    field<&BotWire::created_by>("created_by"),   field<&BotWire::created_at>("created_at"),
    field<&BotWire::hosts>("hosts")};
constexpr api::WireRecord<BotWire> kBot{"struct BotWire", kBotFields, WireForms::object_or_array};

constexpr WireField<ListBotsResponse> kListBotsFields[] = {field<&ListBotsResponse::bots>("bots"),
                                                           field<&ListBotsResponse::limit>("limit")};
// Swapping these two rows would leave the object form readable but break the array form, where
// bots is index 0 and limit is index 1.
constexpr api::WireRecord<ListBotsResponse> kListBots{"struct ListBotsResponse", kListBotsFields,
                                                      WireForms::object_or_array};

constexpr WireField<DeleteBotRequest> kDeleteBotFields[] = {field<&DeleteBotRequest::bot_user_id>("bot_user_id"),
                                                            field<&DeleteBotRequest::user_id>("user_id")};
constexpr api::WireRecord<DeleteBotRequest> kDeleteBot{"struct DeleteBotRequest", kDeleteBotFields};

}  // namespace

// The type_identity argument carries no data. It only selects the overload, since C++ cannot
// overload on the return type alone. The tables live as long as the program, so the returned
// references stay valid.
const api::WireRecord<GroupUserRequest>& wire_record(std::type_identity<GroupUserRequest>) { return kGroupUserRequest; }
const api::WireRecord<BotHostWire>& wire_record(std::type_identity<BotHostWire>) { return kBotHost; }
const api::WireRecord<BotWire>& wire_record(std::type_identity<BotWire>) { return kBot; }
const api::WireRecord<ListBotsResponse>& wire_record(std::type_identity<ListBotsResponse>) { return kListBots; }
const api::WireRecord<DeleteBotRequest>& wire_record(std::type_identity<DeleteBotRequest>) { return kDeleteBot; }

// Only the form is checked: the number of bots is not compared with limit, so a caller must not
// assume that it stays within the cap.
std::expected<ListBotsResponse, api::JsonError> read_list_bots_response(std::string_view body) {
  return api::read_wire_text<ListBotsResponse>(body);
}

// Appends to `out` without clearing it: if 10 characters are already there, the JSON starts at
// index 10. A caller that reuses a buffer has to empty it first.
void write_group_user_request(const GroupUserRequest& request, std::string& out) {
  out += api::to_wire_json(request).dump();
}

}  // namespace venlox::core
