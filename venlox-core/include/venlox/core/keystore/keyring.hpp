#pragma once
// The OS keyring: Secret Service items addressed by the service "venlox" and an account
// name. Each call answers the value, the keyring's "no entry" answer, or the client's error.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace venlox::core::keystore {

struct KeyringError {
  std::string text;
};

// The item's secret text; none when there is no such item.
std::expected<std::optional<std::string>, KeyringError> keyring_read(std::string_view account);
std::expected<void, KeyringError> keyring_set(std::string_view account, std::string_view secret);
// True when an item was deleted, false when there was none.
std::expected<bool, KeyringError> keyring_remove(std::string_view account);
// Whether any item of ours has an account name starting with `prefix` (locked ones included:
// their attributes are readable without unlocking).
std::expected<bool, KeyringError> keyring_holds_accounts_under(std::string_view prefix);

// The keyring client's text for the no-entry answer.
inline constexpr std::string_view kKeyringNoEntry = "No matching entry found in secure storage";

}  // namespace venlox::core::keystore
