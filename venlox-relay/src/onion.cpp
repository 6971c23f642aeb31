/*
 * Runs a TLS 1.3 session over another byte stream, with OpenSSL talking to a memory pipe instead
 * of a socket. Outgoing records gather in the pipe until hand_over writes them to the lower
 * stream, and take_in feeds arriving bytes the other way. connect and accept return a layer only
 * once its handshake has succeeded. The public operations then run on the layer's strand, since
 * one SSL object must not be used from two threads at once. Written data may stay in the pipe
 * until flush is called.
 */
#include "venlox/relay/onion.hpp"

#include <array>
#include <cstring>

#include <boost/asio/strand.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "venlox/core/net/strand_signal.hpp"
#include "venlox/relay/proto.hpp"

namespace venlox::relay {

namespace asio = boost::asio;
using core::net::StreamResult;
using core::net::Strand;
using core::net::StrandSignal;

namespace {

// Room in each direction of the memory pipe between OpenSSL and the stream below.
constexpr std::size_t kPipeBuffer = 64 * 1024;
// Encrypted bytes that may gather before they are handed to the stream below.
constexpr std::size_t kHandOverAt = 32 * 1024;

// ALPN wire form: a length byte, here 14, followed by that many characters.
constexpr std::array<unsigned char, 15> kOnionAlpnWire = {14,  'v', 'e', 'n', 'l', 'o', 'x', '-',
                                                          'o', 'n', 'i', 'o', 'n', '/', '1'};

// Reports the oldest queued error and empties the queue, so that leftovers are not blamed on a
// later call.
std::string openssl_error_text(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return std::string(what) + ": " + text;
}

int select_onion_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                      unsigned int inlen, void*) {
  unsigned char* selected = nullptr;
  // The result must be checked before the output is used: without a common protocol, OpenSSL still
  // points it at a fallback. The fatal alert then ends the handshake.
  if (SSL_select_next_proto(&selected, outlen, kOnionAlpnWire.data(), kOnionAlpnWire.size(), in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// State shared by all operations of one layer. The strand keeps them off each other's threads, but
// they still interleave at every co_await, which is why hand_over has its own guard. Reads have
// none: take_in uses the one scratch buffer, so there must be only one reader at a time.
struct OnionLayer::Impl {
  Impl(asio::any_io_executor executor, std::shared_ptr<core::net::ByteStream> lower)
      : strand(asio::make_strand(executor)), lower(std::move(lower)), signal(strand) {}
  ~Impl() {
    if (ssl) SSL_free(ssl);  // frees the inner end of the pipe with it
    if (network) BIO_free(network);
  }

  // Must be declared before signal, which is constructed from it; members are initialized in the
  // order of declaration.
  Strand strand;
  std::shared_ptr<core::net::ByteStream> lower;
  StrandSignal signal;
  SSL* ssl = nullptr;
  BIO* network = nullptr;  // our end of the pipe: what OpenSSL sends, what it is to receive
  bool handing_over = false;  // a coroutine is writing to the stream below
  // Set once the lower stream has reported its end, so that a later read fails at once instead of
  // reading that stream again.
  bool lower_ended = false;
  std::array<std::uint8_t, kPipeBuffer> scratch{};

  bool start(SSL_CTX* ctx, bool client) {
    // SSL_new takes its own reference to the context, so the caller may let go of its own after
    // this.
    ssl = SSL_new(ctx);
    BIO* inner = nullptr;
    if (ssl == nullptr || BIO_new_bio_pair(&inner, kPipeBuffer, &network, kPipeBuffer) != 1) return false;
    // Passing the same BIO for both directions hands over a single reference, which SSL_free later
    // releases. The network end stays ours.
    SSL_set_bio(ssl, inner, inner);
    if (client) {
      SSL_set_tlsext_host_name(ssl, std::string(kOnionServerName).c_str());
      SSL_set_alpn_protos(ssl, kOnionAlpnWire.data(), kOnionAlpnWire.size());
      SSL_set_connect_state(ssl);
    } else {
      SSL_set_accept_state(ssl);
    }
    // Lets SSL_write_ex return after one record instead of the whole buffer, so that write can
    // move on and empty the pipe between records.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
    return true;
  }

  // Hands what OpenSSL has produced to the stream below, one coroutine at a time.
  asio::awaitable<StreamResult<void>> hand_over(bool flush_lower) {
    while (handing_over) co_await signal.next();
    handing_over = true;
    StreamResult<void> result;
    // Straight from the pipe's own buffer, all that lies in one piece at once: the bytes stay
    // in the pipe (so nothing written meanwhile lands on them) until the stream below took them.
    while (result && BIO_ctrl_pending(network) > 0) {
      char* piece = nullptr;
      // Gives only what lies in one piece, without consuming it. With 10 KiB pending that begin 4
      // KiB before the end of the ring, the loop writes 4 KiB and then 6 KiB.
      const int n = BIO_nread0(network, &piece);
      if (n <= 0) break;
      result = co_await lower->write(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(piece), static_cast<std::size_t>(n)));
      if (result) BIO_nread(network, &piece, n);
    }
    if (result && flush_lower) result = co_await lower->flush();
    // Cleared after a failed write too, or the coroutines waiting above would never go on.
    handing_over = false;
    signal.notify();
    co_return result;
  }

  // Moves bytes from the stream below into OpenSSL; false at the end of that stream.
  asio::awaitable<StreamResult<bool>> take_in() {
    // Reading no more than the pipe can hold lets BIO_write below take everything. The minimum of
    // one byte avoids an empty read, whose zero result would look like the end of the stream.
    const std::size_t room = std::min(BIO_ctrl_get_write_guarantee(network), scratch.size());
    auto n = co_await lower->read_some(std::span(scratch.data(), std::max<std::size_t>(room, 1)));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) {
      lower_ended = true;
      co_return false;
    }
    BIO_write(network, scratch.data(), static_cast<int>(*n));
    co_return true;
  }

  asio::awaitable<std::expected<void, std::string>> handshake(bool client) {
    for (;;) {
      // SSL_get_error also looks at this thread's error queue, so an old entry could turn a plain
      // "want read" into a failure.
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl);
      if (r == 1) break;
      const int error = SSL_get_error(ssl, r);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        // Our messages must go out before we wait for input, or both sides could wait for each
        // other.
        auto sent = co_await hand_over(true);
        if (!sent) co_return std::unexpected("onion handshake: " + sent.error().message());
        if (error == SSL_ERROR_WANT_WRITE) continue;
        auto got = co_await take_in();
        if (!got) co_return std::unexpected("onion handshake: " + got.error().message());
        if (!*got) co_return std::unexpected(std::string("onion handshake: the stream ended"));
        continue;
      }
      const std::string refusal = openssl_refusal(ssl);
      // The text is taken before the next co_await: the error queue belongs to the thread, and the
      // coroutine may resume on another one or after other OpenSSL calls.
      std::string text = refusal.empty() ? openssl_error_text("onion handshake failed") : refusal;
      (void)co_await hand_over(true);  // the alert
      co_return std::unexpected(std::move(text));
    }
    // OpenSSL can report success while its last handshake messages are still in the pipe; the peer
    // needs them to finish.
    auto sent = co_await hand_over(true);
    if (!sent) co_return std::unexpected("onion handshake: " + sent.error().message());
    if (client) {
      const unsigned char* alpn = nullptr;
      unsigned int length = 0;
      SSL_get0_alpn_selected(ssl, &alpn, &length);
      // A server that ignores ALPN leaves the pointer null, which compares as empty text and is
      // refused. The accepting side makes its choice in select_onion_alpn.
      if (std::string_view(reinterpret_cast<const char*>(alpn), alpn ? length : 0) != kAlpnOnion)
        co_return std::unexpected(std::string("onion handshake: the relay did not choose venlox-onion/1"));
    }
    co_return std::expected<void, std::string>();
  }

