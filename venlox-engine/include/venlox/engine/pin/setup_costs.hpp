#pragma once

#include <optional>
#include <string_view>

#include "venlox/core/keystore/pin_records.hpp"

namespace venlox::engine {

// The Argon2id costs a new PIN is set up with: the fixed setup costs in every program a user
// runs. The stored PIN record carries its own costs, so every later check of that PIN reads
// them from the record, whatever this answers.
core::PinCosts pin_setup_costs();

// "<memory KiB>,<passes>,<lanes>" as costs the PIN derivation accepts; none for anything else.
std::optional<core::PinCosts> parse_pin_costs(std::string_view text);

}  // namespace venlox::engine
