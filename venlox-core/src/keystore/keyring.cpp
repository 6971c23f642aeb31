/*
 * Reads, writes, removes and searches secrets in the desktop keyring through libsecret's blocking
 * calls. Items are found by a fixed service name plus an account, and GLib errors become
 * KeyringError values. "No such item" is an ordinary result, separate from failure.
 */
#include "venlox/core/keystore/keyring.hpp"

#include <string>

#include <libsecret/secret.h>

#include "venlox/core/paths.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::core::keystore {
namespace {

// Items are matched by their two attributes only, so any client that files them under
// service + account finds them again.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of the error and frees it after copying the message. Null is allowed, for calls
// that fail without giving a reason.
KeyringError take_error(GError* error) {
  KeyringError e{error != nullptr && error->message != nullptr ? error->message : "unknown keyring error"};
  if (error != nullptr) g_error_free(error);
  return e;
}

}  // namespace

std::expected<std::optional<std::string>, KeyringError> keyring_read(std::string_view account) {
  // The C call needs a terminated string, which a string_view does not promise.
  const std::string name(account);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", kKeyringService, "username",
                                              name.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(take_error(error));
  // Null without an error means that no item matched.
  if (secret == nullptr) return std::optional<std::string>();
  // This copy passes to the caller, who has to wipe it.
  std::string out(secret);
  secret_password_free(secret);  // wipes the secret's memory
  return std::optional<std::string>(std::move(out));
}

std::expected<void, KeyringError> keyring_set(std::string_view account, std::string_view secret) {
  const std::string name(account);
  // Passed on as a C string, so a secret containing a NUL byte would be cut there.
  std::string value(secret);
  const std::string label = std::string(kKeyringService) + " " + name;
  GError* error = nullptr;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                 nullptr, &error, "service", kKeyringService, "username",
                                                 name.c_str(), nullptr);
  // Wiped before the result is checked, so the failure path is covered too.
  venlox::crypto::secure_wipe(value.data(), value.size());
  if (error != nullptr || !ok) return std::unexpected(take_error(error));
  return {};
}

std::expected<bool, KeyringError> keyring_remove(std::string_view account) {
  const std::string name(account);
  GError* error = nullptr;
  const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", kKeyringService,
                                                      "username", name.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(take_error(error));
  // False means there was nothing to remove.
  return removed != FALSE;
}

// libsecret matches whole attribute values, so this fetches the items of the service and compares
// prefixes here. An empty prefix matches any item that has a username.
std::expected<bool, KeyringError> keyring_holds_accounts_under(std::string_view prefix) {
  GError* error = nullptr;
  // SECRET_SEARCH_ALL is needed because the default returns a single match, perhaps one with
  // another prefix. Secrets are not loaded, as only attributes are compared.
  GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &error, "service",
                                             kKeyringService, nullptr);
  if (error != nullptr) return std::unexpected(take_error(error));
  bool found = false;
  for (GList* at = items; at != nullptr && !found; at = at->next) {
    GHashTable* attributes = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(at->data));
    const auto* account = static_cast<const gchar*>(g_hash_table_lookup(attributes, "username"));
    // account points into the table, so it must be compared before the unref.
    found = account != nullptr && std::string_view(account).starts_with(prefix);
    g_hash_table_unref(attributes);
  }
  g_list_free_full(items, g_object_unref);
  return found;
}

}  // namespace venlox::core::keystore