  // Returns as soon as some plaintext is there. Zero means a proper close by the peer, or an empty
  // buffer passed in.
  asio::awaitable<StreamResult<std::size_t>> read_some(std::span<std::uint8_t> into) {
    if (into.empty()) co_return std::size_t{0};
    for (;;) {
      ERR_clear_error();
      std::size_t n = 0;
      // One SSL_read_ex call yields at most one record. With two 1000-byte records in the pipe and
      // a 4096-byte buffer, the second call adds the other 1000 and the result is 2000.
      if (SSL_read_ex(ssl, into.data(), into.size(), &n) == 1) co_return n + read_what_arrived(into.subspan(n));
      const int error = SSL_get_error(ssl, 0);
      if (error == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};  // close_notify
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
        co_return std::unexpected(std::make_error_code(std::errc::protocol_error));
      // Reading can itself produce output, such as the answer to a key update. It is sent here
      // because no write may follow to carry it out.
      if (BIO_ctrl_pending(network) > 0) {
        auto sent = co_await hand_over(true);
        if (!sent) co_return std::unexpected(sent.error());
      }
      if (error == SSL_ERROR_WANT_WRITE) continue;
      // A stream that ends without close_notify may have been cut short.
      if (lower_ended) co_return std::unexpected(std::make_error_code(std::errc::connection_aborted));
      auto got = co_await take_in();
      if (!got) co_return std::unexpected(got.error());
    }
  }

