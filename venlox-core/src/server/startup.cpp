#include "venlox/core/server/startup.hpp"

#include "venlox/core/diag.hpp"
#include "venlox/core/paths.hpp"
#include "venlox/core/server/identity.hpp"

namespace venlox::core {

std::optional<ActiveServer> load_active_server() {
  const auto dir = data_dir();
  std::optional<ActiveServer> loaded;
  auto load = load_server_file(dir);
  set_damaged_server_file(load.damaged);
  if (auto& file = load.file) {
    loaded = ActiveServer{file->url, read_deployment_cache(server_dir_for(dir, file->url)), file->identity_key,
                          file->cert_sha256};
    // The trust is installed once per process; a second load keeps the first.
    if (!net::current_server_trust()) net::install_server_trust(net::build_server_verifier(file->cert_sha256));
  }
  set_server_slug(loaded ? std::optional<std::string>(server_slug(loaded->origin)) : std::nullopt);
  set_active_server(loaded);
  return loaded;
}

boost::asio::awaitable<void> refresh_deployment_cache() {
  const auto server = active_server();
  if (!server) co_return;
  if (auto confirmed = co_await resolve_ds_endpoint(); !confirmed) {
    diag_logf("[server] deployment refresh skipped, identity not confirmed: {}", confirmed.error().display());
    co_return;
  }
  auto client = shared_http_client();
  auto fetch = fetch_deployment(std::move(client), server->origin);
  auto fetched = co_await std::move(fetch);
  if (!fetched) {
    diag_logf("[server] deployment refresh failed, keeping the cache: {}", fetched.error().display());
    co_return;
  }
  if (server->deployment && *server->deployment == *fetched) co_return;
  if (auto written = write_deployment_cache(server_data_dir(), *fetched); !written) {
    diag_logf("[server] deployment cache not written: {}", written.error().display());
  }
}

}  // namespace venlox::core
