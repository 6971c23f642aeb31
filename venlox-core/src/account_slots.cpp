#include "venlox/core/account_slots.hpp"

namespace venlox::core {

void mark_fresh_store(AccountSlots& slots, std::string_view user_id) {
  std::lock_guard lock(slots.fresh_stores_mutex);
  slots.fresh_stores.emplace(user_id);
}

bool is_fresh_store(AccountSlots& slots, std::string_view user_id) {
  std::lock_guard lock(slots.fresh_stores_mutex);
  return slots.fresh_stores.contains(user_id);
}

}  // namespace venlox::core
