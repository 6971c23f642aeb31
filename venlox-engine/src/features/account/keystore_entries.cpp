/*
 * Deletes groups of a user's keystore entries. The two forget functions only choose names and
 * leave the removal to one shared loop, which follows the list order and passes over failures.
 * Deleting the notification key does report failure, after a read has ruled out that the entry is
 * simply absent.
 */
#include "venlox/engine/account/keystore_entries.hpp"

#include "venlox/core/account_key.hpp"
#include "venlox/core/keystore/pin_records.hpp"

namespace venlox::engine {

using core::CoreResult;

asio::awaitable<void> remove_entries(core::UserEntries& entries, std::string user_id,
                                     std::vector<std::string> names) {
  // Strictly one after another, so callers can rely on the order of `names`. Each result is
  // dropped: an entry that cannot be removed does not keep the later ones from being tried.
  for (std::string& name : names) {
    auto remove_call = entries.remove(std::move(name), user_id);
    co_await std::move(remove_call);
  }
}

asio::awaitable<CoreResult<void>> delete_notification_key(core::UserEntries& entries, std::string user_id) {
  auto remove_call = entries.remove(std::string(core::kNotifyDbKeyEntry), user_id);
  auto removed = co_await std::move(remove_call);
  if (removed) co_return removed;
  auto read_call = entries.read(std::string(core::kNotifyDbKeyEntry), user_id);
  auto read = co_await std::move(read_call);
  // A failed removal counts as success if a read finds no entry. If the entry is still there, or
  // the read fails too, the caller gets the removal's error, not the read's.
  if (read && !*read) co_return CoreResult<void>{};
  co_return removed;
}

asio::awaitable<void> forget_plain_keys(core::UserEntries& entries, std::string user_id) {
  // The Secret Key kept beside them first: it is never left without its keys.
  std::vector<std::string> names = {std::string(core::kPendingSecretKeyEntry), std::string(core::kDbKeyEntry),
                                    std::string(core::kAccountIdKeyEntry)};
  auto remove_call = remove_entries(entries, std::move(user_id), std::move(names));
  co_await std::move(remove_call);
}

asio::awaitable<void> forget_device_unlock_key(core::UserEntries& entries, std::string user_id) {
  std::vector<std::string> names = {std::string(core::kDukMetaEntry), std::string(core::kDbKeyDukEntry),
                                    std::string(core::kAccountIdKeyDukEntry)};
  auto remove_call = remove_entries(entries, std::move(user_id), std::move(names));
  co_await std::move(remove_call);
}

}  // namespace venlox::engine
