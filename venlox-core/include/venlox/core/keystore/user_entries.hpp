#pragma once
// The keystore's per-user operations as the PIN lock uses them: store, read and delete an
// entry by name and user id. The account's keystore provides them; tests put a keystore
// of their own in its place to show what happens when one misbehaves.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/keystore.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::core {

class UserEntries {
 public:
  virtual ~UserEntries() = default;
  virtual boost::asio::awaitable<CoreResult<void>> store(std::string name, std::string user_id,
                                                         crypto::SecretBytes value) = 0;
  // None when the entry does not exist.
  virtual boost::asio::awaitable<CoreResult<std::optional<crypto::SecretBytes>>> read(std::string name,
                                                                                       std::string user_id) = 0;
  // Deleting an absent entry may fail, depending on the keystore.
  virtual boost::asio::awaitable<CoreResult<void>> remove(std::string name, std::string user_id) = 0;
};

// The account keystore's per-user entries.
class KeystoreUserEntries final : public UserEntries {
 public:
  explicit KeystoreUserEntries(Keystore& keystore) : keystore_(&keystore) {}
  boost::asio::awaitable<CoreResult<void>> store(std::string name, std::string user_id,
                                                 crypto::SecretBytes value) override;
  boost::asio::awaitable<CoreResult<std::optional<crypto::SecretBytes>>> read(std::string name,
                                                                               std::string user_id) override;
  boost::asio::awaitable<CoreResult<void>> remove(std::string name, std::string user_id) override;

 private:
  Keystore* keystore_;
};

}  // namespace venlox::core
