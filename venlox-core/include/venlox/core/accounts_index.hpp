#pragma once
// accounts.json: which accounts have signed in on this computer for the chosen server,
// and which was active last. Read before any account database is open; replaced
// atomically; a damaged file is moved aside once and reported.
#include <filesystem>
#include <mutex>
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

// Serialises the changes below (load, edit, save) within one process: without it two
// changes at once would each write their own edit and the later rename would drop the
// other. One per process context.
struct AccountsIndexLock {
  std::mutex mutex;
};

// The changes the account features make, each a load, an edit and a save under `lock`.
// Recording: the entry's username and last_seen replaced (avatar cleared), or a new entry
// appended; the account becomes the last active one. A load error writes nothing.
CoreResult<void> record_signed_in_account_in(const std::filesystem::path& dir, AccountsIndexLock& lock,
                                             std::string_view user_id, std::string_view username);
// Removes the account; when it was the last active one, the remaining entry seen last
// (greatest last_seen, the later entry among equals) takes its place. A damaged file
// (already moved aside) counts as empty; a file that exists but cannot be read is left
// untouched and its read error returned.
CoreResult<void> forget_account_in(const std::filesystem::path& dir, AccountsIndexLock& lock,
                                   std::string_view user_id);
// Empties every entry's legacy login address; writes only when some entry had one.
CoreResult<void> erase_legacy_login_emails_in(const std::filesystem::path& dir, AccountsIndexLock& lock);
// No last active user any more; the accounts stay. Unreadable files as for forget_account_in.
CoreResult<void> clear_last_active_user_in(const std::filesystem::path& dir, AccountsIndexLock& lock);

// Whether an account may still be signed in here: the index names a last active user, or
// it cannot be read, or it was found damaged and set aside and no index was written since.
// Only a readable index without a last active user (or no index and no damaged one) says no.
bool accounts_may_be_signed_in(const DataPaths& paths);
bool accounts_may_be_signed_in_in(const std::filesystem::path& dir);

// The text forms, exposed for tests: the reader's error text, and the pretty written form.
std::expected<AccountsIndex, std::string> parse_accounts_index(std::string_view text);
std::expected<std::string, std::string> accounts_index_text(const AccountsIndex& index);

}  // namespace venlox::core
