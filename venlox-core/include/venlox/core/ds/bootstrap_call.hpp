#pragma once
// The whole directory of a user in one request.
#include <string>

#include "venlox/core/ds/typed_call.hpp"
#include "venlox/core/server/directory.hpp"

namespace venlox::core {

// POST /v1/directory/bootstrap with {"user_id"}, class Read.
asio::awaitable<CoreResult<DirectoryBootstrapResponse>> fetch_directory_bootstrap(std::shared_ptr<AppState> state,
                                                                                   std::string user_id);
// The same for callers that hold the state by reference (the directory read with its
// saved copy takes a fetch of this shape).
asio::awaitable<CoreResult<DirectoryBootstrapResponse>> fetch_directory_bootstrap_for(AppState& state,
                                                                                       std::string user_id);

}  // namespace venlox::core
