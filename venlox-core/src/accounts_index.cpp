/*
 * Keeps a server folder's accounts in one JSON file and changes it by loading, editing and
 * replacing the whole file. Each changing function holds the index lock from load to save, because
 * the loader and the saver take no lock themselves and two overlapping changes would lose one.
 * Text that does not parse is moved aside under a timestamped name. After that, forgetting an
 * account and clearing the active user go on from an empty index, while recording, renaming and
 * erasing emails return the error.
 */
#include "venlox/core/accounts_index.hpp"
#include "venlox/core/accounts_rename.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/core.h>
#include <unistd.h>

#include "venlox/api/json.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/api/wire_record_partial.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/paths.hpp"
#include "venlox/core/user_id.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::core {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "accounts.json";
// Backups are recognised by this prefix and suffix alone, both when pruning and when looking for
// one. Changing either would leave existing backups neither pruned nor found.
constexpr std::string_view kBackupPrefix = "accounts.bad-";
constexpr std::string_view kBackupSuffix = ".json";

// Deletes all but the newest kAccountBackupsKept backups. It returns nothing and only logs a
// failed removal, so leftovers do not make the save that called it fail.
void prune_backups(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::string> names;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (text::is_valid_utf8(name) && name.starts_with(kBackupPrefix) && name.ends_with(kBackupSuffix))
      names.push_back(name);
  }
  if (names.size() <= kAccountBackupsKept) return;
  // Descending text order puts the newest first, as the millisecond stamps have the same number of
  // digits: "accounts.bad-1700000000000.json" sorts before "accounts.bad-1600000000000.json". With
  // five names and a limit of three, the loop would remove those at indexes 3 and 4.
  std::sort(names.begin(), names.end(), std::greater<>());
  for (std::size_t i = kAccountBackupsKept; i < names.size(); ++i) {
    const fs::path p = dir / names[i];
    if (!fs::remove(p, ec)) diag_logf("[accounts] could not prune {}: {}", p.string(), io_error_text(ec));
  }
}

// A folder that cannot be opened gives an empty range, so the answer is then false.
bool has_backup(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kBackupPrefix) && name.ends_with(kBackupSuffix)) return true;
  }
  return false;
}

}  // namespace

namespace {

// The quoted names are the keys in the stored file; renaming one changes the format of files
// already on disk.
constexpr api::WireField<AccountInfo> kAccountInfoFields[] = {
    api::field<&AccountInfo::user_id>("user_id"), api::field<&AccountInfo::username>("username"),
    api::field<&AccountInfo::avatar_url>("avatar_url"), api::field<&AccountInfo::last_seen>("last_seen"),
    // Only a login address an older version kept is written; new entries carry none.
    api::field_left_out_when_default<&AccountInfo::email>("email")};
constexpr api::WireRecord<AccountInfo> kAccountInfo{"struct AccountInfo", kAccountInfoFields};

constexpr api::WireField<AccountsIndex> kAccountsIndexFields[] = {
    api::field<&AccountsIndex::accounts>("accounts"), api::field<&AccountsIndex::last_active_user>("last_active_user")};
constexpr api::WireRecord<AccountsIndex> kAccountsIndex{"struct AccountsIndex", kAccountsIndexFields};

}  // namespace

// The tag argument only selects the overload by type, so no instance is needed. The returned
// reference stays valid because the tables have static storage.
const api::WireRecord<AccountInfo>& wire_record(std::type_identity<AccountInfo>) { return kAccountInfo; }
const api::WireRecord<AccountsIndex>& wire_record(std::type_identity<AccountsIndex>) { return kAccountsIndex; }

std::expected<AccountsIndex, std::string> parse_accounts_index(std::string_view text) {
  auto index = api::read_wire_text<AccountsIndex>(text);
  if (!index) return std::unexpected(index.error().text());
  return std::move(*index);
}

std::expected<std::string, std::string> accounts_index_text(const AccountsIndex& index) {
  auto text = api::to_json_text_pretty(api::to_wire_json(index));
  if (!text) return std::unexpected(text.error().text());
  return std::move(*text);
}

