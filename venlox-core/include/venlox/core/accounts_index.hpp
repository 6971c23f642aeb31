#pragma once
// accounts.json: which accounts have signed in on this computer for the chosen server,
// and which was active last. Read before any account database is open; replaced
// atomically; a damaged file is moved aside once and reported.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "venlox/core/error.hpp"

namespace venlox::core {

struct AccountInfo {
  std::string user_id;
  std::string username;
  std::optional<std::string> email;
  std::optional<std::string> avatar_url;
  std::string last_seen;  // RFC 3339
  friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

struct AccountsIndex {
  std::vector<AccountInfo> accounts;
  std::optional<std::string> last_active_user;
  friend bool operator==(const AccountsIndex&, const AccountsIndex&) = default;
};

inline constexpr std::size_t kAccountBackupsKept = 3;

class DataPaths;

// From <server data dir>/accounts.json.
CoreResult<AccountsIndex> load_accounts_index(const DataPaths& paths);
CoreResult<void> save_accounts_index(const DataPaths& paths, const AccountsIndex& index);

// The same on an explicit folder.
CoreResult<AccountsIndex> load_accounts_index_in(const std::filesystem::path& dir);
CoreResult<void> save_accounts_index_in(const std::filesystem::path& dir, const AccountsIndex& index);

// Whether an account may still be signed in here: the index names a last active user, or
// it cannot be read, or it was found damaged and set aside and no index was written since.
// Only a readable index without a last active user (or no index and no damaged one) says no.
bool accounts_may_be_signed_in(const DataPaths& paths);
bool accounts_may_be_signed_in_in(const std::filesystem::path& dir);

// The text forms, exposed for tests: the reader's error text, and the pretty written form.
std::expected<AccountsIndex, std::string> parse_accounts_index(std::string_view text);
std::expected<std::string, std::string> accounts_index_text(const AccountsIndex& index);

}  // namespace venlox::core
