#include "venlox/core/user_id.hpp"

namespace venlox::core {

bool valid_user_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

bool handle_chars(std::string_view handle, bool upper_case) {
  for (char c : handle) {
    const bool ok = (c >= 'a' && c <= 'z') || (upper_case && c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool valid_handle(std::string_view handle) {
  return handle.size() >= 3 && handle.size() <= 32 && handle_chars(handle, false);
}

bool accepted_handle(std::string_view handle) {
  return !handle.empty() && handle.size() <= 32 && handle_chars(handle, true);
}

}  // namespace venlox::core