// Has a side effect: text that is valid UTF-8 but does not parse as an index gets its file
// renamed. A read error or invalid UTF-8 leaves the file where it is and returns a plain message
// error.
CoreResult<AccountsIndex> load_accounts_index_in(const fs::path& dir) {
  const fs::path path = dir / kFileName;
  auto bytes = read_file_bytes(path);
  if (!bytes) {
    // No file yet is the normal state before the first sign-in and counts as an empty index, not
    // as a failure.
    if (bytes.error() == std::errc::no_such_file_or_directory) return AccountsIndex{};
    return std::unexpected(CoreError::message("read accounts.json: " + io_error_text(bytes.error())));
  }
  const std::string text(bytes->begin(), bytes->end());
  if (!text::is_valid_utf8(text))
    return std::unexpected(CoreError::message("read accounts.json: stream did not contain valid UTF-8"));
  auto parsed = parse_accounts_index(text);
  if (parsed) return std::move(*parsed);

  // The time makes the backup's name: at 1700000000000 ms the file becomes
  // "accounts.bad-1700000000000.json". That path also travels in the returned error.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const fs::path backup = dir / fmt::format("{}{}{}", kBackupPrefix, ms, kBackupSuffix);
  std::error_code ec;
  fs::rename(path, backup, ec);
  if (ec) diag_logf("[accounts] failed to rename corrupt index to {}: {}", backup.string(), io_error_text(ec));
  diag_logf("[accounts] accounts.json was corrupt ({}); backed up to {}", parsed.error(), backup.string());
  return std::unexpected(CoreError::accounts_index_corrupt(backup.string()));
}

// Writes the new content beside the old file and renames it over, so a reader finds either the old
// index or the new one, not a half-written one. The temporary name is fixed, so two saves in one
// folder must not overlap; the lock held by the changing functions keeps theirs apart.
CoreResult<void> save_accounts_index_in(const fs::path& dir, const AccountsIndex& index) {
  const fs::path path = dir / kFileName;
  if (auto r = create_private_dir(dir); !r)
    return std::unexpected(CoreError::message("create accounts dir: " + io_error_text(r.error())));
  auto text = accounts_index_text(index);
  if (!text) return std::unexpected(CoreError::message("serialize accounts: " + text.error()));
  const fs::path tmp = dir / "accounts.json.tmp";
  auto fd = create_private_file(tmp);
  if (!fd) return std::unexpected(CoreError::message("open accounts.json.tmp: " + io_error_text(fd.error())));
  if (auto r = write_all(fd->get(), std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size())); !r)
    return std::unexpected(CoreError::message("write accounts.json.tmp: " + io_error_text(r.error())));
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // pointing at an empty or partial file.
  if (::fsync(fd->get()) != 0)
    return std::unexpected(CoreError::message("fsync accounts.json.tmp: " + io_error_text(errno)));
  fd->reset();
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(CoreError::message("rename accounts.json.tmp: " + io_error_text(ec)));
  }
  // Runs only once the new index is in place, so a failed save removes no backup.
  prune_backups(dir);
  return {};
}

// Leans towards true when in doubt: a failed existence check, an unreadable index and a corrupt
// one all count as "may be signed in". False needs an index that loads without an active user, or
// no index and no backup seen.
bool accounts_may_be_signed_in_in(const fs::path& dir) {
  std::error_code ec;
  const bool present = fs::exists(dir / kFileName, ec) || ec;
  // A damaged index moved aside and not written anew since: who was signed in is unknown.
  if (!present && has_backup(dir)) return true;
  // This load may itself move a damaged file aside; it then returns an error, so the answer is
  // true.
  auto index = load_accounts_index_in(dir);
  return !index || index->last_active_user.has_value();
}

namespace {

// The index a change starts from. A damaged file was already moved aside by the loader,
// so starting from nothing loses nothing; a file that is there but cannot be read would be
// overwritten by the change, so the change stops with the read error instead.
CoreResult<AccountsIndex> index_to_change(const fs::path& dir) {
  auto index = load_accounts_index_in(dir);
  if (index) return index;
  if (index.error().kind() == CoreError::Kind::AccountsIndexCorrupt) return AccountsIndex{};
  diag_logf("[accounts] accounts.json left as it is: {}", index.error().display());
  return index;
}

// The index is shown on every start and shared by every account: only a handle goes in.
CoreResult<void> refuse_non_handle(std::string_view username) {
  // The error gives only the length, which keeps the refused text out of messages and logs.
  if (accepted_handle(username)) return {};
  return std::unexpected(CoreError::message(
      fmt::format("refusing to record a username that is not a handle ({} bytes)", username.size())));
}

}  // namespace

