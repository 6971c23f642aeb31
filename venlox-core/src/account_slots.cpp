/*
 * Records user ids in a shared set and looks them up, both under one mutex so that threads may
 * overlap.
 */
#include "venlox/core/account_slots.hpp"

namespace venlox::core {

void add_fresh_mls_user(AccountSlots& slots, std::string_view user_id) {
  std::lock_guard lock(slots.fresh_mls_users_mutex);
  slots.fresh_mls_users.emplace(user_id);
}

bool is_fresh_mls_user(AccountSlots& slots, std::string_view user_id) {
  std::lock_guard lock(slots.fresh_mls_users_mutex);
  return slots.fresh_mls_users.contains(user_id);
}

}  // namespace venlox::core
