#pragma once
// Making a signed-in device's MLS presence usable: a full key-package rotation when the
// device is new to this account's store or one is owed, then one welcome poll whose
// follow-ups run in the background. Only a missing device id is reported to the caller.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/api/json.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/mls/welcome_intake.hpp"

namespace venlox::engine {

// The reply: {"user_id": .., "public_key": "", "is_new": false}.
api::ordered_json identity_init_result_json(const std::string& user_id);

// Whether the key packages can be left alone: the unlocked key is this user's, the database
// is open, no rotation is owed and the store was not created fresh at the last unlock.
struct KeyPackageReadiness {
  bool unlocked_key_is_users = false;
  bool database_open = false;
  bool rotation_owed = true;
  bool fresh_store = false;
  bool skip() const { return unlocked_key_is_users && database_open && !rotation_owed && !fresh_store; }
};

boost::asio::awaitable<core::CoreResult<api::ordered_json>> initialize_identity(std::shared_ptr<core::AppState> state,
                                                                                std::string user_id,
                                                                                mls::WelcomePollContext context);

}  // namespace venlox::engine