// Adds the account or refreshes its entry, keyed by user id, and makes it the active one. A
// corrupt index fails this call instead of being replaced by a list of one account.
CoreResult<void> record_signed_in_account_in(const fs::path& dir, AccountsIndexLock& lock, std::string_view user_id,
                                             std::string_view username) {
  if (auto refused = refuse_non_handle(username); !refused) return refused;
  std::lock_guard guard(lock.mutex);
  auto index = load_accounts_index_in(dir);
  if (!index) return std::unexpected(std::move(index.error()));
  const std::string now = api::now_rfc3339();
  auto found = std::find_if(index->accounts.begin(), index->accounts.end(),
                            [&](const AccountInfo& a) { return a.user_id == user_id; });
  if (found != index->accounts.end()) {
    found->username = std::string(username);
    // Signing in again drops the stored avatar address but leaves an old email in place;
    // erase_legacy_login_emails_in clears those.
    found->avatar_url.reset();
    found->last_seen = now;
  } else {
    index->accounts.push_back(AccountInfo{.user_id = std::string(user_id),
                                          .username = std::string(username),
                                          .email = std::nullopt,
                                          .avatar_url = std::nullopt,
                                          .last_seen = now});
  }
  index->last_active_user = std::string(user_id);
  return save_accounts_index_in(dir, *index);
}

// GCC 12 inlines the moves of an expected's value and reports a part of it as maybe unset on the
// path where it is an error, which never reads the value: a false report of that compiler.
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Removes the account and saves even when the id was not listed.
CoreResult<void> forget_account_in(const fs::path& dir, AccountsIndexLock& lock, std::string_view user_id) {
  std::lock_guard guard(lock.mutex);
  auto index = index_to_change(dir);
  if (!index) return std::unexpected(std::move(index.error()));
  std::erase_if(index->accounts, [&](const AccountInfo& a) { return a.user_id == user_id; });
  // Only forgetting the active account picks a successor. If A was last seen at
  // "2024-01-01T10:00:00Z" and B at "2024-01-02T10:00:00Z", B becomes active; with no account
  // left, the field stays empty.
  if (index->last_active_user == user_id) {
    index->last_active_user.reset();
    const AccountInfo* latest = nullptr;
    // The greatest last_seen text; among equal ones the later entry.
    for (const auto& a : index->accounts) {
      if (!latest || a.last_seen >= latest->last_seen) latest = &a;
    }
    if (latest) index->last_active_user = latest->user_id;
  }
  return save_accounts_index_in(dir, *index);
}
#ifndef __clang__
#pragma GCC diagnostic pop
#endif

CoreResult<void> erase_legacy_login_emails_in(const fs::path& dir, AccountsIndexLock& lock) {
  std::lock_guard guard(lock.mutex);
  auto index = load_accounts_index_in(dir);
  if (!index) return std::unexpected(std::move(index.error()));
  const bool any = std::any_of(index->accounts.begin(), index->accounts.end(),
                               [](const AccountInfo& a) { return a.email.has_value(); });
  // Without a stored email the file is not rewritten, so repeated calls cost only a read.
  if (!any) return {};
  for (auto& a : index->accounts) a.email.reset();
  return save_accounts_index_in(dir, *index);
}

// The accounts stay listed; only the mark of the active one goes.
CoreResult<void> clear_last_active_user_in(const fs::path& dir, AccountsIndexLock& lock) {
  std::lock_guard guard(lock.mutex);
  auto index = index_to_change(dir);
  if (!index) return std::unexpected(std::move(index.error()));
  index->last_active_user.reset();
  return save_accounts_index_in(dir, *index);
}

CoreResult<void> rename_account_in(const fs::path& dir, AccountsIndexLock& lock, std::string_view user_id,
                                   std::string_view username) {
  if (auto refused = refuse_non_handle(username); !refused) return refused;
  std::lock_guard guard(lock.mutex);
  auto index = load_accounts_index_in(dir);
  if (!index) return std::unexpected(std::move(index.error()));
  auto found = std::find_if(index->accounts.begin(), index->accounts.end(),
                            [&](const AccountInfo& a) { return a.user_id == user_id; });
  // An unknown id or an unchanged name is a success without a write. A rename touches neither
  // last_seen nor the active user.
  if (found == index->accounts.end() || found->username == username) return {};
  found->username = std::string(username);
  return save_accounts_index_in(dir, *index);
}

CoreResult<AccountsIndex> load_accounts_index(const DataPaths& paths) {
  return load_accounts_index_in(paths.server_data_dir());
}
bool accounts_may_be_signed_in(const DataPaths& paths) { return accounts_may_be_signed_in_in(paths.server_data_dir()); }
CoreResult<void> save_accounts_index(const DataPaths& paths, const AccountsIndex& index) {
  return save_accounts_index_in(paths.server_data_dir(), index);
}

}  // namespace venlox::core
