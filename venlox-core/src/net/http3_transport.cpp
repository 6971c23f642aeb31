#include "venlox/core/net/http3_transport.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "venlox/core/net/net_context.hpp"
#include "venlox/tls/tls_config.hpp"

namespace venlox::core::net {

Http3Settings http3_settings_from_environment(const std::filesystem::path& server_dir,
                                              std::shared_ptr<const ServerVerifier> server_trust) {
  Http3Settings settings;
  settings.path_memory_file = server_dir / "net-paths.json";
  const char* http3 = std::getenv("VENLOX_HTTP3");
  settings.http3_enabled = !(http3 != nullptr && std::string_view(http3) == "0");
  settings.server_trust = std::move(server_trust);
  return settings;
}

Http3Transport::Http3Transport(Http3Settings s, asio::any_io_executor executor, asio::thread_pool& blocking)
    : settings(std::move(s)),
      verifier(settings.server_trust ? settings.server_trust : builtin_roots_verifier()),
      executor(executor),
      blocking(blocking),
      quic_strand(asio::make_strand(executor)),
      path_memory(load_path_memory(settings.path_memory_file)) {
  tls::install_tls_provider_once();
}

std::shared_ptr<Http3Transport> build_http3_transport(NetContext& net, Runtime& runtime,
                                                      const std::filesystem::path& server_dir) {
  std::lock_guard lock(net.transport_lock);
  if (!net.transport) {
    net.transport = std::make_shared<Http3Transport>(
        http3_settings_from_environment(server_dir, current_server_trust(net)), runtime.executor(),
        runtime.blocking_pool());
  }
  return net.transport;
}

std::string transport_counters_text(const Http3Transport& t) {
  return fmt::format("h3 {}, tcp {}, handshakes {}, 0-RTT {}, fallbacks {}, resends {}, migrations {}",
                     t.h3_requests.load(), t.tcp_requests.load(), t.handshakes.load(), t.early_data_uses.load(),
                     t.fallbacks.load(), t.resends.load(), t.migrations.load());
}

}  // namespace venlox::core::net
