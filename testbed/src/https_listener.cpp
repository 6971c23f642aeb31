#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "http_connection.hpp"
#include "listener.hpp"
#include "venlox/tls/tls_config.hpp"

namespace venlox::testbed {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kShutdownTimeout = std::chrono::seconds(5);

// Picks "http/1.1" when the client offers it (clients also offer h2, which this port does
// not speak); without a match the handshake goes on without ALPN.
int select_http11(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                  unsigned int offered_length, void*) {
  static constexpr unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, out_length, http11, sizeof http11, offered, offered_length) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

std::expected<void, std::string> configure_tls(asio::ssl::context& context, const TlsIdentity& identity,
                                               const std::string& groups) {
  boost::system::error_code error;
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                          asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                      error);
  if (!error) context.use_certificate_chain(asio::buffer(identity.certificate_pem), error);
  if (!error) {
    context.use_private_key(asio::buffer(identity.private_key_pem.data(), identity.private_key_pem.size()),
                            asio::ssl::context::pem, error);
  }
  if (error) return std::unexpected("setting up TLS: " + error.message());
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_alpn_select_cb(context.native_handle(), select_http11, nullptr);
  // The hybrid post-quantum group first, as the program's own contexts offer it; tests
  // narrow the list to play an older server.
  const bool groups_set = groups.empty() ? tls::apply_group_preference(context.native_handle())
                                         : SSL_CTX_set1_groups_list(context.native_handle(), groups.c_str()) == 1;
  if (!groups_set) return std::unexpected("setting up TLS: key-exchange groups \"" + groups + "\" refused");
  return {};
}

asio::awaitable<void> serve_tls_connection(tcp::socket socket, asio::ssl::context& context,
                                           std::shared_ptr<ConnectionRegistry> registry,
                                           ConnectionRegistry::EntryPtr entry, RequestPipeline& pipeline) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), context);
  auto& tcp = beast::get_lowest_layer(stream);
  TrackedConnection tracked(std::move(registry), std::move(entry), tcp.socket());
  tcp.expires_after(kHandshakeTimeout);
  auto [handshake_error] =
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (handshake_error) co_return;
  const ConnectionEnd end = co_await serve_http_connection(stream, Transport::https, pipeline,
                                                           tls::negotiated_group_name(stream.native_handle()));
  if (end == ConnectionEnd::close_politely) {
    tcp.expires_after(kShutdownTimeout);
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace venlox::testbed
