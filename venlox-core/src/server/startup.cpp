#include "venlox/core/server/startup.hpp"

#include "venlox/core/diag.hpp"
#include "venlox/core/net/shared_http_client.hpp"
#include "venlox/core/paths.hpp"
#include "venlox/core/process_context.hpp"
#include "venlox/core/server/identity.hpp"

namespace venlox::core {

std::optional<ActiveServer> load_active_server(ProcessContext& process, DataPaths& paths) {
  const auto& dir = paths.data_dir();
  std::optional<ActiveServer> loaded;
  auto load = load_server_file(dir);
  set_damaged_server_file(process.server(), load.damaged);
  if (auto& file = load.file) {
    loaded = ActiveServer{file->url, read_deployment_cache(server_dir_for(dir, file->url)), file->identity_key,
                          file->cert_sha256};
    // The trust is installed once per context; a second load keeps the first. The HTTP
    // clients take it only when none was built before it: such a client keeps the built-in
    // roots, and the request it fails on says so, so the line below tells why.
    if (!net::current_server_trust(process.net()) &&
        !net::install_server_trust(process.net(), net::build_server_verifier(file->cert_sha256))) {
      diag_log("[server] an HTTP client was built before the server's trust was installed");
    }
  }
  paths.set_server_slug(loaded ? std::optional<std::string>(server_slug(loaded->origin)) : std::nullopt);
  set_active_server(process.server(), loaded);
  return loaded;
}

boost::asio::awaitable<void> refresh_deployment_cache(ProcessContext& process, const DataPaths& paths) {
  const auto server = active_server(process.server());
  if (!server) co_return;
  if (auto confirmed = co_await resolve_ds_endpoint(process, paths); !confirmed) {
    diag_logf("[server] deployment refresh skipped, identity not confirmed: {}", confirmed.error().display());
    co_return;
  }
  auto client = net::shared_http_client(process.net(), nullptr);
  auto fetch = fetch_deployment(process.request_pool(), std::move(client), server->origin);
  auto fetched = co_await std::move(fetch);
  if (!fetched) {
    diag_logf("[server] deployment refresh failed, keeping the cache: {}", fetched.error().display());
    co_return;
  }
  if (server->deployment && *server->deployment == *fetched) co_return;
  if (auto written = write_deployment_cache(paths.server_data_dir(), *fetched); !written) {
    diag_logf("[server] deployment cache not written: {}", written.error().display());
  }
}

}  // namespace venlox::core
