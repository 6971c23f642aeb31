#pragma once
// Which server this run talks to is decided once, at start-up, from server.json and the
// server's deployment.json: the server slug (the server's folder), the active server and
// the server trust. A background refresh keeps the cached deployment document current
// for the next start.
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/server/active_server.hpp"

namespace venlox::core {

class ProcessContext;
class DataPaths;

// Fills the three slots (the server folder of `paths`, the process context's active server
// and trust); none for the built-in default deployment. Never fails.
std::optional<ActiveServer> load_active_server(ProcessContext& process, DataPaths& paths);

// Confirms the identity, fetches the document again and rewrites deployment.json when it
// changed. Only logs.
boost::asio::awaitable<void> refresh_deployment_cache(ProcessContext& process, const DataPaths& paths);

}  // namespace venlox::core
