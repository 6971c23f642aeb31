/*
 * Decides whose messages may carry an origin: group admins and bots, taken from the group's
 * roster. A roster that cannot be read gives a null pointer, which may_carry_origin answers with
 * false, so a failed read denies the origin to each sender.
 */
#include "venlox/engine/messages/origin_carriers.hpp"

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/directory_group.hpp"

namespace venlox::engine::messages {

OriginCarriers origin_carriers_of(const std::vector<core::GroupMemberWire>& members) {
  OriginCarriers out;
  for (const auto& member : members) {
    // The two tests are independent, so an admin that is also a bot lands in both sets.
    if (member.role == "admin") out.admins.insert(member.user_id);
    if (member.is_bot) out.bots.insert(member.user_id);
  }
  return out;
}

bool may_carry_origin(const OriginCarriers* carriers, std::string_view sender) {
  if (!carriers) return false;
  const std::string id(sender);
  return carriers->admins.contains(id) || carriers->bots.contains(id);
}

boost::asio::awaitable<std::shared_ptr<const OriginCarriers>> read_origin_carriers(std::shared_ptr<core::AppState> state,
                                                                                  std::string group_id,
                                                                                  std::string user_id) {
  // The group id is copied, not moved, because the log line below still needs it.
  auto read_call = core::read_directory_group(std::move(state), group_id, std::move(user_id), false);
  auto record = co_await std::move(read_call);
  if (!record || !record->authorized) {
    core::diag_logf("[ingest] {}: the roster did not read ({}); origins of this pass are dropped", group_id,
                    record ? std::string("not authorized") : record.error().display());
    co_return nullptr;
  }
  co_return std::make_shared<const OriginCarriers>(origin_carriers_of(record->members));
}

}  // namespace venlox::engine::messages