  // The records already in the pipe, opened into `into` without waiting for more: a read
  // takes as much as has arrived rather than one record. What stops it (more needed, the end,
  // an error) is met again by the next read.
  std::size_t read_what_arrived(std::span<std::uint8_t> into) {
    std::size_t total = 0;
    while (total < into.size()) {
      std::size_t n = 0;
      if (SSL_read_ex(ssl, into.data() + total, into.size() - total, &n) != 1) {
        ERR_clear_error();
        break;
      }
      total += n;
    }
    return total;
  }

  // Success means the bytes are encrypted, not that they have left. From an empty pipe, 40000
  // bytes in 16 KiB records pass the 32 KiB mark with the second record and are handed over; the
  // last 7232 wait for flush. The caller must keep the buffer alive and unchanged until this
  // completes.
  asio::awaitable<StreamResult<void>> write(std::span<const std::uint8_t> bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      ERR_clear_error();
      std::size_t n = 0;
      if (SSL_write_ex(ssl, bytes.data() + at, bytes.size() - at, &n) == 1) {
        at += n;
        if (BIO_ctrl_pending(network) >= kHandOverAt) {
          auto sent = co_await hand_over(false);
          if (!sent) co_return sent;
        }
        continue;
      }
      const int error = SSL_get_error(ssl, 0);
      if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ)
        co_return std::unexpected(std::make_error_code(std::errc::protocol_error));
      // The pipe is full. After it has been emptied the loop repeats the call with the same
      // pointer and length, as OpenSSL requires for a retry.
      auto sent = co_await hand_over(false);
      if (!sent) co_return sent;
    }
    co_return StreamResult<void>();
  }

  asio::awaitable<StreamResult<void>> shutdown() {
    ERR_clear_error();
    // The close_notify must be handed over before the lower stream is shut down, or the peer would
    // see a cut connection instead of a clean end.
    SSL_shutdown(ssl);  // our close_notify; the peer's comes to the reader
    auto sent = co_await hand_over(true);
    if (!sent) co_return sent;
    co_return co_await lower->shutdown();
  }
};

namespace {

using LayerResult = std::expected<std::shared_ptr<OnionLayer>, std::string>;

// These wrappers take the shared pointer by value, so the coroutine frame keeps the Impl alive
// even if the OnionLayer is dropped while an operation is under way.
asio::awaitable<LayerResult> handshake_on_strand(std::shared_ptr<OnionLayer::Impl> impl, bool client) {
  auto shaken = co_await impl->handshake(client);
  if (!shaken) co_return std::unexpected(shaken.error());
  co_return std::make_shared<OnionLayer>(impl);
}

asio::awaitable<StreamResult<std::size_t>> read_on_strand(std::shared_ptr<OnionLayer::Impl> impl,
                                                          std::span<std::uint8_t> into) {
  co_return co_await impl->read_some(into);
}
asio::awaitable<StreamResult<void>> write_on_strand(std::shared_ptr<OnionLayer::Impl> impl,
                                                    std::span<const std::uint8_t> bytes) {
  co_return co_await impl->write(bytes);
}
asio::awaitable<StreamResult<void>> flush_on_strand(std::shared_ptr<OnionLayer::Impl> impl) {
  co_return co_await impl->hand_over(true);
}
asio::awaitable<StreamResult<void>> shutdown_on_strand(std::shared_ptr<OnionLayer::Impl> impl) {
  co_return co_await impl->shutdown();
}

}  // namespace

