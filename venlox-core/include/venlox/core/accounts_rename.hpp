#pragma once
// A user's new handle carried into the accounts index, after the user renamed themselves
// here or on another device.
#include <filesystem>
#include <string_view>

#include "venlox/core/accounts_index.hpp"

namespace venlox::core {

// The entry's username replaced; writes only when the entry exists and its stored
// username differs. Runs under `lock` like the index's other changes.
CoreResult<void> rename_account_in(const std::filesystem::path& dir, AccountsIndexLock& lock,
                                   std::string_view user_id, std::string_view username);

}  // namespace venlox::core
