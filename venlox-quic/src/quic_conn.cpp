/*
 * Wraps the ngtcp2 calls for time, close errors, connection IDs and socket addresses, and ties
 * each connection to its TLS session. The tie is `conn_ref_`: the constructor points it at the
 * object, ngtcp2's TLS glue reads `conn_` through it, and GnuTLS callbacks come back the same way.
 * Derived classes fill the handles, and the destructor releases those that are set.
 */
#include "venlox/quic/quic_conn.hpp"

#include <array>
#include <chrono>
#include <cstring>

#include "venlox/crypto/random.hpp"

namespace venlox::quic {

namespace {

constexpr std::size_t kMaxDatagram = 1452;

void rand_callback(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { quic_random({dest, len}); }

}  // namespace

ngtcp2_tstamp quic_now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void quic_random(std::span<std::uint8_t> out) { (void)crypto::random_fill(out); }

// The alert is read from `conn`, so this must run before the connection is deleted.
ngtcp2_ccerr close_error_after_read(int rv, ngtcp2_conn* conn) {
  ngtcp2_ccerr error;
  ngtcp2_ccerr_default(&error);
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_ccerr_set_tls_alert(&error, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
  } else {
    ngtcp2_ccerr_set_liberr(&error, rv, nullptr, 0);
  }
  return error;
}

ngtcp2_ccerr library_error(int rv) {
  ngtcp2_ccerr error;
  ngtcp2_ccerr_default(&error);
  ngtcp2_ccerr_set_liberr(&error, rv, nullptr, 0);
  return error;
}

// The error keeps a pointer to the reason, not a copy, so the text must outlive the packet write
// that uses it.
ngtcp2_ccerr application_error(std::uint64_t code, std::string_view reason) {
  ngtcp2_ccerr error;
  ngtcp2_ccerr_default(&error);
  ngtcp2_ccerr_set_application_error(&error, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  return error;
}

// The span points into `datagram` and is valid only as long as those bytes are.
std::optional<std::span<const std::uint8_t>> destination_id(std::span<const std::uint8_t> datagram,
                                                            std::size_t short_id_length) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), short_id_length) != 0) return std::nullopt;
  return std::span<const std::uint8_t>(vc.dcid, vc.dcidlen);
}

// Copies just the bytes the endpoint's family uses; `length` then tells ngtcp2 whether they hold
// an IPv4 or IPv6 address.
SocketAddress SocketAddress::from(const udp::endpoint& endpoint) {
  SocketAddress a;
  std::memcpy(&a.storage, endpoint.data(), endpoint.size());
  a.length = static_cast<socklen_t>(endpoint.size());
  return a;
}

udp::endpoint endpoint_of(const ngtcp2_addr& addr) {
  udp::endpoint out;
  std::memcpy(out.data(), addr.addr, addr.addrlen);
  out.resize(addr.addrlen);
  return out;
}

QuicConn::QuicConn() {
  // Stored as a QuicConn pointer because both readers cast it back to that type. A derived class's
  // own `this` can have another address when QuicConn is not its first base, so it must not
  // replace this value.
  conn_ref_.user_data = this;
  conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConn*>(ref->user_data)->conn_; };
}

// The session refers to the credentials without owning them, so they are freed after it.
// `credentials_` may hold only what this object owns. The null checks cover a set-up that stopped
// halfway.
QuicConn::~QuicConn() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

// Works only if the session's pointer was set to `conn_ref_`; the pointer is dereferenced
// unchecked.
QuicConn* QuicConn::of_session(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<QuicConn*>(ref->user_data);
}

// Callbacks not set here stay null, so each role adds its own before creating a connection.
ngtcp2_callbacks QuicConn::common_callbacks() {
  ngtcp2_callbacks cb{};
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_callback;
  return cb;
}

std::optional<std::pair<udp::endpoint, std::vector<std::uint8_t>>> QuicConn::close_packet(
    const ngtcp2_ccerr& error) const {
  // A successful write below moves the connection into its closing period, so a second call
  // returns none even though this method is const.
  if (ngtcp2_conn_in_closing_period(conn_) || ngtcp2_conn_in_draining_period(conn_)) return std::nullopt;
  std::array<std::uint8_t, kMaxDatagram> buffer;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, &ps.path, &info, buffer.data(), buffer.size(), &error, quic_now());
  if (n <= 0) return std::nullopt;
  return std::pair(endpoint_of(ps.path.remote), std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n));
}

}  // namespace venlox::quic