// Builds the server context from a DER certificate and a PKCS#8 key, and fails if either does not
// parse or the two do not belong together. The context takes its own references, so the local
// objects can be freed on return.
std::expected<std::shared_ptr<tls::SslCtxPtr>, std::string> onion_server_config(crypto::ByteView certificate_der,
                                                                                 crypto::ByteView private_key_der) {
  const tls::TlsVersion versions[] = {tls::TlsVersion::Tls13};
  auto ctx = std::make_shared<tls::SslCtxPtr>(tls::tls_server_config(versions));
  // The d2i functions advance the pointer they are given, hence a separate variable for each.
  const unsigned char* cert_at = certificate_der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &cert_at, static_cast<long>(certificate_der.size())), &X509_free);
  const unsigned char* key_at = private_key_der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &key_at, static_cast<long>(private_key_der.size())), &PKCS8_PRIV_KEY_INFO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr, &EVP_PKEY_free);
  if (!cert || !key || SSL_CTX_use_certificate(ctx->get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx->get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx->get()) != 1) {
    return std::unexpected(openssl_error_text("the relay certificate or key is not usable"));
  }
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_NONE, nullptr);  // no client certificate
  SSL_CTX_set_alpn_select_cb(ctx->get(), select_onion_alpn, nullptr);
  return ctx;
}

OnionLayer::~OnionLayer() = default;

asio::awaitable<LayerResult> OnionLayer::connect(asio::any_io_executor executor,
                                                  std::shared_ptr<core::net::ByteStream> lower, CertificateCheck pin) {
  const tls::TlsVersion versions[] = {tls::TlsVersion::Tls13};
  tls::SslCtxPtr ctx = tls::tls_client_config(versions);
  // Installed before start creates the SSL object, because that object takes its verification
  // settings from the context at creation.
  install_certificate_check(ctx.get(), std::move(pin));
  auto impl = std::make_shared<Impl>(executor, std::move(lower));
  // This can run outside the strand, as nothing else holds the Impl yet.
  if (!impl->start(ctx.get(), true)) co_return std::unexpected(openssl_error_text("onion layer set-up failed"));
  auto hop = core::net::on_strand(impl->strand, handshake_on_strand(impl, true));
  co_return co_await std::move(hop);
}

// The same path as connect in the accepting role. The context comes ready-made from the caller and
// is only read for its settings, so one can serve many layers.
asio::awaitable<LayerResult> OnionLayer::accept(asio::any_io_executor executor,
                                                 std::shared_ptr<core::net::ByteStream> lower,
                                                 std::shared_ptr<tls::SslCtxPtr> server_config) {
  auto impl = std::make_shared<Impl>(executor, std::move(lower));
  if (!impl->start(server_config->get(), false))
    co_return std::unexpected(openssl_error_text("onion layer set-up failed"));
  auto hop = core::net::on_strand(impl->strand, handshake_on_strand(impl, false));
  co_return co_await std::move(hop);
}

// The memory behind the span is written directly and must stay valid until the returned awaitable
// completes.
asio::awaitable<StreamResult<std::size_t>> OnionLayer::read_some(std::span<std::uint8_t> into) {
  auto hop = core::net::on_strand(impl_->strand, read_on_strand(impl_, into));
  co_return co_await std::move(hop);
}

asio::awaitable<StreamResult<void>> OnionLayer::write(std::span<const std::uint8_t> bytes) {
  auto hop = core::net::on_strand(impl_->strand, write_on_strand(impl_, bytes));
  co_return co_await std::move(hop);
}

// Sends what earlier writes left in the pipe and flushes the lower stream as well; call it before
// waiting for an answer to data just written.
asio::awaitable<StreamResult<void>> OnionLayer::flush() {
  auto hop = core::net::on_strand(impl_->strand, flush_on_strand(impl_));
  co_return co_await std::move(hop);
}

asio::awaitable<StreamResult<void>> OnionLayer::shutdown() {
  auto hop = core::net::on_strand(impl_->strand, shutdown_on_strand(impl_));
  co_return co_await std::move(hop);
}

std::string OnionLayer::negotiated_group_name() const { return tls::negotiated_group_name(impl_->ssl); }

}  // namespace venlox::relay
