#include "side_port.hpp"

#include <fmt/format.h>

#include "kept_port_marks.hpp"
#include "listener.hpp"
#include "venlox/testbed/startup.hpp"
#include "venlox/tls/tls_config.hpp"

namespace venlox::testbed {

std::expected<TlsIdentity, std::string> prepare_stand_in(const std::filesystem::path& state_dir) {
  if (auto prepared = prepare_state_dir(state_dir); !prepared) return std::unexpected(prepared.error());
  auto identity = load_or_create_tls_identity(state_dir);
  if (!identity) return std::unexpected(identity.error());
  // Before any TLS context exists, so that every context can use the hybrid group.
  tls::install_tls_provider_once();
  return identity;
}

void SidePort::close() {
  boost::system::error_code ignored;
  acceptor.close(ignored);
  connections->stop_all();
}

std::expected<std::unique_ptr<SidePort>, std::string> open_side_port(boost::asio::io_context& io,
                                                                     const std::filesystem::path& state_dir,
                                                                     TlsIdentity identity, std::uint16_t asked,
                                                                     const KeptPortFile& kept) {
  const auto file = state_dir / kept.name;
  auto acceptor = listen_on_asked_or_kept(io, asked, read_kept_port(file).value_or(0), [&](const std::string& error) {
    return fmt::format("{}; {} keeps the port of its first start in {}: stop whatever holds it, or delete that file to "
                       "choose a new one",
                       error, kept.keeper, file.string());
  });
  if (!acceptor) return std::unexpected(acceptor.error());
  if (auto saved = kept.keep(state_dir, acceptor->local_endpoint().port()); !saved) {
    return std::unexpected(saved.error());
  }
  // Marked at every start, as the testbed marks its own ports: a test that restarts this
  // program (the room server's outage checks) must find its port still free, not drawn
  // meanwhile by another stand-in.
  if (auto marked = mark_kept_port(kept_port_marks_dir(), acceptor->local_endpoint().port(), file); !marked) {
    fmt::print(stderr, "{}: another stand-in may draw a kept port while this one is down: {}\n", kept.keeper,
               marked.error());
  }
  auto port = std::make_unique<SidePort>(std::move(*acceptor), std::move(identity));
  if (auto configured = configure_tls(port->tls, port->identity, {}); !configured) {
    return std::unexpected(configured.error());
  }
  return port;
}

}  // namespace venlox::testbed
