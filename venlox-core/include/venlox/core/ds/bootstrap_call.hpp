#pragma once
// The whole directory of a user in one request.
#include <string>

#include "venlox/core/ds/typed_call.hpp"
#include "venlox/core/server/directory.hpp"

namespace venlox::core {

// POST /v1/directory/bootstrap with {"user_id"}, class Read.
asio::awaitable<CoreResult<DirectoryBootstrapResponse>> fetch_directory_bootstrap(std::shared_ptr<AppState> state,
                                                                                   std::string user_id);

}  // namespace venlox::core
