#pragma once
// What the history-copy commands share: the refusals they show the user (each code with its
// own message as the detail, and the plain "not signed in" of an empty database slot), and the
// wall clock in whole seconds.
#include <chrono>
#include <cstdint>
#include <string>

#include "venlox/core/error.hpp"

namespace venlox::engine::history_transfer {

inline core::CoreError coded_error(core::CoreErrorCode code) {
  return core::CoreError::user_detail(code, std::string(core::core_error_message(code)));
}

inline core::CoreError not_signed_in_error() { return core::CoreError::message("not signed in"); }

// Whole seconds since 1970; 0 when the clock reads earlier.
inline std::int64_t unix_secs_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

}  // namespace venlox::engine::history_transfer
