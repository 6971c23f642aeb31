#pragma once
// The onion layer: a TLS 1.3 connection run over any byte stream (a QUIC stream, or another
// onion layer), and itself a byte stream again. The relay is the TLS server and presents
// its certificate; the requester is the client, names "venlox-relay", offers only
// "venlox-onion/1" and pins the relay's certificate. Key exchange offers X25519MLKEM768
// first. Shutting the layer down sends close_notify, then shuts the stream below.
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "venlox/core/net/byte_stream.hpp"
#include "venlox/relay/pinned_verifier.hpp"
#include "venlox/tls/tls_config.hpp"

namespace venlox::relay {

// The relay's TLS server configuration for onion layers, built once per server from the
// same certificate (DER) and key (PKCS#8 DER) that its QUIC endpoint presents.
std::expected<std::shared_ptr<tls::SslCtxPtr>, std::string> onion_server_config(crypto::ByteView certificate_der,
                                                                                 crypto::ByteView private_key_der);

class OnionLayer final : public core::net::ByteStream {
 public:
  struct Impl;
  ~OnionLayer() override;

  // The handshake over `lower`; a failure carries the pin's refusal text when the pin
  // refused the certificate.
  static boost::asio::awaitable<std::expected<std::shared_ptr<OnionLayer>, std::string>> connect(
      boost::asio::any_io_executor executor, std::shared_ptr<core::net::ByteStream> lower, CertificateCheck pin);
  static boost::asio::awaitable<std::expected<std::shared_ptr<OnionLayer>, std::string>> accept(
      boost::asio::any_io_executor executor, std::shared_ptr<core::net::ByteStream> lower,
      std::shared_ptr<tls::SslCtxPtr> server_config);

  boost::asio::awaitable<core::net::StreamResult<std::size_t>> read_some(std::span<std::uint8_t> into) override;
  boost::asio::awaitable<core::net::StreamResult<void>> write(std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<core::net::StreamResult<void>> flush() override;
  boost::asio::awaitable<core::net::StreamResult<void>> shutdown() override;

  // The key-exchange group the handshake used ("X25519MLKEM768", ...).
  std::string negotiated_group_name() const;

  explicit OnionLayer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace venlox::relay
